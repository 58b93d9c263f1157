// SPDX-License-Identifier: MIT
// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem.
//
// This is the command line and the walk of the top-level atoms. How the
// movie's bytes are had, and kept honest, is in movie_bytes.h (and
// movie_bytes_windows.h on Windows); the walk of
// one atom and its children is in walker.h.

// Sizes and offsets of files are 64-bit on 32-bit systems too, so that a
// movie of 2 GiB or more opens, shows its size and is refused or walked as
// it is on a 64-bit system. This comes before any system header.
#define _FILE_OFFSET_BITS 64

// The platform's layer: how the movie's bytes are had and kept honest, how
// the trace is written, and how the command line is taken. This is the one
// place where the platform is chosen.
#ifdef _WIN32
#include "movie_bytes_windows.h"
#else
#include "movie_bytes.h"
#endif
#include "trace.h"
#include "walker.h"

#include <cstdint>
#include <cstring>

// The version comes from the build (CMakeLists.txt's project version), so
// that --version can never disagree with the release.
#ifndef ATOMTRACE_VERSION
#error "ATOMTRACE_VERSION must name the version, as in -DATOMTRACE_VERSION='\"1.2.3\"'"
#endif

namespace {

// The usage line: on standard error after a wrong command line, and at the
// head of the help.
constexpr char kUsage[] = "Usage: %s <quickTimeFileName>\n";

constexpr char kHelp[] =
    "\n"
    "atomtrace walks the tree of atoms of one QuickTime movie or MP4 file and\n"
    "writes an indented trace of every atom to standard error: its type, its\n"
    "size and a hex dump of the fixed header bytes it knows for the type. The\n"
    "file is only read. A file name of - reads the movie from standard input.\n"
    "\n"
    "  --modern   walk the movies made today: every registered atom type, each\n"
    "             read in its own layout, 64-bit sizes and files of any size,\n"
    "             and the byte offset of every atom on its line\n"
    "  --         end of the options: the next argument is the file\n"
    "\n"
    "Exit status: 0 when every atom was walked and the whole trace written;\n"
    "1 for a wrong command line, a file that cannot be read, or the first\n"
    "problem in the file, which the trace's last line names.\n"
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
    // The usage line, with the program's name where its format has "%s".
    const char* name = std::strstr(kUsage, "%s");
    const bool written = put(kUsage, static_cast<std::size_t>(name - kUsage)) &&
                         put(programName, std::strlen(programName)) &&
                         put(name + 2, std::strlen(name + 2)) && put(kHelp, sizeof kHelp - 1);
    return written ? 0 : 1;
}

// An argument in option place that is no option: a line naming it, its
// control bytes escaped as a path's are, then the usage line.
[[noreturn]] void failUnknownOption(const char* option, const char* programName) {
    static constexpr char kLead[] = "Unknown option \"";
    static constexpr char kEnd[] = "\"\n";
    const std::size_t length = std::min(sizeof kLead - 1 + shownPathLength(option) + sizeof kEnd - 1, kTraceBufferSize);
    char* out = traceSpace(length);
    out = putPath(putText(out, kLead, sizeof kLead - 1), option, length - (sizeof kLead - 1) - (sizeof kEnd - 1));
    traceCommit(putText(out, kEnd, sizeof kEnd - 1));
    fail(kUsage, programName);
}

}  // namespace

// Walks the top-level atoms, each at the byte after the one before, until
// they have used up the movie exactly.
template <bool modern>
[[gnu::noinline]] void walkMovie(const unsigned char* const bytes, const std::uint64_t size) {
    movieStart = bytes;
    std::uint64_t offset = 0;
    std::uint64_t remaining = size;
    do {
        const std::uint64_t atomSize = parseAtom<modern>(bytes + offset, remaining, Place::box);
        offset += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);
}

int main(int argc, char** argv) {
    useSystemArguments(argc, argv);
    // A program started with no arguments at all gets an empty name from
    // the kernel; the usage line then names the tool itself.
    const char* programName = argc > 0 && argv[0][0] != '\0' ? argv[0] : "atomtrace";
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) return printHelpOrVersion(help, programName);

    // atomtrace [--modern] [--] PATH. A file whose name starts with "-" is
    // reached after "--", or as "./-x".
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
        } else if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "--version") == 0) {
            fail(kUsage, programName);  // these stand alone, or not at all
        } else {
            failUnknownOption(option, programName);
        }
    }
    if (argc - argument != 1) fail(kUsage, programName);
    const MovieBytes movie = openMovie(argv[argument], modern);
    if (modern) {
        walkMovie<true>(movie.bytes, movie.size);
    } else {
        walkMovie<false>(movie.bytes, movie.size);
    }

    confirmMovieUnchanged();
    flushTrace();
    return traceLost ? 1 : 0;
}
