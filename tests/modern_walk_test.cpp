// SPDX-License-Identifier: MIT
// End-to-end tests of modern mode (atomtrace --modern): the framing of
// today's files, the layouts chosen by the place an atom stands in, and the
// offset on every line and in every message.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "walk_case.h"

using namespace fixture;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

Outcome runModern(const std::filesystem::path& movie) { return runWithArgv({"atomtrace", "--modern", movie.string()}); }

Bytes be16(const std::uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }

Bytes be64(const std::uint64_t value) {
    return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
}

// An atom with a 64-bit size: a size field of 1, the type, then the size of
// the whole atom, these 16 header bytes included.
Bytes atom64(std::string_view type, const Bytes& body) { return be32(1) + Bytes(type) + be64(16 + body.size()) + body; }

// The fixed fields of a sample description: six reserved bytes and the data
// reference index, then `rest` bytes (zeros, or a sound version at bytes 8
// and 9 of the whole).
Bytes videoFields() { return zeros(6) + be16(1) + zeros(70); }
Bytes soundFields(const std::uint16_t version, const std::size_t length) {
    return zeros(6) + be16(1) + be16(version) + zeros(length - 10);
}

// A "stsd" with its version, flags and entry count, then the descriptions.
template <typename... Entries>
Bytes sampleDescriptions(const Entries&... entries) {
    return atom("stsd", zeros(4) + be32(sizeof...(entries)), entries...);
}

// The expected dump of `bytes`, as atomtrace writes it.
Bytes dumpOf(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    Bytes dump;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 4 == 0) dump += ':';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        dump += kDigits[byte >> 4];
        dump += kDigits[byte & 15];
    }
    return dump;
}

// The lines of a leaf atom at `offset`: its atom line and its dump.
Bytes leafLines(const unsigned int depth, std::string_view shownType, const Bytes& payload, const std::uint64_t size,
                const std::uint64_t offset) {
    Bytes lines =
        line(depth, Bytes(shownType) + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) + ")");
    if (!payload.empty()) lines += line(depth, dumpOf(payload));
    return lines;
}

Bytes atomLine(const unsigned int depth, std::string_view shownType, const std::uint64_t size,
               const std::uint64_t offset) {
    return line(depth, Bytes(shownType) + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) + ")");
}

class ModernWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(ModernWalk, WritesExactTraceAndStatus) {
    const WalkCase& walkCase = GetParam();
    TempDir dir;
    expectOutcome(runModern(dir.file("movie", walkCase.file)), sizeLine(walkCase.file.size()) + walkCase.trace,
                  walkCase.status);
}

// Standard input holding the same bytes gives the same trace and status.
TEST_P(ModernWalk, SameThroughAPipe) {
    const WalkCase& walkCase = GetParam();
    const Outcome outcome = runThroughPipe(atomtraceCommand({"atomtrace", "--modern", "-"}), [&walkCase](const int fd) {
        writeAll(fd, walkCase.file.data(), walkCase.file.size());
    });
    expectOutcome(outcome, sizeLine(walkCase.file.size()) + walkCase.trace, walkCase.status);
}

const Bytes kIsoFileType = atom("ftyp", "isom" + be32(512));  // 16 bytes
const Bytes kAvcConfiguration = atom("avcC", hex("01640028"));
const Bytes kQuickTimeHandler = atom("hdlr", zeros(4) + "mhlr" + "vide" + zeros(12));  // 32 bytes

