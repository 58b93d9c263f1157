# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes, with CPACK_GENERATOR naming it.
find_program(GIT git)
set(source "${CPACK_ATOMTRACE_SOURCE_DIR}")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Every time stamp in the package is the commit's, unless
  # SOURCE_DATE_EPOCH says otherwise, so that two builds of one commit give
  # the same bytes.
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND GIT AND EXISTS "${source}/.git")
    execute_process(COMMAND "${GIT}" -C "${source}" log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  endif()
elseif(CPACK_INSTALLED_DIRECTORIES)
  # The source tarball holds the files that git tracks, and nothing that a
  # build or an editor left beside them. They are staged in a folder of
  # their own, which becomes the tarball's one top folder. Outside a git
  # checkout (in an unpacked tarball, say) the tree is taken as it is, less
  # build folders.
  if(GIT AND EXISTS "${source}/.git")
    execute_process(COMMAND "${GIT}" -C "${source}" -c core.quotePath=false ls-files
                    OUTPUT_VARIABLE tracked COMMAND_ERROR_IS_FATAL ANY)
    set(stage "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/tracked-source")
    file(REMOVE_RECURSE "${stage}")
    string(REPLACE "\n" ";" tracked "${tracked}")
    foreach(file IN LISTS tracked)
      if(NOT file STREQUAL "")
        get_filename_component(folder "${file}" DIRECTORY)
        file(COPY "${source}/${file}" DESTINATION "${stage}/${folder}")
      endif()
    endforeach()
    set(CPACK_INSTALLED_DIRECTORIES "${stage};/")
    set(CPACK_IGNORE_FILES "")
  else()
    string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" escaped "${source}")
    set(CPACK_IGNORE_FILES "^${escaped}/\\.git/" "^${escaped}/build[^/]*/")
  endif()
endif()
