// SPDX-License-Identifier: MIT
// End-to-end tests: each runs the real atomtrace on a small fixture file and
// compares its exact standard error and exit status. Standard output must
// stay empty, but for --help and --version.

#include "movie_fs_mount.h"
#include "walk_case.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

using namespace fixture;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

constexpr unsigned int kMaxDepth = 1000;

// ---------------------------------------------------------------------------
// The walk: one file, its trace after the size line, and its exit status.

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, WritesExactTraceAndStatus) {
    const WalkCase& walkCase = GetParam();
    // fuzz/ keeps these fixtures as its seed corpus; this refreshes it.
    if (const char* seeds = std::getenv("ATOMTRACE_EXPORT_SEEDS")) {
        writeFile(std::filesystem::path(seeds) / walkCase.name, walkCase.file);
    }
    TempDir dir;
    const auto movie = dir.file("movie", walkCase.file);
    expectOutcome(runOn(movie), sizeLine(walkCase.file.size()) + walkCase.trace, walkCase.status);
}

// A pipe holding the same bytes gives the same size line, trace and status.
TEST_P(Walk, SameThroughAPipe) {
    const WalkCase& walkCase = GetParam();
    expectOutcome(runOnStream(Stream::standardInput, walkCase.file), sizeLine(walkCase.file.size()) + walkCase.trace,
                  walkCase.status);
}

// Bytes 0x00 to 0xFF in order, and their dump written out with printf.
Bytes everyByteValue() {
    Bytes bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
}

Bytes everyByteValueDump() {
    Bytes dump;
    char group[16];
    for (int value = 0; value < 256; value += 4) {
        std::snprintf(group, sizeof group, ":%02x%02x%02x%02x", value, value + 1, value + 2, value + 3);
        dump += group;
    }
    return dump;
}

// A file that switches to MP4 mode: its "ftyp" names the brand "qt  ".
const Bytes kFileType = atom("ftyp", "qt  ");

