// SPDX-License-Identifier: MIT
// A small but complete QuickTime movie, damaged in every way a broken file
// commonly is: cut short at every byte, a bad size field in any atom, an
// unknown type at any depth. Each run must keep the lines of the intact trace
// up to the damage, then end with exactly one of atomtrace's messages and
// status 1, and never crash.

#include "walk_case.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace fixture;

namespace {

const Atoms& smallMovie() {
    static const Atoms movie =
        atom("ftyp", "qt  " + zeros(4) + "qt  ") +
        atom("moov", atom("mvhd", zeros(100)),
             atom("trak", atom("tkhd", zeros(84)),
                  atom("mdia", atom("mdhd", zeros(24)), atom("hdlr", zeros(25)),
                       atom("minf", atom("vmhd", zeros(12)),
                            atom("dinf", atom("dref", zeros(8), atom("url ", hex("00000001")))),
                            atom("stbl", atom("stsd", zeros(8), atom("mp4v", zeros(20))), atom("stts", zeros(16)),
                                 atom("stsz", zeros(12)), atom("stco", zeros(8)))))),
             // A QuickTime "udta" that ends in four zero bytes.
             atom("udta", atom("name", "abc"), zeros(4))) +
        atom("mdat", zeros(16));
    return movie;
}

// The trace of `movie`, its size line first.
Bytes classicTrace(const Atoms& movie) { return sizeLine(movie.length()) + traceOf(movie, Mode::classic); }

class DamagedMovie : public testing::Test {
protected:
    void SetUp() override {
        const Outcome intact = runOn(dir_.file("intact", smallMovie()));
        ASSERT_EQ(intact.status, 0) << intact.errorOutput;
        ASSERT_EQ(intact.errorOutput, classicTrace(smallMovie()));
    }

    Outcome runOnBytes(const Bytes& bytes) const { return runOn(dir_.file("damaged", bytes)); }

    // The outcome of a run on each prefix of `bytes`, shortest first. The
    // runs go a few at a time: each is a process of its own, and under an
    // emulator or Wine it spends most of its time starting.
    std::vector<Outcome> runOnEveryPrefix(const Bytes& bytes) const {
        std::vector<Outcome> outcomes(bytes.size());
        std::atomic<std::size_t> next{0};
        std::exception_ptr failure;
        std::mutex failureLock;
        std::vector<std::thread> workers;
        for (unsigned int worker = 0; worker < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++worker) {
            workers.emplace_back([&] {
                try {
                    for (std::size_t length; (length = next++) < bytes.size();) {
                        outcomes[length] = runOn(dir_.file("cut-" + std::to_string(length), bytes.substr(0, length)));
                    }
                } catch (...) {
                    const std::lock_guard<std::mutex> hold(failureLock);
                    failure = std::current_exception();
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
        if (failure) std::rethrow_exception(failure);
        return outcomes;
    }

    TempDir dir_;
};

TEST_F(DamagedMovie, TruncatedAtEveryByte) {
    const Bytes bytes = smallMovie();
    // A file cut where a top-level atom ends is a shorter movie that walks
    // cleanly; cut anywhere else, it fails at the top-level atom that no
    // longer fits, with all the lines before that atom kept.
    std::vector<std::size_t> topLevelEnds;
    for (const PlacedAtom& atom : placeAtoms(smallMovie())) {
        if (atom.depth == 0) topLevelEnds.push_back(atom.offset + atom.size);
    }
    const std::regex message(
        R"(Size \d+ too small to be an atom!|Saw bad atom size \d+ \(expected >= 8 and <= \d+\)!)");
    const std::string intactWalk = traceOf(smallMovie(), Mode::classic);
    const std::vector<Outcome> outcomes = runOnEveryPrefix(bytes);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
        const Outcome& outcome = outcomes[length];
        ASSERT_EQ(outcome.standardOutput, "");
        ASSERT_EQ(outcome.errorOutput.rfind(sizeLine(length), 0), 0u) << outcome.errorOutput;
        std::string walk = outcome.errorOutput.substr(sizeLine(length).size());
        if (std::find(topLevelEnds.begin(), topLevelEnds.end(), length) != topLevelEnds.end()) {
            EXPECT_EQ(outcome.status, 0);
        } else {
            ASSERT_EQ(outcome.status, 1);
            ASSERT_FALSE(walk.empty());
            const std::size_t lastLine = walk.find_last_of('\n', walk.size() - 2) + 1;
            EXPECT_TRUE(std::regex_match(walk.substr(lastLine, walk.size() - lastLine - 1), message)) << walk;
            walk.resize(lastLine);
        }
        EXPECT_EQ(intactWalk.compare(0, walk.size(), walk), 0) << walk;
    }
}

TEST_F(DamagedMovie, BadSizeFieldInEveryAtom) {
    for (const PlacedAtom& atom : placeAtoms(smallMovie())) {
        for (const std::uint32_t badSize : {0u, 1u, 7u, atom.available + 1, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::string(atom.type) + " at offset " + std::to_string(atom.offset) + " sized " +
                         std::to_string(badSize));
            const Atoms damaged =
                withAtom(smallMovie(), atom.index, [badSize](Atom& damagedAtom) { damagedAtom = damagedAtom.sized(badSize); });
            expectOutcome(runOnBytes(damaged), classicTrace(damaged), 1);
        }
    }
}

TEST_F(DamagedMovie, UnknownTypeAtEveryDepth) {
    for (const PlacedAtom& atom : placeAtoms(smallMovie())) {
        SCOPED_TRACE(std::string(atom.type) + " at offset " + std::to_string(atom.offset));
        const Atoms damaged = withAtom(smallMovie(), atom.index, [](Atom& damagedAtom) {
            damagedAtom.type = "XXXX";
            damagedAtom = damagedAtom.unknown();
        });
        expectOutcome(runOnBytes(damaged), classicTrace(damaged), 1);
    }
}

// atomtrace only reads: after a run the file has the same bytes and the same
// modification time.
TEST_F(DamagedMovie, InputFileIsLeftUnchanged) {
    const auto path = dir_.file("watched", smallMovie());
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(runOn(path).status, 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), Bytes(smallMovie()));
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
