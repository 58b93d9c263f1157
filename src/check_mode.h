// SPDX-License-Identifier: MIT
// Check mode: atomtrace --check walks many files, the movies and photos in
// folders among them, and writes one line for each (PATH: ok, PATH: MESSAGE
// or PATH: cannot read: REASON) in a fixed order, then a summary.
//
// The files are walked by workers: processes of this same binary, started
// with posix_spawn (no fork is needed), each fed paths over a pipe and
// answering with one report a file over another. A worker walks file after
// file: the walker's one failure function returns to the worker's loop
// through siglongjmp in place of ending the process, the bus-error handler
// through the same road, and every piece of the walk's state is set afresh
// before each file. A worker that dies all the same (a fault of atomtrace's
// own) costs one line for the file it was walking, and another worker takes
// its place. This process walks the folders, hands the files out, and writes
// the reports in the order the files were found, whatever order they come
// back in; no more than a bounded window of files is ever out at once, so
// memory does not grow with the number of files.
//
// With --jobs 1, or where no worker can be started, this process walks the
// files itself, through the same loop.
#pragma once

#include "movie_bytes.h"
#include "trace.h"
#include "walker.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The extensions of the files checked in a folder, compared in any case. A
// file named on the command line is checked whatever its name. ".jxl" is
// left out: most JPEG XL files are bare codestreams, not boxes.
constexpr std::string_view kCheckedExtensions[] = {
    "mov",  "qt",   "mp4",  "m4v",  "m4a",   "m4b",  "m4p", "m4r",  "3gp",  "3g2",  "mj2",  "mjp2",
    "jp2",  "jpx",  "jpf",  "jpm",  "heic",  "heif", "hif", "heics", "avif", "avifs", "cr3", "crm",
    "m4s",  "cmfv", "cmfa", "cmft", "mp4v",  "f4v",  "f4a", "f4p",  "ismv", "isma", "mqv",  "insv", "lrv"};

bool hasCheckedExtension(const std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot + 1);
    const auto lower = [](const char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::any_of(std::begin(kCheckedExtensions), std::end(kCheckedExtensions), [&](const std::string_view known) {
        return known.size() == extension.size() &&
               std::equal(known.begin(), known.end(), extension.begin(), [&](char a, char b) { return a == lower(b); });
    });
}

// How the files are walked: the mode, and --strict's rule in modern mode.
struct WalkRules {
    bool modern;
    bool strict;
};

// ---------------------------------------------------------------------------
// One file's walk, and its report.

enum class Verdict : unsigned char { ok, broken, unreadable };

// A report as it crosses the pipe from a worker: this header, then `length`
// bytes of text, the message or the reason.
struct ReportHeader {
    Verdict verdict;
    std::uint64_t size;    // kSizeUnknown when unknown
    std::uint64_t offset;  // of the atom a message names, or kNoAtomNamed
    std::uint32_t length;
};

FailureReturn checkReturn;

// Walks the file at `path` as the trace mode would, from a fresh state, and
// says how it ended; the message or reason is in checkReturn.
[[gnu::noinline]] Verdict walkOneFile(const char* path, const WalkRules rules) {
    // walkMovie sets the walk's own state afresh; what is set before it, and
    // the trace that is dropped, are set afresh here.
    namedAtomOffset = kNoAtomNamed;
    traceUsed.store(0, std::memory_order_relaxed);
    checkReturn.message = "";
    checkReturn.messageLength = 0;
    checkReturn.reason[0] = '\0';
    const int ended = sigsetjmp(checkReturn.where, 1);
    if (ended == fileBroken) return Verdict::broken;
    if (ended == fileUnreadable) return Verdict::unreadable;
    const MovieBytes movie = openMovie(path, rules.modern);
    if (rules.modern) {
        walkMovie<true>(movie.bytes, movie.size);
    } else {
        walkMovie<false>(movie.bytes, movie.size);
    }
    confirmMovieUnchanged();
    return Verdict::ok;
}

