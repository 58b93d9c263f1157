// SPDX-License-Identifier: MIT
// End-to-end tests of modern mode (atomtrace --modern): the framing of
// today's files, the layouts chosen by the place an atom stands in, and the
// offset on every line and in every message.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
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
// A QuickTime colour table of `entries` entries, as it follows a video
// description's fields whose colour table ID is 0: a seed, flags, the count
// less one, then 8 bytes an entry (its index, red, green and blue).
Bytes colourTable(const unsigned int entries) {
    Bytes table = zeros(4) + be16(0x8000) + be16(static_cast<std::uint16_t>(entries - 1));
    for (unsigned int i = 0; i < entries; ++i) {
        table += be16(static_cast<std::uint16_t>(i)) + be16(static_cast<std::uint16_t>(i * 257)) +
                 be16(static_cast<std::uint16_t>(0xffff - i * 257)) + be16(0x8000);
    }
    return table;
}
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

// The children that a track's containers require besides those a row is
// about: empty tables after the sample descriptions, a data reference to
// this file after the "stbl", a media header and a track header last.
const Bytes kEmptyTables = atom("stts", zeros(8)) + atom("stsc", zeros(8)) + atom("stsz", zeros(12)) +
                           atom("stco", zeros(8));                                      // 68 bytes
const Bytes kDataInFile = atom("dinf", atom("dref", zeros(4) + be32(1), atom("url ", be32(1))));  // 36 bytes
const Bytes kMediaHeader = atom("mdhd", zeros(24));                                     // 32 bytes
const Bytes kTrackHeader = atom("tkhd", zeros(84));                                     // 92 bytes

// Their lines: the tables at `at`, the "dinf" 68 bytes on, the "mdhd" at
// `mediaHeaderAt`, and the "tkhd" after it.
Bytes tableLines(const std::uint64_t at) {
    return leafLines(4, "stts", zeros(8), 16, at) + leafLines(4, "stsc", zeros(8), 16, at + 16) +
           leafLines(4, "stsz", zeros(12), 20, at + 32) + leafLines(4, "stco", zeros(8), 16, at + 52) +
           atomLine(3, "dinf", 36, at + 68) + atomLine(4, "dref", 28, at + 76) + line(4, dumpOf(zeros(4) + be32(1))) +
           leafLines(5, "url ", be32(1), 12, at + 92);
}
Bytes headerLines(const std::uint64_t mediaHeaderAt) {
    return leafLines(2, "mdhd", zeros(24), 32, mediaHeaderAt) + leafLines(1, "tkhd", zeros(84), 92, mediaHeaderAt + 32);
}

