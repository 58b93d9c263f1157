// SPDX-License-Identifier: MIT
// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem.
//
// A regular file (or a block device, such as a camera card read raw) is
// opened read-only and walked in place through a read-only memory mapping;
// nothing is copied. A pipe, FIFO, socket or character device has no size to
// map, so its bytes are first read to their end into anonymous memory. The
// walker sees the same bytes either way, and nothing is allocated on the heap.

#include "trace.h"
#include "walker.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// The version comes from the build (CMakeLists.txt's project version), so
// that --version can never disagree with the release.
#ifndef ATOMTRACE_VERSION
#error "ATOMTRACE_VERSION must name the version, as in -DATOMTRACE_VERSION='\"1.2.3\"'"
#endif

namespace {

[[noreturn]] void failToRead(const char* path, const int error) {
    fail("Failed to read \"%s\": %s\n", path, std::strerror(error));
}

// Atom sizes and offsets are 32-bit counts: a larger movie would be walked
// only in part, and could wrongly end as a clean run.
constexpr std::uint64_t kFirstSizeTooLarge = std::uint64_t{UINT_MAX} + 1;

[[noreturn]] void failTooLarge(const char* path, const char* bound, const std::uint64_t size) {
    fail("File \"%s\" is too large (%s%llu bytes; the limit is %u)\n", path, bound,
         static_cast<unsigned long long>(size), UINT_MAX);
}

void printSizeLine(const unsigned int fileSize) {
    static constexpr char kLabel[] = "File size: ";
    char* out = traceSpace(sizeof kLabel + kMaxDecimalDigits + 1);
    out = putUnsigned(putText(out, kLabel, sizeof kLabel - 1), fileSize);
    *out++ = '\n';
    traceCommit(out);
}

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::size_t roundUpToPages(const std::size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

// Address space that faults on any access until parts of it are mapped or
// made accessible. It costs no memory.
unsigned char* reserveAddressSpace(const std::size_t length, const char* path) {
    void* reserved = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) failToRead(path, errno);
    return static_cast<unsigned char*>(reserved);
}

// In sanitizer builds, the rest of the last page, which holds zeros, is
// poisoned: the inaccessible page after it catches only reads beyond it.
void poisonPastTheEnd([[maybe_unused]] const unsigned char* bytes, [[maybe_unused]] const std::size_t size) {
#ifdef ATOMTRACE_FENCED_MAPPING
    ASAN_POISON_MEMORY_REGION(bytes + size, roundUpToPages(size) - size);
#endif
}

// The pages of the mapped file and its path, for the bus-error handler below.
const unsigned char* mappedPages = nullptr;
std::size_t mappedPagesLength = 0;
const char* mappedPath = nullptr;

// When another program shrinks the file while it is walked (a recording
// rewritten in place, a copy replacing it), its pages past the new end are
// gone and reading them raises SIGBUS. The run then ends like one that cannot
// read its file: every line already whole, one line saying why, status 1.
// The line being built when the fault struck was never committed and is
// dropped. Only async-signal-safe calls are made here. A bus error anywhere
// else is a fault of atomtrace's own and keeps the default action.
void onBusError(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const auto pages = reinterpret_cast<std::uintptr_t>(mappedPages);
    if (info->si_code <= 0 || address < pages || address - pages >= mappedPagesLength) {
        raise(SIGBUS);  // the handler was reset on entry: this ends the run as if there were none
        return;
    }
    static constexpr char kOpen[] = "File \"";
    static constexpr char kShrank[] = "\" shrank while it was being read\n";
    const std::size_t pathLength = std::strlen(mappedPath);
    // A path from the command line is at most 128 KiB, so the line fits once
    // the buffer has been flushed.
    char* out = traceSpace(sizeof kOpen + pathLength + sizeof kShrank);
    out = putText(out, kOpen, sizeof kOpen - 1);
    out = putText(out, mappedPath, pathLength);
    traceCommit(putText(out, kShrank, sizeof kShrank - 1));
    flushTrace();
    _exit(1);
}

// The first `size` bytes of a regular file or block device, read-only. An
// empty file is not mapped: the walker refuses it before reading a byte.
const unsigned char* mapFile(const int descriptor, const unsigned int size, const char* path) {
    if (size == 0) return nullptr;
#ifdef ATOMTRACE_FENCED_MAPPING
    // An inaccessible page follows the file's pages.
    void* mapping = mmap(reserveAddressSpace(roundUpToPages(size) + pageSize(), path), size, PROT_READ,
                         MAP_PRIVATE | MAP_FIXED, descriptor, 0);
#else
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
#endif
    if (mapping == MAP_FAILED) failToRead(path, errno);
    const auto* bytes = static_cast<const unsigned char*>(mapping);
    poisonPastTheEnd(bytes, size);

    mappedPages = bytes;
    mappedPagesLength = roundUpToPages(size);
    mappedPath = path;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND);
    sigaction(SIGBUS, &action, nullptr);
    return bytes;
}

struct StreamBytes {
    const unsigned char* bytes;
    unsigned int size;
};