const WalkCase kWalkCases[] = {
    // Leaves and their dumps.
    {"empty_leaf_has_no_dump", atom("free"), line(0, "free (8 bytes)"), 0},
    {"one_header_byte", atom("rely", hex("ab")), line(0, "rely (9 bytes)") + line(0, ":ab"), 0},
    {"header_of_2000_bytes_is_dumped", atom("free", zeros(2000)),
     line(0, "free (2008 bytes)") + line(0, zeroDump(2000)), 0},
    {"header_of_2001_bytes_is_summarised", atom("free", zeros(2001)),
     line(0, "free (2009 bytes)") + line(0, " <2001 interior bytes>"), 0},
    {"every_byte_value_in_hex", atom("free", everyByteValue()),
     line(0, "free (264 bytes)") + line(0, everyByteValueDump()), 0},
    {"fixed_header_then_children", atom("mvhd", zeros(100), atom("free", hex("01020304"))),
     line(0, "mvhd (120 bytes)") + line(0, zeroDump(100)) + line(1, "free (12 bytes)") + line(1, ":01020304"), 0},
    {"fixed_header_without_children", atom("mvhd", zeros(100)),
     line(0, "mvhd (108 bytes)") + line(0, zeroDump(100)), 0},

    // Too few bytes for an atom header.
    {"empty_file", "", line(0, "Size 0 too small to be an atom!"), 1},
    {"five_byte_file", zeros(5), line(0, "Size 5 too small to be an atom!"), 1},
    {"stray_bytes_after_an_atom", atom("free") + zeros(3),
     line(0, "free (8 bytes)") + line(0, "Size 3 too small to be an atom!"), 1},
    {"container_leaving_4_bytes", atom("moov", atom("free"), zeros(4)),
     line(0, "moov (20 bytes)") + line(1, "free (8 bytes)") + line(1, "Size 4 too small to be an atom!"), 1},

    // The end of a "udta".
    {"udta_of_12_bytes", atom("udta", zeros(4)), line(0, "udta (12 bytes)"), 0},
    {"udta_leaving_5_bytes", atom("moov", atom("udta", atom("free"), zeros(5))),
     line(0, "moov (29 bytes)") + line(1, "udta (21 bytes)") + line(2, "free (8 bytes)") +
         line(2, "Size 5 too small to be an atom!"),
     1},

    // Size fields out of bounds.
    {"size_0", sizedAtom(0, "free"), line(0, "Saw bad atom size 0 (expected >= 8 and <= 8)!"), 1},
    {"size_1", sizedAtom(1, "free", zeros(8)), line(0, "Saw bad atom size 1 (expected >= 8 and <= 16)!"), 1},
    {"size_past_end_of_file", sizedAtom(100, "free", zeros(4)),
     line(0, "Saw bad atom size 100 (expected >= 8 and <= 12)!"), 1},
    {"child_past_end_of_parent", atom("moov", sizedAtom(20, "free", zeros(4))) + zeros(8),
     line(0, "moov (20 bytes)") + line(1, "Saw bad atom size 20 (expected >= 8 and <= 12)!"), 1},
    {"size_7_two_levels_down", atom("moov", atom("trak", sizedAtom(7, "free"))),
     line(0, "moov (24 bytes)") + line(1, "trak (16 bytes)") + line(2, "Saw bad atom size 7 (expected >= 8 and <= 8)!"),
     1},
    {"size_above_2_gib_printed_unsigned", sizedAtom(0xFFFFFFFF, "mdat"),
     line(0, "Saw bad atom size 4294967295 (expected >= 8 and <= 8)!"), 1},

    // Types missing from the catalogue.
    {"capital_moov", atom("MOOV"), line(0, "MOOV (8 bytes)") + "UNKNOWN atom type MOOV\n", 1},
    // A code of today's files: the line that names modern mode is for a
    // terminal, and never reaches a file or a pipe.
    {"fragment_of_a_movie_made_today", atom("moof"), line(0, "moof (8 bytes)") + "UNKNOWN atom type moof\n", 1},
    {"mp3_without_its_blank_one_level_down", atom("moov", atom("mp3\0"sv)),
     line(0, "moov (16 bytes)") + line(1, R"(mp3\x00 (8 bytes))") + R"(UNKNOWN atom type mp3\x00)" "\n", 1},

    // Type bytes outside printable ASCII, and the backslash, are escaped:
    // no raw byte from the file reaches the terminal, and the message stays
    // one line.
    {"type_with_a_newline", atom("moov", atom("ab\nc")),
     line(0, "moov (16 bytes)") + line(1, R"(ab\x0ac (8 bytes))") + R"(UNKNOWN atom type ab\x0ac)" "\n", 1},
    {"type_that_clears_the_screen", atom("\x1b[2J"),
     line(0, R"(\x1b[2J (8 bytes))") + R"(UNKNOWN atom type \x1b[2J)" "\n", 1},
    {"type_with_delete_and_a_c1_control", atom("\x7f\x9b" "2J"),
     line(0, R"(\x7f\x9b2J (8 bytes))") + R"(UNKNOWN atom type \x7f\x9b2J)" "\n", 1},
    {"type_with_a_backslash", atom(R"(\x0a)"),
     line(0, R"(\x5cx0a (8 bytes))") + R"(UNKNOWN atom type \x5cx0a)" "\n", 1},
    {"type_with_a_latin_1_copyright_sign", atom("\xa9nam"),
     line(0, R"(\xa9nam (8 bytes))") + R"(UNKNOWN atom type \xa9nam)" "\n", 1},

    // Fixed headers that do not fit.
    {"header_larger_than_atom", atom("mvhd", zeros(50)),
     line(0, "mvhd (58 bytes)") + line(0, "Atom size 58 is not large enough to hold this atom (need 108)!"), 1},
    {"header_larger_than_child", atom("trak", atom("tkhd", zeros(10))),
     line(0, "trak (26 bytes)") + line(1, "tkhd (18 bytes)") +
         line(1, "Atom size 18 is not large enough to hold this atom (need 92)!"),
     1},

    // MP4 mode: an "ftyp" anywhere before an "mp4a" shortens its header.
    {"mp4a_52_quicktime", atom("mp4a", zeros(44)), line(0, "mp4a (52 bytes)") + line(0, zeroDump(44)), 0},
    {"mp4a_52_mp4", kFileType + atom("mp4a", zeros(28), atom("free", zeros(8))),
     line(0, "ftyp (12 bytes)") + line(0, ":71742020") + line(0, "mp4a (52 bytes)") + line(0, zeroDump(28)) +
         line(1, "free (16 bytes)") + line(1, zeroDump(8)),
     0},
    {"mp4a_36_quicktime", atom("mp4a", zeros(28)),
     line(0, "mp4a (36 bytes)") + line(0, "Atom size 36 is not large enough to hold this atom (need 52)!"), 1},
    {"mp4a_36_mp4", kFileType + atom("mp4a", zeros(28)),
     line(0, "ftyp (12 bytes)") + line(0, ":71742020") + line(0, "mp4a (36 bytes)") + line(0, zeroDump(28)), 0},
    {"nested_ftyp_changes_only_later_mp4a", atom("mp4a", zeros(44)) + atom("moov", atom("udta", atom("ftyp"))) + atom("mp4a", zeros(28)),
     line(0, "mp4a (52 bytes)") + line(0, zeroDump(44)) + line(0, "moov (24 bytes)") + line(1, "udta (16 bytes)") +
         line(2, "ftyp (8 bytes)") + line(0, "mp4a (36 bytes)") + line(0, zeroDump(28)),
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Walk, testing::ValuesIn(kWalkCases),
                         [](const testing::TestParamInfo<WalkCase>& test) { return std::string(test.param.name); });

// A free atom with five payload bytes, then a moov whose udta holds a name
// atom and ends in four zero bytes that are skipped.
TEST(Trace, WorkedExampleLineForLine) {
    TempDir dir;
    const auto movie = dir.file("movie", atom("free", hex("abcdef0123")) +
                                             atom("moov", atom("udta", atom("name", hex("aabbcc")), zeros(4))));
    expectOutcome(runOn(movie),
                  "File size: 44\n"
                  "free (13 bytes)\n"
                  ":abcdef01:23\n"
                  "moov (31 bytes)\n"
                  "1:\tudta (23 bytes)\n"
                  "2:\t\tname (11 bytes)\n"
                  "2:\t\t:aabbcc\n",
                  0);
}

TEST(Trace, SampleMovieWalksCleanly) {
    const std::filesystem::path samples = ATOMTRACE_SAMPLES;
    expectOutcome(runOn(samples / "sample.mov"), readFile(samples / "sample.mov.trace"), 0);
}

// Every type of the catalogue, each as a top-level atom carrying exactly its
// fixed header (leaves get three payload bytes): a mistyped or misfiled type
// shows up as an unknown atom or a dump of the wrong length.
TEST(Trace, EveryKnownTypeWithItsHeaderSize) {
    struct Rule {
        int headerSize;  // -1 for a leaf, whose header is its whole payload
        std::vector<std::string_view> types;
    };
    const Rule rules[] = {
        {0, {"cmov", "dinf", "edts", "gmhd", "hinf", "hnti", "mdia", "minf", "moov", "stbl", "trak", "tref", "udta", "wide"}},
        {-1, {"????", "MCPS", "QDM2", "SVQ1", "SVQ3", "VP31", "WLOC", "agsm", "alaw", "alis", "cmvd", "elst", "esds",
              "free", "gmin", "h263", "hdlr", "hinv", "iods", "mdat", "mp4v", "name", "payt", "rpza", "sdp ", "stco",
              "stsc", "stsh", "stss", "stsz", "stts", "text", "twos", "ulaw", "url ", "wave"}},
        {1, {"rely"}},
        {4, {"dcom", "dmax", "hint", "npck", "pmax", "snro", "tims", "tmax", "tmin", "totl", "tpay", "tsro"}},
        {8, {"dimm", "dmed", "dref", "drep", "maxr", "nump", "smhd", "stsd", "tpyl", "trpy"}},
        {12, {"vmhd"}}, {16, {"rtp "}}, {20, {"hmhd"}}, {24, {"mdhd"}}, {28, {"mp3 "}}, {44, {"Qclp"}},
        {84, {"tkhd"}}, {100, {"mvhd"}},
        {44, {"mp4a"}},  // no "ftyp" comes before it: the QuickTime layout
    };
    Bytes file;
    Bytes trace;
    std::size_t typeCount = 0;
    for (const Rule& rule : rules) {
        const std::size_t headerSize = rule.headerSize < 0 ? 3 : static_cast<std::size_t>(rule.headerSize);
        for (const std::string_view type : rule.types) {
            file += atom(type, zeros(headerSize));
            trace += line(0, Bytes(type) + " (" + std::to_string(8 + headerSize) + " bytes)");
            if (headerSize != 0) trace += line(0, zeroDump(headerSize));
            ++typeCount;
        }
    }
    // "ftyp" comes last, so that it cannot change the "mp4a" above.
    file += atom("ftyp");
    trace += line(0, "ftyp (8 bytes)");
    ASSERT_EQ(typeCount + 1, 83u);

    TempDir dir;
    expectOutcome(runOn(dir.file("movie", file)), sizeLine(file.size()) + trace, 0);
}

// ---------------------------------------------------------------------------
// Nesting depth.

// A chain of `count` "moov" atoms, each the only child of the one before.
Bytes nestedMoovs(const unsigned int count) {
    Bytes file;
    for (unsigned int depth = 0; depth < count; ++depth) file += sizedAtom(8 * (count - depth), "moov");
    return file;
}

Bytes nestedMoovTrace(const unsigned int count, const unsigned int linesWanted) {
    Bytes trace = sizeLine(8ull * count);
    for (unsigned int depth = 0; depth < linesWanted; ++depth) {
        trace += line(depth, "moov (" + std::to_string(8 * (count - depth)) + " bytes)");
    }
    return trace;
}

TEST(Depth, AtomsAtTheLimitWalk) {
    TempDir dir;
    expectOutcome(runOn(dir.file("deep", nestedMoovs(kMaxDepth + 1))),
                  nestedMoovTrace(kMaxDepth + 1, kMaxDepth + 1), 0);
}

TEST(Depth, AtomPastTheLimitEndsTheRun) {
    TempDir dir;
    const unsigned int count = 100000;
    expectOutcome(runOn(dir.file("deep", nestedMoovs(count))),
                  nestedMoovTrace(count, kMaxDepth + 1) + line(kMaxDepth + 1, "Atoms nested deeper than 1000 levels!"),
                  1);
}

// ---------------------------------------------------------------------------
// The command line and the file.

TEST(CommandLine, WrongArgumentCountShowsUsage) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"atomtrace"}, {"atomtrace", "a", "b"}, {"atomtrace", "--help", "movie.mov"}, {"atomtrace", "--version", "-"}}) {
        expectOutcome(runWithArgv(argv), usageLine("atomtrace"), 1);
    }
    if (!argumentZeroIsKept()) GTEST_SKIP() << runUnder() << " passes an argument zero of its own on";
    expectOutcome(runWithArgv({"./bin/at"}), "Usage: ./bin/at <quickTimeFileName>\n", 1);
}

