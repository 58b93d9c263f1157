// SPDX-License-Identifier: MIT
// Check mode end to end: atomtrace --check on folder trees and lists of
// files, its exact lines on standard output, its summary on standard error
// and its status; and each file walked as a run of its own would walk it,
// whatever the files before it did.

#include "atom_builder.h"
#include "movie_fs_mount.h"
#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace fixture;

namespace {

const std::filesystem::path kSample = std::filesystem::path(ATOMTRACE_SAMPLES) / "sample.mov";

// atomtrace with `arguments` (after argument zero), run in `folder`, so that
// the paths it shows are relative.
Outcome checkIn(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                const std::string& script = "cd \"$FOLDER\" && exec \"$@\"") {
    std::vector<std::string> argv = {"atomtrace"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(underBash(script, argv), {}, -1, {"FOLDER=" + folder.string()});
}

// The summary line; `kinds` counts the broken files by kind, as in
// "1 cut short, 2 damaged", and is empty when none is broken.
std::string summary(const int checked, const int ok, const int broken, const int unreadable, const int skipped,
                    const std::string& kinds = "") {
    return "atomtrace: " + std::to_string(checked) + (checked == 1 ? " file" : " files") + " checked: " +
           std::to_string(ok) + " ok, " + std::to_string(broken) + " broken" + (kinds.empty() ? "" : " (" + kinds + ")") +
           ", " + std::to_string(unreadable) + " unreadable; " + std::to_string(skipped) + " skipped\n";
}

// What only a POSIX system's file system holds: names of any bytes but "/"
// and NUL, FIFOs and symbolic links. A Windows name is UTF-16 and holds no
// control character, Windows has no FIFOs, and Wine shows a host's
// symbolic link as the file or folder it names: the tree a Windows build is
// checked on leaves those out.
bool treeHasPosixEntries() { return !binaryIsForWindows(); }

// The words for a file or a folder of a path that does not exist: the
// system's own (Wine's, for a Windows build).
std::string noSuchFolder() { return binaryIsForWindows() ? "Path not found" : "No such file or directory"; }

// How a path below a folder named shows on a Windows build: joined with
// "\\", as the folder was named without a "/" (in JSON, "\\" is escaped).
std::string joinedAsNamed(std::string lines, const bool json = false) {
    if (treeHasPosixEntries()) return lines;
    std::string joined;
    for (const char c : lines) joined += c != '/' ? std::string(1, c) : json ? "\\\\" : "\\";
    return joined;
}

// The lines of a tree as a Windows build shows them: without the entries of
// treeHasPosixEntries, its reason for a missing file in its own words, and
// its paths joined as the folder was named, unless it was named with "/".
std::string treeLines(const std::string& lines, const bool namedWithSlash = false) {
    if (treeHasPosixEntries()) return lines;
    std::istringstream in(lines);
    std::string shown;
    for (std::string line; std::getline(in, line);) {
        for (const char* name : {"tree/bad\\", "tree/new\\"}) {
            if (line.find(name) != std::string::npos) line.clear();
        }
        if (line.empty()) continue;
        const std::size_t reason = line.find("No such file or directory");
        if (reason != std::string::npos) line.replace(reason, 25, noSuchFile());
        shown += namedWithSlash ? line + "\n" : joinedAsNamed(line + "\n", line[0] == '{');
    }
    return shown;
}

// The summary of a tree: on Windows, two fewer files ok (the names of bytes
// and with a newline) and three fewer skipped (the FIFO and the two links).
std::string treeSummary(const int checked, const int ok, const int broken, const int unreadable, const int skipped,
                        const std::string& kinds) {
    if (treeHasPosixEntries()) return summary(checked, ok, broken, unreadable, skipped, kinds);
    return summary(checked - 2, ok - 2, broken, unreadable, skipped - 3, kinds);
}

const Bytes kCutShort = sizedAtom(100, "moov") + atom("free");         // a moov of 100 bytes in a file of 16
const Bytes kChildTooLong = atom("moov", sizedAtom(100, "free"));      // its child claims 100
const Bytes kSmallMovie = atom("free", hex("abcd"));                   // 10 bytes

// A tree of what a folder of phone videos holds: movies sound and broken,
// names a terminal must not see raw, and entries that are no movies to
// check: a note, a photo of another kind, a FIFO named like a movie, links.
void makeTree(const std::filesystem::path& tree) {
    std::filesystem::create_directories(tree / "b");
    std::filesystem::create_directories(tree / "c");
    std::filesystem::copy_file(kSample, tree / "a.mov");
    writeFile(tree / "b" / "broken.MP4", kCutShort);
    writeFile(tree / "b" / "deep.heic", kChildTooLong);
    writeFile(tree / "b" / "notes.txt", kCutShort);
    writeFile(tree / "empty.mp4", "");
    writeFile(tree / "photo.JPG", kCutShort);
    if (treeHasPosixEntries()) {
        ASSERT_EQ(mkfifo((tree / "b" / "x.mp4").c_str(), 0600), 0);
        writeFile(tree / "bad\xff.mov", kSmallMovie);
        std::filesystem::create_symlink("a.mov", tree / "link.mov");
        std::filesystem::create_symlink("loop.mp4", tree / "loop.mp4");
        writeFile(tree / "new\nline.m4a", kSmallMovie);
    }
    writeFile(tree / "z.jxl", kCutShort);
}

const std::vector<std::string> kTreeArguments = {"--check", "tree", "missing.mov"};

const std::string kTreeLines =
    "tree/a.mov: ok\n"
    "tree/b/broken.MP4: cut short: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!\n"
    "tree/b/deep.heic: damaged: Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!\n"
    "tree/bad\\xff.mov: ok\n"
    "tree/empty.mp4: empty: Size 0 too small to be an atom at 0!\n"
    "tree/new\\x0aline.m4a: ok\n"
    "missing.mov: cannot read: No such file or directory\n";

TEST(CheckMode, TreeInEachForm) {
    TempDir dir;
    makeTree(dir.path() / "tree");
    struct Form {
        const char* option;
        std::string lines;
    };
    const Form forms[] = {
        {nullptr, kTreeLines},
        {"--quiet",
         "tree/b/broken.MP4: cut short: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!\n"
         "tree/b/deep.heic: damaged: Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!\n"
         "tree/empty.mp4: empty: Size 0 too small to be an atom at 0!\n"
         "missing.mov: cannot read: No such file or directory\n"},
        {"--json",
         R"({"type":"file","path":"tree/a.mov","verdict":"ok","size":20423,"streamable":false}
{"type":"file","path":"tree/b/broken.MP4","verdict":"broken","kind":"cut_short","message":"Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!","offset":0,"size":16}
{"type":"file","path":"tree/b/deep.heic","verdict":"broken","kind":"damaged","message":"Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!","offset":8,"size":16}
{"type":"file","path":"tree/bad\udcff.mov","path_bytes":"dHJlZS9iYWT/Lm1vdg==","verdict":"ok","size":10}
{"type":"file","path":"tree/empty.mp4","verdict":"broken","kind":"empty","message":"Size 0 too small to be an atom at 0!","offset":0,"size":0}
{"type":"file","path":"tree/new\u000aline.m4a","verdict":"ok","size":10}
{"type":"file","path":"missing.mov","verdict":"unreadable","message":"cannot read: No such file or directory"}
)" + std::string(treeHasPosixEntries()
                     ? R"({"type":"summary","files":7,"ok":3,"broken":3,"kinds":{"cut_short":1,"empty":1,"damaged":1},"unreadable":1,"skipped":6})"
                     : R"({"type":"summary","files":5,"ok":1,"broken":3,"kinds":{"cut_short":1,"empty":1,"damaged":1},"unreadable":1,"skipped":3})") +
             "\n"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.option == nullptr ? "plain" : form.option);
        std::vector<std::string> arguments = kTreeArguments;
        if (form.option != nullptr) arguments.insert(arguments.begin() + 1, form.option);
        const Outcome outcome = checkIn(dir.path(), arguments);
        EXPECT_EQ(outcome.standardOutput, treeLines(form.lines));
        EXPECT_EQ(outcome.errorOutput, treeSummary(7, 3, 3, 1, 6, "1 cut short, 1 empty, 1 damaged"));
        EXPECT_EQ(outcome.status, 2);
    }
}