// A track whose media is `media`, its sample descriptions `stsd`: the
// description's lines start at depth 4 and offset 64.
Bytes track(std::string_view media, const Bytes& stsd) {
    return atom("trak", atom("mdia", handler(media), atom("minf", atom("stbl", stsd, kEmptyTables), kDataInFile),
                             kMediaHeader),
                kTrackHeader);
}
Bytes trackLines(std::string_view media, const std::uint64_t stsdSize) {
    return atomLine(0, "trak", stsdSize + 292, 0) + atomLine(1, "mdia", stsdSize + 192, 8) +
           leafLines(2, "hdlr", zeros(8) + Bytes(media) + zeros(12), 32, 16) + atomLine(2, "minf", stsdSize + 120, 48) +
           atomLine(3, "stbl", stsdSize + 76, 56);
}
// The lines after the sample descriptions of a track made by track().
Bytes trackEndLines(const std::uint64_t stsdSize) { return tableLines(64 + stsdSize) + headerLines(168 + stsdSize); }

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
    {"sixty_four_bit_size", atom64("free", hex("abcd")), leafLines(0, "free", hex("abcd"), 18, 0), 0},
    {"sixty_four_bit_size_below_16", be32(1) + "free" + be64(12) + zeros(4),
     line(0, "Saw bad atom size 12 at 0 (expected >= 16 and <= 20)!"), 1},
    {"sixty_four_bit_size_past_the_end", kIsoFileType + be32(1) + "mdat" + be64(100),
     leafLines(0, "ftyp", "isom" + be32(512), 16, 0) +
         line(0, "Saw bad atom size 100 at 16 (expected >= 16 and <= 16)!"),
     1},
    {"sixty_four_bit_size_cut_short", be32(1) + "mdat" + be32(0), line(0, "Size 12 too small to be an atom at 0!"), 1},
    {"size_0_at_the_top_runs_to_the_end", kIsoFileType + be32(0) + "free" + hex("0102"),
     leafLines(0, "ftyp", "isom" + be32(512), 16, 0) + leafLines(0, "free", hex("0102"), 10, 16), 0},
    {"size_0_deeper_is_a_bad_size", atom("moov", be32(0) + "free"),
     atomLine(0, "moov", 16, 0) + line(1, "Saw bad atom size 0 at 8 (expected >= 8 and <= 8)!"), 1},
    {"size_1_with_its_64_bit_size_deeper", atom("edts", atom64("free", "")),
     atomLine(0, "edts", 24, 0) + atomLine(1, "free", 16, 8), 0},
    {"uuid_dumps_its_extended_type_and_payload", atom("uuid", hex("a5d40b30e81411ddba2f0800200c9a66") + "ab"),
     leafLines(0, "uuid", hex("a5d40b30e81411ddba2f0800200c9a66") + "ab", 26, 0), 0},

    // Version-dependent full boxes are leaves: a version-1 "mvhd" of 120 bytes walks.
    {"mvhd_of_version_1", atom("mvhd", hex("01000000") + zeros(108)),
     leafLines(0, "mvhd", hex("01000000") + zeros(108), 120, 0), 0},

    // Sample descriptions, by the kind of media they describe.
    {"video_description_then_its_children", sampleDescriptions(atom("avc1", videoFields(), kAvcConfiguration)),
     atomLine(0, "stsd", 114, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "avc1", 98, 16) +
         line(1, dumpOf(videoFields())) + leafLines(2, "avcC", hex("01640028"), 12, 102),
     0},
    // A colour table ID of 0 (the fields' last two bytes, as videoFields()
    // has them) puts a colour table after the fields, part of the fixed
    // header: in a known description, a "raw " of a video track, and an
    // unknown description laid out as video.
    {"video_description_with_a_colour_table_of_1_entry",
     sampleDescriptions(atom("smc ", videoFields(), colourTable(1), atom("fiel", hex("0100")))),
     atomLine(0, "stsd", 128, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "smc ", 112, 16) +
         line(1, dumpOf(videoFields() + colourTable(1))) + leafLines(2, "fiel", hex("0100"), 10, 118),
     0},
    {"raw_description_with_a_colour_table_of_256_entries",
     track("vide", sampleDescriptions(atom("raw ", videoFields(), colourTable(256), atom("fiel", hex("0100"))))),
     trackLines("vide", 2168) + atomLine(4, "stsd", 2168, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         atomLine(5, "raw ", 2152, 80) + line(5, " <2134 interior bytes>") +
         leafLines(6, "fiel", hex("0100"), 10, 2222) + trackEndLines(2168),
     0},
    {"unknown_description_with_a_colour_table_in_a_video_track",
     track("vide", sampleDescriptions(atom("CRAx", videoFields(), colourTable(2), kAvcConfiguration))),
     trackLines("vide", 138) + atomLine(4, "stsd", 138, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLine(5, "CRAx", 122, 80) + line(5, dumpOf(videoFields() + colourTable(2))) +
         leafLines(6, "avcC", hex("01640028"), 12, 190) + trackEndLines(138),
     0},
    // An ID of 0 whose table does not fit the description: the children
    // come after the fields. An ISO writer's avc1 with 0 there (as
    // "video_description_then_its_children" has) reads its "avcC" as a
    // table of 25412 entries; here the table is cut, and its bytes then
    // frame no atom.
    {"video_description_whose_colour_table_does_not_fit",
     sampleDescriptions(atom("smc ", videoFields(), colourTable(2).substr(0, 16))),
     atomLine(0, "stsd", 118, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "smc ", 102, 16) +
         line(1, dumpOf(videoFields())) + line(2, "Saw bad atom size 0 at 102 (expected >= 8 and <= 16)!"),
     1},
    // A table that fits, after which the atoms do not frame the rest, while
    // they do after the fields: an ISO writer's 0, read as the fields then
    // the children.
    {"video_description_whose_children_frame_only_after_its_fields",
     sampleDescriptions(atom("avc1", videoFields(), atom("zz\0\x01"sv, zeros(4)), atom("free", hex("0102030405060708")))),
     atomLine(0, "stsd", 130, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "avc1", 114, 16) +
         line(1, dumpOf(videoFields())) + unknownLeafLines(2, "zz\\x00\\x01", zeros(4), 12, 102) +
         leafLines(2, "free", hex("0102030405060708"), 16, 114),
     0},
    // Framed neither way: the table is taken, and the walk after it says where.
    {"video_description_with_a_colour_table_then_a_bad_child",
     sampleDescriptions(atom("smc ", videoFields(), colourTable(1), be32(20) + "zzzz")),
     atomLine(0, "stsd", 126, 0) + line(0, dumpOf(zeros(4) + be32(1))) + atomLine(1, "smc ", 110, 16) +
         line(1, dumpOf(videoFields() + colourTable(1))) +
         line(2, "Saw bad atom size 20 at 118 (expected >= 8 and <= 8)!"),
     1},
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
     atom("ftyp", "qt  " + zeros(4)) + sampleDescriptions(atom("mp4a", soundFields(1, 44),
                                                    atom("wave", atom("frma", "mp4a"), atom("mp4a", zeros(4)),
                                                         atom("esds", hex("03")), sizedAtom(8, "\0\0\0\0"sv)))),
     leafLines(0, "ftyp", "qt  " + zeros(4), 16, 0) + atomLine(0, "stsd", 117, 16) + line(0, dumpOf(zeros(4) + be32(1))) +
         atomLine(1, "mp4a", 101, 32) + line(1, dumpOf(soundFields(1, 44))) + atomLine(2, "wave", 49, 84) +
         leafLines(3, "frma", "mp4a", 12, 92) + leafLines(3, "mp4a", zeros(4), 12, 104) +
         leafLines(3, "esds", hex("03"), 9, 116) + atomLine(3, "\\x00\\x00\\x00\\x00", 8, 125),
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
         atomLine(5, "raw ", 86, 80) + line(5, dumpOf(videoFields())) + trackEndLines(102),
     0},
    // The media is the track's own: a "hdlr" of the track before, or of a
    // "meta", says nothing of a track whose "hdlr" comes after its "stsd",
    // nor of what stands outside any track. Its "raw " is sound.
    {"raw_description_before_its_tracks_handler",
     track("vide", sampleDescriptions()) +
         atom("trak",
              atom("mdia",
                   atom("minf", atom("stbl", sampleDescriptions(atom("raw ", soundFields(0, 28))), kEmptyTables),
                        kDataInFile),
                   handler("soun"), kMediaHeader),
              kTrackHeader),
     trackLines("vide", 16) + atomLine(4, "stsd", 16, 64) + line(4, dumpOf(zeros(8))) + trackEndLines(16) +
         atomLine(0, "trak", 344, 308) + atomLine(1, "mdia", 244, 316) + atomLine(2, "minf", 172, 324) +
         atomLine(3, "stbl", 128, 332) + atomLine(4, "stsd", 52, 340) + line(4, dumpOf(zeros(4) + be32(1))) +
         atomLine(5, "raw ", 36, 356) + line(5, dumpOf(soundFields(0, 28))) + tableLines(392) +
         leafLines(2, "hdlr", zeros(8) + "soun" + zeros(12), 32, 496) + headerLines(528),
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
         leafLines(6, "avcC", hex("01640028"), 12, 166) + trackEndLines(114),
     0},
    {"unknown_description_in_a_sound_track",
     track("soun", sampleDescriptions(atom(".mp2", soundFields(1, 44), atom("esds", hex("03")), zeros(4)))),
     trackLines("soun", 81) + atomLine(4, "stsd", 81, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLine(5, ".mp2", 65, 80) + line(5, dumpOf(soundFields(1, 44))) + leafLines(6, "esds", hex("03"), 9, 132) +
         trackEndLines(81),
     0},
    {"unknown_description_in_a_text_track",
     track("text", sampleDescriptions(atom("zzzz", videoFields(), kAvcConfiguration))),
     trackLines("text", 114) + atomLine(4, "stsd", 114, 64) + line(4, dumpOf(zeros(4) + be32(1))) +
         unknownLeafLines(5, "zzzz", videoFields() + kAvcConfiguration, 98, 80) + trackEndLines(114),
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
         unknownLeafLines(5, "CRAW", videoFields() + zeros(4) + kAvcConfiguration, 102, 80) + trackEndLines(118),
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
    {"sample_description_outside_stsd", atom("edts", atom("avc1", videoFields())),
     atomLine(0, "edts", 94, 0) + unknownLeafLines(1, "avc1", videoFields(), 86, 8), 0},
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
    {"unknown_type_at_the_top", atom("free") + atom("zzzz") + atom("skip", "\x01"),
     atomLine(0, "free", 8, 0) + unknownLine(0, "zzzz", 8, 8) + leafLines(0, "skip", "\x01", 9, 16), 0},
    {"unknown_type_escaped", atom("a\nb\x9b", "z"), unknownLeafLines(0, "a\\x0ab\\x9b", "z", 9, 0), 0},
    {"zero_padding_at_the_end", atom("free") + zeros(12),
     atomLine(0, "free", 8, 0) + unknownLeafLines(0, "\\x00\\x00\\x00\\x00", zeros(4), 12, 8), 0},
    {"unknown_code_with_a_bad_size", atom("moov", be32(20) + "zzzz"),
     atomLine(0, "moov", 16, 0) + line(1, "Saw bad atom size 20 at 8 (expected >= 8 and <= 8)!"), 1},

    // "udta"'s four bytes at its end are a rule of the place: an "ilst"
    // item whose code is "udta" has none.
    {"user_data_ending_in_four_bytes", atom("edts", atom("udta", atom("XYZW"), hex("00000000"))),
     atomLine(0, "edts", 28, 0) + atomLine(1, "udta", 20, 8) + leafLines(2, "XYZW", "", 8, 16), 0},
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
     atom("udta", atom("\xa9nam", hex("00046162")), atom("XYZW", hex("01")), atom("meta", zeros(4), handler("mdir"))),
     atomLine(0, "udta", 73, 0) + leafLines(1, "\\xa9nam", hex("00046162"), 12, 8) +
         leafLines(1, "XYZW", hex("01"), 9, 20) + atomLine(1, "meta", 44, 29) + line(1, dumpOf(zeros(4))) +
         leafLines(2, "hdlr", zeros(8) + "mdir" + zeros(12), 32, 41),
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

// ---------------------------------------------------------------------------
// The rules of structure: the children a container requires, those it holds
// once only, tables as long as their entry counts, data inside the file. Each
// case gives the file and the last line of its trace.

struct StructureCase {
    const char* name;
    Bytes file;
    Bytes lastLine;  // with its depth prefix and newline; empty: the walk ends cleanly
    int status;
};

inline void PrintTo(const StructureCase& structureCase, std::ostream* out) { *out << structureCase.name; }

Bytes lastLineOf(const Bytes& trace) {
    const std::size_t start = trace.size() < 2 ? 0 : trace.rfind('\n', trace.size() - 2);
    return start == std::string::npos ? trace : trace.substr(start + 1);
}

// An "stsd", "dref" or "iinf"-like list: version and flags, then `count`.
Bytes counted(const std::uint32_t count) { return zeros(4) + be32(count); }

const Bytes kMovieHeader = atom("mvhd", zeros(100));
const Bytes kSampleTables = atom("stsd", counted(0)) + kEmptyTables;

// A track whose data reference names this file (or, with `flags` 0,
// another), its chunk offsets in `chunks`, of 4 or 8 bytes each.
Bytes trackWithChunks(const Bytes& chunks, const std::uint32_t flags = 1) {
    return atom("trak", kTrackHeader,
                atom("mdia", kMediaHeader, handler("vide"),
                     atom("minf", atom("dinf", atom("dref", counted(1), atom("url ", be32(flags)))),
                          atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)),
                               atom("stsz", counted(0) + zeros(4)), chunks))));
}

