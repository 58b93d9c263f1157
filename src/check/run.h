// SPDX-License-Identifier: MIT
// Check mode: atomtrace --check walks many files, the movies and photos in
// folders among them, and writes one line for each (PATH: ok, PATH: MESSAGE
// or PATH: cannot read: REASON) in a fixed order, then a summary.
//
// The files are walked by workers: processes of this same binary, started
// with posix_spawn, or CreateProcessW on Windows (no fork is needed), each
// fed paths over a pipe and answering with one report a file over another.
// The platform's calls are in system.h and system_windows.h. A worker walks
// file after file: the sinks that check mode gives the walk and the reading
// layer return to the worker's loop through a long jump (siglongjmp on
// POSIX systems) in place of ending the process, the bus-error handler's
// failure through the same road, and every piece of the walk's state is set
// afresh before each file. A worker that dies all the same (a fault of atomtrace's
// own) costs one line for the file it was walking, and another worker takes
// its place. This process walks the folders, hands the files out, and writes
// the reports in the order the files were found, whatever order they come
// back in; no more than a bounded window of files is ever out at once, so
// memory does not grow with the number of files.
//
// With --jobs 1, or where no worker can be started, this process walks the
// files itself, through the same loop.
#pragma once

#include "../reading/platform.h"
#include "../trace/trace.h"
#include "../walker/walker.h"
#include "check_mode.h"
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The extensions of the files checked in a folder, compared in any case. A
// file named on the command line is checked whatever its name. ".jxl" is
// left out: most JPEG XL files are bare codestreams, not boxes.
constexpr const char* kCheckedExtensions[] = {
    "mov",  "qt",   "mp4",  "m4v",  "m4a",   "m4b",  "m4p",   "m4r", "3gp", "3g2",  "mj2",  "mjp2", "jp2",
    "jpx",  "jpf",  "jpm",  "heic", "heif",  "hif",  "heics", "avif", "avifs", "cr3", "crm", "m4s",  "cmfv",
    "cmfa", "cmft", "mp4v", "f4v",  "f4a",   "f4p",  "ismv",  "isma", "mqv", "insv", "lrv"};

bool hasCheckedExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return false;
    return std::any_of(std::begin(kCheckedExtensions), std::end(kCheckedExtensions),
                       [dot](const char* known) { return strcasecmp(known, dot + 1) == 0; });
}

// ---------------------------------------------------------------------------
// One file's walk, and its report.

// A report as it crosses the pipe from a worker: this header, then `length`
// bytes of text, the message or the reason. A file `skipped` is a folder's
// entry found to be no regular file when it was opened: it gets no line,
// and the summary counts it.
struct ReportHeader {
    Outcome outcome;
    bool skipped;
    std::uint64_t size;    // kSizeUnknown when unknown
    std::uint64_t offset;  // of the atom a message names, or kNoAtomNamed
    std::uint32_t length;
};

// The files sent to a worker and not yet reported: enough that it never
// waits for the next path, few enough that their paths fit its pipe.
constexpr std::size_t kFilesAWorkerHolds = 8;
// The longest report: its header, then a message (which the worker cuts
// short should it be longer) or a reason.
constexpr std::size_t kLongestReportText = kLongestVerdictText;
constexpr std::size_t kLongestReport = sizeof(ReportHeader) + kLongestReportText;

// The verdict of the file being walked, as the sinks below make it.
Verdict checkVerdict;

// The walk found a problem: the verdict, unless the file changed under the
// walk, which makes it unreadable instead.
[[noreturn]] void takeBrokenVerdict(const Verdict& verdict) {
    confirmMovieUnchanged();
    checkVerdict.outcome = Outcome::broken;
    checkVerdict.offset = verdict.offset;
    checkVerdict.length = verdict.length;
    std::memcpy(checkVerdict.text, verdict.text, verdict.length);
    returnToCheckLoop(Outcome::broken);
}

// The file cannot be read whole and unchanged: its reason. A copy and a
// jump and no more, as the bus-error handler needs.
[[noreturn]] void takeUnreadableFile(const FileFailure& failure) {
    std::size_t length = 0;
    while (failure.reason[length] != '\0' && length + 1 < sizeof checkVerdict.text) {
        checkVerdict.text[length] = failure.reason[length];
        ++length;
    }
    checkVerdict.outcome = Outcome::unreadable;
    checkVerdict.length = length;
    returnToCheckLoop(Outcome::unreadable);
}