// Python's json module reads every line, and os.fsencode gives each path's
// bytes back, the escaped ones too.
TEST(CheckMode, JsonReadsBackWithPythonsJsonModule) {
    if (std::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    makeTree(dir.path() / "tree");
    // A Windows name holds no quote, backslash or control byte.
    const std::string odd = treeHasPosixEntries() ? "quote\" back\\slash \x1b[31m \xc2\x85 \xc3\xa9t\xc3\xa9.mp4"
                                                  : "quote \xc2\x85 \xc3\xa9t\xc3\xa9.mp4";
    writeFile(dir.path() / "tree" / odd, kSmallMovie);
    const Outcome outcome = checkIn(
        dir.path(), {"--check", "--json", "tree"},
        "cd \"$FOLDER\" && \"$@\" | python3 -c 'import json, os, sys\n"
        "for line in sys.stdin:\n"
        "    report = json.loads(line)\n"
        "    if report[\"type\"] != \"file\": continue\n"
        "    print(os.fsencode(report[\"path\"]).hex(), report[\"verdict\"], report.get(\"kind\"), report.get(\"offset\"),\n"
        "          report[\"size\"])'");
    std::string expected;
    for (const auto& [path, verdict, kind, offset, size] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string, int>>{
             {"tree/a.mov", "ok", "None", "None", 20423},
             {"tree/b/broken.MP4", "broken", "cut_short", "0", 16},
             {"tree/b/deep.heic", "broken", "damaged", "8", 16},
             {"tree/bad\xff.mov", "ok", "None", "None", 10},
             {"tree/empty.mp4", "broken", "empty", "0", 0},
             {"tree/new\nline.m4a", "ok", "None", "None", 10},
             {"tree/" + odd, "ok", "None", "None", 10}}) {
        if (!treeHasPosixEntries() && (path == "tree/bad\xff.mov" || path == "tree/new\nline.m4a")) continue;
        static constexpr char kHex[] = "0123456789abcdef";
        for (const char c : joinedAsNamed(path)) {
            expected += kHex[static_cast<unsigned char>(c) >> 4];
            expected += kHex[static_cast<unsigned char>(c) & 15];
        }
        expected += " " + verdict + " " + kind + " " + offset + " " + std::to_string(size) + "\n";
    }
    EXPECT_EQ(outcome.standardOutput, expected);
    EXPECT_EQ(outcome.status, 0);  // python's
}

// However many files are walked at once, the lines come in the same order,
// byte for byte: here a tree where large and small, sound and broken files
// alternate, so that workers finish them out of order.
TEST(CheckMode, SameLinesWhateverTheJobs) {
    TempDir dir;
    makeTree(dir.path() / "tree");
    Bytes large;
    for (std::uint32_t i = 0; i < 50000; ++i) large += atom("free", be32(i));
    std::filesystem::create_directory(dir.path() / "tree" / "many");
    for (int i = 0; i < 120; ++i) {
        const char* name = i % 3 == 0 ? "large.mp4" : i % 3 == 1 ? "cut.mov" : "small.m4v";
        writeFile(dir.path() / "tree" / "many" / (std::to_string(i / 10) + "-" + std::to_string(i % 10) + name),
                  i % 3 == 0 ? large : i % 3 == 1 ? kCutShort : kSmallMovie);
    }
    const Outcome one = checkIn(dir.path(), {"--check", "--jobs", "1", "tree", "missing.mov"});
    EXPECT_EQ(one.status, 2);
    EXPECT_EQ(one.errorOutput, treeSummary(127, 83, 43, 1, 6, "41 cut short, 1 empty, 1 damaged"));
    for (const char* jobs : {"2", "8"}) {
        SCOPED_TRACE(jobs);
        const Outcome many = checkIn(dir.path(), {"--jobs", jobs, "--check", "tree", "missing.mov"});
        EXPECT_EQ(many.standardOutput, one.standardOutput);
        EXPECT_EQ(many.errorOutput, one.errorOutput);
        EXPECT_EQ(many.status, one.status);
    }
}

// Each file is walked from a fresh state: what a file before it set (the
// depth at its message, classic mode's MP4 layout from an "ftyp", the media
// of the track its message stands in) must not change the verdict on the
// next one.
// --jobs' default is the number of processors the run may use. Given one
// by taskset, it walks its files itself; given two, it hands the first to a
// worker. Which of them opens a FIFO named shows it: when the FIFO's writer
// gets its reader, the run has a child, or none.
TEST(CheckMode, DefaultJobsAreTheProcessorsTheRunMayUse) {
    if (!treeHasPosixEntries()) GTEST_SKIP() << "Windows has no FIFOs and no taskset";
    if (!runUnder().empty()) GTEST_SKIP() << "atomtrace runs under " << runUnder() << ", itself a process to count";
    if (std::system("taskset -p $$ >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is missing";
    // A binary that does not ask (a POSIX-only build, a stripped static one)
    // takes the processors online.
    if (readFile(atomtraceBinary()).find(std::string("sched_getaffinity", sizeof "sched_getaffinity")) ==
        std::string::npos) {
        GTEST_SKIP() << atomtraceBinary() << " does not ask which processors it may use";
    }
    const auto childrenOf = [](const pid_t pid) {
        return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    };
    if (!std::filesystem::exists(childrenOf(getpid()))) GTEST_SKIP() << "/proc does not list a process's children";
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<std::string> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) processors.push_back(std::to_string(cpu));
    }
    for (std::size_t given = 1; given <= processors.size(); ++given) {
        SCOPED_TRACE(std::to_string(given) + " processors");
        TempDir dir;
        const auto fifo = dir.path() / "movie.mp4";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string list = given == 1 ? processors[0] : processors[0] + "," + processors[1];
        const int errorFd = open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(errorFd, 0);
        const pid_t run = spawn({{"taskset", "-c", list, atomtraceBinary(), "--check", fifo.string()}, false}, -1,
                                errorFd, (dir.path() / "stdout").string());
        close(errorFd);
        // The writer's open succeeds once the FIFO has its reader.
        int writer = -1;
        for (int waited = 0; writer < 0 && waited < 1000; ++waited) {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string workers = readFile(childrenOf(run));
        if (writer >= 0) {
            EXPECT_TRUE(writeAll(writer, kSmallMovie.data(), kSmallMovie.size()));
            close(writer);
        }
        EXPECT_EQ(waitForExit(run), 0);
        ASSERT_GE(writer, 0) << "the FIFO was never opened";
        EXPECT_EQ(workers.empty(), given == 1) << "its children: " << workers;
        EXPECT_EQ(readFile(dir.path() / "stdout"), fifo.string() + ": ok\n");
    }
}

TEST(CheckMode, EachFileWalkedAsARunOfItsOwn) {
    // An "mp4a" of 30 payload bytes: its header is 28 bytes in an MP4 file,
    // 44 in a QuickTime one.
    const Bytes soundAtom = atom("mp4a", zeros(30));
    // A "raw " description read as video after a video handler, as sound
    // (of 28 header bytes, then zeros) elsewhere.
    const Bytes videoFields = zeros(6) + hex("0001") + zeros(70);
    const Bytes rawDescription = atom("stsd", zeros(4) + be32(1), atom("raw ", videoFields));
    struct Case {
        const char* name;
        const char* mode;
        Bytes first;
        Bytes second;
    };
    const Case cases[] = {
        {"depth_of_a_message", "--modern", atom("moov", atom("moov", atom("moov", sizedAtom(100, "free")))),
         be32(0) + "free" + hex("abcd")},
        {"mp4_layout_of_an_ftyp", "--classic", atom("ftyp", Bytes("qt  ") + zeros(4)), soundAtom},
        {"media_of_a_track", "--modern",
         atom("moov", atom("trak", atom("mdia", atom("hdlr", zeros(4) + "mhlr" + "vide" + zeros(12))),
                           sizedAtom(100, "free"))),
         rawDescription},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.file("first.mp4", c.first);
        dir.file("second.mp4", c.second);
        const Outcome alone = checkIn(dir.path(), {"--check", c.mode, "second.mp4"});
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(jobs);
            const Outcome after =
                checkIn(dir.path(), {"--check", c.mode, "--jobs", jobs, "first.mp4", "first.mp4", "second.mp4"});
            const std::string& lines = after.standardOutput;
            const std::size_t lastLine = lines.rfind('\n', lines.size() - 2) + 1;
            EXPECT_EQ(lines.substr(lastLine), alone.standardOutput);
        }
    }
}

// The extensions the manual page lists are those checked in a folder, in
// any case; a near miss is skipped.
TEST(CheckMode, ExtensionsOfTheManualPage) {
    const std::string page = readFile(ATOMTRACE_MAN_PAGE);
    const std::size_t lead = page.find("these are checked:\n.Bd -literal -offset indent\n");
    ASSERT_NE(lead, std::string::npos) << "the manual page lists no extensions";
    const std::size_t start = page.find('\n', page.find(".Bd", lead)) + 1;
    std::istringstream words(page.substr(start, page.find(".Ed", start) - start));
    TempDir dir;
    int listed = 0;
    std::set<std::string> extensions;
    for (std::string extension; words >> extension; ++listed) {
        extensions.insert(extension);
        if (listed % 2 == 1) {
            for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        dir.file("movie." + extension, kSmallMovie);
    }
    // The extensions that the brands' and the formats' documents give to
    // files of boxes: sequences of images, JPEG 2000 in its forms, fragments.
    for (const char* needed : {"hej2", "avci", "avcs", "heics", "heifs", "avifs", "hif", "mj2", "mjp2", "ismv", "isma",
                               "ismt", "dash", "m4s", "cmfv", "cmfa", "cmft", "m4i"}) {
        EXPECT_EQ(extensions.count(needed), 1u) << needed;
    }
    for (const char* name : {"movie.jxl", "movie.mp3", "movie.jpg", "movie.mp4.txt", "mp4", "movie.mp4~"}) {
        dir.file(name, kSmallMovie);
    }
    const Outcome outcome = runWithArgv({"atomtrace", "--check", "--quiet", dir.path().string()});
    EXPECT_EQ(outcome.errorOutput, summary(listed, listed, 0, 0, 6));
    EXPECT_EQ(outcome.status, 0);
}

// A misspelt folder, or one that gives no file to check, is no pass, beside
// other paths too: a folder named gets a line of its own, as it was named.
TEST(CheckMode, NoFileCheckedIsNoPass) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "empty");
    std::filesystem::create_directories(dir.path() / "notes" / "old");  // a tree of no movies
    writeFile(dir.path() / "notes" / "todo.txt", "");
    dir.file("good.mp4", kSmallMovie);
    const std::string noFile = ": cannot read: no movie or photo in this folder\n";
    struct Case {
        std::vector<std::string> paths;
        std::string lines;
        std::string summaryLine;
    };
    const Case cases[] = {
        {{"Vidoes"}, "Vidoes: cannot read: " + noSuchFile() + "\n", summary(1, 0, 0, 1, 0)},
        {{"empty"}, "empty" + noFile, summary(1, 0, 0, 1, 0)},
        {{"notes"}, "notes" + noFile, summary(1, 0, 0, 1, 1)},
        {{"good.mp4", "empty/"}, "good.mp4: ok\nempty/" + noFile, summary(2, 1, 0, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.back());
        std::vector<std::string> arguments = {"--check"};
        arguments.insert(arguments.end(), c.paths.begin(), c.paths.end());
        const Outcome outcome = checkIn(dir.path(), arguments);
        EXPECT_EQ(outcome.standardOutput, c.lines);
        EXPECT_EQ(outcome.errorOutput, c.summaryLine);
        EXPECT_EQ(outcome.status, 2);
    }
}

// find -print0 feeds the paths; a folder among them is walked, as a PATH is.
TEST(CheckMode, PathsFromFilesZeroFrom) {
    TempDir dir;
    makeTree(dir.path() / "tree");
    const Outcome outcome =
        checkIn(dir.path(), {"--check", "--files0-from", "-"},
                "cd \"$FOLDER\" && { find tree -mindepth 1 -maxdepth 1 -name b -print0; printf 'missing.mov'; } | "
                "exec \"$@\"");
    EXPECT_EQ(outcome.standardOutput,
              "tree/b/broken.MP4: cut short: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!\n"
              "tree/b/deep.heic: damaged: Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!\n"
              "missing.mov: cannot read: " + noSuchFile() + "\n");
    EXPECT_EQ(outcome.errorOutput,
              summary(3, 0, 2, 1, treeHasPosixEntries() ? 2 : 1, "1 cut short, 1 damaged"));  // the FIFO
    EXPECT_EQ(outcome.status, 2);

    const Outcome listed = checkIn(dir.path(), {"--check", "--files0-from", "list"},
                                   "cd \"$FOLDER\" && find tree -name '*.mov' -type f -print0 | LC_ALL=C sort -z >list && "
                                   "exec \"$@\"");
    EXPECT_EQ(listed.standardOutput, treeLines("tree/a.mov: ok\ntree/bad\\xff.mov: ok\n", true));
    EXPECT_EQ(listed.status, 0);
}

// "-" is one movie on standard input; a file named on the command line is
// checked whatever its name; the options come in any order before the paths.
TEST(CheckMode, StandardInputAndNamedFiles) {
    TempDir dir;
    dir.file("photo.JPG", kSmallMovie);
    const Outcome outcome = checkIn(dir.path(), {"--quiet", "--check", "--jobs", "2", "--", "-", "photo.JPG"},
                                    "cd \"$FOLDER\" && exec \"$@\" <photo.JPG");
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.errorOutput, summary(2, 2, 0, 0, 0));
    EXPECT_EQ(outcome.status, 0);
    const Outcome piped = checkIn(dir.path(), {"--check", "--json", "-"}, "cd \"$FOLDER\" && printf x | exec \"$@\"");
    EXPECT_EQ(piped.standardOutput,
              "{\"type\":\"file\",\"path\":\"-\",\"verdict\":\"broken\",\"kind\":\"not_a_movie\",\"message\":\"Size 1 too "
              "small to be an atom at "
              "0!\",\"offset\":0,\"size\":1}\n"
              "{\"type\":\"summary\",\"files\":1,\"ok\":0,\"broken\":1,\"kinds\":{\"not_a_movie\":1},\"unreadable\":0,\"skipped\":0}\n");
    EXPECT_EQ(piped.errorOutput, "atomtrace: 1 file checked: 0 ok, 1 broken (1 not a movie), 0 unreadable; 0 skipped\n");
    EXPECT_EQ(piped.status, 1);
}

