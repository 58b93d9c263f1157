// SPDX-License-Identifier: MIT
// The sample movie served by the tests' own file system: from a medium whose
// reads fail from a chosen byte on, as a card with a bad sector or a network
// mount that drops out does, and from file systems that bypass the page cache
// or report no size. atomtrace maps such a file like any other.

#include "movie_fs_mount.h"
#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace fixture;

namespace {

const std::filesystem::path kSample = std::filesystem::path(ATOMTRACE_SAMPLES) / "sample.mov";

// The first `count` lines of `text`.
std::string firstLines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    while (count-- != 0) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// Where the last line of `text` starts.
std::size_t lastLineStart(const std::string& text) {
    const std::size_t lastNewline = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    return lastNewline == std::string::npos ? 0 : lastNewline + 1;
}

// A read error under the mapping raises SIGBUS at the byte atomtrace
// touched. The run must end like one whose read failed: every line already
// whole, then one line naming the error, status 1. The kernel reads the
// mapped movie a page at a time; the sample's "mdat" is skipped unread, so
// when the first page reads and the others fail, the failing read is the one
// for the page holding "moov".
TEST(ReadFault, FailingMediumEndsWithTheLinesReadAndTheError) {
    if (const char* emulator = emulatorMisplacingBusErrors()) {
        GTEST_SKIP() << emulator << "reports bus errors at a wrong address";
    }
    const auto page = static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
    if (page >= std::filesystem::file_size(kSample)) GTEST_SKIP() << "the sample fits in one page here";
    struct Case {
        const char* name;
        std::uintmax_t failAfter;
        std::size_t linesKept;  // of the intact trace, its size line included
    };
    const Case cases[] = {
        {"the first page fails", 0, 1},
        {"the pages after the first fail", page, 6},  // through mdat's interior line
    };
    const std::string intact = readFile(std::string(kSample) + ".trace");
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.name);
        // valgrind reads the first page of each file mapped, looking for
        // debug info, and warns on standard error when it cannot.
        if (failing.failAfter == 0 && runUnder().find("valgrind") != std::string::npos) continue;
        MovieFsMount fs(kSample, {"--fail-after", std::to_string(failing.failAfter)});
        if (!fs.mounted()) GTEST_SKIP() << fs.whyNotMounted();
        const Outcome outcome = runOn(fs.movie());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardOutput, "");
        const std::string message = "Failed to read \"" + fs.movie().string() + "\": Input/output error\n";
        const std::size_t lastLine = lastLineStart(outcome.errorOutput);
        EXPECT_EQ(outcome.errorOutput.substr(0, lastLine), firstLines(intact, failing.linesKept));
        EXPECT_EQ(outcome.errorOutput.substr(lastLine), message);
    }
}

// Served whole, through the page cache or around it, or with a size that
// says 0 as a /proc file's does, the movie gives the trace and status of the
// same bytes in a regular file. A clean trace names no path.
TEST(ReadFault, ServedWholeTracesAsTheRegularFile) {
    const Outcome regular = runOn(kSample);
    ASSERT_EQ(regular.status, 0);
    const std::vector<std::vector<std::string>> optionSets = {{}, {"--direct-io"}, {"--size-zero"}};
    for (const auto& options : optionSets) {
        SCOPED_TRACE(options.empty() ? "through the page cache" : options.front());
        MovieFsMount fs(kSample, options);
        if (!fs.mounted()) GTEST_SKIP() << fs.whyNotMounted();
        const Outcome outcome = runOn(fs.movie());
        EXPECT_EQ(outcome.errorOutput, regular.errorOutput);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.standardOutput, "");
    }
}

}  // namespace
