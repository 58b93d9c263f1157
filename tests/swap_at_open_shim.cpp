// SPDX-License-Identifier: MIT
// Preloaded into atomtrace by the tests of a folder entry that is replaced
// between the folder's listing and the entry's open, as another program may
// replace it at any moment: the first open of the path ATOMTRACE_SWAP_PATH,
// in any of the run's processes, first puts in its place a FIFO
// (ATOMTRACE_SWAP_TO=fifo) or a symbolic link to ATOMTRACE_SWAP_TO. The
// file ATOMTRACE_SWAP_DONE, made by the one that swaps, tells the test that
// the swap took place.
#include "open_shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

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

}  // namespace

// The path is swapped first, then opened by the C library's own open.
ATOMTRACE_BEFORE_OPEN(open, swapOnce)
ATOMTRACE_BEFORE_OPEN(open64, swapOnce)