// The JSON offset is that of the atom the message names: the child whose
// size is wrong, the container that lacks a child, the "mdat" with no index.
TEST(CheckMode, JsonOffsetOfTheAtomTheMessageNames) {
    TempDir dir;
    const Bytes fileType = atom("ftyp", Bytes("isom") + zeros(4));
    dir.file("child.mp4", kChildTooLong);
    dir.file("lacks.mp4", fileType + atom("moov", atom("free")));
    dir.file("unindexed.mp4", fileType + atom("mdat", hex("abcd")));
    const Outcome outcome = checkIn(dir.path(), {"--check", "--json", "child.mp4", "lacks.mp4", "unindexed.mp4"});
    EXPECT_EQ(outcome.standardOutput,
              R"({"type":"file","path":"child.mp4","verdict":"broken","kind":"damaged","message":"Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!","offset":8,"size":16}
{"type":"file","path":"lacks.mp4","verdict":"broken","kind":"damaged","message":"Atom moov at 16 lacks a mvhd atom!","offset":16,"size":32}
{"type":"file","path":"unindexed.mp4","verdict":"broken","kind":"no_index","message":"Atom mdat at 16 stands in a file with no moov, moof or meta!","offset":16,"size":26}
{"type":"summary","files":3,"ok":0,"broken":3,"kinds":{"no_index":1,"damaged":2},"unreadable":0,"skipped":0}
)");
    EXPECT_EQ(outcome.status, 1);
}

