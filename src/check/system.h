// SPDX-License-Identifier: MIT
// What check mode asks of a POSIX system: the return to its loop from a
// failing file, its folders, the worker processes that walk its files (this
// same binary, started with posix_spawn, over pipes), the list of
// --files0-from, and the terminal its progress is drawn on. Windows has the
// same functions beside it (system_windows.h). The trace mode uses none of
// them but the return, which it never takes; the command line asks whether
// a worker was started as one.
#pragma once

#include "../build_config.h"
#include "../reading/movie_bytes.h"
#include "../walker/verdict.h"

#include <cerrno>
#include <climits>
#include <setjmp.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// Where a failing file's walk returns to, in the check loop. The signal mask
// is not kept with it, which would cost a system call a file: the
// bus-error handler that returns through here blocks nothing while it runs
// (movie_bytes.h), so the mask is as it was, and the next file's bus error
// can arrive.
sigjmp_buf checkLoop;
// Marks the check loop's return: 0 now, the Outcome of a walk that comes back.
#define ATOMTRACE_MARK_CHECK_LOOP() sigsetjmp(checkLoop, 0)

[[noreturn]] void returnToCheckLoop(const Outcome end) { siglongjmp(checkLoop, static_cast<int>(end)); }

// The longest path check mode hands a worker: the system refuses longer.
constexpr std::size_t kLongestPath = PATH_MAX;
[[maybe_unused]] const char* pathTooLongText() { return readErrorText(ENAMETOOLONG); }

// The processors this process may run on: --jobs' default. Under taskset,
// a container's CPU set or a batch system's share of the machine they are
// fewer than those online, and a worker more than them only waits its
// turn. Where the system cannot say, the processors online.
[[maybe_unused]] long usableProcessors() {
#if ATOMTRACE_HAVE_SCHED_GETAFFINITY
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0) return CPU_COUNT(&usable);
#endif
    return sysconf(_SC_NPROCESSORS_ONLN);
}

[[maybe_unused]] double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[maybe_unused]] bool isTerminal(const int descriptor) { return isatty(descriptor) != 0; }

// The width of the terminal on standard error, or 80 where it does not say.
[[maybe_unused]] std::size_t terminalColumns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// A worker's pipe may close under a write when it dies: that is seen when
// its reports end, not as a signal.
[[maybe_unused]] void ignoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

// After a write to standard output failed: a reader that has gone (as
// `head` goes) ends the run as it ends any filter's.
[[maybe_unused]] void endIfReaderGone() {
    if (errno == EPIPE) {
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
}

// This binary, for the workers: by the path the system knows it by, or
// argv[0] where there is none.
[[maybe_unused]] void findSelf(char (&self)[kLongestPath + 1], const char* programName) {
    const ssize_t length = readlink("/proc/self/exe", self, kLongestPath);
    if (length > 0) {
        self[length] = '\0';
    } else {
        std::snprintf(self, sizeof self, "%s", programName);
    }
}

// ---------------------------------------------------------------------------
// Folders.

// Each entry of the folder at `path` but "." and "..", to `take(name,
// kind)`, in the order of the listing. The kind is that of the listing
// where the platform gives each entry its type (d_type), unknown elsewhere
// or where the file system does not say. Returns nullptr, or the reason the
// folder could not be listed whole.
template <typename Take>
const char* listFolder(const char* path, Take&& take) {
    DIR* listing = opendir(path);
    if (listing == nullptr) return readErrorText(errno);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        EntryKind kind = EntryKind::unknown;
#if ATOMTRACE_HAVE_DIRENT_TYPE
        switch (entry->d_type) {
            case DT_UNKNOWN: kind = EntryKind::unknown; break;
            case DT_REG: kind = EntryKind::file; break;
            case DT_DIR: kind = EntryKind::folder; break;
            case DT_LNK: kind = EntryKind::link; break;
            default: kind = EntryKind::other; break;
        }
#endif
        take(entry->d_name, kind);
    }
    const int error = errno;
    closedir(listing);
    return error != 0 ? readErrorText(error) : nullptr;
}

// The kind of the entry at `path`, a symbolic link not followed; nullptr,
// or the reason it cannot be told.
[[maybe_unused]] const char* entryKindAt(const char* path, EntryKind& kind) {
    struct stat status {};
    if (lstat(path, &status) != 0) return readErrorText(errno);
    kind = S_ISDIR(status.st_mode)   ? EntryKind::folder
           : S_ISREG(status.st_mode) ? EntryKind::file
           : S_ISLNK(status.st_mode) ? EntryKind::link
                                     : EntryKind::other;
    return nullptr;
}

