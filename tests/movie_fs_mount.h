// SPDX-License-Identifier: MIT
// Mounts the tests' own file system (movie_fs) on a temporary folder, serving
// one movie as MOUNT/movie, and unmounts it when the test ends, whether it
// passed or not. Where it cannot be mounted, the reason is kept for the
// test's skip message.
#pragma once

#include "run_atomtrace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fixture {

// Whether a mount of this test's is seen by the process that runs
// atomtrace. valgrind, qemu's user-mode emulators and Wine run it as a
// process beside the test's own; another runner might run it where the mount
// is not.
inline bool runnerSeesTheTestsMounts() {
    std::istringstream words(runUnder());
    std::string runner;
    if (!(words >> runner)) return true;
    const std::string name = std::filesystem::path(runner).filename().string();
    return name == "valgrind" || name.rfind("qemu-", 0) == 0 || name == "wine";
}

class MovieFsMount {
public:
    MovieFsMount(const std::filesystem::path& source, const std::vector<std::string>& options) {
        const std::string program = ATOMTRACE_MOVIE_FS;
        if (program.empty()) {
            whyNotMounted_ = "movie_fs was not built (pkg-config found no fuse3)";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            whyNotMounted_ = "no usable /dev/fuse here";
            return;
        }
        if (!runnerSeesTheTestsMounts()) {
            whyNotMounted_ = "atomtrace runs under " + runUnder() + ", which may not see this test's mounts";
            return;
        }
        std::filesystem::create_directory(mountPoint());
        Command command{{program, source.string(), mountPoint().string()}, false};
        command.argv.insert(command.argv.end(), options.begin(), options.end());
        const int logFd = open(log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (logFd < 0) throw std::runtime_error("cannot open " + log().string());
        server_ = spawn(command, -1, logFd, "/dev/null");
        close(logFd);

        for (const auto start = std::chrono::steady_clock::now(); !isMounted();) {
            int waitStatus = 0;
            if (waitpid(server_, &waitStatus, WNOHANG) == server_) {
                server_ = -1;
                whyNotMounted_ = "movie_fs could not mount: " + readFile(log());
                return;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
                whyNotMounted_ = "movie_fs did not mount within 10 s";
                stopServer();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~MovieFsMount() {
        if (isMounted() && run({"fusermount3", "-u", mountPoint().string()}) != 0) {
            run({"umount", "-l", mountPoint().string()});
        }
        stopServer();
    }

    MovieFsMount(const MovieFsMount&) = delete;
    MovieFsMount& operator=(const MovieFsMount&) = delete;

    bool mounted() const { return whyNotMounted_.empty(); }
    const std::string& whyNotMounted() const { return whyNotMounted_; }
    std::filesystem::path movie() const { return mountPoint() / "movie"; }

private:
    std::filesystem::path mountPoint() const { return dir_.path() / "mount"; }
    std::filesystem::path log() const { return dir_.path() / "movie_fs.log"; }

    // Read from the kernel's table, so that a file system that has stopped
    // answering cannot hang the test that asks.
    bool isMounted() const {
        std::ifstream table("/proc/self/mountinfo");
        const std::string wanted = " " + mountPoint().string() + " ";
        for (std::string entry; std::getline(table, entry);) {
            if (entry.find(wanted) != std::string::npos) return true;
        }
        return false;
    }

    int run(const std::vector<std::string>& argv) const {
        const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        try {
            const int status = waitForExit(spawn({argv, false}, -1, nullFd, "/dev/null"));
            close(nullFd);
            return status;
        } catch (const std::exception&) {
            close(nullFd);
            return -1;
        }
    }

    // The server ends once its mount is gone; one that does not within 5 s
    // is killed, and a mount it leaves is detached.
    void stopServer() {
        if (server_ < 0) return;
        int waitStatus = 0;
        for (const auto start = std::chrono::steady_clock::now(); waitpid(server_, &waitStatus, WNOHANG) == 0;) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
                kill(server_, SIGKILL);
                waitpid(server_, &waitStatus, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        server_ = -1;
        if (isMounted()) run({"umount", "-l", mountPoint().string()});
    }

    TempDir dir_;  // holds the mount point and the server's log; removed last
    pid_t server_ = -1;
    std::string whyNotMounted_;
};

}  // namespace fixture