// The whole of a stream, read to its end into one reservation of address
// space as large as the largest movie atomtrace walks. Memory is committed a
// step at a time as the stream fills it, so a short stream costs a page or
// two and a long one little more than its own length. A stream that reaches
// 4 GiB is refused at once, without reading on to its end.
StreamBytes readStream(const int descriptor, const char* path) {
    constexpr std::size_t kCommitStep = std::size_t{1} << 20;
    // A 32-bit process cannot hold 4 GiB; it holds what it can and reports a
    // longer stream as out of memory.
    constexpr std::size_t kCapacity =
        sizeof(std::size_t) > 4 ? static_cast<std::size_t>(kFirstSizeTooLarge) : std::size_t{1} << 30;
    unsigned char* const base = reserveAddressSpace(kCapacity + pageSize(), path);
#ifdef F_SETPIPE_SZ
    // A pipe of 1 MiB instead of 64 KiB moves a long stream with a sixteenth
    // of the reads and wake-ups. Where that is refused, the pipe stays as it is.
    fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(kCommitStep));
#endif
    std::size_t committed = 0;
    std::size_t filled = 0;
    for (;;) {
        if (filled == committed) {
            if (committed == kCapacity) {
                if (kCapacity == kFirstSizeTooLarge) failTooLarge(path, "at least ", kFirstSizeTooLarge);
                failToRead(path, ENOMEM);
            }
            const std::size_t step = std::min(kCommitStep, kCapacity - committed);
            if (mprotect(base + committed, step, PROT_READ | PROT_WRITE) != 0) failToRead(path, errno);
#ifdef MADV_POPULATE_WRITE
            // Past the first step the stream is a long one: taking its pages
            // a step at a time costs far less than a fault for each.
            if (committed != 0) madvise(base + committed, step, MADV_POPULATE_WRITE);
#endif
            committed += step;
        }
        const ssize_t got = read(descriptor, base + filled, committed - filled);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            failToRead(path, errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    // From here on the bytes are read-only, like a mapped file's, and the
    // committed pages past them are inaccessible again.
    const std::size_t filledPages = roundUpToPages(filled);
    mprotect(base, filledPages, PROT_READ);
    if (committed > filledPages) mprotect(base + filledPages, committed - filledPages, PROT_NONE);
    poisonPastTheEnd(base, filled);
    return {base, static_cast<unsigned int>(filled)};
}

// The usage line: on standard error after a wrong command line, and at the
// head of the help.
constexpr char kUsage[] = "Usage: %s <quickTimeFileName>\n";

constexpr char kHelp[] =
    "\n"
    "atomtrace walks the tree of atoms of one QuickTime movie or MP4 file and\n"
    "writes an indented trace of every atom to standard error: its type, its\n"
    "size and a hex dump of the fixed header bytes it knows for the type. The\n"
    "file is only read. A file name of - reads the movie from standard input.\n"
    "\n"
    "Exit status: 0 when every atom was walked and the whole trace written;\n"
    "1 for a wrong command line, a file that cannot be read, or the first\n"
    "problem in the file, which the trace's last line names.\n"
    "\n"
    "  atomtrace --help     print this help\n"
    "  atomtrace --version  print the version\n"
    "\n"
    "To page the trace: atomtrace movie.mov 2>&1 | less\n"
    "Every line and message of a trace is described in: man atomtrace\n";

// The help or the version: the only text atomtrace writes to standard output,
// since it is what was asked for rather than a trace. Standard output gets a
// static buffer, so that nothing is allocated; a text that cannot be written
// whole ends the run with status 1, as a trace does.
int printHelpOrVersion(const bool help, const char* programName) {
    static char buffer[4096];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (help) {
        std::printf(kUsage, programName);
        std::fputs(kHelp, stdout);
    } else {
        std::fputs("atomtrace " ATOMTRACE_VERSION "\n", stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The movie's descriptor. "-" is standard input, as for most tools (a file of
// that name is reached as "./-"); any other argument is a path. A closed
// standard input cannot be opened, just as /dev/stdin then cannot.
int openMovie(const char* path) {
    if (std::strcmp(path, "-") != 0) return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return fcntl(STDIN_FILENO, F_GETFD) < 0 ? -1 : STDIN_FILENO;
}

}  // namespace

int main(int argc, char** argv) {
    // A program started with no arguments at all gets an empty name from
    // the kernel; the usage line then names the tool itself.
    const char* programName = argc > 0 && argv[0][0] != '\0' ? argv[0] : "atomtrace";
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) return printHelpOrVersion(help, programName);
    if (argc != 2) fail(kUsage, programName);
    const char* path = argv[1];
    const int descriptor = openMovie(path);
    if (descriptor < 0) fail("Failed to open \"%s\"\n", path);

    // The size comes from the file just opened, not from a second lookup by
    // path, so that the mapping below cannot reach past the file's end.
    struct stat status {};
    if (fstat(descriptor, &status) != 0) failToRead(path, errno);
    if (S_ISDIR(status.st_mode)) failToRead(path, EISDIR);

    const unsigned char* base = nullptr;
    unsigned int fileSize = 0;
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        // A block device reports no size of its own; its end tells it.
        const off_t size = S_ISREG(status.st_mode) ? status.st_size : lseek(descriptor, 0, SEEK_END);
        if (size < 0) failToRead(path, errno);
        if (static_cast<std::uint64_t>(size) >= kFirstSizeTooLarge) {
            failTooLarge(path, "", static_cast<std::uint64_t>(size));
        }
        fileSize = static_cast<unsigned int>(size);
        printSizeLine(fileSize);
        base = mapFile(descriptor, fileSize, path);
    } else {
        const StreamBytes stream = readStream(descriptor, path);
        base = stream.bytes;
        fileSize = stream.size;
        printSizeLine(fileSize);
    }

    unsigned int offset = 0;
    unsigned int remaining = fileSize;
    do {
        const unsigned int atomSize = parseAtom(base + offset, remaining);
        offset += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);

    flushTrace();
    return traceLost ? 1 : 0;
}