// Whether `path` is a folder, a symbolic link followed.
[[maybe_unused]] bool isFolder(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Opens the entry at `path`, which a folder listed as a regular file, for
// openMovie. The entry may have been replaced since the listing: a FIFO would
// hold the open until a writer comes, and a symbolic link would be followed,
// to /dev/zero say. So the open follows no link and does not wait, and the
// file must still be a regular one. Returns false, with nothing left open,
// where it is no longer one, so that it is skipped as the listing would have
// skipped it; true otherwise, `descriptor` being -1 with errno set where it
// cannot be opened.
[[maybe_unused]] bool openFolderEntry(const char* path, OpenedMovie& descriptor) {
    descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    // A link refused: ELOOP, or EMLINK on FreeBSD.
    if (descriptor < 0) return errno != ELOOP && errno != EMLINK;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        descriptor = -1;
        return false;
    }
    // Reads wait again: of the flags a descriptor's status may change, the
    // open set O_NONBLOCK alone, so clearing them all clears it, in one call.
    fcntl(descriptor, F_SETFL, 0);
    return true;
}

// The separator that joins a folder named and the entries below it.
[[maybe_unused]] char separatorOf(const char*) { return '/'; }
[[maybe_unused]] bool isSeparator(const char byte) { return byte == '/'; }

// The shell has expanded the wildcards of every operand already: none is
// a pattern here, and no pattern is listed.
[[maybe_unused]] bool isPattern(const char*) { return false; }
[[maybe_unused]] std::size_t patternFolderLength(const char*) { return 0; }
template <typename Take>
const char* listMatches(const char*, Take&&) {
    return nullptr;
}

// ---------------------------------------------------------------------------
// The list of --files0-from: a file, or standard input for "-".

struct ListInput {
    int descriptor;
    bool standardInput;
};

[[maybe_unused]] const char* openList(const char* list, ListInput& input) {
    input.standardInput = std::strcmp(list, "-") == 0;
    input.descriptor = input.standardInput ? STDIN_FILENO : open(list, O_RDONLY | O_CLOEXEC);
    return input.descriptor < 0 ? readErrorText(errno) : nullptr;
}

// Reads up to `room` bytes of the list: their count, 0 at its end, or -1
// with `reason` set. A parent may have left standard input non-blocking.
[[maybe_unused]] long readList(const ListInput& input, char* into, const std::size_t room, const char*& reason) {
    for (;;) {
        const ssize_t got = read(input.descriptor, into, room);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(input.descriptor, POLLIN)) continue;
        reason = readErrorText(errno);
        return -1;
    }
}

[[maybe_unused]] void closeList(const ListInput& input) {
    if (!input.standardInput && input.descriptor >= 0) close(input.descriptor);
}

// Whether the list is standard input, by any name ("-", /dev/stdin,
// /dev/fd/0): the same file, by its device and inode.
[[maybe_unused]] bool listIsStandardInput(const ListInput& input) {
    struct stat list {}, standardInput {};
    return input.standardInput || (fstat(input.descriptor, &list) == 0 && fstat(STDIN_FILENO, &standardInput) == 0 &&
                                   list.st_dev == standardInput.st_dev && list.st_ino == standardInput.st_ino);
}

// ---------------------------------------------------------------------------
// Worker processes.

// The descriptor a worker reads its paths from; its reports go to standard
// output, and standard input stays the run's own, for "-".
constexpr int kWorkerPaths = 3;

// Whether this process was started by check mode as a worker: check mode
// gives it a pipe at kWorkerPaths. A user who types --check-worker gives it
// none.
[[maybe_unused]] bool startedAsWorker() {
    struct stat paths {};
    return fstat(kWorkerPaths, &paths) == 0 && S_ISFIFO(paths.st_mode);
}

