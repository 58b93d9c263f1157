// Runs the real atomtrace binary with posix_spawn and collects what it wrote
// and how it ended, and keeps the fixture files it reads in a temporary
// folder of the test's own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Runs atomtrace with exactly the argument vector given (argument zero
// included, so a test can also pass none at all). Standard error goes to
// `errorTarget` when one is named, for instance /dev/full.
inline Outcome runWithArgv(std::vector<std::string> arguments, const std::string& errorTarget = {}) {
    TempDir scratch;
    const auto outPath = (scratch.path() / "stdout").string();
    const auto errPath = errorTarget.empty() ? (scratch.path() / "stderr").string() : errorTarget;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // ATOMTRACE_RUN_UNDER names a checker to run atomtrace under, such as
    // "valgrind --error-exitcode=86 -q"; atomtrace then sees its own path as
    // argument zero.
    std::vector<std::string> checker;
    if (const char* under = std::getenv("ATOMTRACE_RUN_UNDER")) {
        std::istringstream words(under);
        for (std::string word; words >> word;) checker.push_back(word);
        checker.push_back(ATOMTRACE_BINARY);
        if (!arguments.empty()) arguments.erase(arguments.begin());
        arguments.insert(arguments.begin(), checker.begin(), checker.end());
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned = checker.empty()
                            ? posix_spawn(&child, ATOMTRACE_BINARY, &actions, nullptr, argv.data(), environ)
                            : posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");

    int waitStatus = 0;
    if (waitpid(child, &waitStatus, 0) != child) throw std::runtime_error("waitpid failed");

    Outcome outcome;
    outcome.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    outcome.standardOutput = readFile(outPath);
    if (errorTarget.empty()) outcome.errorOutput = readFile(errPath);
    return outcome;
}

inline Outcome runOn(const std::filesystem::path& movie) { return runWithArgv({"atomtrace", movie.string()}); }

}  // namespace fixture
