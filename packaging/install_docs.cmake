# SPDX-License-Identifier: MIT
# Runs at install time (so that a plain build makes the tool alone): installs
# the manual page gzipped, and the two files every Debian package carries in
# its doc folder, both made from the one text kept in the repository:
#   copyright     the machine-readable Debian form of LICENSE
#   changelog.gz  CHANGELOG.md in the Debian changelog format
# Expects ATOMTRACE_SOURCE_DIR, ATOMTRACE_STAGE_DIR, ATOMTRACE_MAN_DIR,
# ATOMTRACE_DOC_DIR, ATOMTRACE_MAINTAINER and ATOMTRACE_VERSION to be set;
# the newest entry of CHANGELOG.md must be for ATOMTRACE_VERSION.
find_program(GZIP gzip REQUIRED)
set(stage "${ATOMTRACE_STAGE_DIR}")
file(MAKE_DIRECTORY "${stage}")

# gzip -9n: the best compression, and no name or time stored, so that the
# same page always gives the same bytes.
function(gzip_to input output)
  execute_process(COMMAND "${GZIP}" -9n -c "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${input}: ${status}")
  endif()
endfunction()

gzip_to("${ATOMTRACE_SOURCE_DIR}/doc/atomtrace.1" "${stage}/atomtrace.1.gz")

# copyright: the holder from LICENSE's copyright line, then the licence text
# that follows it, each line indented by one blank and blank lines as " .".
# The lines of a text file as a list. A semicolon, which would split a list
# item, stands as the placeholder <semicolon> until the text is written out.
function(read_lines path result)
  file(READ "${path}" text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

function(write_text path text)
  string(REPLACE "<semicolon>" ";" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

read_lines("${ATOMTRACE_SOURCE_DIR}/LICENSE" license_lines)
set(holder "")
set(text "")
foreach(license_line IN LISTS license_lines)
  if(license_line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(NOT holder STREQUAL "")
    if(license_line STREQUAL "")
      if(NOT text STREQUAL "")
        string(APPEND text " .\n")
      endif()
    else()
      string(APPEND text " ${license_line}\n")
    endif()
  endif()
endforeach()
if(holder STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\" followed by the licence text")
endif()
write_text("${stage}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: atomtrace

Files: *
Copyright: ${holder}
License: Expat
${text}")

# The weekday of a date, for the changelog's RFC 5322 dates.
function(weekday year month day result)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR number "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${number} name)
  set(${result} "${name}" PARENT_SCOPE)
endfunction()

# changelog: one entry per "## VERSION (YYYY-MM-DD HH:MM UTC)" heading (the
# time may be left out), one "*" item
# per "-" bullet, wrapped to fit 80 columns.
set(changelog "")
set(trailer "")
set(item "")
function(flush_item)
  if(item STREQUAL "")
    return()
  endif()
  string(REGEX REPLACE " +" " " words "${item}")
  string(REPLACE " " ";" words "${words}")
  set(current "  *")
  set(wrapped "")
  foreach(word IN LISTS words)
    string(LENGTH "${current} ${word}" length)
    if(length GREATER 78 AND NOT current STREQUAL "  *")
      string(APPEND wrapped "${current}\n")
      set(current "   ")
    endif()
    string(APPEND current " ${word}")
  endforeach()
  set(changelog "${changelog}${wrapped}${current}\n" PARENT_SCOPE)
  set(item "" PARENT_SCOPE)
endfunction()
read_lines("${ATOMTRACE_SOURCE_DIR}/CHANGELOG.md" changelog_lines)
foreach(changelog_line IN LISTS changelog_lines)
  if(changelog_line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)( ([0-9][0-9]:[0-9][0-9]) UTC)?\\)$")
    flush_item()
    string(APPEND changelog "${trailer}")
    set(version "${CMAKE_MATCH_1}")
    if(NOT DEFINED first_version)
      set(first_version "${version}")
    endif()
    set(time "00:00")
    if(CMAKE_MATCH_6)
      set(time "${CMAKE_MATCH_6}")
    endif()
    set(year "${CMAKE_MATCH_2}")
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    weekday(${year} ${month} ${day} name)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    math(EXPR index "${month} - 1")
    list(GET months ${index} month_name)
    string(APPEND changelog "atomtrace (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${ATOMTRACE_MAINTAINER}  ${name}, ${day} ${month_name} ${year} ${time}:00 +0000\n\n")
  elseif(changelog_line MATCHES "^- (.*)$")
    flush_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(changelog_line MATCHES "^  +(.*)$" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_item()
if(NOT first_version STREQUAL ATOMTRACE_VERSION)
  message(FATAL_ERROR "CHANGELOG.md starts with version ${first_version}, but the project is version "
                      "${ATOMTRACE_VERSION}: give the release its entry")
endif()
string(STRIP "${changelog}${trailer}" changelog)
write_text("${stage}/changelog" "${changelog}\n")
gzip_to("${stage}/changelog" "${stage}/changelog.gz")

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
file(INSTALL "${stage}/atomtrace.1.gz" DESTINATION "${ATOMTRACE_MAN_DIR}/man1" ${permissions})
file(INSTALL "${stage}/copyright" "${stage}/changelog.gz" DESTINATION "${ATOMTRACE_DOC_DIR}" ${permissions})