// Each kind of broken file: its words between the path and the message on
// its line, its JSON name beside the message, and the summary's count of
// each kind, in the kinds' order whatever the order of the files. An ok
// file's line and an unreadable one's stay as they were.
TEST(CheckMode, EachKindOnItsLineInJsonAndInTheSummary) {
    const Bytes fileType = atom("ftyp", Bytes("isom") + zeros(4));  // 16 bytes
    const Bytes movie = atom("moov", atom("rmra"));                  // 16 bytes
    // An "iloc" of one item whose one extent, 10 bytes at 5000, lies past
    // the end of the file.
    const Bytes extentPastTheEnd =
        atom("iloc", zeros(4) + hex("4400") + be16(1) + be16(1) + be16(0) + be16(1) + be32(5000) + be32(10));
    struct Case {
        const char* path;
        Bytes file;
        const char* words;  // on the line, or nullptr for a file that is ok
        const char* json;
        const char* message;
        int offset;  // of the atom the message names
    };
    const Case cases[] = {
        {"damaged.mp4", kChildTooLong, "damaged", "damaged", "Saw bad atom size 100 at 8 (expected >= 8 and <= 8)!", 8},
        {"unknown.mp4", movie + Bytes(atom("zzzz")), "unknown code", "unknown_code", "UNKNOWN atom type zzzz at 16", 16},
        {"good.mp4", movie, nullptr, nullptr, nullptr, 0},
        {"trailing.mp4", movie + "abc", "trailing bytes", "trailing_bytes", "Size 3 too small to be an atom at 16!", 16},
        {"empty.mp4", "", "empty", "empty", "Size 0 too small to be an atom at 0!", 0},
        {"photo.jpg", hex("ffd8ffe000104a4649460001"), "not a movie", "not_a_movie",
         "Saw bad atom size 4292411360 at 0 (expected >= 8 and <= 12)!", 0},
        {"type_alone.mp4", fileType, "not a movie", "not_a_movie",
         "Atom ftyp at 0 stands in a file with no moov, moof or meta!", 0},
        {"unfinished.mov", fileType + Bytes(atom("mdat", zeros(8))), "no index", "no_index",
         "Atom mdat at 16 stands in a file with no moov, moof or meta!", 16},
        {"cut.mp4", kCutShort, "cut short", "cut_short", "Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!", 0},
        {"extent_cut.heic", extentPastTheEnd + movie, "cut short", "cut_short",
         "Data at 5009 named by iloc at 0 lies past the end of the file (46 bytes)!", 0},
    };
    TempDir dir;
    std::vector<std::string> paths;
    std::string lines, objects;
    for (const Case& c : cases) {
        dir.file(c.path, c.file);
        paths.push_back(c.path);
        const std::string path = c.path, size = std::to_string(c.file.size());
        if (c.words == nullptr) {
            lines += path + ": ok\n";
            objects += R"({"type":"file","path":")" + path + R"(","verdict":"ok","size":)" + size + "}\n";
            continue;
        }
        lines += path + ": " + c.words + ": " + c.message + "\n";
        objects += R"({"type":"file","path":")" + path + R"(","verdict":"broken","kind":")" + c.json +
                   R"(","message":")" + c.message + R"(","offset":)" + std::to_string(c.offset) + R"(,"size":)" +
                   size + "}\n";
    }
    paths.push_back("missing.mp4");
    lines += "missing.mp4: cannot read: " + noSuchFile() + "\n";
    objects += R"({"type":"file","path":"missing.mp4","verdict":"unreadable","message":"cannot read: )" + noSuchFile() +
               "\"}\n" + R"({"type":"summary","files":11,"ok":1,"broken":9,"kinds":{"cut_short":2,"no_index":1,"not_a_movie":2,"empty":1,"trailing_bytes":1,"unknown_code":1,"damaged":1},"unreadable":1,"skipped":0})" + "\n";
    const std::string summaryLine =
        "atomtrace: 11 files checked: 1 ok, 9 broken (2 cut short, 1 no index, 2 not a movie, 1 empty, 1 trailing "
        "bytes, 1 unknown code, 1 damaged), 1 unreadable; 0 skipped\n";
    // In this process, and through the workers' pipes.
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> arguments = {"--check", "--strict", "--jobs", jobs};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const Outcome outcome = checkIn(dir.path(), arguments);
        EXPECT_EQ(outcome.standardOutput, lines);
        EXPECT_EQ(outcome.errorOutput, summaryLine);
        EXPECT_EQ(outcome.status, 2);
        arguments.insert(arguments.begin() + 1, "--json");
        const Outcome json = checkIn(dir.path(), arguments);
        EXPECT_EQ(json.standardOutput, objects);
        EXPECT_EQ(json.errorOutput, summaryLine);
    }
}

constexpr char kWorkerOption[] =
    "Option \"--check-worker\" is atomtrace's own: check mode starts its workers with it\n";

