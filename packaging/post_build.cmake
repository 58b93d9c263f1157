# SPDX-License-Identifier: MIT
# Run by cpack after it has made its packages (CMake 3.19 on), so that their
# bytes depend on the commit alone, not on the umask, the folder or the order
# in which the file system lists a folder:
#  - a .deb: CPack writes its three members (debian-binary, control.tar.gz,
#    data.tar.gz) to disk under the umask, and its ar archive takes their
#    modes from there, 0664 under umask 002. Each member's mode becomes 0644.
#  - the source tarball: CPack adds files in the order the folders list
#    them. It is packed again with its entries sorted by name, owned by
#    root, folders 0755, files 0644 or 0755, the time stamps the commit's,
#    and no name or time in the gzip header.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    file(SIZE "${package}" length)
    set(mode "${package}.member-mode")
    file(WRITE "${mode}" "100644  ")
    # After the 8-byte magic, each member: a 60-byte header, whose bytes 40
    # to 47 are the mode in octal and 48 to 57 the size in decimal, then the
    # member, padded to an even length.
    set(offset 8)
    while(offset LESS length)
      file(READ "${package}" header OFFSET ${offset} LIMIT 60)
      string(SUBSTRING "${header}" 48 10 size)
      string(STRIP "${size}" size)
      if(NOT size MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
      endif()
      math(EXPR at "${offset} + 40")
      execute_process(COMMAND dd "of=${package}" bs=1 seek=${at} conv=notrunc status=none
                      INPUT_FILE "${mode}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${package}: cannot set the mode of the member at byte ${offset}")
      endif()
      math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
    endwhile()
    file(REMOVE "${mode}")
  elseif(package MATCHES "\\.tar\\.gz$")
    # Sorting the entries needs GNU tar; elsewhere the tarball stays as
    # CPack made it, with the files that git tracks, in the file system's order.
    execute_process(COMMAND tar --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
    if(NOT tar_version MATCHES "GNU tar")
      message(STATUS "${package}: not packed again with sorted entries: that needs GNU tar")
      continue()
    endif()
    set(unpacked "${package}.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    execute_process(COMMAND tar -xzf "${package}" -C "${unpacked}" RESULT_VARIABLE status)
    set(time)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
      set(time "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
    endif()
    file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
    if(status EQUAL 0)
      execute_process(COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
                              --mode=u=rwX,go=rX ${time} -C "${unpacked}" -cf - ${top}
                      COMMAND gzip -9n
                      OUTPUT_FILE "${package}" RESULTS_VARIABLE statuses)
      string(REPLACE ";" "" status "${statuses}")
    endif()
    file(REMOVE_RECURSE "${unpacked}")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${package}: cannot pack it again with sorted entries")
    endif()
  endif()
endforeach()