// A file of a track whose one chunk is at `chunk` bytes from the file's
// start, then `dataBytes` of media data: 252 bytes of index.
Bytes movieWithChunk(const std::uint32_t chunk, const std::size_t dataBytes) {
    return atom("moov", kMovieHeader, trackWithChunks(atom("stco", counted(1) + be32(chunk)))) +
           atom("mdat", zeros(dataBytes - 8));
}
constexpr std::size_t kChunkMovieIndex = 428;  // the bytes of movieWithChunk's "moov"
constexpr std::size_t kChunkTableAt = 408;     // where its "stco" stands

// A HEIF image: a "meta" of handler "pict" whose one item has one extent at
// `extentAt` of `extentLength` bytes, then `dataBytes` of media data.
Bytes imageWith(const std::uint32_t extentAt, const std::uint32_t extentLength, const std::size_t dataBytes,
                const bool primaryItem = true) {
    const Bytes locations = atom("iloc", zeros(4) + hex("4400") + be16(1) + be16(1) + be16(0) + be16(1) +
                                             be32(extentAt) + be32(extentLength));
    return atom("meta", zeros(4), handler("pict"), primaryItem ? atom("pitm", zeros(4) + be16(1)) : Bytes(),
                locations, atom("iinf", zeros(4) + be16(0))) +
           atom("mdat", zeros(dataBytes - 8));
}
constexpr std::size_t kImageIndex = 102;     // the bytes of imageWith's "meta", with its "pitm"
constexpr std::size_t kItemTableAt = 58;     // where its "iloc" stands

