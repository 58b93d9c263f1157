// SPDX-License-Identifier: MIT
// Preloaded into atomtrace by the empty-at-open test: the first status query
// of an open file that finds it regular and empty answers only once the
// test has written into the file, as a recording that has just started or
// an editor saving in place does between an open and a read. The test
// writes, then closes the FIFO named by ATOMTRACE_PAUSE_FIFO; the query
// waits for that end.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void pauseOnce(const bool emptyRegularFile) {
    static bool paused = false;
    const char* fifo = std::getenv("ATOMTRACE_PAUSE_FIFO");
    if (paused || !emptyRegularFile || fifo == nullptr) return;
    paused = true;
    const int end = open(fifo, O_RDONLY | O_CLOEXEC);
    if (end < 0) return;
    char byte;
    while (read(end, &byte, 1) != 0) {
    }
    close(end);
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// statx on Linux; fstat and fstat64 for a build that takes the status
// without it.
extern "C" int statx(const int directory, const char* path, const int flags, const unsigned int mask,
                     struct statx* status) {
    static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    const int result = real(directory, path, flags, mask, status);
    pauseOnce(result == 0 && (flags & AT_EMPTY_PATH) != 0 && S_ISREG(status->stx_mode) && status->stx_size == 0);
    return result;
}

extern "C" int fstat(const int descriptor, struct stat* status) {
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    const int result = real(descriptor, status);
    pauseOnce(result == 0 && S_ISREG(status->st_mode) && status->st_size == 0);
    return result;
}

extern "C" int fstat64(const int descriptor, struct stat64* status) {
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    const int result = real(descriptor, status);
    pauseOnce(result == 0 && S_ISREG(status->st_mode) && status->st_size == 0);
    return result;
}

// glibc before 2.33 has fstat call these.
extern "C" int __fxstat(const int version, const int descriptor, struct stat* status) {
    static const auto real = next<int (*)(int, int, struct stat*)>("__fxstat");
    const int result = real(version, descriptor, status);
    pauseOnce(result == 0 && S_ISREG(status->st_mode) && status->st_size == 0);
    return result;
}

extern "C" int __fxstat64(const int version, const int descriptor, struct stat64* status) {
    static const auto real = next<int (*)(int, int, struct stat64*)>("__fxstat64");
    const int result = real(version, descriptor, status);
    pauseOnce(result == 0 && S_ISREG(status->st_mode) && status->st_size == 0);
    return result;
}
