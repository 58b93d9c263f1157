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

constexpr char kHelp[] =
    "\n"
    "atomtrace walks the tree of atoms of one QuickTime movie or MP4 file and\n"
    "writes an indented trace of every atom to standard error: its type, its\n"
    "size and a hex dump of the fixed header bytes it knows for the type. The\n"
    "file is only read. A file name of - reads the movie from standard input.\n"
    "\n"
    "  --modern   walk the movies made today: every registered atom type, each\n"
    "             read in its own layout, 64-bit sizes and files of any size,\n"
    "             and the byte offset of every atom on its line; a code it does\n"
    "             not know where it stands is walked as an opaque atom\n"
    "  --strict   with --modern: end the walk at the first code not known\n"
    "             where it stands, as for a file made to use only known codes\n"
    "  --classic  walk with the classic catalogue (the default)\n"
    "  --         end of the options: the next argument is the file\n"
    "\n"
    "Exit status: 0 when every atom was walked and the whole trace written;\n"
    "1 for a wrong command line, a file that cannot be read, the first\n"
    "problem in the file, which the trace's last line names, or a trace that\n"
    "cannot be written whole (a full disk, the limit of ulimit -f).\n"
    "\n"
    "atomtrace --check [OPTION]... [--] PATH... checks many files, in modern\n"
    "mode, and writes no trace: one line a file on standard output, PATH: ok,\n"
    "PATH: MESSAGE or PATH: cannot read: REASON, and a summary on standard\n"
    "error. A folder is walked for the movies and photos in it and below it.\n"
    "\n"
    "  --classic           check in classic mode\n"
    "  --strict            end a walk at the first code not known where it stands\n"
    "  --quiet             write only the lines that are not ok\n"
    "  --json              write one JSON object a file instead\n"
    "  --jobs N            check N files at a time (default: the processors online)\n"
    "  --files0-from FILE  check the NUL-separated paths in FILE (- for standard\n"
    "                      input) instead of PATH operands\n"
    "\n"
    "Exit status: 0 when every file is ok, 1 when any is broken, 2 when any\n"
    "cannot be read, when no file was checked, or for a wrong command line.\n"
    "\n"
    "  atomtrace --help     print this help\n"
    "  atomtrace --version  print the version\n"
    "\n"
    "To page the trace: atomtrace --modern movie.mp4 2>&1 | less\n"
    "Every line and message of a trace is described in: man atomtrace\n";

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

// Trace mode's end of a walk that found a problem: its message after every
// finished line, unless the file changed under the walk, then status 1.
[[noreturn]] void writeBrokenVerdict(const Verdict& verdict) {
    confirmMovieUnchanged();
    traceLine(verdict.text, verdict.length);
    flushTrace();
    std::exit(1);
}

// Trace mode's end of a file that cannot be read whole and unchanged: the
// line naming it after every finished line, the depth prefix of a message
// it replaces dropped, then status 1. It calls only async-signal-safe
// functions, for the bus-error handler.
[[noreturn]] void writeFileFailure(const FileFailure& failure) {
    dropUnfinishedLine();
    traceCommit(makeLineNamingPath(failure.lead, failure.path, failure.rest,
                                   failure.reasonInTrace ? failure.reason : "").end);
    flushTrace();
    _exit(1);
}

// atomtrace [--modern [--strict] | --classic] [--] PATH: the trace of one
// movie.
int traceMovie(const CommandLine& line) {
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
    const CommandLine line = readCommandLine(argc, argv, onlineProcessors());
    switch (line.mode) {
        case Mode::help:
        case Mode::version: return printHelpOrVersion(line.mode == Mode::help, line.programName);
        case Mode::worker: return runCheckWorker(line.check.rules);
        case Mode::check: return runCheck(line.check, line.programName);
        case Mode::movieTrace: break;
    }
    return traceMovie(line);
}
