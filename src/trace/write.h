// SPDX-License-Identifier: MIT
// The writes of the trace, the help and check mode's lines on a POSIX
// system: whole, whatever the descriptor does. Windows has the same beside
// it (write_windows.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <unistd.h>

namespace {

// Waits until `descriptor` is ready for `event` (POLLIN or POLLOUT): a parent
// may have left standard input, output or error non-blocking, and a slow
// writer or reader is no reason to give the movie or the trace up.
bool awaitDescriptor(const int descriptor, const short event) {
    pollfd ready{descriptor, event, 0};
    for (;;) {
        if (poll(&ready, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Writes all `length` bytes to `descriptor`, waiting whenever it is full;
// false when it refuses them. It calls nothing but write() and poll(), so
// the handler for a file that fails under the walk may use it too.
bool writeWhole(const int descriptor, const char* bytes, std::size_t length) {
    while (length != 0) {
        const ssize_t written = write(descriptor, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(descriptor, POLLOUT)) continue;
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace
