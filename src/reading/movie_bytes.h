// SPDX-License-Identifier: MIT
// The bytes of the movie on POSIX systems: how atomtrace gets them, and how
// it makes sure the file still holds them when a verdict is given. Windows
// has a layer of its own beside this one (movie_bytes_windows.h), with the
// same functions.
//
// A regular file (or a block device, such as a camera card read raw) is
// walked in place through a read-only memory mapping; nothing is copied.
// Check mode reads a small one into a room kept for the process instead:
// one read costs less than a mapping made and given back. A
// pipe, FIFO, socket or character device has no size to map, and some files
// cannot be mapped (a /sys attribute, a FUSE file with direct I/O) or say
// their size is 0 while they hold bytes (a /proc file): their bytes are read
// to their end into anonymous memory. The walker sees the same bytes either
// way, and nothing is allocated on the heap.
//
// A regular file or block device can change under the walk, mapped or read.
// Its status is taken at open and once more before any verdict, the clean
// end and every walker message alike; a file that shrank or changed gets a
// line saying so in place of the verdict. A shrink or a failing medium under
// the mapping raises SIGBUS, which ends the run the same way, naming the
// cause the file's status shows.
#pragma once

#include "../build_config.h"
#include "../trace/write.h"
#include "file_failure.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

// Sanitizer builds fence the movie's bytes in, so that the tests and the
// fuzzer see any read past their end, even one inside their last page.
#if defined(__SANITIZE_ADDRESS__)
#define ATOMTRACE_FENCED_MAPPING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ATOMTRACE_FENCED_MAPPING 1
#endif
#endif
#ifdef ATOMTRACE_FENCED_MAPPING
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Anonymous memory for a stream reserves no swap where the platform can say
// so; elsewhere it is taken as any other memory is.
#if ATOMTRACE_HAVE_MAP_NORESERVE
constexpr int kMapNoReserve = MAP_NORESERVE;
#else
constexpr int kMapNoReserve = 0;
#endif

// A file's modification and change times to the nanosecond: the POSIX
// fields, or macOS's own names for them.
#if ATOMTRACE_HAVE_STAT_MTIMESPEC
const timespec& modifiedAt(const struct stat& status) { return status.st_mtimespec; }
const timespec& changedAt(const struct stat& status) { return status.st_ctimespec; }
#else
const timespec& modifiedAt(const struct stat& status) { return status.st_mtim; }
const timespec& changedAt(const struct stat& status) { return status.st_ctim; }
#endif

// The reading layer's state: what it holds of the process for the movie,
// what the movie's file looked like when it was opened, and where a failure
// of the file goes. releaseMovie gives it back and sets it afresh.
struct MovieReading {
    // Where the failure of the file goes: given by the caller of openMovie.
    FileFailureSink fileFailed = nullptr;
    // The length walked, once it is known, for check mode's report.
    std::uint64_t knownSize = kSizeUnknown;
    // The movie's descriptor, and the pages mapped for its bytes, the file's
    // or a stream's room. The trace mode keeps them to its end; check mode
    // gives them back after each file (releaseMovie).
    int descriptor = -1;
    void* heldPages = nullptr;
    std::size_t heldLength = 0;
    // What a regular file or block device looked like when it was opened.
    // The bus-error handler reads these too; they are written once, before
    // the handler is installed.
    int watchedDescriptor = -1;
    const char* watchedPath = nullptr;
    struct stat statusAtOpen {};
    off_t sizeAtOpen = 0;
    const unsigned char* mappedPages = nullptr;
    std::uint64_t mappedPagesLength = 0;
    // The text of EIO, taken once the file is mapped: strerror itself may
    // not be called from a signal handler.
    char ioErrorText[64] = "";
};
MovieReading reading;

}  // namespace

#include "file_messages.h"

namespace {

// The reason a read failed, in the system's own words but for the two that
// read the same everywhere (file_failure.h).
const char* readErrorText(const int error) {
    if (error == EIO) return kIoErrorText;
    if (error == ENOMEM) return kNoMemoryText;
    return std::strerror(error);
}

[[noreturn]] void failToRead(const char* path, const int error) { failToRead(path, readErrorText(error)); }

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Rounded up to whole pages in 64 bits: near 4 GiB the sum would wrap in a
// 32-bit size_t.
std::uint64_t roundUpToPages(const std::uint64_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

// In sanitizer builds, the rest of the last page, which holds zeros, is
// poisoned: the inaccessible page after it catches only reads beyond it.
void poisonPastTheEnd([[maybe_unused]] const unsigned char* bytes, [[maybe_unused]] const std::size_t size) {
#ifdef ATOMTRACE_FENCED_MAPPING
    const auto end = reinterpret_cast<std::uintptr_t>(bytes + size);
    ASAN_POISON_MEMORY_REGION(bytes + size, static_cast<std::size_t>(roundUpToPages(end) - end));
#endif
}

// What the process sets up before it reads its command line. argv's bytes
// are the names themselves, to show and to open, and stay as they are. Past
// the file size limit (`ulimit -f`) a write raises SIGXFSZ, which would end
// the run with no status of atomtrace's own. Ignored, the write fails with
// EFBIG, and the trace is lost as any unwritable trace is: status 1.
[[maybe_unused]] void startProcess(int&, char**&) { std::signal(SIGXFSZ, SIG_IGN); }

// ---------------------------------------------------------------------------
// A regular file or block device, watched from its open to the verdict.

// The file's status as its file system sees it now: its type, size and
// times. A FUSE or network file system may keep a file's attributes for a
// while, and fstat would then answer with those from before a change;
// statx with AT_STATX_FORCE_SYNC has them fetched again. The open and every
// later check take the status this one way, so that they compare alike.
// A system call and no more, for the bus-error handler.
int takeStatus(const int descriptor, struct stat& status) {
#if ATOMTRACE_HAVE_STATX
    struct statx now {};
    if (statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME, &now) != 0) {
        return -1;
    }
    status = {};
    status.st_mode = now.stx_mode;
    status.st_size = static_cast<off_t>(now.stx_size);
    status.st_mtim.tv_sec = static_cast<time_t>(now.stx_mtime.tv_sec);
    status.st_mtim.tv_nsec = static_cast<long>(now.stx_mtime.tv_nsec);
    status.st_ctim.tv_sec = static_cast<time_t>(now.stx_ctime.tv_sec);
    status.st_ctim.tv_nsec = static_cast<long>(now.stx_ctime.tv_nsec);
    return 0;
#else
    return fstat(descriptor, &status);
#endif
}

// The size of a block device, which reports none of its own: where its end
// lies. The offset is put back, since "-" shares it with other programs.
off_t blockDeviceSize(const int descriptor) {
    const off_t here = lseek(descriptor, 0, SEEK_CUR);
    if (here < 0) return here;
    const off_t end = lseek(descriptor, 0, SEEK_END);
    lseek(descriptor, here, SEEK_SET);
    return end;
}

// Compares the file with what it was at open, as `tar` does before it trusts
// what it read: a smaller size is a shrink; another size, modification time
// or change time is a change (a copy over it, a save in place, an append).
// Only async-signal-safe calls, for the bus-error handler.
FileNow fileNow() {
    struct stat now {};
    if (takeStatus(reading.watchedDescriptor, now) != 0) return FileNow::unknown;
    const off_t size = S_ISBLK(now.st_mode) ? blockDeviceSize(reading.watchedDescriptor) : now.st_size;
    if (size < 0) return FileNow::unknown;
    if (size < reading.sizeAtOpen) return FileNow::shrank;
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (size != reading.sizeAtOpen || !same(modifiedAt(now), modifiedAt(reading.statusAtOpen)) ||
        !same(changedAt(now), changedAt(reading.statusAtOpen))) {
        return FileNow::changed;
    }
    return FileNow::asOpened;
}

// Ends the run in place of a verdict when the regular file or block device
// is no longer the one that was opened, whether it was mapped or read.
// Nothing is checked for a pipe, socket or character device: its bytes are
// atomtrace's own copy.
void confirmMovieUnchanged() {
    if (reading.watchedPath == nullptr) return;
    confirmAsOpened(fileNow(), reading.watchedPath, [] { return readErrorText(errno); });
}

// Reading a page of the mapping that the file no longer has (it was cut
// short), or that the medium cannot deliver (a bad sector, a network mount
// gone), raises SIGBUS. The file then fails as one that cannot be read, its
// failure named by the cause that the file's status shows and handed to the
// reading's sink: in a trace, every line already whole, then that one line,
// and status 1. The line being built when the fault struck was never
// committed and is dropped. A bus error anywhere else is a fault of
// atomtrace's own and keeps the default action.
//
// The handler is installed once for the process, at its first mapping, and
// blocks nothing while it runs (SA_NODEFER): check mode jumps from it back to
// its loop, and the next file's bus error must still arrive, with no
// signal mask to put back after each file.
void onBusError(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const auto pages = reinterpret_cast<std::uintptr_t>(reading.mappedPages);
    if (info->si_code <= 0 || address < pages || address - pages >= reading.mappedPagesLength) {
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);  // ends the run as if there were no handler
        return;
    }
    failIfChanged(fileNow(), reading.watchedPath);
    failToRead(reading.watchedPath, reading.ioErrorText);
}

void watchFile(const int descriptor, const struct stat& status, const off_t size, const char* path) {
    reading.watchedDescriptor = descriptor;
    reading.statusAtOpen = status;
    reading.sizeAtOpen = size;
    reading.watchedPath = path;
}

// The pages mapped from the watched file: a bus error there ends the run.
void watchMapping(const unsigned char* pages, const std::uint64_t length) {
    reading.mappedPages = pages;
    reading.mappedPagesLength = roundUpToPages(length);
    std::strncpy(reading.ioErrorText, readErrorText(EIO), sizeof reading.ioErrorText - 1);
    static bool handled = false;
    if (handled) return;
    handled = true;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER);
    sigaction(SIGBUS, &action, nullptr);
}

// `length` bytes (at least one) of a regular file or block device from
// `offset`, a whole number of pages, read-only, or MAP_FAILED with errno set.
void* mapFile(const int descriptor, const off_t offset, const std::uint64_t length) {
#ifdef ATOMTRACE_FENCED_MAPPING
    // An inaccessible page follows the file's pages.
    const std::uint64_t mapped = roundUpToPages(length) + pageSize();
#else
    const std::uint64_t mapped = length;
#endif
    if (mapped > SIZE_MAX) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    const auto size = static_cast<std::size_t>(length);
#ifdef ATOMTRACE_FENCED_MAPPING
    void* fence = mmap(nullptr, static_cast<std::size_t>(mapped), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | kMapNoReserve, -1, 0);
    if (fence == MAP_FAILED) return fence;
    void* mapping = mmap(fence, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, descriptor, offset);
    if (mapping == MAP_FAILED) {
        const int error = errno;
        munmap(fence, static_cast<std::size_t>(mapped));
        errno = error;
        return mapping;
    }
    poisonPastTheEnd(static_cast<const unsigned char*>(mapping), size);
#else
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, offset);
    if (mapping == MAP_FAILED) return mapping;
#endif
    reading.heldPages = mapping;
    reading.heldLength = static_cast<std::size_t>(mapped);
    return mapping;
}

// ---------------------------------------------------------------------------
// A small file, read whole in check mode.

// Check mode's room for a small file, kept for the process: a movie or photo
// shorter than it is read into it whole, which costs less than a mapping
// made and given back for each file. `used` once check mode asks for it.
struct SmallFiles {
    alignas(4096) unsigned char room[std::size_t{64} << 10];
    bool used = false;
};
SmallFiles smallFiles;

// Check mode reads its small files; trace mode maps every file, and a
// failing medium ends its trace after the lines of the pages that read.
[[maybe_unused]] void readSmallFiles() { smallFiles.used = true; }

// The `length` bytes of the watched file from `start`, read into the room.
// A failing read or a file cut short is what a bus error under the mapping
// would be: the file's change, else the read's error. A file that ends
// sooner than its size said, and is as it was opened (a /sys attribute
// says 4096), is the bytes it held, as a stream's are.
MovieBytes readSmallFile(const int descriptor, const off_t start, const std::uint64_t length, const char* path) {
    unsigned char* const room = smallFiles.room;
#ifdef ATOMTRACE_FENCED_MAPPING
    ASAN_UNPOISON_MEMORY_REGION(room, sizeof smallFiles.room);
#endif
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = pread(descriptor, room + filled, static_cast<std::size_t>(length) - filled,
                                  start + static_cast<off_t>(filled));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            failIfChanged(fileNow(), path);
            failToRead(path, error);
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled < length) failIfChanged(fileNow(), path);
#ifdef ATOMTRACE_FENCED_MAPPING
    ASAN_POISON_MEMORY_REGION(room + filled, sizeof smallFiles.room - filled);
#endif
    reading.knownSize = filled;
    printSizeLine(filled);
    return {room, filled};
}

// ---------------------------------------------------------------------------
// A stream, read to its end.

// A stream's memory grows a step at a time, at least.
constexpr std::size_t kStreamStep = std::size_t{1} << 20;

