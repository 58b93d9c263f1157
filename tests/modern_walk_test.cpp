// SPDX-License-Identifier: MIT
// End-to-end tests of modern mode (atomtrace --modern): the framing of
// today's files, the layouts chosen by the place an atom stands in, and the
// offset on every line and in every message.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The line of an atom whose code is not known where it stands, and its
// lines as an opaque leaf.
Bytes unknownLine(const unsigned int depth, std::string_view shownType, const std::uint64_t size,
                  const std::uint64_t offset) {
    return line(depth, Bytes(shownType) + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
                           ", unknown)");
}
Bytes unknownLeafLines(const unsigned int depth, std::string_view shownType, const Bytes& payload,
                       const std::uint64_t size, const std::uint64_t offset) {
    Bytes lines = unknownLine(depth, shownType, size, offset);
    if (!payload.empty()) lines += line(depth, dumpOf(payload));
    return lines;
}

// A handler naming `media`, as an ISO "hdlr" does after its version, flags
// and 4 bytes of pre-definition: 32 bytes.
Bytes handler(std::string_view media) { return atom("hdlr", zeros(8) + Bytes(media) + zeros(12)); }

// A track whose media is `media`, its sample descriptions `stsd`: the
// description's lines start at depth 4 and offset 64.
Bytes track(std::string_view media, const Bytes& stsd) {
    return atom("trak", atom("mdia", handler(media), atom("minf", atom("stbl", stsd))));
}
Bytes trackLines(std::string_view media, const std::uint64_t stsdSize) {
    return atomLine(0, "trak", stsdSize + 64, 0) + atomLine(1, "mdia", stsdSize + 56, 8) +
           leafLines(2, "hdlr", zeros(8) + Bytes(media) + zeros(12), 32, 16) + atomLine(2, "minf", stsdSize + 16, 48) +
           atomLine(3, "stbl", stsdSize + 8, 56);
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
    {"raw_description_in_a_video_track", track("vide", sampleDescriptions(atom("raw ", videoFields()))),
     trackLines("vide", 102) + atomLine(4, "stsd", 102, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         atomLine(5, "raw ", 86, 80) + line(5, dumpOf(videoFields())),
     0},
    // The media is the track's own: a "hdlr" of the track before, or of a
    // "meta", says nothing of a track whose "hdlr" comes after its "stsd",
    // nor of what stands outside any track. Its "raw " is sound.
    {"raw_description_before_its_tracks_handler",
     track("vide", sampleDescriptions()) +
         atom("trak", atom("mdia", atom("minf", atom("stbl", sampleDescriptions(atom("raw ", soundFields(0, 28))))),
                           handler("soun"))),
     trackLines("vide", 16) + atomLine(4, "stsd", 16, 64) + line(4, dumpOf(zeros(8))) + atomLine(0, "trak", 116, 80) +
         atomLine(1, "mdia", 108, 88) + atomLine(2, "minf", 68, 96) + atomLine(3, "stbl", 60, 104) +
         atomLine(4, "stsd", 52, 112) + line(4, dumpOf(zeros(4) + be32(1))) + atomLine(5, "raw ", 36, 128) +
         line(5, dumpOf(soundFields(0, 28))) + leafLines(2, "hdlr", zeros(8) + "soun" + zeros(12), 32, 164),
     0},
    {"raw_description_after_a_meta_handler",
     atom("meta", zeros(4), handler("vide")) + sampleDescriptions(atom("raw ", soundFields(0, 28))),
     atomLine(0, "meta", 44, 0) + line(0, dumpOf(zeros(4))) +
         leafLines(1, "hdlr", zeros(8) + "vide" + zeros(12), 32, 12) +
         atomLine(0, "stsd", 52, 44) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "raw ", 36, 60) +
         line(1, dumpOf(soundFields(0, 28))),
     0},

    // A sample description whose code is not known: laid out as its track's
    // media is, when the atoms after that layout fill it, else a leaf.
    {"unknown_description_in_a_video_track",
     track("vide", sampleDescriptions(atom("CRAx", videoFields(), kAvcConfiguration))),
     trackLines("vide", 114) + atomLine(4, "stsd", 114, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLine(5, "CRAx", 98, 80) + line(5, dumpOf(videoFields())) +
         leafLines(6, "avcC", hex("01640028"), 12, 166),
     0},
    {"unknown_description_in_a_sound_track",
     track("soun", sampleDescriptions(atom(".mp2", soundFields(1, 44), atom("esds", hex("03")), zeros(4)))),
     trackLines("soun", 81) + atomLine(4, "stsd", 81, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLine(5, ".mp2", 65, 80) + line(5, dumpOf(soundFields(1, 44))) + leafLines(6, "esds", hex("03"), 9, 132),
     0},
    {"unknown_description_in_a_text_track",
     track("text", sampleDescriptions(atom("zzzz", videoFields(), kAvcConfiguration))),
     trackLines("text", 114) + atomLine(4, "stsd", 114, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLeafLines(5, "zzzz", videoFields() + kAvcConfiguration, 98, 80),
     0},
    {"unknown_description_outside_a_track", sampleDescriptions(atom("zzzz", videoFields(), kAvcConfiguration)),
     atomLine(0, "stsd", 114, 0) + line(0, dumpOf(zeros(4) + be32(1))) +
         unknownLeafLines(1, "zzzz", videoFields() + kAvcConfiguration, 98, 16),
     0},
    // Canon's "CRAW" has 4 bytes more than a video description before its
    // children: the layout does not fit, and it is dumped whole.
    {"unknown_description_whose_layout_does_not_fit",
     track("vide", sampleDescriptions(atom("CRAW", videoFields(), zeros(4), kAvcConfiguration))),
     trackLines("vide", 118) + atomLine(4, "stsd", 118, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLeafLines(5, "CRAW", videoFields() + zeros(4) + kAvcConfiguration, 102, 80),
     0},
    // The layout fits one level down; a fault deeper is a fault.
    {"unknown_description_with_a_fault_in_a_child",
     track("vide", sampleDescriptions(atom("CRAx", videoFields(), atom("sinf", be32(20) + "zzzz")))),
     trackLines("vide", 118) + atomLine(4, "stsd", 118, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLine(5, "CRAx", 102, 80) + line(5, dumpOf(videoFields())) + atomLine(6, "sinf", 16, 166) +
         line(7, "Saw bad atom size 20 at 174 (expected >= 8 and <= 8)!"),
     1},
    {"padding_among_sample_descriptions",
     sampleDescriptions(atom("skip", zeros(4)), atom("avc1", videoFields(), atom("free"), kAvcConfiguration)),
     atomLine(0, "stsd", 134, 0) + line(0, dumpOf(zeros(4) + be32(2))) + leafLines(1, "skip", zeros(4), 12, 16) +
         atomLine(1, "avc1", 106, 28) + line(1, dumpOf(videoFields())) + atomLine(2, "free", 8, 114) +
         leafLines(2, "avcC", hex("01640028"), 12, 122),
     0},

    // Codes not known where they stand: at the top, among atoms, inside a
    // sample description, in a "wave", in an "ilst" item, among item
    // properties; and the zero padding at the end of a file.
    {"unknown_code_in_a_sample_description", sampleDescriptions(atom("zzzz", zeros(8))),
     atomLine(0, "stsd", 32, 0) + line(0, dumpOf(zeros(4) + be32(1))) + unknownLeafLines(1, "zzzz", zeros(8), 16, 16),
     0},
    {"sample_description_outside_stsd", atom("moov", atom("avc1", videoFields())),
     atomLine(0, "moov", 94, 0) + unknownLeafLines(1, "avc1", videoFields(), 86, 8), 0},
    {"unknown_code_inside_a_sample_description", sampleDescriptions(atom("avc1", videoFields(), atom("dexa", "\x01"))),
     atomLine(0, "stsd", 111, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "avc1", 95, 16) +
         line(1, dumpOf(videoFields())) + unknownLeafLines(2, "dexa", "\x01", 9, 102),
     0},
    {"unknown_code_in_a_wave", atom("wave", atom("QDCA", hex("0102")), sizedAtom(8, "\0\0\0\0"sv)),
     atomLine(0, "wave", 26, 0) + unknownLeafLines(1, "QDCA", hex("0102"), 10, 8) +
         atomLine(1, "\\x00\\x00\\x00\\x00", 8, 18),
     0},
    {"metadata_item_holding_an_unknown_atom", atom("ilst", atom("\xa9too", atom("zzzz"), atom("free"))),
     atomLine(0, "ilst", 32, 0) + atomLine(1, "\\xa9too", 24, 8) + unknownLine(2, "zzzz", 8, 16) +
         atomLine(2, "free", 8, 24),
     0},
    {"unknown_item_property", atom("iprp", atom("ipco", atom("cmpC", hex("ab")), atom("ispe", zeros(4)))),
     atomLine(0, "iprp", 37, 0) + atomLine(1, "ipco", 29, 8) + unknownLeafLines(2, "cmpC", hex("ab"), 9, 16) +
         leafLines(2, "ispe", zeros(4), 12, 25),
     0},
    {"unknown_type_at_the_top", atom("free") + atom("zzzz") + atom("mdat", "\x01"),
     atomLine(0, "free", 8, 0) + unknownLine(0, "zzzz", 8, 8) + leafLines(0, "mdat", "\x01", 9, 16), 0},
    {"unknown_type_escaped", atom("a\nb\x9b", "z"), unknownLeafLines(0, "a\\x0ab\\x9b", "z", 9, 0), 0},
    {"zero_padding_at_the_end", atom("free") + zeros(12),
     atomLine(0, "free", 8, 0) + unknownLeafLines(0, "\\x00\\x00\\x00\\x00", zeros(4), 12, 8), 0},
    {"unknown_code_with_a_bad_size", atom("moov", be32(20) + "zzzz"),
     atomLine(0, "moov", 16, 0) + line(1, "Saw bad atom size 20 at 8 (expected >= 8 and <= 8)!"), 1},

    // "udta"'s four bytes at its end are a rule of the place: an "ilst"
    // item whose code is "udta" has none.
    {"user_data_ending_in_four_bytes", atom("moov", atom("udta", atom("XYZW"), hex("00000000"))),
     atomLine(0, "moov", 28, 0) + atomLine(1, "udta", 20, 8) + leafLines(2, "XYZW", "", 8, 16), 0},
    {"metadata_item_coded_udta_ending_in_four_bytes", atom("ilst", atom("udta", atom("data", zeros(8)), zeros(4))),
     atomLine(0, "ilst", 36, 0) + atomLine(1, "udta", 28, 8) + leafLines(2, "data", zeros(8), 16, 16) +
         line(2, "Size 4 too small to be an atom at 32!"),
     1},
    // What follows the 8-byte atom of type 0 in a "wave" must frame too.
    {"wave_terminator_then_stray_bytes", hex("00000013") + "wave" + hex("0000000800000000") + "abc",
     atomLine(0, "wave", 19, 0) + atomLine(1, "\\x00\\x00\\x00\\x00", 8, 8) +
         line(1, "Size 3 too small to be an atom at 16!"),
     1},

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
    {"keys_track_and_item_references_of_any_code",
     atom("keys", zeros(4) + be32(1), atom("mdta", "k")) + atom("tref", atom("chap", be32(2))) +
         atom("iref", zeros(4), atom("dimg", be16(1) + be16(1) + be16(2))),
     atomLine(0, "keys", 25, 0) + line(0, dumpOf(zeros(4) + be32(1))) + leafLines(1, "mdta", "k", 9, 16) +
         atomLine(0, "tref", 20, 25) + leafLines(1, "chap", be32(2), 12, 33) + atomLine(0, "iref", 26, 45) +
         line(0, dumpOf(zeros(4))) + leafLines(1, "dimg", be16(1) + be16(1) + be16(2), 14, 57),
     0},
    {"too_few_bytes_after_an_atom", atom("free") + zeros(5),
     atomLine(0, "free", 8, 0) + line(0, "Size 5 too small to be an atom at 8!"), 1},
};

// The full boxes whose fields change size with their version: each one
// byte short in versions 0 and 1, each exactly long enough, one too short
// for its version byte, and one of a version without a layout, dumped whole.
std::vector<WalkCase> versionLayoutCases() {
    struct Layout {
        const char* code;
        std::size_t version0Size;
        std::size_t version1Size;
    };
    // An "elst" of 2 entries: its version, flags and count, then 12 bytes an
    // entry in version 0, 20 in version 1.
    static constexpr Layout kLayouts[] = {{"mvhd", 100, 112}, {"tkhd", 84, 96}, {"mdhd", 24, 36},
                                          {"mehd", 8, 12},    {"tfdt", 8, 12},  {"elst", 8 + 2 * 12, 8 + 2 * 20}};
    static std::vector<std::string> names;
    std::vector<WalkCase> cases;
    const auto add = [&cases](std::string name, const Bytes& file, const Bytes& trace, const int status) {
        names.push_back(std::move(name));
        cases.push_back({names.back().c_str(), file, trace, status});
    };
    names.reserve(64);
    for (const Layout& layout : kLayouts) {
        const std::string code = layout.code;
        const auto payload = [&code](const unsigned char version, const std::size_t size) {
            Bytes fields = Bytes(1, static_cast<char>(version)) + zeros(size - 1);
            if (code == "elst" && size >= 8) fields.replace(4, 4, be32(2));
            return fields;
        };
        for (const unsigned char version : {0, 1}) {
            const std::size_t size = version == 0 ? layout.version0Size : layout.version1Size;
            const std::string name = code + "_version_" + std::to_string(version);
            const Bytes shortOne = payload(version, size - 1);
            add(name + "_one_byte_short", atom(code, shortOne),
                atomLine(0, code, size + 7, 0) + line(0, "Atom size " + std::to_string(size + 7) +
                                                             " at 0 is not large enough to hold this atom (need " +
                                                             std::to_string(size + 8) + ")!"),
                1);
            add(name + "_whole", atom(code, payload(version, size)),
                leafLines(0, code, payload(version, size), size + 8, 0), 0);
        }
        // With no entry count either, an "elst" needs its version, flags and count.
        const std::size_t least = code == "elst" ? 8 : layout.version0Size;
        add(code + "_without_its_version", atom(code),
            atomLine(0, code, 8, 0) + line(0, "Atom size 8 at 0 is not large enough to hold this atom (need " +
                                                  std::to_string(least + 8) + ")!"),
            1);
        add(code + "_of_version_2", atom(code, hex("02")), leafLines(0, code, hex("02"), 9, 0), 0);
    }
    // "uuid" holds its 16 bytes of extended type before anything else.
    add("uuid_of_23_bytes", atom("uuid", zeros(15)),
        atomLine(0, "uuid", 23, 0) + line(0, "Atom size 23 at 0 is not large enough to hold this atom (need 24)!"), 1);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernWalk, testing::ValuesIn(kModernCases),
                         [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(VersionLayouts, ModernWalk, testing::ValuesIn(versionLayoutCases()),
                         [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Under --strict the same files end at the first code not known where it
// stands, with the message classic mode gives: the trace up to that atom's
// line, without the word, then "UNKNOWN atom type". Files that hold no such
// code walk as without it, padding included.
class ModernStrict : public testing::TestWithParam<WalkCase> {};

TEST_P(ModernStrict, EndsAtTheFirstUnknownCode) {
    const WalkCase& walkCase = GetParam();
    Bytes trace = walkCase.trace;
    int status = walkCase.status;
    static constexpr std::string_view kWord = ", unknown)\n";
    if (const std::size_t word = trace.find(kWord); word != std::string::npos) {
        const std::size_t lineStart = trace.rfind('\n', word) + 1;  // 0 when it is the first line
        const std::size_t typeStart = trace.find_first_not_of("0123456789:\t", lineStart);
        const std::size_t typeEnd = trace.find(" (", typeStart);
        const std::size_t offset = trace.rfind(" at ", word) + 4;
        trace = trace.substr(0, word) + ")\nUNKNOWN atom type " + trace.substr(typeStart, typeEnd - typeStart) +
                " at " + trace.substr(offset, word - offset) + "\n";
        status = 1;
    }
    TempDir dir;
    expectOutcome(runWithArgv({"atomtrace", "--modern", "--strict", dir.file("movie", walkCase.file).string()}),
                  sizeLine(walkCase.file.size()) + trace, status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernStrict, testing::ValuesIn(kModernCases),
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

// Offsets from 2 GiB on, on the atom lines and in a message: a signed 32-bit
// difference of addresses would overflow there on a 32-bit system. A
// sparse movie of 2 GiB and 19 bytes, its "mdat" of 2 GiB first, maps
// under qemu-user, which gives a 32-bit program the whole 4 GiB of address
// space; a 32-bit kernel may leave too little, and then says so.
TEST(ModernLargeFile, OffsetsPastTwoGibibytes) {
    const std::uint64_t mdatSize = 2ull << 30;
    TempDir dir;
    const auto path = dir.file("huge", be32(static_cast<std::uint32_t>(mdatSize)) + "mdat");
    std::filesystem::resize_file(path, mdatSize);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << atom("moov", atom("free")) << "abc";
    }
    const std::uint64_t size = mdatSize + 19;
    ASSERT_EQ(std::filesystem::file_size(path), size);
    const Outcome outcome = runModern(path);
    const Bytes refused = sizeLine(size) + "Failed to read \"" + path.string() + "\": Cannot allocate memory\n";
    if (binaryIs32Bit() && outcome.errorOutput == refused) {
        EXPECT_EQ(outcome.status, 1);
        return;
    }
    expectOutcome(outcome,
                  sizeLine(size) + atomLine(0, "mdat", mdatSize, 0) +
                      line(0, " <" + std::to_string(mdatSize - 8) + " interior bytes>") +
                      atomLine(0, "moov", 16, mdatSize) + atomLine(1, "free", 8, mdatSize + 8) +
                      line(0, "Size 3 too small to be an atom at " + std::to_string(mdatSize + 16) + "!"),
                  1);
}

// ---------------------------------------------------------------------------
// The stack: 1000 levels of atoms, the most the walk goes down, fit in the
// stack the manual states for the processor, 64-bit atoms as plain ones.

// The stack the manual states for 1000 levels on the binary's processor,
// in KiB: the worst case elsewhere.
unsigned int statedStackKiB() {
    const Bytes header = readFile(atomtraceBinary()).substr(0, 20);
    if (header.size() < 20) return 320;
    const auto byte = [&header](const std::size_t at) {
        return static_cast<unsigned int>(static_cast<unsigned char>(header[at]));
    };
    const unsigned int machine = header[5] == 2 ? byte(18) << 8 | byte(19) : byte(19) << 8 | byte(18);
    switch (machine) {
        case 62: return 224;   // x86-64
        case 183: return 256;  // aarch64
        case 40: return 224;   // 32-bit ARM
        default: return 320;   // s390x, and any other
    }
}

TEST(Stack, ThousandLevelsFitTheStatedStack) {
#ifdef ATOMTRACE_SANITIZED
    GTEST_SKIP() << "the sanitizers' frames are larger than the tool's own";
#endif
    const std::string under = runUnder();
    if (!under.empty() && under.rfind("qemu-", 0) != 0) GTEST_SKIP() << under << " keeps a stack of its own";
    const unsigned int count = 1001;  // depths 0 to 1000
    Bytes wide;
    Bytes wideTrace = sizeLine(16ull * count);
    Bytes plain;
    Bytes plainTrace = sizeLine(8ull * count);
    Bytes classicTrace = plainTrace;
    for (unsigned int depth = 0; depth < count; ++depth) {
        wide += be32(1) + "moov" + be64(16ull * (count - depth));
        wideTrace += atomLine(depth, "moov", 16ull * (count - depth), 16ull * depth);
        plain += sizedAtom(8 * (count - depth), "moov");
        plainTrace += atomLine(depth, "moov", 8ull * (count - depth), 8ull * depth);
        classicTrace += line(depth, "moov (" + std::to_string(8 * (count - depth)) + " bytes)");
    }
    TempDir dir;
    const std::string kiB = std::to_string(statedStackKiB());
    // qemu-user gives the guest the stack its -s asks for, whatever the
    // limit of the process.
    const auto run = [&](std::vector<std::string> argv) {
        if (under.empty()) return runCommand(underBash("ulimit -s " + kiB + " && exec \"$@\"", argv));
        Command command = atomtraceCommand(argv);
        command.argv.insert(command.argv.begin() + 1, {"-s", std::to_string(statedStackKiB() * 1024)});
        return runCommand(command);
    };
    SCOPED_TRACE(kiB + " KiB of stack");
    expectOutcome(run({"atomtrace", "--modern", dir.file("wide", wide).string()}), wideTrace, 0);
    expectOutcome(run({"atomtrace", "--modern", dir.file("plain", plain).string()}), plainTrace, 0);
    expectOutcome(run({"atomtrace", dir.file("plain", plain).string()}), classicTrace, 0);
}

// ---------------------------------------------------------------------------
// The command line: atomtrace [--modern [--strict]] [--] PATH.

TEST(ModernCommandLine, HelpNamesTheOptions) {
    const Outcome help = runWithArgv({"atomtrace", "--help"});
    EXPECT_NE(help.standardOutput.find("\n  --modern "), std::string::npos) << help.standardOutput;
    EXPECT_NE(help.standardOutput.find("\n  --strict "), std::string::npos) << help.standardOutput;
    EXPECT_EQ(help.status, 0);
}

// --strict is a rule of modern mode, in either order with --modern.
TEST(ModernCommandLine, StrictNeedsModern) {
    TempDir dir;
    const auto movie = dir.file("movie", atom("free")).string();
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--strict", movie},
                                                                  {"atomtrace", "--strict", "--", movie}}) {
        expectOutcome(runWithArgv(argv),
                      "Option \"--strict\" needs --modern\nUsage: atomtrace <quickTimeFileName>\n", 1);
    }
    expectOutcome(runWithArgv({"atomtrace", "--strict", "--modern", movie}),
                  sizeLine(8) + atomLine(0, "free", 8, 0), 0);
}

// An option is escaped as a path is: control bytes, C1 controls and bytes
// that are not UTF-8.
TEST(ModernCommandLine, UnknownOptionIsNamedEscaped) {
    expectOutcome(runWithArgv({"atomtrace", "-\x1b[2J"}),
                  "Unknown option \"-\\x1b[2J\"\nUsage: atomtrace <quickTimeFileName>\n", 1);
    expectOutcome(runWithArgv({"atomtrace", "--modern", "-\xc2\x9b" "2J\x9b\xc3\xa9"}),
                  "Unknown option \"-\\xc2\\x9b2J\\x9b\xc3\xa9\"\nUsage: atomtrace <quickTimeFileName>\n", 1);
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
    expectOutcome(runWithArgv({"atomtrace", "-x"}), "Unknown option \"-x\"\nUsage: atomtrace <quickTimeFileName>\n", 1);
    expectOutcome(runWithArgv({"atomtrace", "--modern", "--verbose", "-x"}),
                  "Unknown option \"--verbose\"\nUsage: atomtrace <quickTimeFileName>\n", 1);
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--modern"},
                                                                  {"atomtrace", "--modern", "a", "b"},
                                                                  {"atomtrace", "--"},
                                                                  {"atomtrace", "--modern", "--help"}}) {
        expectOutcome(runWithArgv(argv), "Usage: atomtrace <quickTimeFileName>\n", 1);
    }
}

}  // namespace