// Walks the file at `path` with the trace dropped, and returns how its walk
// ended, its verdict in checkVerdict. An entry a folder listed (`inFolder`)
// must still be a regular file when it is opened: one that is not is not
// walked, and is `skipped`.
[[gnu::noinline]] Outcome walkOneFile(const char* path, const WalkRules rules, const bool inFolder, bool& skipped) {
    clearTrace();
    checkVerdict.outcome = Outcome::ok;
    checkVerdict.offset = kNoAtomNamed;
    checkVerdict.length = 0;
    const int ended = ATOMTRACE_MARK_CHECK_LOOP();
    if (ended != 0) return static_cast<Outcome>(ended);
    OpenedMovie entry{};
    skipped = inFolder && !openFolderEntry(path, entry);
    if (skipped) return Outcome::ok;
    const MovieBytes movie = inFolder ? openMovie(path, rules.modern, entry, takeUnreadableFile)
                                      : openMovie(path, rules.modern, takeUnreadableFile);
    startWalk(movie.bytes, movie.size, {rules.strict, takeBrokenVerdict});
    if (rules.modern) {
        walkMovie<true>(movie.bytes, movie.size);
    } else {
        walkMovie<false>(movie.bytes, movie.size);
    }
    confirmMovieUnchanged();
    return Outcome::ok;
}

// Checks the file at `path` and hands its report to `deliver`, then gives
// back what the walk held of the process.
template <typename Deliver>
void checkOneFile(const char* path, const WalkRules rules, const bool inFolder, Deliver&& deliver) {
    bool skipped = false;
    const Outcome outcome = walkOneFile(path, rules, inFolder, skipped);
    const ReportHeader header{outcome, skipped, reading.knownSize,
                              outcome == Outcome::broken ? checkVerdict.offset : kNoAtomNamed,
                              outcome == Outcome::ok ? 0 : static_cast<std::uint32_t>(checkVerdict.length)};
    deliver(header, checkVerdict.text);
    releaseMovie();
}

// Check mode writes no trace.
void enterCheckWalks() { trace.dropped = true; }

// What leads each path sent to a worker: whether a folder listed it.
constexpr char kNamedPath = 'n';
constexpr char kFolderEntry = 'f';

}  // namespace

