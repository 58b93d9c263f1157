# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes, with CPACK_GENERATOR naming it.
# ATOMTRACE_GIT, ATOMTRACE_SHLIBDEPS and ATOMTRACE_FILE name the tools used;
# each is looked for unless given (cpack -D NAME=, as a test does, to make
# a package as where the tool is missing).
foreach(tool GIT:git SHLIBDEPS:dpkg-shlibdeps FILE:file)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 name)
  list(GET tool 1 program)
  if(NOT DEFINED ATOMTRACE_${name})
    find_program(ATOMTRACE_${name} ${program})
  endif()
endforeach()
set(GIT "${ATOMTRACE_GIT}")
set(source "${CPACK_ATOMTRACE_SOURCE_DIR}")
# Runs a command that must succeed, its output in the named variable.
function(run_or_fail output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# Every time stamp in a package is the commit's, unless SOURCE_DATE_EPOCH
# says otherwise, so that two builds of one commit give the same bytes. It
# also keeps the time out of the source tarball's gzip header. A source
# tarball has no git history: it carries the time in a file of its own, made
# when the tarball is, so that packages built from it are reproducible too.
set(date_file packaging/source_date_epoch)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  if(GIT AND EXISTS "${source}/.git")
    run_or_fail(commit_time "${GIT}" -C "${source}" log -1 --format=%ct)
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  elseif(EXISTS "${source}/${date_file}")
    file(STRINGS "${source}/${date_file}" commit_time LIMIT_COUNT 1 REGEX "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  elseif(CPACK_INSTALLED_DIRECTORIES)
    # A source tarball stamped with the time of the build would differ on
    # every run: none is made.
    message(FATAL_ERROR "The source tarball takes its time stamps from git's last commit or from ${date_file}, "
                        "and there is neither here: install git, or set SOURCE_DATE_EPOCH.")
  endif()
endif()

# The .deb carries the Debian forms of the docs, any other install the plain
# files (packaging/install_docs.cmake, run by cpack in this process).
set(ENV{ATOMTRACE_DEBIAN_DOCS} "")
if(CPACK_GENERATOR STREQUAL "DEB")
  # The package's Depends is what dpkg-shlibdeps finds the binary linked to,
  # among the files that file says are programs: without either tool CPack
  # would make a package that depends on nothing.
  if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS AND NOT (ATOMTRACE_SHLIBDEPS AND ATOMTRACE_FILE))
    message(FATAL_ERROR "The Debian package's Depends are found by dpkg-shlibdeps (Debian package dpkg-dev) "
                        "in what file (Debian package file) says are programs: install both "
                        "(apt-get install dpkg-dev file).")
  endif()
  set(ENV{ATOMTRACE_DEBIAN_DOCS} 1)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # A cross build: dpkg-shlibdeps looks for the target's libraries and uses
  # the target's objdump.
  if(CPACK_ATOMTRACE_HOST_ARCHITECTURE)
    set(ENV{DEB_HOST_ARCH} "${CPACK_ATOMTRACE_HOST_ARCHITECTURE}")
  endif()
elseif(CPACK_INSTALLED_DIRECTORIES)
  # The source tarball holds the files that git tracks and the date file,
  # and nothing that a build or an editor left beside them. They are staged
  # in a folder of their own, which becomes the tarball's one top folder,
  # each file with the mode git gives it (0644, or 0755 for scripts), every
  # folder 0755, and every time stamp the commit's, whatever the umask and
  # the checkout time. Outside a git checkout (in an unpacked tarball, say) the tree is
  # taken as it is, less build folders.
  if(GIT AND EXISTS "${source}/.git")
    run_or_fail(tracked "${GIT}" -C "${source}" -c core.quotePath=false ls-files --stage)
    set(stage "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/tracked-source")
    file(REMOVE_RECURSE "${stage}")
    string(REPLACE "\n" ";" tracked "${tracked}")
    set(read OWNER_READ GROUP_READ WORLD_READ)
    set(executable OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    foreach(entry IN LISTS tracked)
      # "MODE OBJECT STAGE<tab>PATH"
      if(entry MATCHES "^([0-7]+) [^\t]*\t(.*)$")
        set(file "${CMAKE_MATCH_2}")
        set(permissions ${read} OWNER_WRITE)
        if(CMAKE_MATCH_1 STREQUAL "100755")
          list(APPEND permissions ${executable})
        endif()
        get_filename_component(folder "${file}" DIRECTORY)
        file(COPY "${source}/${file}" DESTINATION "${stage}/${folder}" FILE_PERMISSIONS ${permissions})
      endif()
    endforeach()
    file(WRITE "${stage}/${date_file}" "$ENV{SOURCE_DATE_EPOCH}\n")
    run_or_fail(ignored chmod 0644 "${stage}/${date_file}")
    run_or_fail(ignored find "${stage}" -type d -exec chmod 0755 {} +)
    # The commit's time in the form POSIX touch takes (GNU's, macOS's and
    # FreeBSD's alike); string(TIMESTAMP) reads SOURCE_DATE_EPOCH.
    string(TIMESTAMP commit_time "%Y-%m-%dT%H:%M:%SZ" UTC)
    run_or_fail(ignored find "${stage}" -exec touch -h -d "${commit_time}" {} +)
    set(CPACK_INSTALLED_DIRECTORIES "${stage};/")
    set(CPACK_IGNORE_FILES "")
  else()
    # Outside git, every folder that holds a CMakeCache.txt is a build
    # folder, whatever its name, and is left out, as is git's own folder
    # (or file, in a worktree).
    function(escape_regex text result)
      string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" text "${text}")
      set(${result} "${text}" PARENT_SCOPE)
    endfunction()
    escape_regex("${source}" escaped)
    set(CPACK_IGNORE_FILES "^${escaped}/\\.git(/|$)" "^${escaped}/build[^/]*/")
    file(GLOB_RECURSE caches LIST_DIRECTORIES false "${source}/*/CMakeCache.txt")
    foreach(cache IN LISTS caches)
      get_filename_component(folder "${cache}" DIRECTORY)
      escape_regex("${folder}" escaped)
      list(APPEND CPACK_IGNORE_FILES "^${escaped}/")
    endforeach()
  endif()
endif()