Bytes dataPastEnd(const unsigned int depth, const std::uint64_t at, std::string_view table, const std::uint64_t tableAt,
                  const std::uint64_t fileSize) {
    return line(depth, "Data at " + std::to_string(at) + " named by " + Bytes(table) + " at " +
                           std::to_string(tableAt) + " lies past the end of the file (" + std::to_string(fileSize) +
                           " bytes)!");
}
Bytes tooSmall(const unsigned int depth, const std::uint64_t size, const std::uint64_t at, const std::uint64_t need) {
    return line(depth, "Atom size " + std::to_string(size) + " at " + std::to_string(at) +
                           " is not large enough to hold this atom (need " + std::to_string(need) + ")!");
}

const StructureCase kStructureCases[] = {
    // Required children, at the end of their parent's children.
    {"moov_lacks_mvhd", atom("moov", atom("udta")), line(0, "Atom moov at 0 lacks a mvhd atom!"), 1},
    {"moov_lacks_trak", atom("moov", kMovieHeader), line(0, "Atom moov at 0 lacks a trak atom!"), 1},
    {"reference_movie_needs_no_track", atom("moov", atom("rmra", atom("rmda"))), "", 0},
    {"trak_lacks_tkhd", atom("trak"), line(0, "Atom trak at 0 lacks a tkhd atom!"), 1},
    {"trak_lacks_mdia", atom("trak", kTrackHeader), line(0, "Atom trak at 0 lacks a mdia atom!"), 1},
    {"mdia_lacks_hdlr", atom("mdia", kMediaHeader, atom("minf", kDataInFile, atom("stbl", kSampleTables))),
     line(0, "Atom mdia at 0 lacks a hdlr atom!"), 1},
    {"mdia_lacks_minf", atom("mdia", kMediaHeader, handler("vide")), line(0, "Atom mdia at 0 lacks a minf atom!"), 1},
    {"minf_lacks_stbl", atom("minf", kDataInFile), line(0, "Atom minf at 0 lacks a stbl atom!"), 1},
    {"dinf_lacks_dref_one_level_down", atom("edts", atom("dinf")), line(1, "Atom dinf at 8 lacks a dref atom!"), 1},
    {"stbl_lacks_stsd", atom("stbl", kEmptyTables), line(0, "Atom stbl at 0 lacks a stsd atom!"), 1},
    {"stbl_lacks_stsz_or_stz2",
     atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)), atom("stco", counted(0))),
     line(0, "Atom stbl at 0 lacks a stsz or stz2 atom!"), 1},
    {"stbl_lacks_stco_or_co64",
     atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)),
          atom("stsz", counted(0) + zeros(4))),
     line(0, "Atom stbl at 0 lacks a stco or co64 atom!"), 1},
    {"stbl_with_stz2_and_co64",
     atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)),
          atom("stz2", zeros(4) + hex("00000008") + be32(0)), atom("co64", counted(0))),
     "", 0},
    {"mvex_lacks_trex", atom("mvex", atom("mehd", zeros(8))), line(0, "Atom mvex at 0 lacks a trex atom!"), 1},
    {"moof_lacks_mfhd", atom("moof", atom("traf", atom("tfhd", zeros(8)))), line(0, "Atom moof at 0 lacks a mfhd atom!"), 1},
    {"traf_lacks_tfhd", atom("moof", atom("mfhd", zeros(8)), atom("traf")), line(1, "Atom traf at 24 lacks a tfhd atom!"), 1},
    {"meta_lacks_hdlr", atom("meta", zeros(4), atom("ilst")), line(0, "Atom meta at 0 lacks a hdlr atom!"), 1},
    {"iprp_lacks_ipco", atom("iprp", atom("ipma", zeros(8))), line(0, "Atom iprp at 0 lacks a ipco atom!"), 1},
    {"image_lacks_its_primary_item", imageWith(kImageIndex - 22, 1, 8, false),
     line(0, "Atom meta at 0 lacks a pitm atom!"), 1},
    {"image_sequence_needs_no_primary_item",
     imageWith(kImageIndex - 22, 1, 8, false) + atom("moov", atom("rmra")), "", 0},

    // Children the standards allow once, held twice.
    {"trak_holds_a_second_tkhd", atom("trak", kTrackHeader, kTrackHeader),
     line(0, "Atom trak at 0 holds a second tkhd at 100!"), 1},
    {"moov_holds_a_second_mvhd", atom("moov", kMovieHeader, kMovieHeader),
     line(0, "Atom moov at 0 holds a second mvhd at 116!"), 1},
    {"stbl_holds_a_second_stsd", atom("edts", atom("stbl", atom("stsd", counted(0)), atom("stsd", counted(0)))),
     line(1, "Atom stbl at 8 holds a second stsd at 32!"), 1},
    {"meta_holds_a_second_hdlr", atom("meta", zeros(4), handler("mdir"), handler("mdir")),
     line(0, "Atom meta at 0 holds a second hdlr at 44!"), 1},
    {"moof_holds_a_second_mfhd", atom("moof", atom("mfhd", zeros(8)), atom("mfhd", zeros(8))),
     line(0, "Atom moof at 0 holds a second mfhd at 24!"), 1},
    {"moov_holds_many_traks", atom("moov", kMovieHeader, atom("trak", kTrackHeader, atom("mdia", kMediaHeader,
         handler("vide"), atom("minf", kDataInFile, atom("stbl", kSampleTables)))),
         atom("trak", kTrackHeader, atom("mdia", kMediaHeader, handler("soun"),
         atom("minf", kDataInFile, atom("stbl", kSampleTables))))),
     "", 0},

    // Lists that count more entries than the child atoms they hold; extra
    // children after the counted ones are allowed.
    {"stsd_counts_more_than_it_holds", atom("stsd", counted(2), atom("avc1", videoFields())),
     line(0, "Atom stsd at 0 counts 2 entries but holds 1!"), 1},
    {"dref_counts_more_than_it_holds", atom("dref", counted(1)), line(0, "Atom dref at 0 counts 1 entries but holds 0!"), 1},
    {"iinf_counts_more_than_it_holds", atom("iinf", zeros(4) + be16(2), atom("infe", zeros(12))),
     line(0, "Atom iinf at 0 counts 2 entries but holds 1!"), 1},
    {"stsd_with_padding_after_its_entries", atom("stsd", counted(1), atom("avc1", videoFields()), atom("skip")), "", 0},

    // Tables one entry short of their count, and an "ftyp" of 12 bytes.
    {"stts_one_entry_short", atom("stts", counted(2) + zeros(8)), tooSmall(0, 24, 0, 32), 1},
    {"ctts_one_entry_short", atom("ctts", counted(1)), tooSmall(0, 16, 0, 24), 1},
    {"stsc_one_entry_short", atom("stsc", counted(2) + zeros(12)), tooSmall(0, 28, 0, 40), 1},
    {"stsz_one_entry_short", atom("stsz", zeros(8) + be32(2) + be32(5)), tooSmall(0, 24, 0, 28), 1},
    {"stsz_of_one_sample_size", atom("stsz", zeros(4) + be32(5) + be32(2)), "", 0},
    {"stz2_one_entry_short", atom("stz2", zeros(7) + hex("04") + be32(3) + hex("12")), tooSmall(0, 21, 0, 22), 1},
    {"stco_one_entry_short", atom("stco", counted(2) + be32(0)), tooSmall(0, 20, 0, 24), 1},
    {"co64_one_entry_short", atom("co64", counted(1)), tooSmall(0, 16, 0, 24), 1},
    {"stss_one_entry_short", atom("stss", counted(1)), tooSmall(0, 16, 0, 20), 1},
    {"stps_one_entry_short", atom("stps", counted(1)), tooSmall(0, 16, 0, 20), 1},
    {"stco_without_its_count", atom("stco"), tooSmall(0, 8, 0, 16), 1},
    {"iloc_one_item_short", atom("iloc", zeros(4) + hex("4400") + be16(2) + be16(1) + be16(0) + be16(0)),
     tooSmall(0, 22, 0, 24), 1},
    {"ftyp_of_12_bytes", atom("ftyp", "isom"), tooSmall(0, 12, 0, 16), 1},
    {"ftyp_with_part_of_a_brand", atom("ftyp", "isom" + be32(0) + "mp"), tooSmall(0, 18, 0, 20), 1},

    // Chunk offsets and item extents: the last byte of the file is inside
    // it, the byte at its size is not. The message names a chunk's offset,
    // and an extent's last byte (its first, for an extent of the rest of
    // the file), which lies past the end when its first one is inside.
    {"chunk_at_the_last_byte", movieWithChunk(kChunkMovieIndex + 99, 100), "", 0},
    {"chunk_at_the_size", movieWithChunk(kChunkMovieIndex + 100, 100),
     dataPastEnd(5, kChunkMovieIndex + 100, "stco", kChunkTableAt, kChunkMovieIndex + 100), 1},
    {"chunk_of_another_file",
     atom("moov", kMovieHeader, trackWithChunks(atom("stco", counted(1) + be32(9999)), 0)), "", 0},
    {"chunk_past_the_end_in_co64",
     atom("moov", kMovieHeader, trackWithChunks(atom("co64", counted(1) + be32(1) + be32(0)))),
     dataPastEnd(5, std::uint64_t{1} << 32, "co64", kChunkTableAt, kChunkMovieIndex + 4), 1},
    {"extent_ending_at_the_size", imageWith(kImageIndex + 8, 92, 100), "", 0},
    {"extent_one_byte_past_the_end", imageWith(kImageIndex + 8, 93, 100),
     dataPastEnd(1, kImageIndex + 100, "iloc", kItemTableAt, kImageIndex + 100), 1},
    {"extent_far_past_the_end", imageWith(kImageIndex + 8, 0xfffffff0, 100),
     dataPastEnd(1, kImageIndex + 8 + 0xfffffff0 - 1, "iloc", kItemTableAt, kImageIndex + 100), 1},
    {"extent_starting_past_the_end", imageWith(kImageIndex + 200, 10, 100),
     dataPastEnd(1, kImageIndex + 209, "iloc", kItemTableAt, kImageIndex + 100), 1},
    {"extent_of_the_rest_of_the_file", imageWith(kImageIndex + 8, 0, 100), "", 0},
    {"extent_of_the_rest_starting_at_the_size", imageWith(kImageIndex + 100, 0, 100),
     dataPastEnd(1, kImageIndex + 100, "iloc", kItemTableAt, kImageIndex + 100), 1},

    // Media data and the index that names it.
    {"mdat_without_an_index", kIsoFileType + atom("mdat", zeros(4)),
     line(0, "Atom mdat at 16 stands in a file with no moov, moof or meta!"), 1},
    {"mdat_before_its_moov", kIsoFileType + atom("mdat", zeros(4)) + atom("moov", atom("rmra")), "", 0},
    {"media_segment_without_moov",
     atom("styp", "msdh" + be32(0) + "msdh") + atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfhd", zeros(8)))) +
         atom("mdat", zeros(4)),
     "", 0},
};

