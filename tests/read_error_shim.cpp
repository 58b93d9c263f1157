// SPDX-License-Identifier: MIT
// Preloaded into atomtrace by the read-error test: reads of any descriptor,
// standard input too, deliver ATOMTRACE_READ_ERROR_AFTER bytes in all, then
// fail with EIO, as a card reader or a network mount that drops out in the
// middle of a copy does.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern "C" ssize_t read(const int fd, void* buffer, const size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto realRead = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    static long long bytesLeft = [] {
        const char* after = std::getenv("ATOMTRACE_READ_ERROR_AFTER");
        return after != nullptr ? std::atoll(after) : -1;
    }();
    if (bytesLeft < 0) return realRead(fd, buffer, count);
    if (bytesLeft == 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = realRead(fd, buffer, std::min(count, static_cast<size_t>(bytesLeft)));
    if (got > 0) bytesLeft -= got;
    return got;
}