// Moves the stream's bytes to room of `wanted` bytes, or returns nullptr.
// On Linux the pages move without being copied.
unsigned char* moveStreamBytes(unsigned char* bytes, const std::size_t capacity, const std::size_t wanted,
                               [[maybe_unused]] const std::size_t filled) {
#if ATOMTRACE_HAVE_MREMAP
    void* moved = mremap(bytes, capacity, wanted, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : static_cast<unsigned char*>(moved);
#else
    void* room = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kMapNoReserve, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    std::memcpy(room, bytes, filled);
    munmap(bytes, capacity);
    return static_cast<unsigned char*>(room);
#endif
}

// Gives a full stream room to grow into: twice as much, so that a long
// stream moves its pages a dozen times at most, or a step more when the
// system has no room for twice. The room ends short of 4 GiB and a page of
// up to 64 KiB, the inaccessible page after the bytes; a 32-bit process runs
// out of address space first, and says so.
void growStreamRoom(unsigned char*& bytes, std::size_t& capacity, const std::size_t filled, const char* path) {
    const std::uint64_t limit =
        std::min<std::uint64_t>(kFirstSizeTooLarge + (std::uint64_t{1} << 16), SIZE_MAX / pageSize() * pageSize());
    for (const std::uint64_t wanted : {std::uint64_t{capacity} * 2, std::uint64_t{capacity} + kStreamStep}) {
        const auto size = static_cast<std::size_t>(std::min(wanted, limit));
        if (size <= capacity) continue;
        if (unsigned char* moved = moveStreamBytes(bytes, capacity, size, filled)) {
            bytes = moved;
            capacity = size;
            reading.heldPages = bytes;
            reading.heldLength = capacity;
            return;
        }
    }
    failToRead(path, ENOMEM);
}

// The whole of a stream, in anonymous memory that grows as the stream fills
// it. Pages are taken a step at a time as they fill, so a short stream
// costs a page or two of memory and a long one little more than its own
// length. A stream that reaches 4 GiB is refused at once, without reading
// on to its end.
MovieBytes readStream(const int descriptor, const char* path) {
    std::size_t capacity = kStreamStep;
    void* first = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kMapNoReserve, -1, 0);
    if (first == MAP_FAILED) failToRead(path, errno);
    reading.heldPages = first;
    reading.heldLength = capacity;
    auto* bytes = static_cast<unsigned char*>(first);
#if ATOMTRACE_HAVE_F_SETPIPE_SZ
    // A pipe of 1 MiB instead of 64 KiB moves a long stream with a sixteenth
    // of the reads and wake-ups. Where that is refused, the pipe stays as it is.
    fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(kStreamStep));
#endif
    std::size_t taken = kStreamStep;  // bytes whose pages are taken (the first step's as they are touched)
    std::size_t filled = 0;
    for (;;) {
        if (filled == kFirstSizeTooLarge) {
            confirmMovieUnchanged();
            failTooLarge(path, "at least ", kFirstSizeTooLarge);
        }
        if (filled == taken) {
            if (taken == capacity) growStreamRoom(bytes, capacity, filled, path);
            const std::size_t step = std::min(kStreamStep, capacity - taken);
#if ATOMTRACE_HAVE_MADV_POPULATE_WRITE
            // Past the first step the stream is a long one: taking its pages
            // a step at a time costs far less than a fault for each.
            madvise(bytes + taken, step, MADV_POPULATE_WRITE);
#endif
            taken += step;
        }
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(taken, kFirstSizeTooLarge) - filled);
        const ssize_t got = read(descriptor, bytes + filled, room);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            // A parent may have left standard input non-blocking.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(descriptor, POLLIN)) continue;
            failToRead(path, errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    const auto filledPages = static_cast<std::size_t>(roundUpToPages(filled));
#ifdef ATOMTRACE_FENCED_MAPPING
    // The fence: at least one page after the bytes' last page.
    if (capacity - filledPages < pageSize()) growStreamRoom(bytes, capacity, filled, path);
#endif
    // From here on the bytes are read-only, like a mapped file's, and the
    // pages past them are inaccessible and given back.
    mprotect(bytes, filledPages, PROT_READ);
    mprotect(bytes + filledPages, capacity - filledPages, PROT_NONE);
    madvise(bytes + filledPages, capacity - filledPages, MADV_DONTNEED);
    poisonPastTheEnd(bytes, filled);
    return {bytes, filled};
}

// ---------------------------------------------------------------------------

// What a movie is opened as, by its path or by the caller: a descriptor, or
// -1 with errno set where it could not be opened.
using OpenedMovie = int;