const WalkCase kModernCases[] = {
    // Framing: 64-bit sizes, a size of 0 at the top, "uuid".
    {"sixty_four_bit_size", atom64("mdat", hex("abcd")), leafLines(0, "mdat", hex("abcd"), 18, 0), 0},
    {"sixty_four_bit_size_below_16", be32(1) + "free" + be64(12) + zeros(4),
     line(0, "Saw bad atom size 12 at 0 (expected >= 16 and <= 20)!"), 1},
    {"sixty_four_bit_size_past_the_end", kIsoFileType + be32(1) + "mdat" + be64(100),
     leafLines(0, "ftyp", "isom" + be32(512), 16, 0) +
         line(0, "Saw bad atom size 100 at 16 (expected >= 16 and <= 16)!"),
     1},
    {"sixty_four_bit_size_cut_short", be32(1) + "mdat" + be32(0), line(0, "Size 12 too small to be an atom at 0!"), 1},
    {"size_0_at_the_top_runs_to_the_end", kIsoFileType + be32(0) + "mdat" + hex("0102"),
     leafLines(0, "ftyp", "isom" + be32(512), 16, 0) + leafLines(0, "mdat", hex("0102"), 10, 16), 0},
    {"size_0_deeper_is_a_bad_size", atom("moov", be32(0) + "free"),
     atomLine(0, "moov", 16, 0) + line(1, "Saw bad atom size 0 at 8 (expected >= 8 and <= 8)!"), 1},
    {"size_1_with_its_64_bit_size_deeper", atom("moov", atom64("free", "")),
     atomLine(0, "moov", 24, 0) + atomLine(1, "free", 16, 8), 0},
    {"uuid_dumps_its_extended_type_and_payload", atom("uuid", hex("a5d40b30e81411ddba2f0800200c9a66") + "ab"),
     leafLines(0, "uuid", hex("a5d40b30e81411ddba2f0800200c9a66") + "ab", 26, 0), 0},

    // Version-dependent full boxes are leaves: a version-1 "mvhd" of 120 bytes walks.
    {"mvhd_of_version_1", atom("moov", atom("mvhd", hex("01000000") + zeros(108))),
     atomLine(0, "moov", 128, 0) + leafLines(1, "mvhd", hex("01000000") + zeros(108), 120, 8), 0},

    // Sample descriptions, by the kind of media they describe.
    {"video_description_then_its_children", sampleDescriptions(atom("avc1", videoFields(), kAvcConfiguration)),
     atomLine(0, "stsd", 114, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "avc1", 98, 16) +
         line(1, dumpOf(videoFields())) + leafLines(2, "avcC", hex("01640028"), 12, 102),
     0},
    {"video_description_ending_in_four_zero_bytes",
     sampleDescriptions(atom("jpeg", videoFields(), kAvcConfiguration, zeros(4))),
     atomLine(0, "stsd", 118, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "jpeg", 102, 16) +
         line(1, dumpOf(videoFields())) + leafLines(2, "avcC", hex("01640028"), 12, 102),
     0},
    {"video_description_ending_in_four_other_bytes",
     sampleDescriptions(atom("avc1", videoFields(), kAvcConfiguration, hex("00000001"))),
     atomLine(0, "stsd", 118, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "avc1", 102, 16) +
         line(1, dumpOf(videoFields())) + leafLines(2, "avcC", hex("01640028"), 12, 102) +
         line(2, "Size 4 too small to be an atom at 114!"),
     1},
    {"video_description_too_short", sampleDescriptions(atom("hvc1", zeros(40))),
     atomLine(0, "stsd", 64, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "hvc1", 48, 16) +
         line(1, "Atom size 48 at 16 is not large enough to hold this atom (need 86)!"),
     1},
    {"sound_description_version_0", sampleDescriptions(atom("mp4a", soundFields(0, 28), atom("esds", hex("03")))),
     atomLine(0, "stsd", 61, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "mp4a", 45, 16) +
         line(1, dumpOf(soundFields(0, 28))) + leafLines(2, "esds", hex("03"), 9, 52),
     0},
    // An "ftyp" naming QuickTime does not change the layout: the version does.
    {"sound_description_version_1_with_its_wave",
     atom("ftyp", "qt  ") + sampleDescriptions(atom("mp4a", soundFields(1, 44),
                                                    atom("wave", atom("frma", "mp4a"), atom("mp4a", zeros(4)),
                                                         atom("esds", hex("03")), sizedAtom(8, "\0\0\0\0"sv)))),
     leafLines(0, "ftyp", "qt  ", 12, 0) + atomLine(0, "stsd", 117, 12) + line(0, dumpOf(zeros(4) + be32(1))) +
         atomLine(1, "mp4a", 101, 28) + line(1, dumpOf(soundFields(1, 44))) + atomLine(2, "wave", 49, 80) +
         leafLines(3, "frma", "mp4a", 12, 88) + leafLines(3, "mp4a", zeros(4), 12, 100) +
         leafLines(3, "esds", hex("03"), 9, 112) + atomLine(3, "\\x00\\x00\\x00\\x00", 8, 121),
     0},
    {"sound_description_version_2", sampleDescriptions(atom("lpcm", soundFields(2, 64), atom("chan", zeros(4)))),
     atomLine(0, "stsd", 100, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "lpcm", 84, 16) +
         line(1, dumpOf(soundFields(2, 64))) + leafLines(2, "chan", zeros(4), 12, 88),
     0},
    {"sound_description_of_an_unknown_version_is_dumped_whole", sampleDescriptions(atom("sowt", soundFields(7, 30))),
     atomLine(0, "stsd", 54, 0) + line(0, dumpOf(zeros(4) + be32(1))) +
         leafLines(1, "sowt", soundFields(7, 30), 38, 16),
     0},
    {"text_description", sampleDescriptions(atom("tx3g", zeros(38), atom("ftab", be16(1) + be16(1) + "\x05Serif"))),
     atomLine(0, "stsd", 80, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "tx3g", 64, 16) +
         line(1, dumpOf(zeros(38))) + leafLines(2, "ftab", be16(1) + be16(1) + "\x05Serif", 18, 62),
     0},
    {"hint_description", sampleDescriptions(atom("rtp ", zeros(16), atom("tims", be32(90000)))),
     atomLine(0, "stsd", 52, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "rtp ", 36, 16) +
         line(1, dumpOf(zeros(16))) + atomLine(2, "tims", 12, 40) + line(2, dumpOf(be32(90000))),
     0},
    {"raw_description_in_a_video_track",
     atom("mdia", kQuickTimeHandler, sampleDescriptions(atom("raw ", videoFields()))),
     atomLine(0, "mdia", 142, 0) + leafLines(1, "hdlr", zeros(4) + "mhlr" + "vide" + zeros(12), 32, 8) +
         atomLine(1, "stsd", 102, 40) + line(1, dumpOf(zeros(4) + be32(1))) + atomLine(2, "raw ", 86, 56) +
         line(2, dumpOf(videoFields())),
     0},
    {"unknown_sample_description", sampleDescriptions(atom("zzzz", zeros(8))),
     atomLine(0, "stsd", 32, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "zzzz", 16, 16) +
         "UNKNOWN atom type zzzz at 16\n",
     1},
    {"sample_description_outside_stsd", atom("moov", atom("avc1", videoFields())),
     atomLine(0, "moov", 94, 0) + atomLine(1, "avc1", 86, 8) + "UNKNOWN atom type avc1 at 8\n", 1},

    // The two forms of "meta".
    {"meta_as_an_iso_full_box",
     atom("meta", zeros(4), atom("hdlr", zeros(4) + zeros(4) + "mdir" + zeros(12)), atom("ilst")),
     atomLine(0, "meta", 52, 0) + line(0, dumpOf(zeros(4))) +
         leafLines(1, "hdlr", zeros(8) + "mdir" + zeros(12), 32, 12) + atomLine(1, "ilst", 8, 44),
     0},
    {"meta_of_quicktime", atom("meta", atom("hdlr", zeros(8) + "mdta" + zeros(12)), atom("keys", zeros(4) + be32(0))),
     atomLine(0, "meta", 56, 0) + leafLines(1, "hdlr", zeros(8) + "mdta" + zeros(12), 32, 8) +
         atomLine(1, "keys", 16, 40) + line(1, dumpOf(zeros(8))),
     0},

    // Parents whose children may be any code.
    {"user_data_of_any_code",
     atom("udta", atom("\xa9nam", hex("00046162")), atom("XYZW", hex("01")), atom("meta", zeros(4))),
     atomLine(0, "udta", 41, 0) + leafLines(1, "\\xa9nam", hex("00046162"), 12, 8) +
         leafLines(1, "XYZW", hex("01"), 9, 20) + atomLine(1, "meta", 12, 29) + line(1, dumpOf(zeros(4))),
     0},
    {"metadata_items_of_any_code", atom("ilst", atom("\0\0\0\x01"sv, atom("data", be32(1) + zeros(4) + "x"))),
     atomLine(0, "ilst", 33, 0) + atomLine(1, "\\x00\\x00\\x00\\x01", 25, 8) +
         leafLines(2, "data", be32(1) + zeros(4) + "x", 17, 16),
     0},
    {"metadata_item_holding_an_unknown_atom", atom("ilst", atom("\xa9too", atom("zzzz"))),
     atomLine(0, "ilst", 24, 0) + atomLine(1, "\\xa9too", 16, 8) + atomLine(2, "zzzz", 8, 16) +
         "UNKNOWN atom type zzzz at 16\n",
     1},
    {"keys_track_and_item_references_of_any_code",
     atom("keys", zeros(4) + be32(1), atom("mdta", "k")) + atom("tref", atom("chap", be32(2))) +
         atom("iref", zeros(4), atom("dimg", be16(1) + be16(1) + be16(2))),
     atomLine(0, "keys", 25, 0) + line(0, dumpOf(zeros(4) + be32(1))) + leafLines(1, "mdta", "k", 9, 16) +
         atomLine(0, "tref", 20, 25) + leafLines(1, "chap", be32(2), 12, 33) + atomLine(0, "iref", 26, 45) +
         line(0, dumpOf(zeros(4))) + leafLines(1, "dimg", be16(1) + be16(1) + be16(2), 14, 57),
     0},
    {"unknown_type_at_the_top", atom("free") + atom("zzzz"),
     atomLine(0, "free", 8, 0) + atomLine(0, "zzzz", 8, 8) + "UNKNOWN atom type zzzz at 8\n", 1},
    {"too_few_bytes_after_an_atom", atom("free") + zeros(5),
     atomLine(0, "free", 8, 0) + line(0, "Size 5 too small to be an atom at 8!"), 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModernWalk, testing::ValuesIn(kModernCases),
                         [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Offsets are written from the last one's digits: across every carry and
// every lengthening of the offset, and after jumps of every size, each line
// must still name its atom's own offset.
TEST(ModernOffsets, EveryLineNamesItsOwnOffset) {
    Bytes file;
    Bytes trace;
    std::uint64_t offset = 0;
    // Runs of small atoms through 9, 99, 999, 9999 and past, and jumps of
    // 100, 199, 200 and more bytes in between.
    for (const unsigned int size : {8u, 8u, 9u, 80u, 8u, 100u, 199u, 200u, 250u, 8u, 9u, 10u, 11u, 1000u, 8800u}) {
        for (unsigned int repeat = 0; repeat < (size < 12 ? 130u : 1u); ++repeat) {
            file += atom("free", zeros(size - 8));
            trace += atomLine(0, "free", size, offset);
            if (size > 8)
                trace += line(
                    0, size - 8 > 2000 ? " <" + std::to_string(size - 8) + " interior bytes>" : zeroDump(size - 8));
            offset += size;
        }
    }
    TempDir dir;
    expectOutcome(runModern(dir.file("movie", file)), sizeLine(file.size()) + trace, 0);
}

// The walk does not stop at 4 GiB: a sparse movie of 5 GiB with a 64-bit
// "mdat" walks, on a 64-bit system. A 32-bit one cannot map it, and says so.
TEST(ModernLargeFile, FiveGibibytesWithA64BitMdatWalk) {
    const std::uint64_t size = 5ull << 30;
    TempDir dir;
    const auto path = dir.file("huge", kIsoFileType + be32(1) + "mdat" + be64(size - kIsoFileType.size()));
    std::filesystem::resize_file(path, size);
    const Outcome outcome = runModern(path);
    if (binaryIs32Bit()) {
        expectOutcome(outcome, sizeLine(size) + "Failed to read \"" + path.string() + "\": Cannot allocate memory\n",
                      1);
        return;
    }
    expectOutcome(outcome,
                  sizeLine(size) + leafLines(0, "ftyp", "isom" + be32(512), 16, 0) +
                      atomLine(0, "mdat", size - 16, 16) +
                      line(0, " <" + std::to_string(size - 32) + " interior bytes>"),
                  0);
}

// ---------------------------------------------------------------------------
// The command line: atomtrace [--modern] [--] PATH.

TEST(ModernCommandLine, HelpNamesTheOption) {
    const Outcome help = runWithArgv({"atomtrace", "--help"});
    EXPECT_NE(help.standardOutput.find("\n  --modern "), std::string::npos) << help.standardOutput;
    EXPECT_EQ(help.status, 0);
}

// An option's control bytes are escaped as a path's are.
TEST(ModernCommandLine, UnknownOptionIsNamedEscaped) {
    expectOutcome(runWithArgv({"atomtrace", "-\x1b[2J"}),
                  "Unknown option \"-\\x1b[2J\"\n" + usageLine("atomtrace"), 1);
}

TEST(ModernCommandLine, OptionsAndPaths) {
    TempDir dir;
    const Bytes movie = atom("free", hex("abcd"));
    dir.file("-x", movie);
    const Bytes classic = sizeLine(10) + line(0, "free (10 bytes)") + line(0, ":abcd");
    const Bytes modern = sizeLine(10) + line(0, "free (10 bytes at 0)") + line(0, ":abcd");
    const auto inFolder = [&dir](const std::vector<std::string>& argv) {
        return runCommand(underBash("cd \"$MOVIES\" && exec \"$@\"", argv), {}, -1, {"MOVIES=" + dir.path().string()});
    };
    expectOutcome(inFolder({"atomtrace", "--", "-x"}), classic, 0);
    expectOutcome(inFolder({"atomtrace", "--modern", "--", "-x"}), modern, 0);
    expectOutcome(inFolder({"atomtrace", "--modern", "./-x"}), modern, 0);
    expectOutcome(runWithArgv({"atomtrace", "-x"}), "Unknown option \"-x\"\n" + usageLine("atomtrace"), 1);
    expectOutcome(runWithArgv({"atomtrace", "--modern", "--verbose", "-x"}),
                  "Unknown option \"--verbose\"\n" + usageLine("atomtrace"), 1);
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--modern"},
                                                                  {"atomtrace", "--modern", "a", "b"},
                                                                  {"atomtrace", "--"},
                                                                  {"atomtrace", "--modern", "--help"}}) {
        expectOutcome(runWithArgv(argv), usageLine("atomtrace"), 1);
    }
}

}  // namespace