// The program's name is any bytes `exec -a` gives it: on the usage line, and
// at the head of the help, it is escaped as a path is.
TEST(CommandLine, ProgramNameIsEscapedAsAPathIs) {
    if (!argumentZeroIsKept()) GTEST_SKIP() << runUnder() << " passes an argument zero of its own on";
    const std::pair<std::string, std::string> names[] = {
        {"at\x1b]0;x\a\n", R"(at\x1b]0;x\x07\x0a)"},
        {"at\xc2\x9b" "2J \x9b" "2J", R"(at\xc2\x9b2J \x9b2J)"},
        {"./caf\xc3\xa9/at", "./caf\xc3\xa9/at"},
    };
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(shown);
        const Bytes usage = "Usage: " + shown + " <quickTimeFileName>\n";
        expectOutcome(runWithArgv({name}), usage, 1);
        expectOutcome(runWithArgv({name, "--modern", "--verbose", "movie.mov"}),
                      "Unknown option \"--verbose\"\n" + usage, 1);
        const Outcome help = runWithArgv({name, "--help"});
        EXPECT_EQ(help.standardOutput.substr(0, usage.size()), usage);
        EXPECT_EQ(help.status, 0);
    }
}

TEST(CommandLine, EmptyArgumentVectorNamesTheTool) {
    if (!argumentZeroIsKept()) GTEST_SKIP() << runUnder() << " passes an argument zero of its own on";
    expectOutcome(runWithArgv({}), "Usage: atomtrace <quickTimeFileName>\n", 1);
}

// --help and --version, each as the one argument, answer on standard output
// with status 0 and write nothing on standard error.
TEST(CommandLine, HelpAndVersionOnStandardOutput) {
    const Outcome version = runWithArgv({"atomtrace", "--version"});
    EXPECT_EQ(version.standardOutput, "atomtrace " ATOMTRACE_VERSION "\n");
    EXPECT_EQ(version.errorOutput, "");
    EXPECT_EQ(version.status, 0);

    const Outcome help = runWithArgv({"./bin/at", "--help"});
    EXPECT_EQ(help.standardOutput.rfind(usageLine("./bin/at"), 0), 0u) << help.standardOutput;
    EXPECT_EQ(help.errorOutput, "");
    EXPECT_EQ(help.status, 0);
    // Its last lines name the system's pager and manual: on Windows, more
    // and the page in HTML beside the program.
    const std::string end = binaryIsForWindows() ? "2>&1 | more\n" "Every line and message of a trace is described "
                                                   "in: atomtrace.1.html, beside the program\n"
                                                 : "2>&1 | less\n" "Every line and message of a trace is described "
                                                   "in: man atomtrace\n";
    EXPECT_TRUE(help.standardOutput.ends_with(end)) << help.standardOutput;
    // The short forms are named beside the long ones, and answer alike.
    for (const char* both : {"-q, --quiet", "-j, --jobs N", "-h, --help", "-V, --version"}) {
        EXPECT_NE(help.standardOutput.find(both), std::string::npos) << both;
    }
    EXPECT_EQ(runWithArgv({"./bin/at", "-h"}).standardOutput, help.standardOutput);
    EXPECT_EQ(runWithArgv({"atomtrace", "-V"}).standardOutput, version.standardOutput);

    // An answer that cannot be written whole fails the run, as a trace does.
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(runCommand(underBash("exec \"$@\" >/dev/full", {"atomtrace", option})).status, 1);
    }
}

// atomtrace with `arguments` in `folder`, by a bash script.
Outcome runIn(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    return runCommand(underBash("cd \"$FOLDER\" && exec \"$@\"", arguments), {}, -1, {"FOLDER=" + folder.string()});
}

// Options stand anywhere before "--", among the operands, in trace mode and
// in check mode; a short form, and a value joined to its option, read as
// the long form and its value apart.
TEST(CommandLine, OptionsAnywhereInAnyForm) {
    TempDir dir;
    const Bytes movie = atom("free", hex("abcd"));
    dir.file("movie", movie);
    dir.file("--modern", movie);
    dir.file("broken.mov", atom("moov", sizedAtom(7, "free")));
    const Bytes classic = sizeLine(10) + line(0, "free (10 bytes)") + line(0, ":abcd");
    const Bytes modern = sizeLine(10) + line(0, "free (10 bytes at 0)") + line(0, ":abcd");
    const std::pair<std::vector<std::string>, Bytes> traces[] = {
        {{"atomtrace", "movie", "--modern"}, modern},
        {{"atomtrace", "--modern", "movie", "--classic"}, classic},
        {{"atomtrace", "--", "--modern"}, classic},
        {{"atomtrace", "--modern", "--", "--modern"}, modern},
    };
    for (const auto& [argv, trace] : traces) {
        SCOPED_TRACE(argv[1] + " " + argv[2]);
        expectOutcome(runIn(dir.path(), argv), trace, 0);
    }
    expectOutcome(runWithArgv({"atomtrace", "--", "movie", "--modern"}), usageLine("atomtrace"), 1);

    const Bytes lines = "broken.mov: damaged: Saw bad atom size 7 at 8 (expected >= 8 and <= 8)!\n";
    dir.file("list", "movie"s + '\0' + "broken.mov" + '\0');
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"atomtrace", "--check", "--quiet", "--jobs", "2", "movie", "broken.mov"},
             {"atomtrace", "movie", "-q", "--check", "broken.mov", "-j", "2"},
             {"atomtrace", "-j2", "movie", "--check", "-q", "broken.mov"},
             {"atomtrace", "--jobs=2", "--check", "movie", "broken.mov", "--quiet"},
             {"atomtrace", "--check", "-q", "--files0-from=list"},
             {"atomtrace", "--files0-from", "list", "-q", "--check"}}) {
        SCOPED_TRACE(argv[1] + " " + argv[2] + " " + argv[3]);
        const Outcome outcome = runIn(dir.path(), argv);
        EXPECT_EQ(outcome.standardOutput, lines);
        EXPECT_EQ(outcome.status, 1);
    }
}