// The movie's descriptor. "-" is standard input, as for most tools (a file of
// that name is reached as "./-"); any other argument is a path. A closed
// standard input cannot be opened, just as /dev/stdin then cannot.
OpenedMovie openDescriptor(const char* path) {
    if (std::strcmp(path, "-") != 0) return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return fcntl(STDIN_FILENO, F_GETFD) < 0 ? -1 : STDIN_FILENO;
}

// Opens the movie at `path`, writes the size line, and returns its bytes.
// A path is walked from its first byte. "-" on a regular file or block
// device is walked from where standard input stands, as `cat -` reads it
// (a movie after a photo's bytes, say), and its offset is left there. A
// movie of 4 GiB or more is refused unless `anySize` (modern mode, whose
// counts are 64-bit). A file that cannot be read whole and unchanged goes
// to `fileFailed`, from here or from the walk's check before its verdict.
// `descriptor` is the one opened for `path`.
MovieBytes openMovie(const char* path, const bool anySize, const OpenedMovie descriptor,
                     const FileFailureSink fileFailed) {
    reading.fileFailed = fileFailed;
    if (descriptor < 0) failToOpen(path, readErrorText(errno));
    reading.descriptor = descriptor;

    struct stat status {};
    if (takeStatus(descriptor, status) != 0) failToRead(path, errno);
    if (S_ISDIR(status.st_mode)) failToRead(path, kDirectoryText);

    const bool isFile = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
    off_t start = 0;  // where a regular file or block device is walked from
    if (isFile) {
        const off_t size = S_ISREG(status.st_mode) ? status.st_size : blockDeviceSize(descriptor);
        if (descriptor == STDIN_FILENO) start = lseek(descriptor, 0, SEEK_CUR);
        if (size < 0 || start < 0) failToRead(path, errno);
        const std::uint64_t length = start < size ? static_cast<std::uint64_t>(size - start) : 0;
        reading.knownSize = length;
        if (!anySize && length >= kFirstSizeTooLarge) {
            confirmMovieUnchanged();
            failTooLarge(path, "", length);
        }
        watchFile(descriptor, status, size, path);
        // A file that says it is empty is read rather than mapped: a file of
        // /proc says 0 and holds bytes all the same, and an empty one reads
        // as no bytes, as it would map.
        const std::uint64_t fileSize = length;
        if (smallFiles.used && fileSize != 0 && fileSize < sizeof smallFiles.room) {
            return readSmallFile(descriptor, start, fileSize, path);
        }
        if (fileSize != 0) {
            // A mapping starts at a page boundary: the one at or below the start.
            const off_t pageStart = start / static_cast<off_t>(pageSize()) * static_cast<off_t>(pageSize());
            const auto skipped = static_cast<std::uint64_t>(start - pageStart);
            void* mapping = mapFile(descriptor, pageStart, skipped + fileSize);
            if (mapping != MAP_FAILED) {
                const auto* pages = static_cast<const unsigned char*>(mapping);
                watchMapping(pages, skipped + fileSize);
                printSizeLine(fileSize);
                return {pages + skipped, fileSize};
            }
            // A file larger than the address space left (on a 32-bit system)
            // has its size, but cannot be walked.
            if (errno == ENOMEM) {
                printSizeLine(fileSize);
                failToRead(path, ENOMEM);
            }
        }
        // Any other refusal comes from the file system: the file is read
        // instead, from the start.
        lseek(descriptor, start, SEEK_SET);
    }
    const MovieBytes movie = readStream(descriptor, path);
    reading.knownSize = movie.size;
    if (isFile) lseek(descriptor, start, SEEK_SET);  // "-"'s offset is left where it stood
    printSizeLine(movie.size);
    return movie;
}

MovieBytes openMovie(const char* path, const bool anySize, const FileFailureSink fileFailed) {
    return openMovie(path, anySize, openDescriptor(path), fileFailed);
}

// Gives back what the movie held: its pages and its descriptor ("-" stays
// open: it is the process's standard input), and forgets the watched file,
// so that check mode starts the next file afresh.
[[maybe_unused]] void releaseMovie() {
    if (reading.heldPages != nullptr) {
#ifdef ATOMTRACE_FENCED_MAPPING
        ASAN_UNPOISON_MEMORY_REGION(reading.heldPages, reading.heldLength);
#endif
        munmap(reading.heldPages, reading.heldLength);
    }
    if (reading.descriptor >= 0 && reading.descriptor != STDIN_FILENO) close(reading.descriptor);
    reading = MovieReading();
}

}  // namespace
