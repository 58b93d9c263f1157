// SPDX-License-Identifier: MIT
// A small but complete QuickTime movie, damaged in every way a broken file
// commonly is: cut short at every byte, a bad size field in any atom, an
// unknown type at any depth. Each run must keep the lines of the intact trace
// up to the damage, then end with exactly one of atomtrace's messages and
// status 1, and never crash.

#include "atom_builder.h"
#include "run_atomtrace.h"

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

const Movie& smallMovie() {
    static const Movie movie = buildMovie({
        {"ftyp", "qt  " + zeros(4) + "qt  ", {}},
        {"moov", "", {
            {"mvhd", zeros(100), {}},
            {"trak", "", {
                {"tkhd", zeros(84), {}},
                {"mdia", "", {
                    {"mdhd", zeros(24), {}},
                    {"hdlr", zeros(25), {}},
                    {"minf", "", {
                        {"vmhd", zeros(12), {}},
                        {"dinf", "", {{"dref", zeros(8), {{"url ", hex("00000001"), {}}}}}},
                        {"stbl", "", {
                            {"stsd", zeros(8), {{"mp4v", zeros(20), {}}}},
                            {"stts", zeros(16), {}},
                            {"stsz", zeros(12), {}},
                            {"stco", zeros(8), {}},
                        }},
                    }},
                }},
            }},
            // A QuickTime "udta" that ends in four zero bytes.
            {"udta", "", {{"name", "abc", {}}}, zeros(4)},
        }},
        {"mdat", zeros(16), {}},
    });
    return movie;
}

class DamagedMovie : public testing::Test {
protected:
    void SetUp() override {
        const Outcome intact = runOn(dir_.file("intact", smallMovie().bytes));
        ASSERT_EQ(intact.status, 0) << intact.errorOutput;
        trace_ = intact.errorOutput;
        // Where each atom's line starts in the intact trace, in file order.
        const std::regex atomLine(R"((\d+:\t+)?.{4} \(\d+ bytes\))");
        for (std::size_t start = 0; start < trace_.size();) {
            const std::size_t end = trace_.find('\n', start);
            if (std::regex_match(trace_.substr(start, end - start), atomLine)) atomLineStarts_.push_back(start);
            start = end + 1;
        }
        ASSERT_EQ(atomLineStarts_.size(), smallMovie().atoms.size());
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

    // The intact trace up to the line of atom `index`.
    std::string traceBefore(const std::size_t index) const { return trace_.substr(0, atomLineStarts_[index]); }

    TempDir dir_;
    std::string trace_;
    std::vector<std::size_t> atomLineStarts_;
};

TEST_F(DamagedMovie, TruncatedAtEveryByte) {
    const Bytes& bytes = smallMovie().bytes;
    // A file cut where a top-level atom ends is a shorter movie that walks
    // cleanly; cut anywhere else, it fails at the top-level atom that no
    // longer fits, with all the lines before that atom kept.
    std::vector<std::size_t> topLevelEnds;
    for (const PlacedAtom& atom : smallMovie().atoms) {
        if (atom.depth == 0) topLevelEnds.push_back(atom.offset + atom.size);
    }
    const std::regex message(
        R"(Size \d+ too small to be an atom!|Saw bad atom size \d+ \(expected >= 8 and <= \d+\)!)");
    const std::string intactWalk = trace_.substr(sizeLine(bytes.size()).size());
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
    const auto& atoms = smallMovie().atoms;
    for (std::size_t index = 0; index < atoms.size(); ++index) {
        const PlacedAtom& atom = atoms[index];
        for (const std::uint32_t badSize : {0u, 1u, 7u, atom.available + 1, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::string(atom.type) + " at offset " + std::to_string(atom.offset) + " sized " +
                         std::to_string(badSize));
            Bytes bytes = smallMovie().bytes;
            bytes.replace(atom.offset, 4, be32(badSize));
            const Outcome outcome = runOnBytes(bytes);
            const std::string message = "Saw bad atom size " + std::to_string(badSize) + " (expected >= 8 and <= " +
                                        std::to_string(atom.available) + ")!";
            EXPECT_EQ(outcome.errorOutput, traceBefore(index) + line(atom.depth, message));
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.standardOutput, "");
        }
    }
}

TEST_F(DamagedMovie, UnknownTypeAtEveryDepth) {
    const auto& atoms = smallMovie().atoms;
    for (std::size_t index = 0; index < atoms.size(); ++index) {
        const PlacedAtom& atom = atoms[index];
        SCOPED_TRACE(std::string(atom.type) + " at offset " + std::to_string(atom.offset));
        Bytes bytes = smallMovie().bytes;
        bytes.replace(atom.offset + 4, 4, "XXXX");
        const Outcome outcome = runOnBytes(bytes);
        EXPECT_EQ(outcome.errorOutput, traceBefore(index) +
                                           line(atom.depth, "XXXX (" + std::to_string(atom.size) + " bytes)") +
                                           "UNKNOWN atom type XXXX\n");
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardOutput, "");
    }
}

// atomtrace only reads: after a run the file has the same bytes and the same
// modification time.
TEST_F(DamagedMovie, InputFileIsLeftUnchanged) {
    const auto path = dir_.file("watched", smallMovie().bytes);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(runOn(path).status, 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), smallMovie().bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
