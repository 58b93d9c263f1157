// SPDX-License-Identifier: MIT
// What the platform has beyond POSIX, as the build's checks found it
// (CMakeLists.txt). Without the header, as in a compile by hand, every
// ATOMTRACE_HAVE_ is 0 and the POSIX roads are taken. Every file that asks
// for an ATOMTRACE_HAVE_ includes this first.
#pragma once

#if __has_include("atomtrace_config.h")
#include "atomtrace_config.h"
#endif