// Walks the file and hands its report to `deliver(header, text)`; the
// file's pages and descriptor are given back after.
template <typename Deliver>
void checkOneFile(const char* path, const WalkRules rules, Deliver&& deliver) {
    const Verdict verdict = walkOneFile(path, rules);
    ReportHeader header{verdict, knownMovieSize, kNoAtomNamed, 0};
    const char* text = "";
    if (verdict == Verdict::broken) {
        header.offset = namedAtomOffset;
        text = checkReturn.message;
        header.length = static_cast<std::uint32_t>(checkReturn.messageLength);
    } else if (verdict == Verdict::unreadable) {
        text = checkReturn.reason;
        header.length = static_cast<std::uint32_t>(std::strlen(checkReturn.reason));
    }
    deliver(header, text);
    releaseMovie();
}

// Makes this process walk files for check mode, by its rules, and write no
// trace.
void enterCheckWalks(const WalkRules rules) {
    traceDropped = true;
    failureReturn = &checkReturn;
    strictCodes = rules.strict;
}

// The descriptor a worker reads its paths from; its reports go to standard
// output, and standard input stays the run's own, for "-".
constexpr int kWorkerPaths = 3;

// A worker's loop: NUL-ended paths in, one report each out, until the pipe
// ends. Nothing is allocated.
int runCheckWorker(const WalkRules rules) {
    enterCheckWalks(rules);
    static char pending[2 * PATH_MAX + 2];
    std::size_t filled = 0;
    for (;;) {
        char* end = static_cast<char*>(std::memchr(pending, '\0', filled));
        if (end == nullptr) {
            if (filled == sizeof pending) return 2;  // no path is this long
            const ssize_t got = read(kWorkerPaths, pending + filled, sizeof pending - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got == 0 ? 0 : 2;
            filled += static_cast<std::size_t>(got);
            continue;
        }
        bool written = true;
        checkOneFile(pending, rules, [&](const ReportHeader& header, const char* text) {
            // One write a report: the header and the text, which is short.
            static char report[sizeof(ReportHeader) + sizeof checkReturn.reason + 1024];
            const std::size_t length = std::min<std::size_t>(header.length, sizeof report - sizeof header);
            ReportHeader sent = header;
            sent.length = static_cast<std::uint32_t>(length);
            std::memcpy(report, &sent, sizeof sent);
            std::memcpy(report + sizeof sent, text, length);
            written = writeWhole(STDOUT_FILENO, report, sizeof sent + length);
        });
        if (!written) return 2;
        const std::size_t used = static_cast<std::size_t>(end - pending) + 1;
        std::memmove(pending, pending + used, filled - used);
        filled -= used;
    }
}

// ---------------------------------------------------------------------------
// The run: its options, the files found, their lines in order.

struct CheckOptions {
    WalkRules rules;
    bool quiet;
    bool json;
    unsigned int jobs;
    const char* filesFrom;  // --files0-from, or nullptr
    char** paths;
    int pathCount;
};

// A file found, waiting for its report.
struct FoundFile {
    std::string path;
    bool done = false;
    Verdict verdict = Verdict::ok;
    std::uint64_t size = kSizeUnknown;
    std::uint64_t offset = kNoAtomNamed;
    std::string text;
};

struct Worker {
    pid_t pid = -1;
    int paths = -1;    // write end
    int reports = -1;  // read end
    std::deque<FoundFile*> walking;  // the files sent, in the order sent
    std::string received;            // bytes of reports not yet whole
};

double secondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

struct CheckRun {
    const CheckOptions* options;
    const char* self;  // this binary, for the workers
    std::vector<Worker> workers;
    bool mayStartWorkers = false;
    std::deque<FoundFile> window;  // found, in order, until written
    std::size_t windowLimit;
    std::uint64_t ok = 0, broken = 0, unreadable = 0, skipped = 0;
    std::uint64_t found = 0;
    bool allFound = false;
    bool outputLost = false;
    std::string output;
    // The progress line, on a terminal only.
    bool progress = false;
    bool progressShown = false;
    bool outputOnTerminal = false;
    timespec started{};
    double lastDrawn = -1;
};

// The path as a line shows it, escaped as the trace's messages escape paths.
std::string shownPath(const std::string& path) {
    std::string shown(shownPathLength(path.c_str()), '\0');
    putPath(shown.data(), path.c_str(), shown.size());
    return shown;
}

// A JSON string of `text`'s bytes, taken as a path's are: control
// characters (C1 too) as \u00XX, and a byte that is not UTF-8 as the lone
// surrogate \udcXX, as Python's surrogateescape reads it, so that the bytes
// can be had back.
void putJsonString(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [&](const char* lead, const unsigned char byte) {
        out += lead;
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    };
    out += '"';
    for (const auto* at = reinterpret_cast<const unsigned char*>(text.c_str()); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        if (!piece.escaped) {
            for (std::size_t i = 0; i < piece.bytes; ++i) {
                if (at[i] == '"' || at[i] == '\\') out += '\\';
                out += static_cast<char>(at[i]);
            }
        } else if (piece.bytes == 2) {
            escape("\\u00", at[1]);  // a C1 control, U+0080 to U+009F
        } else {
            escape(*at < 0x80 ? "\\u00" : "\\udc", *at);
        }
        at += piece.bytes;
    }
    out += '"';
}

constexpr const char* kVerdictNames[] = {"ok", "broken", "unreadable"};
constexpr char kCannotRead[] = "cannot read: ";

// The file's line: PATH: ok, PATH: MESSAGE or PATH: cannot read: REASON, or
// its JSON object.
void putFileLine(std::string& out, const FoundFile& file, const bool json) {
    const std::string message =
        file.verdict == Verdict::ok ? "ok" : file.verdict == Verdict::broken ? file.text : kCannotRead + file.text;
    if (!json) {
        out += shownPath(file.path);
        out += ": ";
        out += message;
        out += '\n';
        return;
    }
    out += "{\"path\":";
    putJsonString(out, file.path);
    out += ",\"verdict\":\"";
    out += kVerdictNames[static_cast<int>(file.verdict)];
    out += '"';
    if (file.verdict != Verdict::ok) {
        out += ",\"message\":";
        putJsonString(out, message);
    }
    if (file.verdict == Verdict::broken && file.offset != kNoAtomNamed) {
        out += ",\"offset\":" + std::to_string(file.offset);
    }
    if (file.size != kSizeUnknown) out += ",\"size\":" + std::to_string(file.size);
    out += "}\n";
}

// ---------------------------------------------------------------------------
// Progress, on a terminal: files done, the total once every file is found,
// and the path of the first file not yet done. It is redrawn at most ten
// times a second, and erased before lines go to the same terminal and at
// the end.

constexpr char kEraseLine[] = "\r\x1b[K";

void eraseProgress(CheckRun& run) {
    if (!run.progressShown) return;
    writeWhole(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
    run.progressShown = false;
}

void drawProgress(CheckRun& run) {
    const double now = secondsSince(run.started);
    if (!run.progress || run.window.empty() || (run.lastDrawn >= 0 && now - run.lastDrawn < 0.1)) return;
    run.lastDrawn = now;
    winsize size{};
    const std::size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    const std::uint64_t done = run.ok + run.broken + run.unreadable;
    std::string line = kEraseLine + std::to_string(done);
    if (run.allFound) line += " of " + std::to_string(run.found);
    line += " checked: ";
    line += shownPath(run.window.front().path);
    // One line, never wrapped: cut at the width, at a character's start.
    std::size_t end = std::min(line.size(), sizeof kEraseLine - 1 + columns - 1);
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) --end;
    line.resize(end);
    writeWhole(STDERR_FILENO, line.data(), line.size());
    run.progressShown = true;
}

// ---------------------------------------------------------------------------

// Writes the lines of the files done at the front of the window, in order.
void writeDoneLines(CheckRun& run) {
    while (!run.window.empty() && run.window.front().done) {
        const FoundFile& file = run.window.front();
        switch (file.verdict) {
            case Verdict::ok: ++run.ok; break;
            case Verdict::broken: ++run.broken; break;
            case Verdict::unreadable: ++run.unreadable; break;
        }
        if (!run.options->quiet || file.verdict != Verdict::ok) putFileLine(run.output, file, run.options->json);
        run.window.pop_front();
    }
    if (run.output.empty()) return;
    if (run.outputOnTerminal) eraseProgress(run);
    if (!run.outputLost && !writeWhole(STDOUT_FILENO, run.output.data(), run.output.size())) {
        // A reader that has gone (as `head` goes) ends the run as it ends
        // any filter's.
        if (errno == EPIPE) {
            signal(SIGPIPE, SIG_DFL);
            raise(SIGPIPE);
        }
        run.outputLost = true;
        static constexpr char kLost[] = "atomtrace: the lines could not be written to standard output\n";
        writeWhole(STDERR_FILENO, kLost, sizeof kLost - 1);
    }
    run.output.clear();
}

// Takes in a report: its header and text, for the file it is about.
void takeReport(FoundFile& file, const ReportHeader& header, const char* text) {
    file.done = true;
    file.verdict = header.verdict;
    file.size = header.size;
    file.offset = header.offset;
    file.text.assign(text, header.length);
}

// Starts a worker; false where none can be started.
bool startWorker(CheckRun& run, Worker& worker) {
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
    std::vector<std::string> arguments = {"atomtrace", "--check-worker"};
    if (!run.options->rules.modern) arguments.emplace_back("--classic");
    if (run.options->rules.strict) arguments.emplace_back("--strict");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, run.self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(paths[0]);
    close(reports[1]);
    if (spawned != 0) {
        close(paths[1]);
        close(reports[0]);
        return false;
    }
    worker.pid = pid;
    worker.paths = paths[1];
    worker.reports = reports[0];
    worker.received.clear();
    return true;
}

// The files sent to a worker and not yet reported: enough that it never
// waits for the next path, few enough that their paths fit its pipe.
constexpr std::size_t kFilesAWorkerHolds = 8;

void sendPath(Worker& worker, FoundFile& file) {
    worker.walking.push_back(&file);
    // The path's bytes and a NUL: the paths waiting fit in the pipe, so
    // this never blocks for long.
    writeWhole(worker.paths, file.path.c_str(), file.path.size() + 1);
}

// A worker that ended: the file it was walking gets a line saying so, and a
// new worker takes the files that were waiting.
void replaceWorker(CheckRun& run, Worker& worker) {
    close(worker.paths);
    close(worker.reports);
    int status = 0;
    waitpid(worker.pid, &status, 0);
    std::deque<FoundFile*> waiting;
    waiting.swap(worker.walking);
    if (!waiting.empty()) {
        char reason[96];
        if (WIFSIGNALED(status)) {
            std::snprintf(reason, sizeof reason, "the check of this file ended with signal %d", WTERMSIG(status));
        } else {
            std::snprintf(reason, sizeof reason, "the check of this file ended with status %d", WEXITSTATUS(status));
        }
        const ReportHeader header{Verdict::unreadable, kSizeUnknown, kNoAtomNamed,
                                  static_cast<std::uint32_t>(std::strlen(reason))};
        takeReport(*waiting.front(), header, reason);
        waiting.pop_front();
    }
    if (!startWorker(run, worker)) {
        for (FoundFile* file : waiting) {
            checkOneFile(file->path.c_str(), run.options->rules,
                         [&](const ReportHeader& header, const char* text) { takeReport(*file, header, text); });
        }
        worker.pid = -1;
        return;
    }
    for (FoundFile* file : waiting) sendPath(worker, *file);
}

// Reads what the workers have sent, waiting until one has sent something,
// and writes the lines that are then done.
void collectReports(CheckRun& run) {
    std::vector<pollfd> ready;
    for (const Worker& worker : run.workers) {
        if (!worker.walking.empty()) ready.push_back({worker.reports, POLLIN, 0});
    }
    if (ready.empty()) return;
    // A terminal's progress is redrawn while a long file is walked.
    const int timeout = run.progress ? 100 : -1;
    if (poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR) return;
    for (Worker& worker : run.workers) {
        if (worker.walking.empty()) continue;
        const auto it = std::find_if(ready.begin(), ready.end(), [&](const pollfd& p) { return p.fd == worker.reports; });
        if (it == ready.end() || it->revents == 0) continue;
        char chunk[1 << 16];
        const ssize_t got = read(worker.reports, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            replaceWorker(run, worker);
            continue;
        }
        worker.received.append(chunk, static_cast<std::size_t>(got));
        std::size_t used = 0;
        while (worker.received.size() - used >= sizeof(ReportHeader) && !worker.walking.empty()) {
            ReportHeader header{};
            std::memcpy(&header, worker.received.data() + used, sizeof header);
            if (worker.received.size() - used - sizeof header < header.length) break;
            takeReport(*worker.walking.front(), header, worker.received.data() + used + sizeof header);
            worker.walking.pop_front();
            used += sizeof header + header.length;
        }
        worker.received.erase(0, used);
    }
    writeDoneLines(run);
    drawProgress(run);
}

// A file to check, in the order of the lines: walked by a worker with room
// for it, or here when there are none.
void reportUnreadable(CheckRun& run, std::string path, const char* reason);

void checkFile(CheckRun& run, std::string path) {
    // The system refuses so long a path; it would not fit a worker's room.
    if (path.size() >= PATH_MAX) return reportUnreadable(run, std::move(path), readErrorText(ENAMETOOLONG));
    ++run.found;
    while (run.window.size() >= run.windowLimit) collectReports(run);
    FoundFile& file = run.window.emplace_back();
    file.path = std::move(path);
    Worker* chosen = nullptr;
    for (;;) {
        for (Worker& worker : run.workers) {
            if (worker.pid >= 0 && worker.walking.size() < kFilesAWorkerHolds &&
                (chosen == nullptr || worker.walking.size() < chosen->walking.size())) {
                chosen = &worker;
            }
        }
        // Workers are started as they are needed, up to --jobs: a run of a
        // few files starts a few. Where none can be started, the files are
        // walked here.
        if ((chosen == nullptr || !chosen->walking.empty()) && run.mayStartWorkers &&
            run.workers.size() < run.options->jobs) {
            Worker& added = run.workers.emplace_back();
            if (startWorker(run, added)) {
                chosen = &added;
                break;
            }
            run.workers.pop_back();
            run.mayStartWorkers = false;
        }
        if (chosen != nullptr || std::none_of(run.workers.begin(), run.workers.end(),
                                              [](const Worker& worker) { return worker.pid >= 0; })) {
            break;
        }
        collectReports(run);
    }
    if (chosen != nullptr) {
        sendPath(*chosen, file);
    } else {
        checkOneFile(file.path.c_str(), run.options->rules,
                     [&](const ReportHeader& header, const char* text) { takeReport(file, header, text); });
        writeDoneLines(run);
    }
    drawProgress(run);
}

// A path that cannot be read, in its place among the lines.
void reportUnreadable(CheckRun& run, std::string path, const char* reason) {
    ++run.found;
    while (run.window.size() >= run.windowLimit) collectReports(run);
    FoundFile& file = run.window.emplace_back();
    file.path = std::move(path);
    const ReportHeader header{Verdict::unreadable, kSizeUnknown, kNoAtomNamed,
                              static_cast<std::uint32_t>(std::strlen(reason))};
    takeReport(file, header, reason);
    writeDoneLines(run);
}

// A folder: its entries in byte order of their names, each folder below
// walked in its place. Only regular files with a checked extension are
// checked; a symbolic link is not followed. Every other entry is skipped.
void checkFolder(CheckRun& run, const std::string& folder) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return reportUnreadable(run, folder, readErrorText(errno));
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back({entry->d_name, entry->d_type});
    }
    const int error = errno;
    closedir(listing);
    if (error != 0) return reportUnreadable(run, folder, readErrorText(error));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const std::string lead = folder.back() == '/' ? folder : folder + '/';
    for (Entry& entry : entries) {
        std::string path = lead + entry.name;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (lstat(path.c_str(), &status) != 0) {
                reportUnreadable(run, std::move(path), readErrorText(errno));
                continue;
            }
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            checkFolder(run, path);
        } else if (type == DT_REG && hasCheckedExtension(entry.name)) {
            checkFile(run, std::move(path));
        } else {
            ++run.skipped;
        }
    }
}