// An option the mode does not know names the one it most likely meant, when
// one is a slip of a key or two away; none when nothing is as close.
TEST(CommandLine, UnknownOptionNamesTheClosest) {
    const std::string checkUsage = runWithArgv({"atomtrace", "--check"}).errorOutput;
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    const Case cases[] = {
        {{"--modren", "movie.mp4"}, R"(Unknown option "--modren"; did you mean "--modern"?)"},
        {{"movie.mp4", "-modern"}, R"(Unknown option "-modern"; did you mean "--modern"?)"},
        {{"--stritc", "movie.mp4"}, R"(Unknown option "--stritc"; did you mean "--strict"?)"},
        {{"--chekc", "movie.mp4"}, R"(Unknown option "--chekc"; did you mean "--check"?)"},
        {{"--hepl"}, R"(Unknown option "--hepl"; did you mean "--help"?)"},
        {{"--check", "--jobz=4", "a"}, R"(Unknown option "--jobz=4"; did you mean "--jobs"?)"},
        {{"--check", "--quite", "a"}, R"(Unknown option "--quite"; did you mean "--quiet"?)"},
        {{"--check", "--files-from", "list"}, R"(Unknown option "--files-from"; did you mean "--files0-from"?)"},
        // Check mode's options are no slips in trace mode, nor short ones
        // of long ones.
        {{"--jsno", "movie.mp4"}, R"(Unknown option "--jsno")"},
        {{"-x", "movie.mp4"}, R"(Unknown option "-x")"},
        {{"--verbose", "movie.mp4"}, R"(Unknown option "--verbose")"},
        {{"--fast", "movie.mp4"}, R"(Unknown option "--fast")"},
        {{"-qv", "--check", "a"}, R"(Unknown option "-qv")"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"atomtrace"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        SCOPED_TRACE(c.message);
        const bool check = std::find(argv.begin(), argv.end(), "--check") != argv.end();
        expectOutcome(runWithArgv(argv), c.message + "\n" + (check ? checkUsage : usageLine("atomtrace")),
                      check ? 2 : 1);
    }
    // An option that takes no value, given one.
    expectOutcome(runWithArgv({"atomtrace", "--modern=yes", "movie.mp4"}),
                  "Option \"--modern\" takes no value\n" + usageLine("atomtrace"), 1);
}

// A backslash in a name is shown doubled on check mode's line too, while
// its JSON keeps the name's own characters, escaped as JSON escapes them.
TEST(CommandLine, BackslashInACheckedName) {
    if (binaryIsForWindows()) GTEST_SKIP() << "a backslash in a name is a folder's end on Windows";
    TempDir dir;
    const std::string name = R"(take\x0a.mov)";
    dir.file(name, atom("free", hex("abcd")));
    EXPECT_EQ(runIn(dir.path(), {"atomtrace", "--check", name}).standardOutput, R"(take\\x0a.mov: ok)" "\n");
    const Outcome json = runIn(dir.path(), {"atomtrace", "--check", "--json", name});
    EXPECT_EQ(json.standardOutput.rfind(R"({"type":"file","path":"take\\x0a.mov",)", 0), 0u) << json.standardOutput;
}

// A file named like an option, or "-", is a movie like any other when it is
// named as a path.
TEST(CommandLine, FilesNamedLikeOptionsAreReachedAsPaths) {
    TempDir dir;
    const Bytes movie = atom("free", hex("abcd"));
    for (const std::string name : {"--help", "--version", "-"}) {
        SCOPED_TRACE(name);
        dir.file(name, movie);
        expectOutcome(runCommand(underBash("cd \"$MOVIES\" && exec \"$@\"", {"atomtrace", "./" + name}), {}, -1,
                                 {"MOVIES=" + dir.path().string()}),
                      sizeLine(movie.size()) + line(0, "free (10 bytes)") + line(0, ":abcd"), 0);
    }
}

// "-" is standard input, whatever is on it: a file redirected there is mapped
// and walked as the file itself, and a closed one cannot be opened.
TEST(CommandLine, DashIsStandardInput) {
    const std::filesystem::path samples = ATOMTRACE_SAMPLES;
    const int sample = open((samples / "sample.mov").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sample, 0);
    expectOutcome(runCommand(atomtraceCommand({"atomtrace", "-"}), {}, sample), readFile(samples / "sample.mov.trace"),
                  0);
    // Under Wine, the descriptor left closed is taken by the next file that
    // Wine opens for itself.
    if (binaryIsForWindows()) GTEST_SKIP() << "a closed standard input: Wine gives descriptor 0 to a file of its own";
    expectOutcome(runCommand(underBash("exec \"$@\" <&-", {"atomtrace", "-"})), "Failed to open \"-\"\n", 1);
}

// "-" on a file is walked from where standard input stands, as `cat -`
// reads it: { head -c 1000 >/dev/null; atomtrace -; } <photo.jpg walks the
// movie after the photo's 1000 bytes. The offset is left where it stood.
TEST(CommandLine, DashWalksFromWhereStandardInputStands) {
    const std::filesystem::path samples = ATOMTRACE_SAMPLES;
    const Bytes movie = readFile(samples / "sample.mov");
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    TempDir dir;
    for (const std::size_t offset : {std::size_t{1000}, page, page + 1000}) {
        SCOPED_TRACE("at offset " + std::to_string(offset));
        const auto path = dir.file("motion-photo.jpg", Bytes(offset, '\xff') + movie);
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        ASSERT_EQ(lseek(file, static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
        expectOutcome(runCommand(atomtraceCommand({"atomtrace", "-"}), {}, dup(file)),
                      readFile(samples / "sample.mov.trace"), 0);
        EXPECT_EQ(lseek(file, 0, SEEK_CUR), static_cast<off_t>(offset));
        // At its end, nothing is left to walk.
        ASSERT_GE(lseek(file, 0, SEEK_END), 0);
        expectOutcome(runCommand(atomtraceCommand({"atomtrace", "-"}), {}, dup(file)),
                      sizeLine(0) + line(0, "Size 0 too small to be an atom!"), 1);
        close(file);
    }
}

// A path is the user's own text: valid UTF-8 stays as it is. Control
// bytes, the C1 controls (U+0080 to U+009F) and any byte that is not part
// of valid UTF-8 are escaped, in either mode, so that the message stays one
// line and cannot drive the terminal; a backslash is doubled, so that a
// name that holds "\x0a" reads apart from one that holds a newline. Modern
// mode's line gives the reason; classic mode's stays as it always was.
TEST(CommandLine, MissingFile) {
    TempDir dir;
    const std::pair<std::string, std::string> names[] = {
        // Names of valid UTF-8 first: a Windows command line, UTF-16, can
        // hold no other (a byte that is not UTF-8 reaches it as U+FFFD).
        {"no such movie.mov", "no such movie.mov"},
        {"Caf\xc3\xa9 \xe2\x80\x94 take 2 \xf0\x9f\x8e\xac.mov",
         "Caf\xc3\xa9 \xe2\x80\x94 take 2 \xf0\x9f\x8e\xac.mov"},
        {"two\nlines \x1b[2J\x7f.mov", R"(two\x0alines \x1b[2J\x7f.mov)"},
        // The characters next to the C1 range stand: U+007E, U+00A0, U+00FF.
        {"~\xc2\xa0\xc3\xbf.mov", "~\xc2\xa0\xc3\xbf.mov"},
        // The last character there is, and those next to the surrogates.
        {"\xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80", "\xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80"},
        // CSI as UTF-8 (U+009B) and as one byte; NEL (U+0085).
        {"\xc2\x9b" "2J \x9b" "2J \xc2\x85.mov", R"(\xc2\x9b2J \x9b2J \xc2\x85.mov)"},
        // Latin-1, a lone continuation byte, a cut sequence, overlong forms,
        // a surrogate and past U+10FFFF.
        {"caf\xe9 \x80 \xe2\x80.mov", R"(caf\xe9 \x80 \xe2\x80.mov)"},
        {"\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf", R"(\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf)"},
        {"\xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80 \xff",
         R"(\xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80 \xff)"},
        // A backslash, which Windows takes for a folder's end.
        {R"(not\x0a a newline \.mov)", R"(not\\x0a a newline \\.mov)"},
    };
    constexpr std::size_t kNamesWindowsHolds = 5;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (i == kNamesWindowsHolds && binaryIsForWindows()) break;
        const auto& [name, shown] = names[i];
        SCOPED_TRACE(shown);
        const Bytes message = "Failed to open \"" + (dir.path() / shown).string() + "\"";
        expectOutcome(runWithArgv({"atomtrace", (dir.path() / name).string()}), message + "\n", 1);
        // Windows refuses a name that holds a control character as such.
        const bool control = std::any_of(name.begin(), name.end(), [](const char c) { return c >= 0 && c < 0x20; });
        const std::string reason = binaryIsForWindows() && control ? "Invalid name" : noSuchFile();
        expectOutcome(runWithArgv({"atomtrace", "--modern", (dir.path() / name).string()}),
                      message + ": " + reason + "\n", 1);
    }
}

TEST(CommandLine, DirectoryIsRefused) {
    TempDir dir;
    const auto path = dir.path().string();
    expectOutcome(runWithArgv({"atomtrace", path}), "Failed to read \"" + path + "\": Is a directory\n", 1);
}

// A name in any script opens, and a message shows it as it was given: a
// Windows build opens it by its UTF-16 form and writes it back in UTF-8, a
// character outside the Basic Multilingual Plane (two UTF-16 units) too.
TEST(CommandLine, NamesInAnyScriptOpenAndShowAsGiven) {
    TempDir dir;
    const Bytes movie = atom("free", hex("abcd"));
    for (const std::string name : {"Caf\xc3\xa9 \xe2\x80\x94 take 2", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                   "clap \xf0\x9f\x8e\xac"}) {
        SCOPED_TRACE(name);
        expectOutcome(runOn(dir.file(name + ".mov", movie)),
                      sizeLine(movie.size()) + line(0, "free (10 bytes)") + line(0, ":abcd"), 0);
        const auto folder = dir.path() / name;
        std::filesystem::create_directory(folder);
        expectOutcome(runOn(folder), "Failed to read \"" + folder.string() + "\": Is a directory\n", 1);
    }
}

TEST(CommandLine, UnwritableTraceFailsTheRun) {
    TempDir dir;
    const auto movie = dir.file("movie", atom("free", zeros(100)));
    const Outcome outcome = runWithArgv({"atomtrace", movie.string()}, "/dev/full");
    EXPECT_EQ(outcome.status, 1);
}

// Past the file size limit of `ulimit -f` (1 KiB here) a trace, or the
// help, cannot be written whole: status 1, as for a full disk, and not the
// end by SIGXFSZ. What was written is the trace's start, unchanged.
TEST(CommandLine, TracePastTheFileSizeLimitFailsTheRun) {
    if (binaryIsForWindows()) GTEST_SKIP() << "ulimit -f ends Wine's own process with SIGXFSZ: Windows has no such limit";
    TempDir dir;
    const auto movie = dir.file("movie", atom("free", zeros(2000)));
    const auto written = dir.path() / "written";
    const std::pair<std::vector<std::string>, Bytes> runs[] = {
        {{"atomtrace", movie.string()}, line(0, "free (2008 bytes)") + line(0, zeroDump(2000))},
        {{"atomtrace", "--modern", movie.string()}, line(0, "free (2008 bytes at 0)") + line(0, zeroDump(2000))},
    };
    for (const auto& [argv, trace] : runs) {
        SCOPED_TRACE(argv[1]);
        const Outcome outcome = runCommand(underBash("ulimit -f 1 && exec \"$@\" 2>\"$WRITTEN\"", argv), {}, -1,
                                           {"WRITTEN=" + written.string()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(readFile(written), (sizeLine(2008) + trace).substr(0, 1024));
    }
    const Outcome help = runCommand(underBash("ulimit -f 0 && exec \"$@\" >\"$WRITTEN\"", {"atomtrace", "--help"}),
                                    {}, -1, {"WRITTEN=" + written.string()});
    EXPECT_EQ(help.status, 1);
}

// Large files are sparse: only their first atom header is written.
Bytes sparseFileWithMdat(const TempDir& dir, const std::uintmax_t size) {
    const auto path = dir.file("huge", be32(static_cast<std::uint32_t>(size)) + "mdat");
    std::filesystem::resize_file(path, size);
    return path.string();
}

// A file of 2 GiB or more opens and shows its size even on a 32-bit system,
// which then cannot map it and says so after the size line.
TEST(LargeFile, TwoToFourGibibytesPrintUnsignedSizes) {
    for (const std::uintmax_t size : {(2ull << 30) + 16, 3ull << 30}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        TempDir dir;
        const auto path = sparseFileWithMdat(dir, size);
        const Outcome outcome = runOn(path);
        const Bytes walked = sizeLine(size) + line(0, "mdat (" + std::to_string(size) + " bytes)") +
                             line(0, " <" + std::to_string(size - 8) + " interior bytes>");
        if (binaryIs32Bit() && outcome.status == 1) {
            expectOutcome(outcome, sizeLine(size) + "Failed to read \"" + path + "\": Cannot allocate memory\n", 1);
        } else {
            expectOutcome(outcome, walked, 0);
        }
    }
}

TEST(LargeFile, FourGibibytesOrMoreIsRefused) {
    for (const std::uintmax_t size : {4ull << 30, 5ull << 30}) {
        TempDir dir;
        const auto path = sparseFileWithMdat(dir, size);
        expectOutcome(runOn(path),
                      "File \"" + path + "\" is too large (" + std::to_string(size) +
                          " bytes; the limit is 4294967295)\n",
                      1);
    }
}

// ---------------------------------------------------------------------------
// Movies that are not regular files: pipes, FIFOs and devices.

const std::filesystem::path kSamples = ATOMTRACE_SAMPLES;

TEST(Stream, SampleThroughEveryKindOfStream) {
    const Bytes movie = readFile(kSamples / "sample.mov");
    const std::pair<Stream, const char*> streams[] = {
        {Stream::standardInput, "a pipe on /dev/stdin (on \"-\" for Windows)"},
        {Stream::dash, "a pipe on -"},
        {Stream::processSubstitution, "a process-substitution path"},
        {Stream::fifo, "a FIFO"},
    };
    for (const auto& [how, name] : streams) {
        SCOPED_TRACE(name);
        // Wine's server opens a file by name in its own process, where a
        // /dev/fd path names a descriptor of the server's.
        if (how == Stream::processSubstitution && binaryIsForWindows()) continue;
        expectOutcome(runOnStream(how, movie), readFile(kSamples / "sample.mov.trace"), 0);
    }
}

// Cut anywhere, even inside an atom's header or before the first one, a
// stream ends exactly as a file of the same bytes does.
TEST(Stream, PrefixesOfTheSampleEndAsTheSameFileDoes) {
    const Bytes movie = readFile(kSamples / "sample.mov");
    TempDir dir;
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{30},
                                     std::size_t{1000}, std::size_t{4096}, std::size_t{12345}, movie.size() - 1}) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        const Bytes prefix = movie.substr(0, length);
        const Outcome fromFile = runOn(dir.file("prefix", prefix));
        const Outcome fromPipe = runOnStream(Stream::standardInput, prefix);
        EXPECT_EQ(fromPipe.errorOutput, fromFile.errorOutput);
        EXPECT_EQ(fromPipe.status, fromFile.status);
        EXPECT_EQ(fromPipe.standardOutput, "");
    }
}

// A parent may leave standard input non-blocking: "-" waits for a writer
// that is late, on a pipe and on a socket alike.
TEST(Stream, DashWaitsOnANonBlockingStandardInput) {
    const Bytes movie = readFile(kSamples / "sample.mov");
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "a socket" : "a pipe");
        int ends[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        std::thread writer = startWriter(
            [&movie](const int fd) {
                usleep(300000);
                writeAll(fd, movie.data(), movie.size());
            },
            [ends] { return ends[1]; });
        const Outcome outcome = runCommand(atomtraceCommand({"atomtrace", "-"}), {}, ends[0]);
        writer.join();
        expectOutcome(outcome, readFile(kSamples / "sample.mov.trace"), 0);
    }
}

