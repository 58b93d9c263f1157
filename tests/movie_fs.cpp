// SPDX-License-Identifier: MIT
// A file system of the tests' own that serves one movie, read-only, as
// MOUNTPOINT/movie, so that atomtrace can be run on a medium that fails under
// its mapping (a card with a bad sector, a network mount that drops out), and
// on a file system that bypasses the page cache or reports no size.
//   movie_fs SOURCE MOUNTPOINT [--fail-after OFFSET] [--direct-io] [--size-zero]
//   --fail-after OFFSET  a read that reaches byte OFFSET or beyond fails with EIO
//   --direct-io          reads bypass the page cache
//   --size-zero          the movie's size says 0, yet it holds its bytes, as a
//                        /proc file does; its reads bypass the page cache too,
//                        which would otherwise end them at that size
// It runs in the foreground, single-threaded, until it is unmounted, and
// unmounts itself when the process that started it ends.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string movie;
struct stat sourceStatus {};
long long failAfter = -1;  // none
bool directIo = false;
bool sizeZero = false;

void* init(fuse_conn_info* connection, fuse_config* config) {
    // Nothing is read ahead and no attribute is kept: the kernel reads just
    // the page that atomtrace touches, one read for each, so that a failure
    // at a page boundary strikes exactly there.
    connection->max_readahead = 0;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int getAttributes(const char* path, struct stat* status, fuse_file_info*) {
    if (std::strcmp(path, "/") == 0) {
        *status = {};
        status->st_mode = S_IFDIR | 0555;
        status->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/movie") != 0) return -ENOENT;
    // The source's times, which never change: the movie was not modified.
    *status = sourceStatus;
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    status->st_size = sizeZero ? 0 : static_cast<off_t>(movie.size());
    return 0;
}

int openMovie(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, "/movie") != 0) return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    file->direct_io = directIo || sizeZero;
    return 0;
}

int readMovie(const char*, char* buffer, const size_t size, const off_t offset, fuse_file_info*) {
    if (offset < 0 || static_cast<std::size_t>(offset) >= movie.size()) return 0;
    const std::size_t length = std::min(size, movie.size() - static_cast<std::size_t>(offset));
    if (failAfter >= 0 && static_cast<long long>(offset) + static_cast<long long>(length) > failAfter) return -EIO;
    std::memcpy(buffer, movie.data() + offset, length);
    return static_cast<int>(length);
}

int usage() {
    std::fprintf(stderr, "Usage: movie_fs SOURCE MOUNTPOINT [--fail-after OFFSET] [--direct-io] [--size-zero]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--fail-after" && i + 1 < argc) {
            failAfter = std::atoll(argv[++i]);
        } else if (option == "--direct-io") {
            directIo = true;
        } else if (option == "--size-zero") {
            sizeZero = true;
        } else {
            return usage();
        }
    }
    std::ifstream source(argv[1], std::ios::binary);
    if (!source || stat(argv[1], &sourceStatus) != 0) {
        std::fprintf(stderr, "movie_fs: cannot read %s\n", argv[1]);
        return 1;
    }
    movie.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());

    // A test that dies before it unmounts (a crash, a timeout) must not leave
    // the mount behind: SIGTERM ends the loop below, which then unmounts.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getAttributes;
    operations.open = openMovie;
    operations.read = readMovie;
    char foreground[] = "-f", singleThreaded[] = "-s", options[] = "-o", readOnly[] = "ro,fsname=movie_fs";
    char* fuseArguments[] = {argv[0], foreground, singleThreaded, options, readOnly, argv[2], nullptr};
    return fuse_main(6, fuseArguments, &operations, nullptr);
}
