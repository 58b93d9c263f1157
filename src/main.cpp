// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem.
//
// The file is opened read-only and walked in place through a read-only
// memory mapping; nothing is copied and nothing is allocated.

#include "trace.h"
#include "walker.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

// Sanitizer builds fence the mapping in, so that the tests and the fuzzer see
// any read past the end of the file, even one inside the file's last page.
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

[[noreturn]] void failToRead(const char* path, const int error) {
    fail("Failed to read \"%s\": %s\n", path, std::strerror(error));
}

void printSizeLine(const unsigned int fileSize) {
    static constexpr char kLabel[] = "File size: ";
    char* out = traceSpace(sizeof kLabel + kMaxDecimalDigits + 1);
    out = putUnsigned(putText(out, kLabel, sizeof kLabel - 1), fileSize);
    *out++ = '\n';
    traceCommit(out);
}

// The whole file, read-only. An empty file is not mapped: the walker refuses
// it before reading a byte.
const unsigned char* mapFile(const int descriptor, const unsigned int fileSize, const char* path) {
    if (fileSize == 0) return nullptr;
#ifdef ATOMTRACE_FENCED_MAPPING
    // An inaccessible page follows the file's pages, and the rest of its last
    // page, which the kernel fills with zeros, is poisoned.
    const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pagesSize = (fileSize + pageSize - 1) / pageSize * pageSize;
    void* fence = mmap(nullptr, pagesSize + pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fence == MAP_FAILED) failToRead(path, errno);
    void* mapping = mmap(fence, fileSize, PROT_READ, MAP_PRIVATE | MAP_FIXED, descriptor, 0);
    if (mapping == MAP_FAILED) failToRead(path, errno);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(mapping) + fileSize, pagesSize - fileSize);
#else
    void* mapping = mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapping == MAP_FAILED) failToRead(path, errno);
#endif
    return static_cast<const unsigned char*>(mapping);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        // A program started with no arguments at all gets an empty name from
        // the kernel; the usage line then names the tool itself.
        const char* programName = argc > 0 && argv[0][0] != '\0' ? argv[0] : "atomtrace";
        fail("Usage: %s <quickTimeFileName>\n", programName);
    }
    const char* path = argv[1];
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) fail("Failed to open \"%s\"\n", path);

    // The size comes from the file just opened, not from a second lookup by
    // path, so that the mapping below cannot reach past the file's end.
    struct stat status {};
    if (fstat(descriptor, &status) != 0) failToRead(path, errno);
    if (S_ISDIR(status.st_mode)) failToRead(path, EISDIR);
    // Atom sizes and offsets are 32-bit counts: a larger file would be walked
    // only in part, and could wrongly end as a clean run.
    if (status.st_size > static_cast<off_t>(UINT_MAX)) {
        fail("File \"%s\" is too large (%lld bytes; the limit is %u)\n", path,
             static_cast<long long>(status.st_size), UINT_MAX);
    }
    const auto fileSize = static_cast<unsigned int>(status.st_size);
    printSizeLine(fileSize);

    const unsigned char* base = mapFile(descriptor, fileSize, path);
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
