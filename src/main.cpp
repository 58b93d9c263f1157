// SPDX-License-Identifier: MIT
// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem.
//
// This is the command line and the walk of the top-level atoms. How the
// movie's bytes are had, and kept honest, is in movie_bytes.h; the walk of
// one atom and its children is in walker.h.

// Sizes and offsets of files are 64-bit on 32-bit systems too, so that a
// movie of 2 GiB or more opens, shows its size and is refused or walked as
// it is on a 64-bit system. This comes before any system header.
#define _FILE_OFFSET_BITS 64

#include "movie_bytes.h"
#include "trace.h"
#include "walker.h"

#include <csignal>
#include <cstdint>
#include <cstring>

// The version comes from the build (CMakeLists.txt's project version), so
// that --version can never disagree with the release.
#ifndef ATOMTRACE_VERSION
#error "ATOMTRACE_VERSION must name the version, as in -DATOMTRACE_VERSION='\"1.2.3\"'"
#endif

namespace {

// The usage line, around the program's name: on standard error after a
// wrong command line, and at the head of the help. The name is escaped as a
// path is: `exec -a` can make it any bytes, escape sequences and newlines
// among them.
constexpr char kUsageLead[] = "Usage: ";
constexpr char kUsageRest[] = " <quickTimeFileName>";

[[noreturn]] void failUsage(const char* programName) { failNamingFile(kUsageLead, programName, kUsageRest); }

constexpr char kStrictNeedsModern[] = "Option \"--strict\" needs --modern\n";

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
    "  --         end of the options: the next argument is the file\n"
    "\n"
    "Exit status: 0 when every atom was walked and the whole trace written;\n"
    "1 for a wrong command line, a file that cannot be read, the first\n"
    "problem in the file, which the trace's last line names, or a trace that\n"
    "cannot be written whole (a full disk, the limit of ulimit -f).\n"
    "\n"
    "  atomtrace --help     print this help\n"
    "  atomtrace --version  print the version\n"
    "\n"
    "To page the trace: atomtrace --modern movie.mp4 2>&1 | less\n"
    "Every line and message of a trace is described in: man atomtrace\n";

// The help or the version: the only text atomtrace writes to standard output,
// since it is what was asked for rather than a trace. It is written with
// write() and poll(), as the trace is: stdio drops what a non-blocking
// standard output refuses while it is full. A text that cannot be written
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

// An argument in option place that is no option: a line naming it, escaped
// as a path is, then the usage line.
[[noreturn]] void failUnknownOption(const char* option, const char* programName) {
    traceCommit(makeLineNamingPath("Unknown option \"", option, "\"").end);
    failUsage(programName);
}

}  // namespace

// Walks the top-level atoms, each at the byte after the one before, until
// they have used up the movie exactly. The walk's state is set for the
// movie's bytes beforehand (startWalk): set in here, the compiler holds the
// depth apart from the loop, at an instruction an atom.
template <bool modern>
[[gnu::noinline]] void walkMovie(const unsigned char* const bytes, const std::uint64_t size) {
    std::uint64_t offset = 0;
    std::uint64_t remaining = size;
    do {
        const std::uint64_t atomSize = parseAtom<modern>(bytes + offset, remaining, Place::box);
        offset += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);
    if constexpr (modern) finishMovie();
}

int main(int argc, char** argv) {
    // Past the file size limit (`ulimit -f`) a write raises SIGXFSZ, which
    // would end the run with no status of atomtrace's own. Ignored, the write
    // fails with EFBIG, and the trace is lost as any unwritable trace is:
    // status 1.
    std::signal(SIGXFSZ, SIG_IGN);
    // A program started with no arguments at all gets an empty name from
    // the kernel; the usage line then names the tool itself.
    const char* programName = argc > 0 && argv[0][0] != '\0' ? argv[0] : "atomtrace";
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) return printHelpOrVersion(help, programName);

    // atomtrace [--modern [--strict]] [--] PATH. A file whose name starts
    // with "-" is reached after "--", or as "./-x".
    bool modern = false;
    int argument = 1;
    for (; argument < argc && argv[argument][0] == '-' && argv[argument][1] != '\0'; ++argument) {
        if (std::strcmp(argv[argument], "--") == 0) {
            ++argument;
            break;
        }
        const char* option = argv[argument];
        if (std::strcmp(option, "--modern") == 0) {
            modern = true;
        } else if (std::strcmp(option, "--strict") == 0) {
            strictCodes = true;
        } else if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "--version") == 0) {
            failUsage(programName);  // these stand alone, or not at all
        } else {
            failUnknownOption(option, programName);
        }
    }
    if (strictCodes && !modern) {
        // Classic mode knows no other rule: every code it does not know ends its walk.
        traceCommit(putText(traceSpace(64), kStrictNeedsModern, sizeof kStrictNeedsModern - 1));
        failUsage(programName);
    }
    if (argc - argument != 1) failUsage(programName);
    const MovieBytes movie = openMovie(argv[argument], modern);
    startWalk(movie.bytes, movie.size);
    if (modern) {
        walkMovie<true>(movie.bytes, movie.size);
    } else {
        walkMovie<false>(movie.bytes, movie.size);
    }

    confirmMovieUnchanged();
    flushTrace();
    return traceLost ? 1 : 0;
}