// A wrong command line in check mode: a message, the usage line, status 2.
TEST(CheckMode, WrongCommandLines) {
    // Where the runner passes another argument zero on, the usage line names
    // it: the line is then taken from the shortest wrong command line.
    const std::string usage =
        argumentZeroIsKept()
            ? "Usage: atomtrace --check [--classic] [--strict] [--quiet] [--json] [--jobs N] [--files0-from FILE] [--] "
              "PATH...\n"
            : runWithArgv({"atomtrace", "--check"}).errorOutput;
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    const Case cases[] = {
        {{"--check"}, ""},
        {{"--check", "--jobs"}, ""},
        {{"--check", "--classic", "--strict", "x"}, "Option \"--strict\" needs --modern\n"},
        {{"--check", "--files0-from", "-", "x"}, "PATH operands cannot go with --files0-from\n"},
        {{"--jobs", "0", "--check", "x"}, "Option \"--jobs\" needs a count from 1 to 1024\n"},
        {{"--check", "--jobs", "2x", "x"}, "Option \"--jobs\" needs a count from 1 to 1024\n"},
        {{"--check", "--bogus\x1b", "x"}, "Unknown option \"--bogus\\x1b\"\n"},
        {{"--check", "--help"}, ""},
        {{"--check-worker", "x.mp4"}, kWorkerOption},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"atomtrace"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        SCOPED_TRACE(argv.back());
        const Outcome outcome = runWithArgv(argv);
        EXPECT_EQ(outcome.errorOutput, c.message + usage);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.status, 2);
    }
    // A worker's option with no pipe of paths, as a user would type it.
    const Outcome worker = runCommand(underBash("exec \"$@\" 3<&-", {"atomtrace", "--check-worker"}));
    EXPECT_EQ(worker.errorOutput.substr(0, std::strlen(kWorkerOption)), kWorkerOption);
    EXPECT_EQ(worker.status, 2);
    // The list that cannot be read.
    const Outcome list = runWithArgv({"atomtrace", "--check", "--files0-from", "/nonexistent/list"});
    EXPECT_EQ(list.errorOutput, "atomtrace: cannot read the list of files \"/nonexistent/list\": " + noSuchFolder() +
                                    "\n" + summary(0, 0, 0, 0, 0));
    EXPECT_EQ(list.status, 2);
}

// A symbolic link named on the command line is followed, to a folder too.
TEST(CheckMode, LinkNamedOnTheCommandLineIsFollowed) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    dir.file("real/a.mov", kSmallMovie);
    std::filesystem::create_directory_symlink("real", dir.path() / "videos");
    std::filesystem::create_symlink("real/a.mov", dir.path() / "movie");
    const Outcome outcome = checkIn(dir.path(), {"--check", "videos", "movie"});
    EXPECT_EQ(outcome.standardOutput, joinedAsNamed("videos/a.mov: ok\n") + "movie: ok\n");
    EXPECT_EQ(outcome.status, 0);
}

// --help names check mode and its options.
TEST(CheckMode, HelpNamesTheOptions) {
    const Outcome help = runWithArgv({"atomtrace", "--help"});
    for (const char* option : {"atomtrace --check", "--classic", "--strict", "--quiet", "--json", "--jobs N",
                               "--files0-from FILE"}) {
        EXPECT_NE(help.standardOutput.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.status, 0);
}

// The trace mode takes --classic as its default.
TEST(CheckMode, TraceModeTakesClassic) {
    TempDir dir;
    const auto movie = dir.file("movie", kSmallMovie);
    const Outcome plain = runWithArgv({"atomtrace", movie.string()});
    const Outcome classic = runWithArgv({"atomtrace", "--modern", "--classic", movie.string()});
    EXPECT_EQ(classic.errorOutput, plain.errorOutput);
    EXPECT_EQ(classic.status, 0);
}

// A file and a folder that no one may read but root: the run goes on, their
// lines say why, and the status is 2. Root reads them: the case runs in the
// unprivileged stage.
TEST(CheckMode, UnreadableFileAndFolder) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    TempDir dir;
    dir.file("locked.mov", kSmallMovie);
    dir.file("open.mov", kSmallMovie);
    std::filesystem::create_directory(dir.path() / "shut");
    dir.file("shut/inside.mov", kSmallMovie);
    chmod((dir.path() / "locked.mov").c_str(), 0);
    chmod((dir.path() / "shut").c_str(), 0);
    const Outcome outcome = checkIn(dir.path(), {"--check", "."});
    chmod((dir.path() / "shut").c_str(), 0700);
    EXPECT_EQ(outcome.standardOutput,
              "./locked.mov: cannot read: Permission denied\n"
              "./open.mov: ok\n"
              "./shut: cannot read: Permission denied\n");
    EXPECT_EQ(outcome.errorOutput, summary(3, 1, 0, 2, 0));
    EXPECT_EQ(outcome.status, 2);
}

// A file that shrinks or changes under its walk, or whose medium fails
// under the mapping (a bus error), costs its own line; the run goes on to
// the next file. The tests' file system cuts or touches the movie as the
// walk reads its second page, or fails that read.
TEST(ReadFault, CheckModeGoesOnPastAFileThatFails) {
    if (const char* emulator = emulatorMisplacingBusErrors()) {
        GTEST_SKIP() << emulator << "reports bus errors at a wrong address";
    }
    const auto page = static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
    TempDir dir;
    Bytes recording;
    while (recording.size() < 4 * page) recording += atom("free", be32(static_cast<std::uint32_t>(recording.size())));
    struct Case {
        const char* option;
        const char* reason;
    };
    const Case cases[] = {
        {"--cut-at", "shrank while it was being read"},
        {"--touch-at", "changed while it was being read"},
        {"--fail-after", "Input/output error"},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(c.option) + ", --jobs " + jobs);
            const auto source = dir.file("recording.mov", recording);
            MovieFsMount fs(source, {c.option, std::to_string(page)});
            if (!fs.mounted()) GTEST_SKIP() << fs.whyNotMounted();
            const Outcome outcome = runWithArgv({"atomtrace", "--check", "--jobs", jobs, fs.movie().string(),
                                                 kSample.string()});
            EXPECT_EQ(outcome.standardOutput, fs.movie().string() + ": cannot read: " + c.reason + "\n" +
                                                  kSample.string() + ": ok\n");
            EXPECT_EQ(outcome.errorOutput, summary(2, 1, 0, 1, 0));
            EXPECT_EQ(outcome.status, 2);
        }
    }
}

// A file too long to be read whole into memory is walked through its
// mapping. Each that shrinks, changes or whose medium fails under it costs
// its own line, walked one after another in one process: the bus error of
// the second arrives as the first's did.
TEST(ReadFault, CheckModeTakesTheBusErrorOfEachFile) {
    if (const char* emulator = emulatorMisplacingBusErrors()) {
        GTEST_SKIP() << emulator << "reports bus errors at a wrong address";
    }
    const auto page = static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
    TempDir dir;
    Bytes recording;
    while (recording.size() < std::max<std::uintmax_t>(4 * page, 256 << 10)) {
        recording += atom("free", be32(static_cast<std::uint32_t>(recording.size())));
    }
    const std::pair<const char*, const char*> cases[] = {
        {"--cut-at", "shrank while it was being read"},
        {"--touch-at", "changed while it was being read"},
        {"--fail-after", "Input/output error"},
    };
    for (const auto& [option, reason] : cases) {
        SCOPED_TRACE(option);
        // Each file system cuts or touches a source of its own.
        MovieFsMount first(dir.file("first.mov", recording), {option, std::to_string(page)});
        MovieFsMount second(dir.file("second.mov", recording), {option, std::to_string(page)});
        if (!first.mounted()) GTEST_SKIP() << first.whyNotMounted();
        if (!second.mounted()) GTEST_SKIP() << second.whyNotMounted();
        const Outcome outcome = runWithArgv({"atomtrace", "--check", "--jobs", "1", first.movie().string(),
                                             second.movie().string(), kSample.string()});
        EXPECT_EQ(outcome.standardOutput, first.movie().string() + ": cannot read: " + reason + "\n" +
                                              second.movie().string() + ": cannot read: " + reason + "\n" +
                                              kSample.string() + ": ok\n");
        EXPECT_EQ(outcome.errorOutput, summary(3, 1, 0, 2, 0));
        EXPECT_EQ(outcome.status, 2);
    }
}