// True when the ELF binary names a program interpreter: the dynamic loader,
// which honours LD_PRELOAD. A static binary has none.
template <typename FileHeader, typename ProgramHeader>
bool namesInterpreter(const Bytes& image) {
    FileHeader file{};
    if (image.size() < sizeof file) return false;
    std::memcpy(&file, image.data(), sizeof file);
    for (std::size_t index = 0; index < file.e_phnum; ++index) {
        const std::size_t at = file.e_phoff + index * file.e_phentsize;
        ProgramHeader program{};
        if (at > image.size() || image.size() - at < sizeof program) return false;
        std::memcpy(&program, image.data() + at, sizeof program);
        if (program.p_type == PT_INTERP) return true;
    }
    return false;
}

bool dynamicallyLinked(const std::string& binary) {
    const Bytes image = readFile(binary);
    if (image.size() > EI_CLASS && image[EI_CLASS] == ELFCLASS32) return namesInterpreter<Elf32_Ehdr, Elf32_Phdr>(image);
    return namesInterpreter<Elf64_Ehdr, Elf64_Phdr>(image);
}

TEST(Stream, ReadErrorMidStreamNamesTheReason) {
    // The library that makes the read fail is built for this machine only,
    // and only the dynamic loader preloads it.
    if (!runUnder().empty()) {
        GTEST_SKIP() << "atomtrace runs under " << runUnder() << ", which the preloaded library cannot reach";
    }
    if (!dynamicallyLinked(atomtraceBinary())) {
        GTEST_SKIP() << atomtraceBinary() << " is linked statically: nothing is preloaded into it";
    }
    const Bytes movie = readFile(kSamples / "sample.mov");
    for (const auto& [how, path] : {std::pair{Stream::standardInput, "/dev/stdin"}, std::pair{Stream::dash, "-"}}) {
        SCOPED_TRACE(path);
        expectOutcome(runOnStream(how, movie,
                                  {"LD_PRELOAD=" ATOMTRACE_READ_ERROR_SHIM, "ATOMTRACE_READ_ERROR_AFTER=10000",
                                   "ASAN_OPTIONS=exitcode=86:handle_sigbus=0:verify_asan_link_order=0"}),
                      "Failed to read \"" + std::string(path) + "\": Input/output error\n", 1);
    }
}