// A PATH: "-" is standard input; a folder is walked; anything else, a
// symbolic link followed, is checked.
void checkOperand(CheckRun& run, std::string path) {
    struct stat status {};
    if (path != "-" && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return checkFolder(run, path);
    checkFile(run, std::move(path));
}

// The paths of --files0-from, each ended by a NUL (the last one may end
// with the list), taken as they are read.
bool checkListedPaths(CheckRun& run, const char* list) {
    const bool fromInput = std::strcmp(list, "-") == 0;
    const int descriptor = fromInput ? STDIN_FILENO : open(list, O_RDONLY | O_CLOEXEC);
    std::string pending;
    char chunk[1 << 16];
    int error = descriptor < 0 ? errno : 0;
    while (error == 0) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(descriptor, POLLIN)) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
            std::string path = pending.substr(start, end - start);
            if (fromInput && path == "-") {
                reportUnreadable(run, std::move(path), "standard input holds the list of files");
            } else {
                checkOperand(run, std::move(path));
            }
        }
        pending.erase(0, start);
    }
    if (error == 0 && !pending.empty()) checkOperand(run, std::move(pending));
    if (!fromInput && descriptor >= 0) close(descriptor);
    if (error == 0) return true;
    std::string line = "atomtrace: cannot read the list of files \"" + shownPath(list) + "\": " + readErrorText(error) + "\n";
    writeWhole(STDERR_FILENO, line.data(), line.size());
    return false;
}