// A worker's loop: NUL-ended paths in, each led by kNamedPath or
// kFolderEntry, one report each out, until the pipe ends. Nothing is
// allocated.
int runCheckWorker(const WalkRules rules) {
    enterCheckWalks();
    static char pending[2 * kLongestPath + 4];
    std::size_t filled = 0;
    for (;;) {
        char* end = static_cast<char*>(std::memchr(pending, '\0', filled));
        if (end == nullptr) {
            if (filled == sizeof pending) return 2;  // no path is this long
            const long got = readWorkerPaths(pending + filled, sizeof pending - filled);
            if (got <= 0) return got == 0 ? 0 : 2;
            filled += static_cast<std::size_t>(got);
            continue;
        }
        bool written = true;
        checkOneFile(pending + 1, rules, pending[0] == kFolderEntry, [&](const ReportHeader& header, const char* text) {
            // One write a report: the header and the text, which is short.
            static char report[kLongestReport];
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

namespace {

// ---------------------------------------------------------------------------
// The run: the files found, their lines in order.
//
// Its bookkeeping lives in buffers on the C library's heap, which grow to
// the longest path and message and are used again: the tool links no C++
// runtime library, and starts as fast as it did before check mode.

[[noreturn]] void failOutOfMemory() {
    static constexpr char kMessage[] = "atomtrace: out of memory\n";
    writeWhole(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(2);
}

// Bytes that grow, always followed by a NUL.
struct Buffer {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

void reserve(Buffer& buffer, const std::size_t wanted) {
    if (wanted + 1 <= buffer.capacity) return;
    const std::size_t capacity = std::max({wanted + 1, buffer.capacity * 2, std::size_t{256}});
    char* grown = static_cast<char*>(std::realloc(buffer.data, capacity));
    if (grown == nullptr) failOutOfMemory();
    buffer.data = grown;
    buffer.capacity = capacity;
}

void resize(Buffer& buffer, const std::size_t size) {
    reserve(buffer, size);
    buffer.size = size;
    buffer.data[size] = '\0';
}

void append(Buffer& buffer, const char* bytes, const std::size_t length) {
    reserve(buffer, buffer.size + length);
    std::memcpy(buffer.data + buffer.size, bytes, length);
    resize(buffer, buffer.size + length);
}

void append(Buffer& buffer, const char* text) { append(buffer, text, std::strlen(text)); }

void appendNumber(Buffer& buffer, const std::uint64_t number) {
    char digits[kMaxDecimalDigits];
    append(buffer, digits, static_cast<std::size_t>(putUnsigned(digits, number) - digits));
}

// The path as a line shows it, escaped as the trace's messages escape paths.
void appendShownPath(Buffer& buffer, const char* path) {
    const std::size_t length = shownPathLength(path);
    reserve(buffer, buffer.size + length);
    putPath(buffer.data + buffer.size, path, length);
    resize(buffer, buffer.size + length);
}

void freeBuffer(Buffer& buffer) {
    std::free(buffer.data);
    buffer = {};
}

// A file found, waiting for its report.
struct FoundFile {
    Buffer path;
    bool inFolder;  // listed by a folder, not named
    bool done;
    bool skipped;
    Outcome outcome;
    std::uint64_t size;
    std::uint64_t offset;
    Buffer text;  // the message or the reason
};


struct Worker {
    WorkerProcess process;  // its pid is -1 once it has ended
    std::uint64_t walking[kFilesAWorkerHolds];  // the numbers of the files sent, in the order sent
    std::size_t firstWalking;
    std::size_t walkingCount;
    char received[4 * kLongestReport];  // bytes of reports not yet whole
    std::size_t receivedLength;
    bool reported;  // a report has come
};

double secondsSince(const double start) { return monotonicSeconds() - start; }

struct CheckRun {
    const CheckOptions* options;
    char self[kLongestPath + 1];  // this binary, for the workers
    Worker* workers;              // room for --jobs of them, started as needed
    WorkerWait* ready;            // and for what the wait for reports watches of them
    std::size_t workerCount;
    bool mayStartWorkers;
    // The files found and not yet written, numbered from 0 in the order of
    // the lines: file N is in slot N % windowLimit.
    FoundFile* window;
    std::size_t windowLimit;
    std::uint64_t firstInWindow;
    std::uint64_t found;
    std::uint64_t ok, broken, unreadable, skipped;
    bool standardInputTaken;  // by a "-" or by the list of --files0-from
    bool allFound;
    bool outputLost;
    Buffer output;
    // The progress line, on a terminal only.
    bool progress;
    bool progressShown;
    bool outputOnTerminal;
    double started;
    double lastDrawn;
    Buffer progressLine;
};

FoundFile& slotOf(CheckRun& run, const std::uint64_t number) { return run.window[number % run.windowLimit]; }
std::size_t filesInWindow(const CheckRun& run) { return static_cast<std::size_t>(run.found - run.firstInWindow); }

// A JSON string of `text`'s bytes, taken as a path's are: control
// characters (C1 too) as \u00XX, and a byte that is not UTF-8 as the lone
// surrogate \udcXX, as Python's surrogateescape reads it, so that the bytes
// can be had back.
void appendJsonString(Buffer& out, const char* text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [&out](const char* lead, const unsigned char byte) {
        append(out, lead);
        const char digits[2] = {kHex[byte >> 4], kHex[byte & 15]};
        append(out, digits, 2);
    };
    append(out, "\"", 1);
    for (const auto* at = reinterpret_cast<const unsigned char*>(text); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        if (!piece.escaped) {
            for (std::size_t i = 0; i < piece.bytes; ++i) {
                if (at[i] == '"' || at[i] == '\\') append(out, "\\", 1);
                append(out, reinterpret_cast<const char*>(at + i), 1);
            }
        } else if (piece.bytes == 2) {
            escape("\\u00", at[1]);  // a C1 control, U+0080 to U+009F
        } else {
            escape(*at < 0x80 ? "\\u00" : "\\udc", *at);
        }
        at += piece.bytes;
    }
    append(out, "\"", 1);
}

constexpr const char* kVerdictNames[] = {"ok", "broken", "unreadable"};
constexpr char kCannotRead[] = "cannot read: ";

// What the file's line says after its path.
void appendMessage(Buffer& out, const FoundFile& file) {
    if (file.outcome == Outcome::ok) return append(out, "ok");
    if (file.outcome == Outcome::unreadable) append(out, kCannotRead);
    append(out, file.text.data, file.text.size);
}

// The file's line: PATH: ok, PATH: MESSAGE or PATH: cannot read: REASON, or
// its JSON object.
void appendFileLine(Buffer& out, const FoundFile& file, const bool json) {
    if (!json) {
        appendShownPath(out, file.path.data);
        append(out, ": ");
        appendMessage(out, file);
        append(out, "\n");
        return;
    }
    append(out, "{\"path\":");
    appendJsonString(out, file.path.data);
    append(out, ",\"verdict\":\"");
    append(out, kVerdictNames[static_cast<int>(file.outcome)]);
    append(out, "\"");
    if (file.outcome != Outcome::ok) {
        append(out, ",\"message\":");
        Buffer message;
        appendMessage(message, file);
        appendJsonString(out, message.data);
        freeBuffer(message);
    }
    if (file.outcome == Outcome::broken && file.offset != kNoAtomNamed) {
        append(out, ",\"offset\":");
        appendNumber(out, file.offset);
    }
    if (file.size != kSizeUnknown) {
        append(out, ",\"size\":");
        appendNumber(out, file.size);
    }
    append(out, "}\n");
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
    setProgressEraser(nullptr, 0);
    run.progressShown = false;
}

// Once every file found is done, the line that is shown says how many, with
// no path; `atOnce` draws it whenever it was last drawn.
void drawProgress(CheckRun& run, const bool atOnce = false) {
    const double now = secondsSince(run.started);
    if (!run.progress || (filesInWindow(run) == 0 && !run.progressShown) ||
        (!atOnce && run.lastDrawn >= 0 && now - run.lastDrawn < 0.1)) {
        return;
    }
    run.lastDrawn = now;
    const std::size_t columns = terminalColumns();
    Buffer& line = run.progressLine;
    resize(line, 0);
    append(line, kEraseLine);
    appendNumber(line, run.ok + run.broken + run.unreadable);
    if (run.allFound) {
        append(line, " of ");
        appendNumber(line, run.found);
    }
    append(line, " checked");
    if (filesInWindow(run) != 0) {
        append(line, ": ");
        appendShownPath(line, slotOf(run, run.firstInWindow).path.data);
    }
    // One line, never wrapped: cut at the width, at a character's start.
    std::size_t end = std::min(line.size, sizeof kEraseLine - 1 + columns - 1);
    while (end < line.size && (static_cast<unsigned char>(line.data[end]) & 0xc0) == 0x80) --end;
    // An interrupt from here on erases the line before the run ends.
    setProgressEraser(kEraseLine, sizeof kEraseLine - 1);
    writeWhole(STDERR_FILENO, line.data, end);
    run.progressShown = true;
}

// ---------------------------------------------------------------------------

// Writes the lines of the files done at the front of the window, in order.
void writeDoneLines(CheckRun& run) {
    while (filesInWindow(run) != 0 && slotOf(run, run.firstInWindow).done) {
        const FoundFile& file = slotOf(run, run.firstInWindow);
        ++run.firstInWindow;
        if (file.skipped) {
            ++run.skipped;
            continue;
        }
        switch (file.outcome) {
            case Outcome::ok: ++run.ok; break;
            case Outcome::broken: ++run.broken; break;
            case Outcome::unreadable: ++run.unreadable; break;
        }
        if (!run.options->quiet || file.outcome != Outcome::ok) appendFileLine(run.output, file, run.options->json);
    }
    if (run.output.size == 0) return;
    if (run.outputOnTerminal) eraseProgress(run);
    if (!run.outputLost && !writeWhole(STDOUT_FILENO, run.output.data, run.output.size)) {
        endIfReaderGone();
        run.outputLost = true;
        eraseProgress(run);  // the message starts a line of its own
        static constexpr char kLost[] = "atomtrace: the lines could not be written to standard output\n";
        writeWhole(STDERR_FILENO, kLost, sizeof kLost - 1);
    }
    resize(run.output, 0);
}

// Takes in a report: its header and text, for the file it is about.
void takeReport(FoundFile& file, const ReportHeader& header, const char* text) {
    file.done = true;
    file.skipped = header.skipped;
    file.outcome = header.outcome;
    file.size = header.size;
    file.offset = header.offset;
    resize(file.text, 0);
    append(file.text, text, header.length);
}

void takeUnreadable(FoundFile& file, const char* reason) {
    const ReportHeader header{Outcome::unreadable, false, kSizeUnknown, kNoAtomNamed,
                              static_cast<std::uint32_t>(std::strlen(reason))};
    takeReport(file, header, reason);
}

// Walks the file here, in this process.
void checkHere(FoundFile& file, const WalkRules rules) {
    checkOneFile(file.path.data, rules, file.inFolder,
                 [&file](const ReportHeader& header, const char* text) { takeReport(file, header, text); });
}

// Starts a worker; false where none can be started.
bool startWorker(CheckRun& run, Worker& worker) {
    static char classic[] = "--classic", strict[] = "--strict";
    char* option = nullptr;
    if (!run.options->rules.modern) option = classic;
    if (run.options->rules.strict) option = strict;
    if (!startWorkerProcess(run.self, option, worker.process)) return false;
    worker.receivedLength = 0;
    worker.reported = false;
    return true;
}

void sendPath(CheckRun& run, Worker& worker, const std::uint64_t number) {
    worker.walking[(worker.firstWalking + worker.walkingCount++) % kFilesAWorkerHolds] = number;
    // Whether a folder listed it, the path's bytes and a NUL.
    const FoundFile& file = slotOf(run, number);
    static char sent[kLongestPath + 2];  // checkFile takes no longer path
    sent[0] = file.inFolder ? kFolderEntry : kNamedPath;
    std::memcpy(sent + 1, file.path.data, file.path.size + 1);
    sendToWorker(worker.process, sent, file.path.size + 2);
}

std::uint64_t takeFirstWalking(Worker& worker) {
    const std::uint64_t number = worker.walking[worker.firstWalking];
    worker.firstWalking = (worker.firstWalking + 1) % kFilesAWorkerHolds;
    --worker.walkingCount;
    return number;
}

// A worker that ended: the file it was walking gets a line saying so, and a
// new worker takes the files that were waiting; where none can be started,
// they are walked here. A worker that ended with status 127 before its
// first report never ran (where the start of a process cannot report that
// the binary failed to run, as under an emulator): no more are started, and
// its files are walked here too.
void replaceWorker(CheckRun& run, Worker& worker) {
    const WorkerEnd end = endWorkerProcess(worker.process);
    const bool neverRan = !worker.reported && end.exited && end.number == 127;
    if (neverRan) run.mayStartWorkers = false;
    if (worker.walkingCount != 0 && !neverRan) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "the check of this file ended with %s %d",
                      end.signalled ? "signal" : "status", end.number);
        takeUnreadable(slotOf(run, takeFirstWalking(worker)), reason);
    }
    std::uint64_t waiting[kFilesAWorkerHolds];
    std::size_t count = 0;
    while (worker.walkingCount != 0) waiting[count++] = takeFirstWalking(worker);
    const bool started = !neverRan && startWorker(run, worker);
    for (std::size_t i = 0; i < count; ++i) {
        if (started) {
            sendPath(run, worker, waiting[i]);
        } else {
            checkHere(slotOf(run, waiting[i]), run.options->rules);
        }
    }
}

// Reads what the workers have sent, waiting until one has sent something,
// and writes the lines that are then done. Given the wait for the list of
// --files0-from, it waits for that list's bytes too, and says whether they
// have come (or the list ended).
bool collectReports(CheckRun& run, const WorkerWait* list = nullptr) {
    WorkerWait* const ready = run.ready;
    std::size_t polled = 0;
    for (std::size_t i = 0; i < run.workerCount; ++i) {
        if (run.workers[i].walkingCount != 0) ready[polled++] = waitFor(run.workers[i].process);
    }
    if (polled == 0) return true;
    const std::size_t listAt = polled;
    if (list != nullptr) ready[polled++] = *list;
    // A terminal's progress is redrawn while a long file is walked.
    if (!awaitWorkers(ready, polled, run.progress ? 100 : -1)) return true;
    std::size_t next = 0;
    for (std::size_t i = 0; i < run.workerCount; ++i) {
        Worker& worker = run.workers[i];
        if (worker.walkingCount == 0) continue;
        if (!workerReady(ready[next++])) continue;
        const long got = readFromWorker(worker.process, worker.received + worker.receivedLength,
                                        sizeof worker.received - worker.receivedLength);
        if (got <= 0) {
            replaceWorker(run, worker);
            continue;
        }
        worker.receivedLength += static_cast<std::size_t>(got);
        std::size_t used = 0;
        while (worker.receivedLength - used >= sizeof(ReportHeader) && worker.walkingCount != 0) {
            ReportHeader header{};
            std::memcpy(&header, worker.received + used, sizeof header);
            if (worker.receivedLength - used - sizeof header < header.length) break;
            takeReport(slotOf(run, takeFirstWalking(worker)), header, worker.received + used + sizeof header);
            worker.reported = true;
            used += sizeof header + header.length;
        }
        std::memmove(worker.received, worker.received + used, worker.receivedLength - used);
        worker.receivedLength -= used;
    }
    writeDoneLines(run);
    drawProgress(run);
    return list != nullptr && workerReady(ready[listAt]);
}

// Room in the window for one more file: the next slot, emptied.
FoundFile& nextSlot(CheckRun& run) {
    while (filesInWindow(run) >= run.windowLimit) collectReports(run);
    FoundFile& file = slotOf(run, run.found++);
    file.done = false;
    return file;
}

// A path that cannot be read, in its place among the lines.
void reportUnreadable(CheckRun& run, const char* path, const char* reason) {
    FoundFile& file = nextSlot(run);
    resize(file.path, 0);
    append(file.path, path);
    file.inFolder = false;
    takeUnreadable(file, reason);
    writeDoneLines(run);
}

bool anyWorker(const CheckRun& run) {
    return std::any_of(run.workers, run.workers + run.workerCount, [](const Worker& worker) { return worker.process.pid >= 0; });
}

// A file to check, in the order of the lines: walked by the worker with the
// fewest files, or here when there is none. `inFolder`: a folder listed it.
void checkFile(CheckRun& run, const char* path, const bool inFolder = false) {
    // The system refuses so long a path; it would not fit a worker's room.
    if (std::strlen(path) >= kLongestPath) return reportUnreadable(run, path, pathTooLongText());
    const std::uint64_t number = run.found;
    FoundFile& file = nextSlot(run);
    resize(file.path, 0);
    append(file.path, path);
    file.inFolder = inFolder;
    Worker* chosen = nullptr;
    for (;;) {
        for (std::size_t i = 0; i < run.workerCount; ++i) {
            Worker& worker = run.workers[i];
            if (worker.process.pid >= 0 && worker.walkingCount < kFilesAWorkerHolds &&
                (chosen == nullptr || worker.walkingCount < chosen->walkingCount)) {
                chosen = &worker;
            }
        }
        // Workers are started as they are needed, up to --jobs: a run of a
        // few files starts a few. Where none can be started, the files are
        // walked here.
        if ((chosen == nullptr || chosen->walkingCount != 0) && run.mayStartWorkers &&
            run.workerCount < run.options->jobs) {
            Worker& added = run.workers[run.workerCount];
            added = {};
            if (startWorker(run, added)) {
                ++run.workerCount;
                chosen = &added;
                break;
            }
            run.mayStartWorkers = false;
        }
        if (chosen != nullptr || !anyWorker(run)) break;
        collectReports(run);
    }
    if (chosen != nullptr) {
        sendPath(run, *chosen, number);
    } else {
        checkHere(file, run.options->rules);
        writeDoneLines(run);
    }
    drawProgress(run);
}

// Why other entries of a folder are skipped. macOS writes a file's resource
// fork and attributes beside it, on a disk that cannot keep them, as an
// AppleDouble file named "._" and the file's name: "._IMG_0042.MOV" is no
// movie.
constexpr char kNotNamedAsAMovie[] = "not named as a movie or photo";
constexpr char kNotARegularFile[] = "not a regular file";
constexpr char kAppleDouble[] = "a macOS AppleDouble file";

bool isAppleDouble(const char* name) { return name[0] == '.' && name[1] == '_'; }

// An entry of a folder that is not checked, and why. (No listing shows the
// reason yet: the summary counts the entry.)
void skipEntry(CheckRun& run, [[maybe_unused]] const char* reason) { ++run.skipped; }

// A folder, its path in `path`: its entries in byte order of their names,
// each folder below walked in its place. Only regular files with a checked
// extension are checked; a symbolic link is not followed. Every other entry
// is skipped, an AppleDouble file too. An entry whose kind the listing does
// not give is looked at. `path` is as it was on return.
void checkFolder(CheckRun& run, Buffer& path) {
    // Each entry: its kind's byte, its name and a NUL; and where each starts.
    Buffer names, starts;
    const char* unlisted = listFolder(path.data, [&names, &starts](const char* name, const EntryKind kind) {
        const std::size_t start = names.size;
        append(starts, reinterpret_cast<const char*>(&start), sizeof start);
        const char type = static_cast<char>(kind);
        append(names, &type, 1);
        append(names, name, std::strlen(name) + 1);
    });
    auto* const first = reinterpret_cast<std::size_t*>(starts.data);
    const std::size_t count = unlisted != nullptr ? 0 : starts.size / sizeof(std::size_t);
    if (unlisted != nullptr) {
        reportUnreadable(run, path.data, unlisted);
    } else {
        // strcmp compares as unsigned bytes: byte order.
        std::sort(first, first + count, [&names](const std::size_t a, const std::size_t b) {
            return std::strcmp(names.data + a + 1, names.data + b + 1) < 0;
        });
    }
    const std::size_t folderLength = path.size;
    const bool endsInSlash = folderLength != 0 && path.data[folderLength - 1] == '/';
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = names.data + first[i] + 1;
        auto kind = static_cast<EntryKind>(names.data[first[i]]);
        resize(path, folderLength);
        if (!endsInSlash) append(path, "/", 1);
        append(path, name);
        if (kind == EntryKind::unknown) {
            if (const char* reason = entryKindAt(path.data, kind)) {
                reportUnreadable(run, path.data, reason);
                continue;
            }
        }
        if (isAppleDouble(name)) {
            skipEntry(run, kAppleDouble);
        } else if (kind == EntryKind::folder) {
            checkFolder(run, path);
        } else if (kind == EntryKind::file && hasCheckedExtension(name)) {
            checkFile(run, path.data, true);
        } else {
            skipEntry(run, kind == EntryKind::file ? kNotNamedAsAMovie : kNotARegularFile);
        }
    }
    resize(path, folderLength);
    freeBuffer(names);
    freeBuffer(starts);
}

constexpr char kStandardInputTaken[] = "standard input is already read";
constexpr char kNoFileInFolder[] = "no movie or photo in this folder";

// A PATH: "-" is standard input, which only one "-" can read, and none while
// the list of files is read from it; a folder is walked, and one that gives
// no file to check has a line saying so; anything else, a symbolic link
// followed, is checked.
void checkOperand(CheckRun& run, const char* path) {
    if (std::strcmp(path, "-") == 0) {
        if (run.standardInputTaken) return reportUnreadable(run, path, kStandardInputTaken);
        run.standardInputTaken = true;
    } else if (isFolder(path)) {
        const std::uint64_t foundBefore = run.found;
        Buffer folder;
        append(folder, path);
        checkFolder(run, folder);
        freeBuffer(folder);
        if (run.found == foundBefore) reportUnreadable(run, path, kNoFileInFolder);
        return;
    }
    checkFile(run, path);
}

// Ends the list of --files0-from with a line on standard error: `lead`, the
// list's path, `rest`.
bool failList(const char* lead, const char* list, const char* rest) {
    Buffer line;
    append(line, lead);
    appendShownPath(line, list);
    append(line, rest);
    append(line, "\n");
    writeWhole(STDERR_FILENO, line.data, line.size);
    freeBuffer(line);
    return false;
}

// The paths of --files0-from, each ended by a NUL (the last one may end
// with the list), taken as they are read. While the list is quiet, the
// lines of the files already checked go out as their reports come. A name
// longer than any path the system takes ends the list: a stream with no
// NUL in it, such as `yes`, never grows the memory past one such name.
bool checkListedPaths(CheckRun& run, const char* list) {
    ListInput input{};
    const char* error = openList(list, input);
    if (error == nullptr && listIsStandardInput(input)) run.standardInputTaken = true;
    constexpr std::size_t kLongestName = kLongestPath - 1;
    bool nameTooLong = false;
    Buffer pending;
    while (error == nullptr && !nameTooLong) {
        const WorkerWait listWait = waitForList(input);
        bool listReady = false;
        while (filesInWindow(run) != 0 && !(listReady = collectReports(run, &listWait))) {
        }
        // The list is quiet: the progress line shows the files done until it
        // speaks again.
        if (!listReady) drawProgress(run, true);
        reserve(pending, pending.size + (1 << 16));
        const long got = readList(input, pending.data + pending.size, 1 << 16, error);
        if (got <= 0) break;
        resize(pending, pending.size + static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (const char* end; (end = static_cast<const char*>(
                                   std::memchr(pending.data + start, '\0', pending.size - start))) != nullptr;) {
            const char* path = pending.data + start;
            nameTooLong = static_cast<std::size_t>(end - path) > kLongestName;
            if (nameTooLong) break;
            checkOperand(run, path);
            start = static_cast<std::size_t>(end - pending.data) + 1;
        }
        std::memmove(pending.data, pending.data + start, pending.size - start);
        resize(pending, pending.size - start);
        nameTooLong = nameTooLong || pending.size > kLongestName;
    }
    if (error == nullptr && !nameTooLong && pending.size != 0) checkOperand(run, pending.data);
    freeBuffer(pending);
    closeList(input);
    if (nameTooLong) {
        char rest[64];
        std::snprintf(rest, sizeof rest, " is longer than %llu bytes", static_cast<unsigned long long>(kLongestName));
        return failList("atomtrace: a name in ", list, rest);
    }
    if (error == nullptr) return true;
    Buffer rest;
    append(rest, "\": ");
    append(rest, error);
    const bool read = failList("atomtrace: cannot read the list of files \"", list, rest.data);
    freeBuffer(rest);
    return read;
}

}  // namespace

int runCheck(const CheckOptions& options, const char* programName) {
    CheckRun run{};
    run.options = &options;
    run.started = monotonicSeconds();
    run.lastDrawn = -1;
    run.progress = isTerminal(STDERR_FILENO);
    run.outputOnTerminal = run.progress && isTerminal(STDOUT_FILENO);
    run.windowLimit = 32 * std::size_t{options.jobs};
    run.window = static_cast<FoundFile*>(std::calloc(run.windowLimit, sizeof(FoundFile)));
    run.workers = static_cast<Worker*>(std::calloc(options.jobs, sizeof(Worker)));
    // One wait for each worker, and one for the list of --files0-from.
    run.ready = static_cast<WorkerWait*>(std::calloc(options.jobs + 1, sizeof(WorkerWait)));
    if (run.window == nullptr || run.workers == nullptr || run.ready == nullptr) failOutOfMemory();
    run.mayStartWorkers = options.jobs > 1;
    // Standard output's reader going away is handled where the lines are
    // written.
    ignoreBrokenPipes();
    findSelf(run.self, programName);
    enterCheckWalks();

    bool listRead = true;
    if (options.filesFrom != nullptr) {
        listRead = checkListedPaths(run, options.filesFrom);
    } else {
        for (int i = 0; i < options.pathCount; ++i) checkOperand(run, options.paths[i]);
    }
    run.allFound = true;
    while (filesInWindow(run) != 0) collectReports(run);
    for (std::size_t i = 0; i < run.workerCount; ++i) {
        Worker& worker = run.workers[i];
        if (worker.process.pid >= 0) endWorkerProcess(worker.process);
    }
    eraseProgress(run);
    for (std::size_t i = 0; i < run.windowLimit; ++i) {
        freeBuffer(run.window[i].path);
        freeBuffer(run.window[i].text);
    }
    std::free(run.window);
    std::free(run.workers);
    std::free(run.ready);
    freeBuffer(run.output);
    freeBuffer(run.progressLine);

    const std::uint64_t checked = run.ok + run.broken + run.unreadable;
    char summary[256];
    int written = std::snprintf(summary, sizeof summary,
                                "atomtrace: %llu files checked: %llu ok, %llu broken, %llu unreadable; %llu skipped",
                                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(run.ok),
                                static_cast<unsigned long long>(run.broken),
                                static_cast<unsigned long long>(run.unreadable),
                                static_cast<unsigned long long>(run.skipped));
    if (run.progress) {
        written += std::snprintf(summary + written, sizeof summary - static_cast<std::size_t>(written), "; %.2f s",
                                 secondsSince(run.started));
    }
    summary[written++] = '\n';
    writeWhole(STDERR_FILENO, summary, static_cast<std::size_t>(written));

    if (run.unreadable != 0 || checked == 0 || run.outputLost || !listRead) return 2;
    return run.broken != 0 ? 1 : 0;
}
