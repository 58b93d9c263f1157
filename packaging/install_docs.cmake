# SPDX-License-Identifier: MIT
# Runs at install time (so that a plain build makes the tool alone) and
# installs the documentation in one of two forms:
#  - plain, for `cmake --install` and for every packager who takes it from
#    there: the manual page as it is, and README.md, LICENSE and CHANGELOG.md
#    in the doc folder. Distributions compress manual pages themselves, and
#    each puts the licence where its own rules say.
#  - Debian, for the .deb that cpack makes, which packaging/cpack_options.cmake
#    asks for with the environment variable ATOMTRACE_DEBIAN_DOCS: the manual
#    page gzipped, and in the doc folder README.md, which the manual page
#    points to, copyright and changelog.gz (packaging/debian_docs.cmake).
# Expects ATOMTRACE_SOURCE_DIR, ATOMTRACE_STAGE_DIR, ATOMTRACE_MAN_DIR,
# ATOMTRACE_DOC_DIR, ATOMTRACE_MAINTAINER and ATOMTRACE_VERSION to be set.

# A relative folder is under the prefix given at install time, an absolute
# one (-DCMAKE_INSTALL_MANDIR=/usr/share/man, as packagers pass) stands as
# it is: GNUInstallDirs' CMAKE_INSTALL_FULL_* forms, for the prefix in use.
# Files are 0644 whatever the umask.
foreach(folder MAN DOC)
  if(NOT IS_ABSOLUTE "${ATOMTRACE_${folder}_DIR}")
    set(ATOMTRACE_${folder}_DIR "${CMAKE_INSTALL_PREFIX}/${ATOMTRACE_${folder}_DIR}")
  endif()
endforeach()
set(permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(source "${ATOMTRACE_SOURCE_DIR}")

if(NOT "$ENV{ATOMTRACE_DEBIAN_DOCS}")
  file(INSTALL "${source}/doc/atomtrace.1" DESTINATION "${ATOMTRACE_MAN_DIR}/man1" ${permissions})
  file(INSTALL "${source}/README.md" "${source}/LICENSE" "${source}/CHANGELOG.md"
       DESTINATION "${ATOMTRACE_DOC_DIR}" ${permissions})
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake")
find_program(GZIP gzip REQUIRED)
set(stage "${ATOMTRACE_STAGE_DIR}")
file(MAKE_DIRECTORY "${stage}")

# gzip -9n: the best compression, and no name or time stored, so that the
# same text always gives the same bytes.
function(gzip_to input output)
  execute_process(COMMAND "${GZIP}" -9n -c "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${input}: ${status}")
  endif()
endfunction()

gzip_to("${source}/doc/atomtrace.1" "${stage}/atomtrace.1.gz")
debian_copyright("${source}/LICENSE" "${stage}/copyright")
debian_changelog("${source}/CHANGELOG.md" "${stage}/changelog" "${ATOMTRACE_MAINTAINER}" "${ATOMTRACE_VERSION}")
gzip_to("${stage}/changelog" "${stage}/changelog.gz")
file(INSTALL "${stage}/atomtrace.1.gz" DESTINATION "${ATOMTRACE_MAN_DIR}/man1" ${permissions})
file(INSTALL "${source}/README.md" "${stage}/copyright" "${stage}/changelog.gz" DESTINATION "${ATOMTRACE_DOC_DIR}"
     ${permissions})