// A worker reads its paths: their bytes' count, 0 at the end, or -1.
[[maybe_unused]] long readWorkerPaths(char* into, const std::size_t room) {
    for (;;) {
        const ssize_t got = read(kWorkerPaths, into, room);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

struct WorkerProcess {
    pid_t pid;
    int paths;    // write end
    int reports;  // read end
};

// Starts this binary at `self` as a worker, given `option` (--classic,
// --strict or nullptr) after --check-worker; false where none can be started.
[[maybe_unused]] bool startWorkerProcess(const char* self, char* option, WorkerProcess& worker) {
    int paths[2], reports[2];
    if (pipe(paths) != 0) return false;
    if (pipe(reports) != 0) {
        close(paths[0]);
        close(paths[1]);
        return false;
    }
    for (const int descriptor : {paths[0], paths[1], reports[0], reports[1]}) fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, paths[0], kWorkerPaths);
    posix_spawn_file_actions_adddup2(&actions, reports[1], STDOUT_FILENO);
    static char name[] = "atomtrace", workerOption[] = "--check-worker";
    char* argv[] = {name, workerOption, option, nullptr};
    pid_t pid = -1;
    // argv[0], where it names no folder, is looked up in PATH.
    const int spawned = posix_spawnp(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(paths[0]);
    close(reports[1]);
    if (spawned != 0) {
        close(paths[1]);
        close(reports[0]);
        return false;
    }
    worker = {pid, paths[1], reports[0]};
    return true;
}

// The paths waiting fit in the pipe, so this never blocks for long.
[[maybe_unused]] bool sendToWorker(const WorkerProcess& worker, const char* bytes, const std::size_t length) {
    return writeWhole(worker.paths, bytes, length);
}

// Reads what the worker has sent: the bytes' count, 0 when it has ended,
// or -1.
[[maybe_unused]] long readFromWorker(const WorkerProcess& worker, char* into, const std::size_t room) {
    for (;;) {
        const ssize_t got = read(worker.reports, into, room);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

// How a worker ended: its exit status, or the signal that ended it.
struct WorkerEnd {
    bool exited;
    bool signalled;
    int number;
};

// Closes the pipe of the worker's paths: it ends once it has walked those
// sent, and endWorkerProcess waits for that.
[[maybe_unused]] void closeWorkerPaths(WorkerProcess& worker) {
    if (worker.paths >= 0) close(worker.paths);
    worker.paths = -1;
}

// Closes the worker's pipes and waits for it to end.
[[maybe_unused]] WorkerEnd endWorkerProcess(WorkerProcess& worker) {
    closeWorkerPaths(worker);
    close(worker.reports);
    int status = 0;
    waitpid(worker.pid, &status, 0);
    worker.pid = -1;
    return {WIFEXITED(status), WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)};
}

// What the wait for reports watches of one worker.
using WorkerWait = pollfd;

[[maybe_unused]] WorkerWait waitFor(const WorkerProcess& worker) { return {worker.reports, POLLIN, 0}; }

// Waits until one of the `count` workers has sent something, or `timeout`
// milliseconds (-1: no end); false when the wait itself failed.
[[maybe_unused]] bool awaitWorkers(WorkerWait* waits, const std::size_t count, const int timeout) {
    return !(poll(waits, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR);
}

[[maybe_unused]] bool workerReady(const WorkerWait& wait) { return wait.revents != 0; }

// The wait for the list of --files0-from to hold bytes, beside the workers'.
[[maybe_unused]] WorkerWait waitForList(const ListInput& input) { return {input.descriptor, POLLIN, 0}; }

// ---------------------------------------------------------------------------
// The terminal.

// The bytes that erase the progress line while it is shown, else none: an
// interrupt (Ctrl-C), a termination or a hang-up erases it before the run
// ends.
const char* volatile progressEraser = nullptr;
volatile std::sig_atomic_t progressEraserLength = 0;

void eraseProgressAndEnd(const int signalNumber) {
    const char* eraser = progressEraser;
    if (eraser != nullptr) writeWhole(STDERR_FILENO, eraser, static_cast<std::size_t>(progressEraserLength));
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// Says that the progress line is shown (`eraser` erases it) or is not
// (nullptr); the handlers are set the first time. A signal the run was
// started with ignored (as nohup and a shell's background jobs do) stays
// ignored.
[[maybe_unused]] void setProgressEraser(const char* eraser, const std::size_t length) {
    static bool handled = false;
    if (!handled) {
        handled = true;
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now {};
            if (sigaction(signalNumber, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
            struct sigaction erase {};
            erase.sa_handler = eraseProgressAndEnd;
            sigaction(signalNumber, &erase, nullptr);
        }
    }
    progressEraserLength = static_cast<std::sig_atomic_t>(length);
    progressEraser = eraser;
}

}  // namespace
