// SPDX-License-Identifier: MIT
// The reading layer of the platform, chosen here and nowhere else: how the
// movie's bytes are had and kept honest. The POSIX layer serves Linux,
// macOS, FreeBSD and musl; Windows has one of its own with the same
// functions.
#pragma once

#ifdef _WIN32
#include "movie_bytes_windows.h"
#else
#include "movie_bytes.h"
#endif