// A stream of zeros that does not end: atomtrace must stop reading at 4 GiB
// and refuse it, or this test would never finish. It holds nearly 4 GiB on
// the way, so CTest runs it alone.
TEST(HugeStream, FourGibibytesAreRefusedAtOnce) {
    const MovieWriter endlessZeros = [](const int fd) {
        static const Bytes chunk = zeros(1 << 20);
        while (writeAll(fd, chunk.data(), chunk.size())) {
        }
    };
    // A 32-bit process runs out of address space first.
    const auto refusal = [](const std::string& path) -> Bytes {
        if (binaryIs32Bit()) return "Failed to read \"" + path + "\": Cannot allocate memory\n";
        return "File \"" + path + "\" is too large (at least 4294967296 bytes; the limit is 4294967295)\n";
    };
    expectOutcome(runOnStream(Stream::standardInput, endlessZeros), refusal(standardInputPath()), 1);
    // A character device is read like a pipe.
    if (binaryIsForWindows()) GTEST_SKIP() << "/dev/zero is Linux's: Windows has no such device";
    expectOutcome(runOn("/dev/zero"), refusal("/dev/zero"), 1);
}

// A stream takes no more address space than it needs: the sample traces
// through a pipe where a process may have 300 MB of it.
TEST(Stream, SampleUnderATightAddressSpaceLimit) {
#ifdef ATOMTRACE_SANITIZED
    GTEST_SKIP() << "AddressSanitizer needs terabytes of address space for itself";
#endif
    if (!runUnder().empty()) GTEST_SKIP() << runUnder() << " needs more address space than the limit leaves";
    const Bytes movie = readFile(kSamples / "sample.mov");
    expectOutcome(runThroughPipe(underBash("ulimit -v 300000 && exec \"$@\"", {"atomtrace", "/dev/stdin"}),
                                 [&movie](const int fd) { writeAll(fd, movie.data(), movie.size()); }),
                  readFile(kSamples / "sample.mov.trace"), 0);
}

