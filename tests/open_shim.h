// SPDX-License-Identifier: MIT
// What the shims that act at an open share: the C library's own functions,
// and open and open64 (which a build with 64-bit file offsets calls in its
// place) defined to call a shim's own function on the path, then the C
// library's.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t modeOf(const int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

#define ATOMTRACE_BEFORE_OPEN(name, before)                                   \
    extern "C" int name(const char* path, const int flags, ...) {             \
        static const auto real = next<int (*)(const char*, int, ...)>(#name); \
        va_list arguments;                                                    \
        va_start(arguments, flags);                                           \
        const mode_t mode = modeOf(flags, arguments);                         \
        va_end(arguments);                                                    \
        before(path);                                                         \
        return real(path, flags, mode);                                       \
    }