// A stream that reaches 4 GiB is refused at once, and the run goes on. A
// 32-bit process runs out of address space first, and says so.
TEST(HugeStream, CheckModeGoesOnPastAStreamOf4GiB) {
    const Outcome outcome = checkIn(kSample.parent_path(), {"--check", "-", "sample.mov"},
                                    "cd \"$FOLDER\" && exec \"$@\" < <(exec cat /dev/zero)");
    const std::string refusal = binaryIs32Bit() ? "Cannot allocate memory"
                                                : "too large (at least 4294967296 bytes; the limit is 4294967295)";
    EXPECT_EQ(outcome.standardOutput, "-: cannot read: " + refusal + "\nsample.mov: ok\n");
    EXPECT_EQ(outcome.errorOutput, summary(2, 1, 0, 1, 0));
    EXPECT_EQ(outcome.status, 2);
}

// A worker that dies walking a file costs that file a line, and the others
// it held are walked: whichever of them it died on, even with reports of
// those before it not yet sent, that one alone is named.
TEST(CheckMode, WorkerThatDiesCostsItsFileALine) {
    if (!treeHasPosixEntries()) GTEST_SKIP() << "nothing is preloaded into a Windows program";
    if (!runUnder().empty()) {
        GTEST_SKIP() << "atomtrace runs under " << runUnder() << ", which nothing is preloaded into";
    }
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "d");
    std::string lines;
    const std::string folder = (dir.path() / "d").string();
    const std::string ending = folder + "/27.mp4";
    for (int i = 10; i < 60; ++i) {
        const std::string path = folder + "/" + std::to_string(i) + ".mp4";
        writeFile(path, kSmallMovie);
        lines += path + (path == ending ? ": cannot read: the check of this file ended with signal 9\n" : ": ok\n");
    }
    const Outcome outcome = runCommand(atomtraceCommand({"atomtrace", "--check", "--jobs", "2", folder}), {}, -1,
                                       {"LD_PRELOAD=" ATOMTRACE_END_AT_OPEN_SHIM, "ATOMTRACE_END_PATH=" + ending,
                                        "ASAN_OPTIONS=exitcode=86:handle_sigbus=0:verify_asan_link_order=0"});
    if (outcome.standardOutput.find("signal") == std::string::npos && outcome.status == 0) {
        GTEST_SKIP() << "nothing was preloaded: atomtrace is linked statically";
    }
    EXPECT_EQ(outcome.standardOutput, lines);
    EXPECT_EQ(outcome.errorOutput, summary(50, 49, 0, 1, 0));
    EXPECT_EQ(outcome.status, 2);
}

// A folder's entry replaced between the listing and the open, as another
// program may replace it at any moment: by a FIFO, which no writer opens, or
// by a symbolic link. Neither is opened as the listing's file was: the entry
// is skipped, as the listing would have skipped it, and the run goes on.
TEST(CheckMode, EntryReplacedAfterTheListingIsSkipped) {
    if (!treeHasPosixEntries()) GTEST_SKIP() << "Windows has no FIFOs, and nothing is preloaded there";
    if (!runUnder().empty()) {
        GTEST_SKIP() << "atomtrace runs under " << runUnder() << ", which nothing is preloaded into";
    }
    for (const char* swapTo : {"fifo", kSample.c_str()}) {
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(swapTo) + ", --jobs " + jobs);
            TempDir dir;
            std::filesystem::create_directory(dir.path() / "d");
            for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) dir.file(std::string("d/") + name, kSmallMovie);
            const auto swapped = dir.path() / "d" / "b.mp4";
            const auto done = dir.path() / "swapped";
            // Should the FIFO be opened to read all the same, a writer comes
            // after a while, and the run ends with a wrong line, not never.
            std::atomic<bool> ended{false};
            std::thread writer([&] {
                for (int waited = 0; waited < 500 && !ended; ++waited) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (std::strcmp(swapTo, "fifo") != 0) return;
                const int end = open(swapped.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (end >= 0) close(end);
            });
            const std::string folder = (dir.path() / "d").string();
            const Outcome outcome =
                runCommand(atomtraceCommand({"atomtrace", "--check", "--jobs", jobs, folder}), {}, -1,
                           {"LD_PRELOAD=" ATOMTRACE_SWAP_AT_OPEN_SHIM, "ATOMTRACE_SWAP_PATH=" + swapped.string(),
                            std::string("ATOMTRACE_SWAP_TO=") + swapTo, "ATOMTRACE_SWAP_DONE=" + done.string(),
                            "ASAN_OPTIONS=exitcode=86:handle_sigbus=0:verify_asan_link_order=0"});
            ended = true;
            writer.join();
            if (!std::filesystem::exists(done)) {
                // A binary linked statically walks the folder as it was.
                ASSERT_EQ(outcome.standardOutput,
                          folder + "/a.mp4: ok\n" + folder + "/b.mp4: ok\n" + folder + "/c.mp4: ok\n");
                GTEST_SKIP() << "nothing was preloaded: atomtrace is linked statically";
            }
            EXPECT_EQ(outcome.standardOutput, folder + "/a.mp4: ok\n" + folder + "/c.mp4: ok\n");
            EXPECT_EQ(outcome.errorOutput, summary(2, 2, 0, 0, 1));
            EXPECT_EQ(outcome.status, 0);
        }
    }
}

// macOS leaves an AppleDouble file, "._" and the movie's name, beside each
// movie it copies to a disk that cannot keep its attributes. In a folder it
// is skipped; named, it is checked as any file is.
TEST(CheckMode, AppleDoubleFileSkippedInAFolderOnly) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "card");
    dir.file("card/IMG_0042.MOV", kSmallMovie);
    // AppleDouble magic 00051607, version 00020000, then "Mac OS X".
    dir.file("card/._IMG_0042.MOV", hex("0005160700020000") + "Mac OS X        " + zeros(2));
    const Outcome folder = checkIn(dir.path(), {"--check", "card"});
    EXPECT_EQ(folder.standardOutput, joinedAsNamed("card/IMG_0042.MOV: ok\n"));
    EXPECT_EQ(folder.errorOutput, summary(1, 1, 0, 0, 1));
    EXPECT_EQ(folder.status, 0);
    const Outcome named = checkIn(dir.path(), {"--check", "card/._IMG_0042.MOV"});
    EXPECT_EQ(named.standardOutput, "card/._IMG_0042.MOV: not a movie: Saw bad atom size 333319 at 0 (expected >= 8 and <= 26)!\n");
    EXPECT_EQ(named.status, 1);
}

// Standard input is one stream. Only the first "-" reads it; a second, or a
// "-" in a list read from standard input by any name, would read what is
// left of it, a share of one movie or the rest of the list.
TEST(CheckMode, StandardInputIsReadOnce) {
    TempDir dir;
    dir.file("small.mp4", kSmallMovie);
    const std::string taken = "-: cannot read: standard input is already read\n";
    struct Case {
        std::vector<std::string> arguments;
        const char* feed;
        std::string lines;
    };
    std::vector<Case> cases = {
        {{"-", "-"}, "cat small.mp4", "-: ok\n" + taken},
        {{"--files0-from", "-"}, "printf 'small.mp4\\0-\\0small.mp4'", "small.mp4: ok\n" + taken + "small.mp4: ok\n"},
    };
    // A Windows program has no /dev/stdin of its own (standardInputPath).
    for (const char* name : {"/dev/stdin", "/dev/fd/0"}) {
        if (treeHasPosixEntries()) cases.push_back({{"--files0-from", name}, cases[1].feed, cases[1].lines});
    }
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(c.arguments[1] + ", --jobs " + jobs);
            std::vector<std::string> arguments = {"--check", "--jobs", jobs};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            const Outcome outcome =
                checkIn(dir.path(), arguments, std::string("cd \"$FOLDER\" && ") + c.feed + " | exec \"$@\"");
            EXPECT_EQ(outcome.standardOutput, c.lines);
            EXPECT_EQ(outcome.status, 2);
        }
    }
}

