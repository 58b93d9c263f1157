// SPDX-License-Identifier: MIT
// Runs the real atomtrace binary with posix_spawn and collects what it wrote
// and how it ended, and keeps the fixture files it reads in a temporary
// folder of the test's own. A movie reaches it as a file, or through a pipe
// (on /dev/stdin or "-"), a process-substitution path or a FIFO.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fixture {

struct Outcome {
    int status = -1;           // exit status, or 128 + signal number
    std::string errorOutput;   // everything written to standard error
    std::string standardOutput;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A temporary folder, removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "atomtrace-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path file(const std::string& name, const std::string& bytes) const {
        const auto path = path_ / name;
        writeFile(path, bytes);
        return path;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The binary under test: ATOMTRACE_BINARY when it is set, such as a cross
// build for another processor, else the one built beside these tests.
inline std::string atomtraceBinary() {
    const char* chosen = std::getenv("ATOMTRACE_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : ATOMTRACE_BINARY;
}

// How atomtrace is started. ATOMTRACE_RUN_UNDER names a runner to start it
// with, such as "valgrind --error-exitcode=86 -q" or "qemu-s390x -L
// /usr/s390x-linux-gnu -0 {argv0}"; a word {argv0} there stands for argument
// zero, which is otherwise lost and becomes the binary's path.
struct Command {
    std::vector<std::string> argv;
    bool direct;  // start the binary itself with argv as it stands, argument zero and all
};

// The runner named by ATOMTRACE_RUN_UNDER, or "" when atomtrace runs directly.
inline std::string runUnder() {
    const char* under = std::getenv("ATOMTRACE_RUN_UNDER");
    return under != nullptr ? under : "";
}

// The emulator atomtrace runs under that hands it a wrong fault address
// with SIGBUS (qemu-s390x: the address's low half in the field's high half;
// qemu-arm: a page past the byte read), so that atomtrace rightly takes a
// fault in a movie's mapping for one of its own; nullptr under any other.
inline const char* emulatorMisplacingBusErrors() {
    for (const char* emulator : {"qemu-s390x ", "qemu-arm "}) {
        if (runUnder().find(emulator) != std::string::npos) return emulator;
    }
    return nullptr;
}

// Whether atomtrace sees the argument zero a test gives it. A runner without
// {argv0}, such as Wine, which starts a program by its own path, passes
// another one on.
inline bool argumentZeroIsKept() {
    const std::string under = runUnder();
    return under.empty() || under.find("{argv0}") != std::string::npos;
}

// Whether the binary under test is a Windows program (a PE image, "MZ"),
// run under Wine: it has no /dev/stdin, signals, preloading or the like.
inline bool binaryIsForWindows() {
    std::ifstream in(atomtraceBinary(), std::ios::binary);
    char magic[2] = {};
    in.read(magic, sizeof magic);
    return in && magic[0] == 'M' && magic[1] == 'Z';
}

// The reason a file in an existing folder cannot be opened for, in the
// words of the system the binary is for.
inline std::string noSuchFile() { return binaryIsForWindows() ? "File not found" : "No such file or directory"; }

// Whether the binary under test is a 32-bit ELF program, which has less
// address space than a large movie needs.
inline bool binaryIs32Bit() {
    std::ifstream in(atomtraceBinary(), std::ios::binary);
    char header[5] = {};
    in.read(header, sizeof header);
    return in && std::string(header, 4) == "\x7f" "ELF" && header[4] == 1;
}

inline Command atomtraceCommand(const std::vector<std::string>& arguments) {
    const std::string under = runUnder();
    if (under.empty()) return {arguments, true};
    const std::string argumentZero = arguments.empty() ? "" : arguments.front();
    Command command{{}, false};
    std::istringstream words(under);
    for (std::string word; words >> word;) command.argv.push_back(word == "{argv0}" ? argumentZero : word);
    command.argv.push_back(atomtraceBinary());
    if (!arguments.empty()) command.argv.insert(command.argv.end(), arguments.begin() + 1, arguments.end());
    return command;
}

// Starts `command` with the given descriptors as its standard input (none
// when negative) and error, standard output to `outputPath`, and
// `extraEnvironment` added to the test's own.
inline pid_t spawn(Command command, const int inputFd, const int errorFd, const std::string& outputPath,
                   const std::vector<std::string>& extraEnvironment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0) posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> environment = extraEnvironment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    std::vector<char*> argv;
    for (auto& argument : command.argv) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    const int spawned = command.direct
                            ? posix_spawn(&child, atomtraceBinary().c_str(), &actions, nullptr, argv.data(), envp.data())
                            : posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    return child;
}

inline int waitForExit(const pid_t child) {
    int waitStatus = 0;
    if (waitpid(child, &waitStatus, 0) != child) throw std::runtime_error("waitpid failed");
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Runs `command` to its end and collects what it wrote. `inputFd`, when
// given, becomes its standard input and is closed here once it has started,
// so that a writer on the other end of a pipe sees when it stops reading.
// Standard error goes to `errorTarget` when one is named, for instance
// /dev/full.
inline Outcome runCommand(const Command& command, const std::string& errorTarget = {}, const int inputFd = -1,
                          const std::vector<std::string>& extraEnvironment = {}) {
    TempDir scratch;
    const auto outPath = (scratch.path() / "stdout").string();
    const auto errPath = errorTarget.empty() ? (scratch.path() / "stderr").string() : errorTarget;
    const int errorFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errorFd < 0) throw std::runtime_error("cannot open " + errPath);
    pid_t child = -1;
    try {
        child = spawn(command, inputFd, errorFd, outPath, extraEnvironment);
    } catch (...) {
        close(errorFd);
        if (inputFd >= 0) close(inputFd);
        throw;
    }
    close(errorFd);
    if (inputFd >= 0) close(inputFd);
    Outcome outcome;
    outcome.status = waitForExit(child);
    outcome.standardOutput = readFile(outPath);
    if (errorTarget.empty()) outcome.errorOutput = readFile(errPath);
    return outcome;
}

// Runs atomtrace with exactly the argument vector given (argument zero
// included, so a test can also pass none at all).
inline Outcome runWithArgv(const std::vector<std::string>& arguments, const std::string& errorTarget = {}) {
    return runCommand(atomtraceCommand(arguments), errorTarget);
}

inline Outcome runOn(const std::filesystem::path& movie) { return runWithArgv({"atomtrace", movie.string()}); }

// The usage line of a run whose argument zero is `name`. Where the runner
// passes another argument zero on (argumentZeroIsKept), its line is taken
// from a run with no other argument, once.
inline std::string usageLine(const std::string& name) {
    if (argumentZeroIsKept()) return "Usage: " + name + " <quickTimeFileName>\n";
    static const std::string shown = runWithArgv({name}).errorOutput;
    return shown;
}

// The line after the usage line where a person reads it.
inline const std::string kTryHelp = "Try 'atomtrace --help'; atomtrace --check FILE... checks many files.\n";

// atomtrace with the given argument vector, started by a bash script as
// "$@", for what a shell sets up around a command: a redirection, a
// directory, a process substitution. Run directly, argument zero becomes the
// binary's path.
inline Command underBash(const std::string& script, const std::vector<std::string>& arguments) {
    Command inner = atomtraceCommand(arguments);
    if (inner.direct) inner.argv.front() = atomtraceBinary();
    Command command{{"bash", "-c", script, "bash"}, false};
    command.argv.insert(command.argv.end(), inner.argv.begin(), inner.argv.end());
    return command;
}

// How a movie that is not a regular file reaches atomtrace.
enum class Stream {
    standardInput,        // cat movie | atomtrace /dev/stdin, or "-" for Windows, which has no /dev/stdin
    dash,                 // cat movie | atomtrace -
    processSubstitution,  // atomtrace <(cat movie), a /dev/fd path
    fifo,                 // mkfifo f; cat movie >f & atomtrace f
};

// The name of standard input as a path: /dev/stdin, or "-" for a Windows
// program. (Under Wine, /dev/stdin would name the Wine server's own, since
// the server opens files by name.)
inline std::string standardInputPath() { return binaryIsForWindows() ? "-" : "/dev/stdin"; }

// Writes a movie into a pipe or FIFO, given its write end.
using MovieWriter = std::function<void(int)>;

// False once atomtrace has stopped reading: it has its answer.
inline bool writeAll(const int fd, const char* bytes, std::size_t length) {
    while (length != 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Runs the writer on a thread of its own. A write to a pipe whose reader has
// gone raises SIGPIPE at the writing thread; blocked there, it only makes the
// write fail.
inline std::thread startWriter(const MovieWriter& writeMovie, std::function<int()> openWriteEnd) {
    return std::thread([writeMovie, openWriteEnd] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = openWriteEnd();
        if (fd < 0) return;
        writeMovie(fd);
        close(fd);
    });
}

// Runs `command` with a pipe as its standard input, into which `writeMovie`
// writes on a thread of its own.
inline Outcome runThroughPipe(const Command& command, const MovieWriter& writeMovie,
                              const std::vector<std::string>& extraEnvironment = {}) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::thread writer = startWriter(writeMovie, [ends] { return ends[1]; });
    Outcome outcome = runCommand(command, {}, ends[0], extraEnvironment);
    writer.join();
    return outcome;
}

inline Outcome runOnStream(const Stream how, const MovieWriter& writeMovie,
                           const std::vector<std::string>& extraEnvironment = {}) {
    if (how == Stream::fifo) {
        TempDir scratch;
        const auto fifo = (scratch.path() / "movie.fifo").string();
        if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Opening a FIFO for writing waits until atomtrace opens it to read.
        std::thread writer = startWriter(writeMovie, [fifo] { return open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
        Outcome outcome = runCommand(atomtraceCommand({"atomtrace", fifo}), {}, -1, extraEnvironment);
        writer.join();
        return outcome;
    }
    Command command = atomtraceCommand({"atomtrace", how == Stream::dash ? "-" : standardInputPath()});
    // bash hands atomtrace a /dev/fd path to a pipe from `cat`, which reads
    // the movie from bash's standard input.
    if (how == Stream::processSubstitution) command = underBash("exec \"$@\" <(cat)", {"atomtrace"});
    return runThroughPipe(command, writeMovie, extraEnvironment);
}

inline Outcome runOnStream(const Stream how, const std::string& movie,
                           const std::vector<std::string>& extraEnvironment = {}) {
    return runOnStream(how, [&movie](const int fd) { writeAll(fd, movie.data(), movie.size()); }, extraEnvironment);
}

}  // namespace fixture
