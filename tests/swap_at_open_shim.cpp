// SPDX-License-Identifier: MIT
// Preloaded into atomtrace by the tests of a folder entry that is replaced
// between the folder's listing and the entry's open, as another program may
// replace it at any moment: the first open of the path ATOMTRACE_SWAP_PATH,
// in any of the run's processes, first puts in its place a FIFO
// (ATOMTRACE_SWAP_TO=fifo) or a symbolic link to ATOMTRACE_SWAP_TO. The
// file ATOMTRACE_SWAP_DONE, made by the one that swaps, tells the test that
// the swap took place.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void swapOnce(const char* path) {
    const char* swapped = std::getenv("ATOMTRACE_SWAP_PATH");
    const char* swapTo = std::getenv("ATOMTRACE_SWAP_TO");
    const char* done = std::getenv("ATOMTRACE_SWAP_DONE");
    if (swapped == nullptr || swapTo == nullptr || done == nullptr || std::strcmp(path, swapped) != 0) return;
    // Made exclusively: one process of the run swaps, once.
    static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
    const int marker = realOpen(done, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker < 0) return;
    close(marker);
    unlink(path);
    if (std::strcmp(swapTo, "fifo") == 0) {
        mkfifo(path, 0600);
    } else {
        symlink(swapTo, path);
    }
}

mode_t modeOf(const int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

// open, and open64, which a build with 64-bit file offsets calls in its
// place: the path is swapped first, then opened by the C library's own.
#define SWAP_BEFORE(name)                                                     \
    extern "C" int name(const char* path, const int flags, ...) {             \
        static const auto real = next<int (*)(const char*, int, ...)>(#name); \
        va_list arguments;                                                    \
        va_start(arguments, flags);                                           \
        const mode_t mode = modeOf(flags, arguments);                         \
        va_end(arguments);                                                    \
        swapOnce(path);                                                       \
        return real(path, flags, mode);                                       \
    }

SWAP_BEFORE(open)
SWAP_BEFORE(open64)