// A list that goes quiet, as a feed that is still being written does, holds
// no line back: a file's line goes out once it and every file before it
// are done, whatever the list does next.
TEST(CheckMode, QuietListHoldsNoLineBack) {
    // Windows looks into a pipe with PeekNamedPipe, which Wine refuses for a
    // pipe of the host's: the list is then read as it comes.
    if (binaryIsForWindows()) GTEST_SKIP() << "Wine cannot look into a pipe of the host's";
    TempDir dir;
    const std::string first = dir.file("a.mp4", kSmallMovie).string();
    const std::string second = dir.file("b.mp4", kCutShort).string();
    const std::string firstLines =
        first + ": ok\n" + second + ": cut short: Saw bad atom size 100 at 0 (expected >= 8 and <= 16)!\n";
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string output = (dir.path() / "lines").string();
        const int errorFd = open((dir.path() / "summary").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int list[2];
        ASSERT_EQ(pipe2(list, O_CLOEXEC), 0);
        const pid_t child = spawn(atomtraceCommand({"atomtrace", "--check", "--jobs", jobs, "--files0-from", "-"}),
                                  list[0], errorFd, output);
        close(list[0]);
        close(errorFd);
        const std::string names = first + '\0' + second + '\0';
        writeAll(list[1], names.data(), names.size());
        // The list stays open, for ten seconds at most.
        std::string early;
        for (int waited = 0; waited < 500 && early != firstLines; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            early = readFile(output);
        }
        writeAll(list[1], first.data(), first.size() + 1);
        close(list[1]);
        EXPECT_EQ(waitForExit(child), 1);
        EXPECT_EQ(early, firstLines);
        EXPECT_EQ(readFile(output), firstLines + first + ": ok\n");
    }
}

// A list with no NUL in it, as `yes | tr -d '\n'` writes, never ends: the
// first name longer than any path the system takes ends the list, and
// nothing past it is read or held.
TEST(CheckMode, NameLongerThanAnyPathEndsTheList) {
    TempDir dir;
    dir.file("small.mp4", kSmallMovie);
    // PATH_MAX counts the NUL; a Windows build takes 32768 UTF-16 units of
    // up to three bytes.
    const std::string longest = binaryIsForWindows() ? "98303" : std::to_string(PATH_MAX - 1);
    const std::string message = "atomtrace: a name in - is longer than " + longest + " bytes\n";
    struct Case {
        const char* name;
        const char* feed;
        std::string lines;
    };
    const Case cases[] = {
        {"yes with no newline", "yes | tr -d '\\n'", ""},
        {"a long name, then a NUL",
         "printf 'small.mp4\\0'; head -c 200000 /dev/zero | tr '\\0' x; printf '\\0small.mp4\\0'", "small.mp4: ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A run that held on to the list would be ended after a minute.
        const Outcome outcome = checkIn(dir.path(), {"--check", "--files0-from", "-"},
                                        std::string("cd \"$FOLDER\" && { ") + c.feed +
                                            "; } | exec timeout -s KILL 60 \"$@\"");
        EXPECT_EQ(outcome.standardOutput, c.lines);
        EXPECT_EQ(outcome.errorOutput, message + summary(c.lines.empty() ? 0 : 1, c.lines.empty() ? 0 : 1, 0, 0, 0));
        EXPECT_EQ(outcome.status, 2);
    }
}

// --verbose gives every entry skipped a line in its place, and why; the
// summary counts them as without it, and a JSON object says it too.
TEST(CheckMode, VerboseSaysWhyEachEntryIsSkipped) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "card");
    dir.file("card/IMG_0042.MOV", kSmallMovie);
    dir.file("card/._IMG_0042.MOV", zeros(8));
    dir.file("card/notes.txt", kSmallMovie);
    if (treeHasPosixEntries()) {
        ASSERT_EQ(mkfifo((dir.path() / "card" / "pipe.mp4").c_str(), 0600), 0);
        std::filesystem::create_symlink("IMG_0042.MOV", dir.path() / "card" / "same.mov");
    }
    std::string lines = "card/._IMG_0042.MOV: skipped: a macOS AppleDouble file\n"
                        "card/IMG_0042.MOV: ok\n"
                        "card/notes.txt: skipped: not a movie's or photo's name\n";
    if (treeHasPosixEntries()) {
        lines += "card/pipe.mp4: skipped: not a regular file\n"
                 "card/same.mov: skipped: a symbolic link inside a folder\n";
    }
    const int skipped = treeHasPosixEntries() ? 4 : 2;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const Outcome outcome = checkIn(dir.path(), {"--check", "--verbose", "--jobs", jobs, "card"});
        EXPECT_EQ(outcome.standardOutput, joinedAsNamed(lines));
        EXPECT_EQ(outcome.errorOutput, summary(1, 1, 0, 0, skipped));
        EXPECT_EQ(outcome.status, 0);
    }
    const Outcome json = checkIn(dir.path(), {"--check", "--verbose", "--json", "--quiet", "card"});
    EXPECT_EQ(json.standardOutput.substr(0, json.standardOutput.find('\n') + 1),
              joinedAsNamed(R"({"type":"skipped","path":"card/._IMG_0042.MOV","reason":"a macOS AppleDouble file"})"
                            "\n",
                            true));
    const Outcome plain = checkIn(dir.path(), {"--check", "card"});
    EXPECT_EQ(plain.standardOutput, joinedAsNamed("card/IMG_0042.MOV: ok\n"));
    EXPECT_EQ(plain.errorOutput, summary(1, 1, 0, 0, skipped));
}

// A list made without -print0 holds paths a line each: it is refused before
// any of it is checked, with status 2, however long it is and whether or
// not a first name would fit. A list of names that hold newlines is a list.
TEST(CheckMode, ListOfLinesIsRefused) {
    TempDir dir;
    dir.file("small.mp4", kSmallMovie);
    struct Case {
        const char* name;
        const char* list;
        const char* feed;
        std::string lines;
        std::string message;
        bool posixOnly;  // a Windows name holds no control character
    };
    const std::string refused = " holds no NUL byte but newlines: make it with find -print0\n";
    const Case cases[] = {
        {"find without -print0", "-", "find . -name '*.mp4'", "", "atomtrace: -" + refused, false},
        {"one line", "-", "printf 'small.mp4\\n'", "", "atomtrace: -" + refused, false},
        {"yes", "-", "yes", "", "atomtrace: -" + refused, false},
        {"a list whose name holds an escape", "list\x1b", "printf 'small.mp4\\n' >list$'\\x1b'", "",
         "atomtrace: list\\x1b" + refused, true},
        {"names that hold newlines", "-", "printf 'small.mp4\\0new\\nline.mp4\\0'",
         "small.mp4: ok\nnew\\x0aline.mp4: cannot read: No such file or directory\n", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posixOnly && !treeHasPosixEntries()) continue;
        const Outcome outcome = checkIn(dir.path(), {"--check", "--files0-from", c.list},
                                        std::string("cd \"$FOLDER\" && { ") + c.feed +
                                            "; } | exec timeout -s KILL 60 \"$@\"");
        EXPECT_EQ(outcome.standardOutput, c.lines);
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.errorOutput, c.message + summary(0, 0, 0, 0, 0));
        }
        EXPECT_EQ(outcome.status, 2);
    }
}

