// SPDX-License-Identifier: MIT
// Preloaded into atomtrace by the test of a worker that dies: every open of
// the path ATOMTRACE_END_PATH ends the process that opens it with SIGKILL,
// as a fault of atomtrace's own or the kernel's out-of-memory killer would
// end it in the middle of a file.
#include "open_shim.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

void endAt(const char* path) {
    const char* ending = std::getenv("ATOMTRACE_END_PATH");
    if (ending != nullptr && std::strcmp(path, ending) == 0) raise(SIGKILL);
}

}  // namespace

ATOMTRACE_BEFORE_OPEN(open, endAt)
ATOMTRACE_BEFORE_OPEN(open64, endAt)