class ModernStructure : public testing::TestWithParam<StructureCase> {};

TEST_P(ModernStructure, EndsWithTheRulesMessage) {
    const StructureCase& structureCase = GetParam();
    TempDir dir;
    const Outcome outcome = runModern(dir.file("movie", structureCase.file));
    if (structureCase.lastLine.empty()) {
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
    } else {
        EXPECT_EQ(lastLineOf(outcome.errorOutput), structureCase.lastLine) << outcome.errorOutput;
        EXPECT_EQ(outcome.status, structureCase.status);
    }
    EXPECT_EQ(outcome.standardOutput, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernStructure, testing::ValuesIn(kStructureCases),
                         [](const testing::TestParamInfo<StructureCase>& info) { return std::string(info.param.name); });

// "-" on a file read from an offset: offsets count from where standard
// input stood, and a chunk inside the movie is inside, wherever the movie
// starts in the file.
TEST(ModernStructureStream, ChunkOffsetsCountFromWhereStandardInputStood) {
    TempDir dir;
    const auto fromOffset = [&dir](const std::uint32_t chunk) {
        const Bytes movie = movieWithChunk(chunk, 100);
        const auto path = dir.file("motion-photo", zeros(1000) + movie);
        return runCommand(underBash("exec <\"$MOVIE\" && dd of=/dev/null bs=1000 count=1 2>/dev/null && exec \"$@\"",
                                    {"atomtrace", "--modern", "-"}),
                          {}, -1, {"MOVIE=" + path.string()});
    };
    const Outcome inside = fromOffset(kChunkMovieIndex + 99);
    EXPECT_EQ(inside.status, 0) << inside.errorOutput;
    EXPECT_EQ(inside.errorOutput.substr(0, inside.errorOutput.find('\n') + 1), sizeLine(kChunkMovieIndex + 100));
    const Outcome past = fromOffset(kChunkMovieIndex + 100);
    EXPECT_EQ(lastLineOf(past.errorOutput),
              dataPastEnd(5, kChunkMovieIndex + 100, "stco", kChunkTableAt, kChunkMovieIndex + 100));
    EXPECT_EQ(past.status, 1);
}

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
    // A media segment: its "moof" indexes the "mdat".
    const Bytes fragment = atom("moof", atom("mfhd", zeros(8)));
    const auto path =
        dir.file("huge", kIsoFileType + fragment + be32(1) + "mdat" + be64(size - kIsoFileType.size() - fragment.size()));
    std::filesystem::resize_file(path, size);
    const Outcome outcome = runModern(path);
    if (binaryIs32Bit()) {
        expectOutcome(outcome, sizeLine(size) + "Failed to read \"" + path.string() + "\": Cannot allocate memory\n",
                      1);
        return;
    }
    expectOutcome(outcome,
                  sizeLine(size) + leafLines(0, "ftyp", "isom" + be32(512), 16, 0) + atomLine(0, "moof", 24, 16) +
                      leafLines(1, "mfhd", zeros(8), 16, 24) + atomLine(0, "mdat", size - 40, 40) +
                      line(0, " <" + std::to_string(size - 56) + " interior bytes>"),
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
        out << atom("edts", atom("free")) << "abc";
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
                      atomLine(0, "edts", 16, mdatSize) + atomLine(1, "free", 8, mdatSize + 8) +
                      line(0, "Size 3 too small to be an atom at " + std::to_string(mdatSize + 16) + "!"),
                  1);
}

