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
// It runs in the foreground, single-threaded, until it is unmounted. It
// unmounts itself when the process that started it ends, and a guard of its
// own unmounts it should it be killed.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Unmounts the mount point once this process has ended, however it ended.
// CTest kills a test that overruns its timeout together with every process
// below it, this one included; the guard is not below it: it is forked
// twice, and so adopted by init. It waits for the end of a pipe that only
// this process holds open.
void guardTheMount(const char* mountPoint) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        if (fork() != 0) _exit(0);
        close(ends[1]);
        char byte;
        while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        execlp("fusermount3", "fusermount3", "-u", "-z", "-q", mountPoint, nullptr);
        _exit(1);
    }
    close(ends[0]);
    if (child > 0) waitpid(child, nullptr, 0);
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

    // A test that dies before it unmounts must not leave the mount behind:
    // SIGTERM ends the loop below, which then unmounts.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    guardTheMount(argv[2]);

    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getAttributes;
    operations.open = openMovie;
    operations.read = readMovie;
    char foreground[] = "-f", singleThreaded[] = "-s", options[] = "-o", readOnly[] = "ro,fsname=movie_fs";
    char* fuseArguments[] = {argv[0], foreground, singleThreaded, options, readOnly, argv[2], nullptr};
    return fuse_main(6, fuseArguments, &operations, nullptr);
}
