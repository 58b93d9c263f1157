# SPDX-License-Identifier: MIT
# Read by CTest after the list of discovered tests: the tests that must run
# alone.
foreach(test IN LISTS discovered_tests)
  if(test MATCHES "^HugeStream\\.")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
