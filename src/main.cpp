// SPDX-License-Identifier: MIT
// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem;
// or, in check mode, checks many files and writes a line for each.
//
// This is the whole program, one translation unit: every layer is a header
// of src/, each included once here, so that each piece of state exists once
// and the walk is compiled with everything it calls in sight. The layers, from
// the bottom: the trace's output (trace/), the catalogue of atom types
// (catalogue/), the walk's state and lines (walker/), the rules of structure
// (rules/), the walk itself (walker/walker.h), the reading of a movie's bytes
// (reading/), check mode (check/) and the command line (command_line.h).
// Here, trace mode: the sinks that write a walk's verdict and a file's
// failure, and main.

// Sizes and offsets of files are 64-bit on 32-bit systems too, so that a
// movie of 2 GiB or more opens, shows its size and is refused or walked as
// it is on a 64-bit system. This comes before any system header.
#define _FILE_OFFSET_BITS 64

#include "check/run.h"
#include "command_line.h"
#include "reading/platform.h"
#include "trace/trace.h"
#include "walker/walker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The version comes from the build (CMakeLists.txt's project version), so
// that --version can never disagree with the release.
#ifndef ATOMTRACE_VERSION
#error "ATOMTRACE_VERSION must name the version, as in -DATOMTRACE_VERSION='\"1.2.3\"'"
#endif