// Files of /proc and /sys are regular files that cannot be mapped or that
// say their size is 0 or a page: they trace as the bytes `cat` reads.
TEST(PseudoFile, TracesAsTheBytesItHolds) {
    if (binaryIsForWindows()) GTEST_SKIP() << "/proc and /sys are Linux's: Windows has no such files";
    for (const char* pseudo : {"/proc/sys/kernel/ostype", "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(pseudo);
        if (!std::filesystem::exists(pseudo)) continue;
        TempDir dir;
        const auto copy = dir.file("copy", readFile(pseudo));
        ASSERT_FALSE(readFile(copy).empty());
        const Outcome fromCopy = runOn(copy);
        expectOutcome(runOn(pseudo), fromCopy.errorOutput, fromCopy.status);
    }
}

// The same bytes on a loop device, a block device as a raw camera card is,
// are mapped and walked as the file behind it.
TEST(BlockDevice, LoopDeviceWalksAsItsFile) {
    if (binaryIsForWindows()) GTEST_SKIP() << "a loop device is Linux's: Windows names its disks otherwise";
    TempDir dir;
    // 1024 bytes: a loop device holds whole 512-byte sectors only. The
    // second sector is a movie of its own, for "-" at offset 512.
    const Bytes secondSector = atom("moov", atom("mvhd", zeros(100)), atom("free", zeros(388)));
    const auto image = dir.file("card", atom("free", zeros(504)) + secondSector);
    ASSERT_EQ(std::filesystem::file_size(image), 1024u);
    FILE* attach = popen(("losetup --find --show --read-only '" + image.string() + "' 2>/dev/null").c_str(), "r");
    char device[256] = {};
    const bool attached = attach != nullptr && std::fgets(device, sizeof device, attach) != nullptr;
    if (attach != nullptr) pclose(attach);
    if (!attached) GTEST_SKIP() << "no loop device here (losetup needs root and /dev/loop-control)";
    std::string devicePath(device);
    devicePath.erase(devicePath.find_last_not_of('\n') + 1);
    const Outcome fromDevice = runOn(devicePath);
    // "-" on the device walks from its offset, and leaves it there.
    const int opened = open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
    const bool atOffset = opened >= 0 && lseek(opened, 512, SEEK_SET) == 512;
    const Outcome fromOffset = runCommand(atomtraceCommand({"atomtrace", "-"}), {}, atOffset ? dup(opened) : -1);
    const off_t offsetAfter = atOffset ? lseek(opened, 0, SEEK_CUR) : -1;
    if (opened >= 0) close(opened);
    std::system(("losetup --detach " + devicePath).c_str());
    expectOutcome(fromDevice, runOn(image).errorOutput, 0);
    ASSERT_TRUE(atOffset);
    expectOutcome(fromOffset, runOn(dir.file("second-sector", secondSector)).errorOutput, 0);
    EXPECT_EQ(offsetAfter, 512);
}

// ---------------------------------------------------------------------------
// A file that another program changes while atomtrace walks it.

// 4 MiB of 16-byte atoms, whose trace of 8.9 MB is far larger than a pipe
// holds: with its standard error on a pipe that nobody drains yet, atomtrace
// soon blocks writing, early in the file.
constexpr std::size_t kRecordingAtoms = 1 << 18;
constexpr std::size_t kRecordingSize = 16 * kRecordingAtoms;

Bytes recordingAtom(const std::size_t i, const std::uint32_t tag = 0xC0FFEE) {
    return atom("free", be32(static_cast<std::uint32_t>(i)) + be32(tag));
}

Bytes recording(const std::uint32_t tag = 0xC0FFEE) {
    Bytes movie;
    for (std::size_t i = 0; i < kRecordingAtoms; ++i) movie += recordingAtom(i, tag);
    return movie;
}

// The intact trace of the recording's first `atoms` atoms, size line first.
Bytes recordingTrace(const std::size_t atoms) {
    Bytes trace = sizeLine(kRecordingSize);
    char dump[32];
    for (std::size_t i = 0; i < atoms; ++i) {
        std::snprintf(dump, sizeof dump, ":%08zx:00c0ffee", i);
        trace += line(0, "free (16 bytes)") + line(0, dump);
    }
    return trace;
}

// atomtrace on `path` with its standard error on a pipe; returns the
// child and the pipe's read end.
std::pair<pid_t, int> spawnOnTracePipe(const std::filesystem::path& path, const TempDir& dir, const int pipeFlags = 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipeFlags != 0) fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | pipeFlags);
    const pid_t child = spawn(atomtraceCommand({"atomtrace", path.string()}), -1, ends[1],
                              (dir.path() / "stdout").string());
    close(ends[1]);
    return {child, ends[0]};
}

// Waits until atomtrace has filled the pipe and blocks writing.
void awaitFullPipe(const int readEnd) {
    const int pipeSize = fcntl(readEnd, F_GETPIPE_SZ);
    int queued = 0;
    for (const auto start = std::chrono::steady_clock::now(); queued < pipeSize; usleep(1000)) {
        ASSERT_EQ(ioctl(readEnd, FIONREAD, &queued), 0);
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "atomtrace never filled the pipe";
    }
}