// The binary the workers run: this one, by the path the system knows it
// by, or argv[0] where there is none.
std::string ownBinary(const char* programName) {
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length > 0) return std::string(path, static_cast<std::size_t>(length));
    return programName;
}

int runCheck(const CheckOptions& options, const char* programName) {
    CheckRun run;
    run.options = &options;
    clock_gettime(CLOCK_MONOTONIC, &run.started);
    run.progress = isatty(STDERR_FILENO) != 0;
    run.outputOnTerminal = run.progress && isatty(STDOUT_FILENO) != 0;
    run.windowLimit = 32 * std::size_t{options.jobs};
    // A worker's pipe may close under a write when it dies: that is seen
    // when its reports end, not as a signal. Standard output's reader
    // going away is handled where the lines are written.
    signal(SIGPIPE, SIG_IGN);
    const std::string self = ownBinary(programName);
    run.self = self.c_str();
    // The files sent to a worker hold its address: the workers never move.
    run.workers.reserve(options.jobs);
    run.mayStartWorkers = options.jobs > 1;
    enterCheckWalks(options.rules);

    bool listRead = true;
    if (options.filesFrom != nullptr) {
        listRead = checkListedPaths(run, options.filesFrom);
    } else {
        for (int i = 0; i < options.pathCount; ++i) checkOperand(run, options.paths[i]);
    }
    run.allFound = true;
    while (!run.window.empty()) collectReports(run);
    for (Worker& worker : run.workers) {
        if (worker.pid < 0) continue;
        close(worker.paths);
        close(worker.reports);
        waitpid(worker.pid, nullptr, 0);
    }
    eraseProgress(run);

    const std::uint64_t checked = run.ok + run.broken + run.unreadable;
    char summary[256];
    int length = std::snprintf(summary, sizeof summary,
                               "atomtrace: %llu files checked: %llu ok, %llu broken, %llu unreadable; %llu skipped",
                               static_cast<unsigned long long>(checked), static_cast<unsigned long long>(run.ok),
                               static_cast<unsigned long long>(run.broken),
                               static_cast<unsigned long long>(run.unreadable),
                               static_cast<unsigned long long>(run.skipped));
    if (run.progress) {
        length += std::snprintf(summary + length, sizeof summary - static_cast<std::size_t>(length), "; %.2f s",
                                secondsSince(run.started));
    }
    summary[length++] = '\n';
    writeWhole(STDERR_FILENO, summary, static_cast<std::size_t>(length));

    if (run.unreadable != 0 || checked == 0 || run.outputLost || !listRead) return 2;
    return run.broken != 0 ? 1 : 0;
}

}  // namespace
