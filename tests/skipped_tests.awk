# SPDX-License-Identifier: MIT
# Prints each skipped test of a CTest run and its reason, one line each:
#   NAME: REASON
# from the run's Testing/Temporary/LastTest.log, which holds every test's
# output (as CMake 3.18's CTest writes it; --output-junit needs 3.21). A
# test is skipped when CTest said so on its console, whose lines are read
# first, or when its output shows a GoogleTest skip, which CMake 3.18's
# discovered tests report as passed. The reason is the message under
# GoogleTest's "Skipped" line (up to a blank line or its next "[" line),
# else the test's last line of output, less a leading "skipped: ".
#   awk -f skipped_tests.awk CTEST_CONSOLE_OUTPUT LastTest.log
FNR == NR {
  if (match($0, /Test +#[0-9]+: [^ ]+ [^*]*\*\*\*Skipped/)) {
    line = substr($0, RSTART, RLENGTH)
    sub(/^Test +#[0-9]+: /, "", line)
    sub(/ .*/, "", line)
    skipped[line] = 1
  }
  next
}
# A parameterised test's name goes on with "  # GetParam() = ..." in the
# log, and its console line stops at the first blank.
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/ .*/, "", name); next }
$0 == "Output:" { output = 1; first = 1; reason = ""; last = ""; message = 0; gtest_skip = 0; next }
output && first { first = 0; next }
output && $0 == "<end of output>" {
  output = 0
  if (name in skipped || gtest_skip) {
    if (reason == "") reason = last
    sub(/^skipped: /, "", reason)
    if (reason == "") reason = "no reason given"
    print name ": " reason
  }
  next
}
output {
  if ($0 ~ /^\[  SKIPPED \] /) gtest_skip = 1
  if ($0 ~ /: Skipped$/) { message = 1; next }
  if (message && ($0 == "" || $0 ~ /^\[/ || $0 ~ /^Google Test trace:/)) message = 0
  if (message) reason = reason (reason == "" ? "" : " ") $0
  if ($0 != "") last = $0
}
