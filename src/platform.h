// SPDX-License-Identifier: MIT
// The platform's layer, chosen here and nowhere else: how the movie's bytes
// are had and kept honest, how the trace is written, how the command line
// is taken, and the calls check mode makes of the system (its folders, its
// workers, its terminal). The POSIX layer serves Linux, macOS, FreeBSD and
// musl; Windows has one of its own with the same functions.
#pragma once

#ifdef _WIN32
#include "check_system_windows.h"
#include "movie_bytes_windows.h"
#else
#include "check_system.h"
#include "movie_bytes.h"
#endif
