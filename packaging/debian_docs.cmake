# SPDX-License-Identifier: MIT
# The two files of a Debian package's doc folder, each made from the one text
# kept in the repository:
#   debian_copyright(LICENSE OUTPUT)
#     the machine-readable (DEP-5) copyright file
#   debian_changelog(CHANGELOG.md OUTPUT MAINTAINER VERSION)
#     the Debian changelog; the newest entry of CHANGELOG.md must be for
#     VERSION
# Only the Debian package carries them (packaging/install_docs.cmake).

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

# copyright: the holder from LICENSE's copyright line, then the licence text
# that follows it, each line indented by one blank, and a blank line between
# two paragraphs as " .".
function(debian_copyright license output)
  read_lines("${license}" license_lines)
  set(holder "")
  set(text "")
  set(blank_before FALSE)
  foreach(license_line IN LISTS license_lines)
    if(license_line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder "${CMAKE_MATCH_1}")
    elseif(NOT holder STREQUAL "")
      if(license_line STREQUAL "")
        set(blank_before TRUE)
      else()
        if(blank_before AND NOT text STREQUAL "")
          string(APPEND text " .\n")
        endif()
        set(blank_before FALSE)
        string(APPEND text " ${license_line}\n")
      endif()
    endif()
  endforeach()
  if(holder STREQUAL "" OR text STREQUAL "")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\" followed by the licence text")
  endif()
  write_text("${output}" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: atomtrace

Files: *
Copyright: ${holder}
License: Expat
${text}")
endfunction()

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

# Appends the bullet held in item to changelog as one "*" item wrapped to fit
# 80 columns, and empties item.
function(flush_item)
  if(item STREQUAL "")
    return()
  endif()
  string(REGEX REPLACE " +" " " words "${item}")
  string(REPLACE " " ";" words "${words}")
  set(current "  *")
  set(wrapped "")
  foreach(word IN LISTS words)
    # The line's length as written out, each placeholder one character.
    string(REPLACE "<semicolon>" ";" line "${current} ${word}")
    string(LENGTH "${line}" length)
    if(length GREATER 78 AND NOT current STREQUAL "  *")
      string(APPEND wrapped "${current}\n")
      set(current "   ")
    endif()
    string(APPEND current " ${word}")
  endforeach()
  set(changelog "${changelog}${wrapped}${current}\n" PARENT_SCOPE)
  set(item "" PARENT_SCOPE)
endfunction()

# changelog: one entry per "## VERSION (YYYY-MM-DD HH:MM UTC)" heading (the
# time may be left out), one "*" item per "-" bullet.
function(debian_changelog changelog_md output maintainer project_version)
  set(changelog "")
  set(trailer "")
  set(item "")
  read_lines("${changelog_md}" changelog_lines)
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
      set(trailer "\n -- ${maintainer}  ${name}, ${day} ${month_name} ${year} ${time}:00 +0000\n\n")
    elseif(changelog_line MATCHES "^- (.*)$")
      flush_item()
      set(item "${CMAKE_MATCH_1}")
    elseif(changelog_line MATCHES "^  +(.*)$" AND NOT item STREQUAL "")
      string(APPEND item " ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  flush_item()
  if(NOT first_version STREQUAL project_version)
    message(FATAL_ERROR "CHANGELOG.md starts with version ${first_version}, but the project is version "
                        "${project_version}: give the release its entry")
  endif()
  string(STRIP "${changelog}${trailer}" changelog)
  write_text("${output}" "${changelog}\n")
endfunction()