namespace {

// The help's last lines name the pager and the manual of the system: a
// Windows console has `more`, and the manual page comes beside the program
// as HTML.
#ifdef _WIN32
#define ATOMTRACE_PAGER "more"
#define ATOMTRACE_MANUAL "atomtrace.1.html, beside the program"
#else
#define ATOMTRACE_PAGER "less"
#define ATOMTRACE_MANUAL "man atomtrace"
#endif

constexpr char kHelp[] =
    "\n"
    "atomtrace walks the tree of atoms of one QuickTime movie or MP4 file and\n"
    "writes an indented trace of every atom to standard error: its type, its\n"
    "size and a hex dump of the fixed header bytes it knows for the type. The\n"
    "file is only read. A file name of - reads the movie from standard input.\n"
    "Options may stand before or after the file.\n"
    "\n"
    "  --modern   walk the movies made today: every registered atom type, each\n"
    "             read in its own layout, 64-bit sizes and files of any size,\n"
    "             and the byte offset of every atom on its line; a code it does\n"
    "             not know where it stands is walked as an opaque atom\n"
    "  --strict   walk in modern mode, and end the walk at the first code not\n"
    "             known where it stands, as for a file made to use only known codes\n"
    "  --classic  walk with the classic catalogue (the default), for movies of\n"
    "             the classic format and the scripts that read its trace\n"
    "  --         end of the options: what follows is the file, even a name\n"
    "             that starts with -\n"
    "\n"
    "Exit status: 0 when every atom was walked and the whole trace written;\n"
    "1 for a wrong command line, a file that cannot be read, the first\n"
    "problem in the file, which the trace's last line names, or a trace that\n"
    "cannot be written whole (a full disk, the limit of ulimit -f).\n"
    "\n"
    "atomtrace --check [OPTION]... [--] PATH... checks many files, in modern\n"
    "mode, and writes no trace: one line a file on standard output, PATH: ok,\n"
    "PATH: KIND: MESSAGE (KIND as cut short, not a movie or damaged) or\n"
    "PATH: cannot read: REASON, and a summary on standard error. A folder is\n"
    "walked for the movies and photos in it and below it.\n"
    "\n"
    "  --classic              check in classic mode\n"
    "  --strict               end a walk at the first code not known where it stands\n"
    "  -q, --quiet            write only the lines that are not ok\n"
    "  --verbose              write a line for each entry skipped too, and why\n"
    "  --streamable           write lines only for the sound files that are not\n"
    "                         streamable (their mdat before their moov)\n"
    "  --json                 write one JSON object a file instead\n"
    "  -j, --jobs N           check N files at a time (default: the processors it may use)\n"
    "  --files0-from FILE     check the NUL-separated paths in FILE (- for standard\n"
    "                         input) instead of PATH operands\n"
    "\n"
    "Exit status: 0 when every file is ok, 1 when any is broken, 2 when any\n"
    "cannot be read, when no file was checked, or for a wrong command line.\n"
    "\n"
    "  atomtrace -h, --help     print this help\n"
    "  atomtrace -V, --version  print the version\n"
    "\n"
    "To page the trace: atomtrace --modern movie.mp4 2>&1 | " ATOMTRACE_PAGER "\n"
    "Every line and message of a trace is described in: " ATOMTRACE_MANUAL "\n";

// The help or the version: the only text atomtrace writes to standard output,
// since it is what was asked for rather than a trace. It is written as the
// trace is, with writeWhole: stdio drops what a non-blocking standard output
// refuses while it is full. A text that cannot be written
// whole ends the run with status 1, as a trace does.
int printHelpOrVersion(const bool help, const char* programName) {
    const auto put = [](const char* text, const std::size_t length) {
        return writeWhole(STDOUT_FILENO, text, length);
    };
    if (!help) {
        static constexpr char kVersion[] = "atomtrace " ATOMTRACE_VERSION "\n";
        return put(kVersion, sizeof kVersion - 1) ? 0 : 1;
    }
    // The usage line is made where a trace line is: nothing else is there
    // before the walk.
    const PendingLine usage = makeLineNamingPath(kUsageLead, programName, kUsageRest);
    const bool written = put(usage.start, static_cast<std::size_t>(usage.end - usage.start)) &&
                         put(kHelp, sizeof kHelp - 1);
    return written ? 0 : 1;
}

// What trace mode's sinks need of the command line, which the walk and the
// reading do not hand them: the movie's path as given, and the mode.
struct TracedMovie {
    const char* path;
    bool modern;
};
TracedMovie tracedMovie;

// The start of classic mode's message for a type it does not know, and the
// line that may follow it.
constexpr char kUnknownTypeLead[] = "UNKNOWN atom type ";
constexpr char kModernHintLead[] = "atomtrace: this file uses atoms that classic mode does not know; atomtrace --modern ";
constexpr char kModernHintRest[] = " walks it";

// Whether modern mode knows the code `type`. A classic walk keeps no place,
// so the code counts as known where modern mode has a row for it in any
// place: among atoms, as a sample description, inside one, in user data, in
// a track... A code with no row anywhere is more likely damage than a newer
// file's, and modern mode would not know it either.
bool modernModeKnows(const unsigned int type) {
    for (auto place = static_cast<unsigned char>(Place::box); place < static_cast<unsigned char>(Place::unknown);
         ++place) {
        if (findModernRow(type, static_cast<Place>(place)) != nullptr) return true;
    }
    return false;
}

// After classic mode's UNKNOWN message, where a person reads it (standard
// error is a terminal), the command that walks the file, when the code is
// one that modern mode knows. The type bytes are those of the atom the
// message names, in the movie that is still mapped.
void offerModernMode(const Verdict& verdict) {
    if (tracedMovie.modern || verdict.offset == kNoAtomNamed) return;
    if (std::strncmp(verdict.text, kUnknownTypeLead, sizeof kUnknownTypeLead - 1) != 0) return;
    if (!modernModeKnows(bigEndian32(walk.movieStart + verdict.offset + 4))) return;
    if (!isTerminal(STDERR_FILENO)) return;
    // A path that reads as an option is reached after "--".
    char lead[sizeof kModernHintLead + 3];
    std::snprintf(lead, sizeof lead, "%s%s", kModernHintLead, isOptionPlace(tracedMovie.path) ? "-- " : "");
    traceCommit(makeLineNamingPath(lead, tracedMovie.path, kModernHintRest).end);
}

// Trace mode's end of a walk that found a problem: its message after every
// finished line, unless the file changed under the walk, then status 1.
[[noreturn]] void writeBrokenVerdict(const Verdict& verdict) {
    confirmMovieUnchanged();
    traceLine(verdict.text, verdict.length);
    offerModernMode(verdict);
    flushTrace();
    std::exit(1);
}

// Trace mode's end of a file that cannot be read whole and unchanged: the
// line naming it after every finished line, the depth prefix of a message
// it replaces dropped, then status 1. Modern mode gives the reason a file
// cannot be opened for, as check mode does; classic mode's line stays as
// it always was. It calls only async-signal-safe functions, for the
// bus-error handler.
[[noreturn]] void writeFileFailure(const FileFailure& failure) {
    dropUnfinishedLine();
    if (failure.reasonInClassicTrace) {
        traceCommit(makeLineNamingPath(failure.lead, failure.path, failure.rest, failure.reason).end);
    } else if (tracedMovie.modern) {
        traceCommit(makeLineNamingPath(failure.lead, failure.path, failure.rest, ": ", failure.reason).end);
    } else {
        traceCommit(makeLineNamingPath(failure.lead, failure.path, failure.rest).end);
    }
    flushTrace();
    _exit(1);
}

// atomtrace [--modern [--strict] | --classic] [--] PATH: the trace of one
// movie.
int traceMovie(const CommandLine& line) {
    tracedMovie = {line.path, line.modern};
    const MovieBytes movie = openMovie(line.path, line.modern, writeFileFailure);
    startWalk(movie.bytes, movie.size, {line.strict, writeBrokenVerdict});
    if (line.modern) {
        walkMovie<true>(movie.bytes, movie.size);
    } else {
        walkMovie<false>(movie.bytes, movie.size);
    }
    confirmMovieUnchanged();
    flushTrace();
    return trace.lost ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    startProcess(argc, argv);
    const CommandLine line = readCommandLine(argc, argv, usableProcessors());
    switch (line.mode) {
        case Mode::help:
        case Mode::version: return printHelpOrVersion(line.mode == Mode::help, line.programName);
        case Mode::worker: return runCheckWorker(line.check.rules);
        case Mode::check: return runCheck(line.check, line.programName);
        case Mode::movieTrace: break;
    }
    return traceMovie(line);
}