// A path that is not UTF-8 has its bytes as base64 beside its JSON string,
// which jq gives back as they were.
TEST(CheckMode, JsonPathBytesReadBackWithJq) {
    if (!treeHasPosixEntries()) GTEST_SKIP() << "a Windows name is UTF-16: every one is UTF-8 here";
    if (std::system("command -v jq >/dev/null && command -v base64 >/dev/null") != 0) {
        GTEST_SKIP() << "jq is not installed (Debian package jq)";
    }
    TempDir dir;
    const std::string name = "caf\xe9 \x80\xff\xfe.mov";  // Latin-1, and bytes no UTF-8 holds
    dir.file(name, kSmallMovie);
    dir.file("plain.mov", kSmallMovie);
    const Outcome outcome =
        checkIn(dir.path(), {"--check", "--json", name, "plain.mov"},
                "cd \"$FOLDER\" && \"$@\" | jq -r 'select(.path_bytes) | .path_bytes' | base64 -d >bytes && cat bytes");
    EXPECT_EQ(outcome.standardOutput, name);
    EXPECT_EQ(outcome.status, 0);
}

// Whether a sound movie can play as it downloads: its "moov" before its
// first "mdat", or fragments. The JSON says so for each file with an
// "mdat", and --streamable writes lines only for those whose "mdat" comes
// first. The top-level sizes are read as the walk reads them.
TEST(CheckMode, StreamableWhenTheIndexComesFirst) {
    const Bytes fileType = atom("ftyp", Bytes("isom") + zeros(4));    // 16 bytes
    const Bytes index = atom("moov", atom("rmra"));                    // 16 bytes
    const Bytes samples = atom("mdat", zeros(4));                      // 12 bytes
    const Bytes fragment = atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfhd", zeros(4) + be32(1))));
    // A movie of fragments: its one track, which its "trex" extends.
    const Bytes fragmented = atom(
        "moov", movieHeader(2),
        atom("trak", trackHeader(1),
             atom("mdia", atom("mdhd", zeros(24)), atom("hdlr", zeros(8) + "vide" + zeros(12)),
                  atom("minf", atom("dinf", atom("dref", zeros(4) + be32(1), atom("url ", be32(1)))),
                       atom("stbl", atom("stsd", zeros(8)), atom("stts", zeros(8)), atom("stsc", zeros(8)),
                            atom("stsz", zeros(12)), atom("stco", zeros(8)))))),
        atom("mvex", atom("trex", zeros(4) + be32(1) + zeros(16))));
    const Bytes longFree = be32(1) + "free" + be64(24) + zeros(8);     // a 64-bit size
    struct Case {
        const char* name;
        Bytes movie;
        const char* key;        // the JSON's, after the size
        const char* streamLine; // --streamable's, after the path
    };
    const Case cases[] = {
        {"index_first", fileType + index + samples, ",\"streamable\":true", nullptr},
        {"samples_first", fileType + samples + index, ",\"streamable\":false",
         "not streamable: mdat at 16 comes before moov at 28"},
        {"after_a_64_bit_atom", fileType + longFree + samples + index, ",\"streamable\":false",
         "not streamable: mdat at 40 comes before moov at 52"},
        {"last_mdat_of_size_0", fileType + index + be32(0) + "mdat" + zeros(4), ",\"streamable\":true", nullptr},
        {"fragments", fileType + samples + fragmented + fragment + samples, ",\"streamable\":true", nullptr},
        {"a_segment", atom("styp", "msdh" + be32(0) + "msdh") + fragment + samples, ",\"streamable\":true", nullptr},
        {"no_mdat", fileType + index, "", nullptr},
        {"broken", fileType + samples + atom("moov", atom("free")), "", nullptr},
    };
    TempDir dir;
    std::vector<std::string> arguments = {"--check", "--json"};
    std::string objects, streamLines;
    for (const Case& c : cases) {
        const std::string path = std::string(c.name) + ".mp4";
        dir.file(path, c.movie);
        arguments.push_back(path);
        const Outcome alone = checkIn(dir.path(), {"--check", "--json", path});
        const std::string& object = alone.standardOutput;
        const std::string sizeKey = ",\"size\":" + std::to_string(c.movie.size());
        EXPECT_NE(object.find(sizeKey + c.key + "}\n"), std::string::npos) << c.name << ": " << object;
        if (c.streamLine != nullptr) streamLines += path + ": " + c.streamLine + "\n";
    }
    arguments.erase(arguments.begin() + 1);
    arguments.insert(arguments.begin() + 1, "--streamable");
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> withJobs = arguments;
        withJobs.insert(withJobs.begin() + 1, {"--jobs", jobs});
        const Outcome outcome = checkIn(dir.path(), withJobs);
        EXPECT_EQ(outcome.standardOutput, streamLines);
        EXPECT_EQ(outcome.errorOutput, summary(8, 7, 1, 0, 0, "1 damaged"));
        EXPECT_EQ(outcome.status, 1);
    }
}

// A Windows build joins the entries of a folder named on the command line
// with the separator the folder was written with, and expands the
// wildcards of an operand itself, as a C runtime's start does: the names
// found in byte order of their UTF-8; a pattern that finds none is checked
// as it is.
TEST(CheckMode, WindowsSeparatorsAndWildcards) {
    if (!binaryIsForWindows()) GTEST_SKIP() << "a POSIX shell expands wildcards, and \"/\" is the one separator";
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "videos" / "trip");
    for (const char* name : {"b.mp4", "a.mp4", "Z.mp4", "\xc3\xa9t\xc3\xa9.mp4", "notes.txt", "trip/cut.mov"}) {
        dir.file(std::string("videos/") + name, kSmallMovie);
    }
    std::string windowsFolder = "Z:" + dir.path().string();
    std::replace(windowsFolder.begin(), windowsFolder.end(), '/', '\\');
    struct Case {
        std::string operand;
        std::string lines;
    };
    // "%" stands for the folder, "|" for the separator.
    const std::string sorted = "%|Z.mp4: ok\n%|a.mp4: ok\n%|b.mp4: ok\n%|trip|cut.mov: ok\n%|\xc3\xa9t\xc3\xa9.mp4: ok\n";
    const auto under = [&sorted](const std::string& folder, const std::string& separator) {
        std::string lines;
        for (const char c : sorted) lines += c == '%' ? folder : c == '|' ? separator : std::string(1, c);
        return lines;
    };
    const Case cases[] = {
        {"videos", under("videos", "\\")},
        {"videos/", under("videos", "/")},
        {"./videos", under("./videos", "/")},
        {".\\videos", under(".\\videos", "\\")},
        {windowsFolder + "\\videos", under(windowsFolder + "\\videos", "\\")},
        {"videos\\*.mp4", "videos\\Z.mp4: ok\nvideos\\a.mp4: ok\nvideos\\b.mp4: ok\nvideos\\\xc3\xa9t\xc3\xa9.mp4: ok\n"},
        {"videos/?.MP4", "videos/Z.mp4: ok\nvideos/a.mp4: ok\nvideos/b.mp4: ok\n"},
        {"vid*", under("videos", "\\")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operand);
        const Outcome outcome = checkIn(dir.path(), {"--check", c.operand});
        EXPECT_EQ(outcome.standardOutput, c.lines);
        EXPECT_EQ(outcome.status, 0);
    }
    const Outcome none = checkIn(dir.path(), {"--check", "videos\\*.mkv"});
    EXPECT_EQ(none.standardOutput.substr(0, 26), "videos\\*.mkv: cannot read:");
    EXPECT_EQ(none.status, 2);
}

}  // namespace