Bytes drain(const int readEnd) {
    Bytes output;
    char chunk[1 << 16];
    for (ssize_t got; (got = read(readEnd, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("reading the trace failed");
        output.append(chunk, static_cast<std::size_t>(got));
    }
    close(readEnd);
    return output;
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    const char* lastLine;  // the message after the path: "shrank ..." or "changed ..."
    // The atoms that must be traced intact before the message: those before
    // the cut, where it lies far past the place atomtrace blocked at, or all.
    std::size_t intactAtoms;
    // The lines allowed between them and the message: those of the atom the
    // cut falls into, which reads zeros past the cut; -1 for any number.
    int linesPastIntact;
};

void PrintTo(const ChangeCase& changeCase, std::ostream* out) { *out << changeCase.name; }

void cutTo(const std::filesystem::path& path, const std::uintmax_t size) { std::filesystem::resize_file(path, size); }

const char* const kShrank = "\" shrank while it was being read\n";
const char* const kChanged = "\" changed while it was being read\n";

const ChangeCase kChangeCases[] = {
    // Past the cut, the pages are gone: reading them is a bus error.
    {"cut_to_a_page_multiple", [](const auto& path) { cutTo(path, kRecordingSize / 2); }, kShrank,
     kRecordingAtoms / 2, 0},
    // The rest of the last page reads as zeros: a "free" with a zero
    // payload, then an atom of size 0, a verdict that must not be given.
    {"cut_inside_a_page", [](const auto& path) { cutTo(path, kRecordingSize / 2 + 1000); }, kShrank,
     (kRecordingSize / 2 + 1000) / 16, 2},
    // Every atom but the last one is whole, and the walk ends cleanly.
    {"one_byte_short", [](const auto& path) { cutTo(path, kRecordingSize - 1); }, kShrank, kRecordingAtoms - 1, 2},
    {"cut_to_nothing", [](const auto& path) { cutTo(path, 0); }, kShrank, 0, -1},
    // Another recording of the same size saved over it in place.
    {"rewritten_in_place", [](const auto& path) {
         std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
         const Bytes other = recording(0xBADF00D);
         out.write(other.data(), static_cast<std::streamsize>(other.size()));
     }, kChanged, 0, -1},
    // A file that grows is walked at its size at open, and said to have changed.
    {"bytes_appended", [](const auto& path) {
         std::ofstream out(path, std::ios::binary | std::ios::app);
         out << recordingAtom(kRecordingAtoms);
     }, kChanged, kRecordingAtoms, 0},
};

class ChangedFile : public testing::TestWithParam<ChangeCase> {};

// atomtrace blocks writing its trace early in the file; the file is then
// changed, and the pipe drained. However the change falls, the run must end
// with status 1 and one line about the file, after the finished lines, and
// never with a verdict about bytes the file did not hold.
TEST_P(ChangedFile, EndsWithTheFinishedLinesAndOneLineSayingWhy) {
    // qemu-s390x hands the program a wrong fault address with SIGBUS (the
    // address's low half lands in the high half of the field), so atomtrace
    // rightly takes the fault for one of its own there.
    if (runUnder().find("qemu-s390x") != std::string::npos) {
        GTEST_SKIP() << "qemu-s390x reports bus errors at a wrong address";
    }
    const ChangeCase& changeCase = GetParam();
    TempDir dir;
    const auto path = dir.file("recording.mov", recording());
    const auto [child, readEnd] = spawnOnTracePipe(path, dir);
    awaitFullPipe(readEnd);
    // A later time stamp than the one at open, even on a coarse clock.
    usleep(20000);
    changeCase.change(path);
    const Bytes errorOutput = drain(readEnd);

    EXPECT_EQ(waitForExit(child), 1);
    const Bytes message = "File \"" + path.string() + changeCase.lastLine;
    ASSERT_GE(errorOutput.size(), message.size());
    EXPECT_EQ(errorOutput.substr(errorOutput.size() - message.size()), message);
    const Bytes before = errorOutput.substr(0, errorOutput.size() - message.size());
    // Nothing lost and nothing half-written.
    const Bytes intact = recordingTrace(changeCase.intactAtoms);
    ASSERT_TRUE(before.compare(0, intact.size(), intact) == 0) << "the lines before the cut differ from the intact ones";
    if (changeCase.linesPastIntact >= 0) {
        EXPECT_LE(std::count(before.begin() + static_cast<std::ptrdiff_t>(intact.size()), before.end(), '\n'),
                  changeCase.linesPastIntact)
            << "lines past the cut";
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedFile, testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<ChangeCase>& test) { return std::string(test.param.name); });

// A regular file that is empty when opened is read, not mapped, and must be
// watched all the same: a recording that has just started, or an editor
// saving in place, can put bytes there between the open and the read. The
// shim holds the status query at open until the test has written them.
TEST(WrittenAfterOpen, EmptyFileThatGainsBytesIsSaidToHaveChanged) {
    if (!runUnder().empty()) {
        GTEST_SKIP() << "atomtrace runs under " << runUnder() << ", which the preloaded library cannot reach";
    }
    if (!dynamicallyLinked(atomtraceBinary())) {
        GTEST_SKIP() << atomtraceBinary() << " is linked statically: nothing is preloaded into it";
    }
    TempDir dir;
    const auto path = dir.file("recording.mov", "");
    const auto fifo = dir.path() / "written.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The shim opens the FIFO to read once it holds the status query. The
    // writer waits for that, but not for ever, should the shim hold none.
    bool held = false;
    std::thread writer([&] {
        for (int tries = 0; tries < 2000 && !held; ++tries) {
            const int end = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (end < 0) {
                usleep(10000);
                continue;
            }
            writeFile(path, atom("ftyp", "qt  " + zeros(8)));
            close(end);
            held = true;
        }
    });
    const Outcome outcome = runCommand(atomtraceCommand({"atomtrace", path.string()}), {}, -1,
                                       {"LD_PRELOAD=" ATOMTRACE_EMPTY_AT_OPEN_SHIM, "ATOMTRACE_PAUSE_FIFO=" + fifo.string(),
                                        "ASAN_OPTIONS=exitcode=86:handle_sigbus=0:verify_asan_link_order=0"});
    writer.join();
    ASSERT_TRUE(held) << "the preloaded library held no status query of atomtrace's";
    expectOutcome(outcome,
                  sizeLine(20) + line(0, "ftyp (20 bytes)") + line(0, ":71742020:00000000:00000000") + "File \"" +
                      path.string() + kChanged,
                  1);
}

// A FUSE or network file system may keep a file's attributes for a while
// (libfuse's attr_timeout, as sshfs and NFS clients do), so a status query
// that trusts them misses a rewrite in place under the walk; the check
// before the verdict must have them fetched again.
TEST(ReadFault, CachedAttributesStillShowARewriteInPlace) {
    // statx is Linux's: a binary without it (a POSIX-only or static musl
    // build, or another system) takes the status with fstat, which such a
    // mount answers from its cache.
    if (readFile(atomtraceBinary()).find(std::string("statx", sizeof "statx")) == std::string::npos) {
        GTEST_SKIP() << atomtraceBinary() << " does not call statx: its fstat is answered from the mount's cache";
    }
    TempDir dir;
    const auto source = dir.file("recording.mov", recording());
    MovieFsMount fs(source, {"--attr-timeout", "1"});
    if (!fs.mounted()) GTEST_SKIP() << fs.whyNotMounted();
    const auto [child, readEnd] = spawnOnTracePipe(fs.movie(), dir);
    awaitFullPipe(readEnd);
    usleep(20000);
    {
        std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
        const Bytes other = recording(0xBADF00D);
        out.write(other.data(), static_cast<std::streamsize>(other.size()));
    }
    const Bytes errorOutput = drain(readEnd);
    EXPECT_EQ(waitForExit(child), 1);
    const Bytes message = "File \"" + fs.movie().string() + kChanged;
    ASSERT_GE(errorOutput.size(), message.size());
    EXPECT_EQ(errorOutput.substr(errorOutput.size() - message.size()), message);
}

// A parent may hand atomtrace a non-blocking standard error and read it
// slowly: every line must still arrive, and the run end as it would.
TEST(NonBlockingTrace, SlowReaderGetsEveryLine) {
    TempDir dir;
    const auto path = dir.file("recording.mov", recording());
    const auto [child, readEnd] = spawnOnTracePipe(path, dir, O_NONBLOCK);
    awaitFullPipe(readEnd);
    usleep(100000);
    const Bytes errorOutput = drain(readEnd);
    EXPECT_EQ(waitForExit(child), 0);
    EXPECT_TRUE(errorOutput == recordingTrace(kRecordingAtoms)) << "the trace differs from the intact one";
}

// A parent may leave standard output non-blocking, and its reader be slow:
// the help waits until the pipe takes it, as the trace does.
TEST(CommandLine, HelpWaitsForAFullNonBlockingOutput) {
    const Command help = underBash("exec \"$@\" >&0 <&-", {"atomtrace", "--help"});
    const Bytes text = runCommand(underBash("exec \"$@\"", {"atomtrace", "--help"})).standardOutput;
    ASSERT_FALSE(text.empty());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    // The pipe is filled to the brim before atomtrace starts.
    const Bytes filler(1 << 16, '.');
    std::size_t filled = 0;
    for (ssize_t written; (written = write(ends[1], filler.data(), filler.size())) > 0;) {
        filled += static_cast<std::size_t>(written);
    }
    Bytes drained;
    std::thread reader([&] {
        usleep(200000);
        fcntl(ends[0], F_SETFL, 0);
        drained = drain(ends[0]);
    });
    // The write end becomes atomtrace's standard input, which bash moves to
    // its standard output.
    const Outcome outcome = runCommand(help, {}, ends[1]);
    reader.join();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errorOutput, "");
    ASSERT_EQ(drained.size(), filled + text.size());
    EXPECT_EQ(drained.substr(filled), text);
}

}  // namespace
