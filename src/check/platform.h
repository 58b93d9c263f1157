// SPDX-License-Identifier: MIT
// Check mode's system layer, chosen here and nowhere else: the POSIX one
// serves Linux, macOS, FreeBSD and musl; Windows has one of its own with the
// same functions.
#pragma once

#ifdef _WIN32
#include "system_windows.h"
#else
#include "system.h"
#endif
