// SPDX-License-Identifier: MIT
// A file system of the tests' own that serves one movie, read-only, as
// MOUNTPOINT/movie, so that atomtrace can be run on a medium that fails under
// its mapping (a card with a bad sector, a network mount that drops out), and
// on a file system that bypasses the page cache, reports no size, or keeps
// attributes as network file systems do. The movie is the source as it
// stands at each read, with the source's status, so that a test can rewrite
// it under a walk.
//   movie_fs SOURCE MOUNTPOINT [--fail-after OFFSET] [--direct-io] [--size-zero]
//            [--attr-timeout SECONDS] [--cut-at OFFSET] [--touch-at OFFSET]
//   --fail-after OFFSET     a read that reaches byte OFFSET or beyond fails with EIO
//   --cut-at OFFSET         the first read that reaches byte OFFSET or beyond cuts
//                           the source to OFFSET bytes first: the movie shrinks
//                           under the walk that reads it
//   --touch-at OFFSET       the first such read sets the source's modification
//                           time first: the movie changes under the walk
//   --direct-io             reads bypass the page cache
//   --size-zero             the movie's size says 0, yet it holds its bytes, as
//                           a /proc file does; its reads bypass the page cache
//                           too, which would otherwise end them at that size
//   --attr-timeout SECONDS  the kernel keeps the movie's attributes that long,
//                           as sshfs and NFS clients do, instead of asking anew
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

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int source = -1;
long long failAfter = -1;  // none
bool directIo = false;
bool sizeZero = false;
double attrTimeout = 0;
long long cutAt = -1;    // none
long long touchAt = -1;  // none

void* init(fuse_conn_info* connection, fuse_config* config) {
    // Nothing is read ahead and, unless asked, no attribute is kept: the
    // kernel reads just the page that atomtrace touches, one read for each,
    // so that a failure at a page boundary strikes exactly there.
    connection->max_readahead = 0;
    config->attr_timeout = attrTimeout;
    config->entry_timeout = attrTimeout;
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
    // The source's size and times: the movie changes when it does.
    if (fstat(source, status) != 0) return -errno;
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    if (sizeZero) status->st_size = 0;
    return 0;
}

int openMovie(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, "/movie") != 0) return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    file->direct_io = directIo || sizeZero;
    return 0;
}

int readMovie(const char*, char* buffer, const size_t size, const off_t offset, fuse_file_info*) {
    const long long reach = static_cast<long long>(offset) + static_cast<long long>(size);
    if (cutAt >= 0 && reach > cutAt) {
        if (ftruncate(source, cutAt) != 0) return -errno;
        cutAt = -1;
    }
    if (touchAt >= 0 && reach > touchAt) {
        // A time far from now, so that even a coarse clock shows it.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        if (futimens(source, times) != 0) return -errno;
        touchAt = -1;
    }
    const ssize_t length = pread(source, buffer, size, offset);
    if (length < 0) return -errno;
    if (failAfter >= 0 && static_cast<long long>(offset) + length > failAfter) return -EIO;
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
    std::fprintf(stderr, "Usage: movie_fs SOURCE MOUNTPOINT [--fail-after OFFSET] [--direct-io] [--size-zero] "
                         "[--attr-timeout SECONDS] [--cut-at OFFSET] [--touch-at OFFSET]\n");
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
        } else if (option == "--attr-timeout" && i + 1 < argc) {
            attrTimeout = std::atof(argv[++i]);
        } else if (option == "--cut-at" && i + 1 < argc) {
            cutAt = std::atoll(argv[++i]);
        } else if (option == "--touch-at" && i + 1 < argc) {
            touchAt = std::atoll(argv[++i]);
        } else {
            return usage();
        }
    }
    // Cutting the source needs it open for writing.
    source = open(argv[1], (cutAt >= 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (source < 0) {
        std::fprintf(stderr, "movie_fs: cannot read %s\n", argv[1]);
        return 1;
    }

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