// ---------------------------------------------------------------------------
// The stack: 1000 levels of atoms, the most the walk goes down, fit in the
// stack the manual states for the processor, 64-bit atoms as plain ones.

// The stack the manual states for 1000 levels on the binary's processor,
// in KiB, with a margin of a sixth or more over what the walk was measured
// to take (x86-64 136, aarch64 160, 32-bit ARM 144, s390x 254): the worst
// case elsewhere.
unsigned int statedStackKiB() {
    const Bytes header = readFile(atomtraceBinary()).substr(0, 20);
    if (header.size() < 20) return 304;
    const auto byte = [&header](const std::size_t at) {
        return static_cast<unsigned int>(static_cast<unsigned char>(header[at]));
    };
    const unsigned int machine = header[5] == 2 ? byte(18) << 8 | byte(19) : byte(19) << 8 | byte(18);
    switch (machine) {
        case 62: return 160;   // x86-64
        case 183: return 192;  // aarch64
        case 40: return 168;   // 32-bit ARM
        default: return 304;   // s390x, and any other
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
        wide += be32(1) + "edts" + be64(16ull * (count - depth));
        wideTrace += atomLine(depth, "edts", 16ull * (count - depth), 16ull * depth);
        plain += sizedAtom(8 * (count - depth), "edts");
        plainTrace += atomLine(depth, "edts", 8ull * (count - depth), 8ull * depth);
        classicTrace += line(depth, "edts (" + std::to_string(8 * (count - depth)) + " bytes)");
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
        expectOutcome(runWithArgv(argv), "Option \"--strict\" needs --modern\n" + usageLine("atomtrace"), 1);
    }
    expectOutcome(runWithArgv({"atomtrace", "--strict", "--modern", movie}),
                  sizeLine(8) + atomLine(0, "free", 8, 0), 0);
}

// An option is escaped as a path is: control bytes, C1 controls and bytes
// that are not UTF-8.
TEST(ModernCommandLine, UnknownOptionIsNamedEscaped) {
    expectOutcome(runWithArgv({"atomtrace", "-\x1b[2J"}),
                  "Unknown option \"-\\x1b[2J\"\n" + usageLine("atomtrace"), 1);
    expectOutcome(runWithArgv({"atomtrace", "--modern", "-\xc2\x9b" "2J\xc3\xa9"}),
                  "Unknown option \"-\\xc2\\x9b2J\xc3\xa9\"\n" + usageLine("atomtrace"), 1);
    // A Windows command line is UTF-16: a byte that is not UTF-8 cannot
    // reach it as that byte.
    if (binaryIsForWindows()) return;
    expectOutcome(runWithArgv({"atomtrace", "--modern", "-\xc2\x9b" "2J\x9b\xc3\xa9"}),
                  "Unknown option \"-\\xc2\\x9b2J\\x9b\xc3\xa9\"\n" + usageLine("atomtrace"), 1);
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
