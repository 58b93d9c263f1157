// SPDX-License-Identifier: MIT
// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem.
//
// This is the command line. How the movie's bytes are had, and kept honest,
// is in the platform's layer (platform.h chooses movie_bytes.h or
// movie_bytes_windows.h); the walk of the atoms is in walker.h; check mode,
// which checks many files and writes a line for each, is in check_mode.h.

// Sizes and offsets of files are 64-bit on 32-bit systems too, so that a
// movie of 2 GiB or more opens, shows its size and is refused or walked as
// it is on a 64-bit system. This comes before any system header.
#define _FILE_OFFSET_BITS 64

#include "check_mode.h"
#include "platform.h"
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

// The usage line, around the program's name: on standard error after a
// wrong command line, and at the head of the help. The name is escaped as a
// path is: `exec -a` can make it any bytes, escape sequences and newlines
// among them. Check mode has a usage line of its own.
constexpr char kUsageLead[] = "Usage: ";
constexpr char kUsageRest[] = " <quickTimeFileName>";
constexpr char kCheckUsageRest[] =
    " --check [--classic] [--strict] [--quiet] [--json] [--jobs N] [--files0-from FILE] [--] PATH...";
constexpr char kStrictNeedsModern[] = "Option \"--strict\" needs --modern\n";
constexpr char kPathsBesideList[] = "PATH operands cannot go with --files0-from\n";
constexpr char kJobsCount[] = "Option \"--jobs\" needs a count from 1 to %u\n";
// More workers than this gain nothing on any machine, and cost processes.
constexpr unsigned int kMostJobs = 1024;

[[noreturn]] void failUsage(const char* programName, const char* usageRest = kUsageRest) {
    failNamingFile(kUsageLead, programName, usageRest);
}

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

// An argument in option place that is no option: a line naming it, escaped
// as a path is, then the usage line.
[[noreturn]] void failUnknownOption(const char* option, const char* programName, const char* usageRest = kUsageRest) {
    traceCommit(makeLineNamingPath("Unknown option \"", option, "\"").end);
    failUsage(programName, usageRest);
}

// A message about the command line, then the usage line.
[[noreturn]] void failWithUsage(const char* message, const char* programName, const char* usageRest = kUsageRest) {
    const std::size_t length = std::strlen(message);
    traceCommit(putText(traceSpace(length), message, length));
    failUsage(programName, usageRest);
}

[[noreturn]] void failCheckUsage(const char* message, const char* programName) {
    failWithUsage(message, programName, kCheckUsageRest);
}

// Whether the options, before the paths, hold --check, wherever it stands
// among them; or --check-worker, the first option of a check mode worker.
bool optionsHold(const int argc, char** argv, const char* wanted) {
    for (int argument = 1; argument < argc && argv[argument][0] == '-' && argv[argument][1] != '\0'; ++argument) {
        if (std::strcmp(argv[argument], "--") == 0) break;
        if (std::strcmp(argv[argument], wanted) == 0) return true;
        // The values of these options are no options.
        if (std::strcmp(argv[argument], "--jobs") == 0 || std::strcmp(argv[argument], "--files0-from") == 0) ++argument;
    }
    return false;
}

// atomtrace --check [--classic] [--strict] [--quiet] [--json] [--jobs N]
// [--files0-from FILE] [--] PATH..., the options in any order. A wrong
// command line ends with status 2 here.
int checkMode(const int argc, char** argv, const char* programName) {
    failureStatus = 2;
    const long online = onlineProcessors();
    CheckOptions options{{true, false}, false, false, static_cast<unsigned int>(std::clamp(online, 1L, long{kMostJobs})),
                         nullptr, nullptr, 0};
    bool classic = false;
    int argument = 1;
    for (; argument < argc && argv[argument][0] == '-' && argv[argument][1] != '\0'; ++argument) {
        const char* option = argv[argument];
        if (std::strcmp(option, "--") == 0) {
            ++argument;
            break;
        }
        const bool takesValue = std::strcmp(option, "--jobs") == 0 || std::strcmp(option, "--files0-from") == 0;
        if (takesValue && argument + 1 == argc) failCheckUsage("", programName);
        if (std::strcmp(option, "--check") == 0 || std::strcmp(option, "--modern") == 0) {
            // --modern is check mode's own way, and changes nothing.
        } else if (std::strcmp(option, "--classic") == 0) {
            classic = true;
        } else if (std::strcmp(option, "--strict") == 0) {
            options.rules.strict = true;
        } else if (std::strcmp(option, "--quiet") == 0) {
            options.quiet = true;
        } else if (std::strcmp(option, "--json") == 0) {
            options.json = true;
        } else if (std::strcmp(option, "--jobs") == 0) {
            const char* count = argv[++argument];
            char* end = nullptr;
            errno = 0;
            const unsigned long jobs = std::strtoul(count, &end, 10);
            if (*count < '0' || *count > '9' || *end != '\0' || errno != 0 || jobs < 1 || jobs > kMostJobs) {
                char message[sizeof kJobsCount + kMaxDecimalDigits];
                std::snprintf(message, sizeof message, kJobsCount, kMostJobs);
                failCheckUsage(message, programName);
            }
            options.jobs = static_cast<unsigned int>(jobs);
        } else if (std::strcmp(option, "--files0-from") == 0) {
            options.filesFrom = argv[++argument];
        } else if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "--version") == 0) {
            failCheckUsage("", programName);  // these stand alone, or not at all
        } else {
            failUnknownOption(option, programName, kCheckUsageRest);
        }
    }
    if (classic && options.rules.strict) failCheckUsage(kStrictNeedsModern, programName);
    options.rules.modern = !classic;
    options.paths = argv + argument;
    options.pathCount = argc - argument;
    if (options.filesFrom != nullptr && options.pathCount != 0) failCheckUsage(kPathsBesideList, programName);
    if (options.filesFrom == nullptr && options.pathCount == 0) failCheckUsage("", programName);
    return runCheck(options, programName);
}

}  // namespace

// The trace mode's walk of the movie.
template <bool modern>
[[gnu::noinline]] void walkMovie(const unsigned char* const bytes, const std::uint64_t size) {
    walkTopLevelAtoms<modern>(bytes, size);
}

int main(int argc, char** argv) {
    startProcess(argc, argv);
    // A program started with no arguments at all gets an empty name from
    // the kernel; the usage line then names the tool itself.
    const char* programName = argc > 0 && argv[0][0] != '\0' ? argv[0] : "atomtrace";
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) return printHelpOrVersion(help, programName);
    if (argc >= 2 && std::strcmp(argv[1], "--check-worker") == 0) {
        const bool classic = optionsHold(argc, argv, "--classic");
        return runCheckWorker({!classic, optionsHold(argc, argv, "--strict")});
    }
    if (optionsHold(argc, argv, "--check")) return checkMode(argc, argv, programName);

    // atomtrace [--modern [--strict] | --classic] [--] PATH. A file whose
    // name starts with "-" is reached after "--", or as "./-x".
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
        } else if (std::strcmp(option, "--classic") == 0) {
            modern = false;
        } else if (std::strcmp(option, "--strict") == 0) {
            strictCodes = true;
        } else if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "--version") == 0) {
            failUsage(programName);  // these stand alone, or not at all
        } else {
            failUnknownOption(option, programName);
        }
    }
    // Classic mode knows no other rule: every code it does not know ends its walk.
    if (strictCodes && !modern) failWithUsage(kStrictNeedsModern, programName);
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
