# SPDX-License-Identifier: MIT
# Read by CTest after the list of discovered tests, to set what discovery
# cannot: CMake 3.18's GoogleTest module cannot filter what it discovers,
# and its PROPERTIES split a list such as ENVIRONMENT's into words.
#
# Labels let a packager leave tests out: root (loop devices, FUSE mounts),
# memory (more than 1 GiB), slow.
#
# A sanitizer report must never pass for atomtrace's own status 1, and a bus
# error from a file that shrinks under the walk is atomtrace's to handle.
set(sanitizer_options "ASAN_OPTIONS=exitcode=86:handle_sigbus=0" "UBSAN_OPTIONS=exitcode=86:print_stacktrace=1")
foreach(test IN LISTS discovered_tests)
  set_tests_properties("${test}" PROPERTIES ENVIRONMENT "${sanitizer_options}")
  # The 4 GiB stream holds nearly 4 GiB of memory while it is read: alone,
  # and left out with `ctest -LE memory` on a small machine.
  if(test MATCHES "^HugeStream\\.")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE LABELS "memory;slow")
  endif()
  # Each of these mounts a file system (FUSE): should a mount hang, the test
  # ends at its timeout, and the file system unmounts itself as its test dies.
  if(test MATCHES "^ReadFault\\.")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 60 LABELS root)
  endif()
  # A loop device is attached, which takes root.
  if(test MATCHES "^BlockDevice\\.")
    set_tests_properties("${test}" PROPERTIES LABELS root)
  endif()
endforeach()
