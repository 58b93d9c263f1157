// SPDX-License-Identifier: MIT
// End-to-end tests of modern mode (atomtrace --modern): the framing of
// today's files, the layouts chosen by the place an atom stands in, and the
// offset on every line and in every message. Each fixture is a tree of
// atoms, and its expected trace is the tree's.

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

// The fixed fields of a sample description: six reserved bytes and the data
// reference index, then `rest` bytes (zeros, or a sound version at bytes 8
// and 9 of the whole).
constexpr std::size_t kVideoFieldsSize = 78;
Bytes videoFields() { return zeros(6) + be16(1) + zeros(kVideoFieldsSize - 8); }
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
constexpr std::size_t kSoundFieldsSize = 28;  // of version 0
Bytes soundFields(const std::uint16_t version, const std::size_t length) {
    return zeros(6) + be16(1) + be16(version) + zeros(length - 10);
}

// A "stsd" with its version, flags and entry count, then the descriptions.
template <typename... Entries>
Atom sampleDescriptions(const Entries&... entries) {
    return atom("stsd", zeros(4) + be32(sizeof...(entries)), entries...);
}

// A handler naming `media`, as an ISO "hdlr" does after its version, flags
// and 4 bytes of pre-definition.
Atom handler(std::string_view media) { return atom("hdlr", zeros(8) + Bytes(media) + zeros(12)); }

// The children that a track's containers require besides those a case is
// about: empty tables after the sample descriptions, a data reference to
// this file after the "stbl", a media header and a track header last.
const Atoms kEmptyTables = atom("stts", zeros(8)) + atom("stsc", zeros(8)) + atom("stsz", zeros(12)) +
                           atom("stco", zeros(8));
const Atom kDataInFile = atom("dinf", atom("dref", zeros(4) + be32(1), atom("url ", be32(1))));
const Atom kMediaHeader = atom("mdhd", zeros(24));
const Atom kTrackHeader = trackHeader(1);
const Atom kMovieHeader = movieHeader(2);

// A track whose media is `media`, its sample descriptions `stsd`.
Atom track(std::string_view media, const Atom& stsd) {
    return atom("trak", atom("mdia", handler(media), atom("minf", atom("stbl", stsd, kEmptyTables), kDataInFile),
                             kMediaHeader),
                kTrackHeader);
}

class ModernWalk : public testing::TestWithParam<TreeCase> {};

TEST_P(ModernWalk, WritesExactTraceAndStatus) {
    const TreeCase& treeCase = GetParam();
    TempDir dir;
    expectOutcome(runModern(dir.file("movie", treeCase.file)),
                  sizeLine(treeCase.file.length()) + traceOf(treeCase.file, Mode::modern), treeCase.status);
}

// Standard input holding the same bytes gives the same trace and status.
TEST_P(ModernWalk, SameThroughAPipe) {
    const TreeCase& treeCase = GetParam();
    const Bytes file = treeCase.file;
    const Outcome outcome = runThroughPipe(atomtraceCommand({"atomtrace", "--modern", "-"}),
                                           [&file](const int fd) { writeAll(fd, file.data(), file.size()); });
    expectOutcome(outcome, sizeLine(file.size()) + traceOf(treeCase.file, Mode::modern), treeCase.status);
}

const Atom kIsoFileType = atom("ftyp", "isom" + be32(512));
const Atom kAvcConfiguration = atom("avcC", hex("01640028"));

const TreeCase kModernCases[] = {
    // Framing: 64-bit sizes, a size of 0 at the top, "uuid".
    {"sixty_four_bit_size", atom64("free", hex("abcd")), 0},
    {"sixty_four_bit_size_below_16", notAnAtom(be32(1) + "free" + be64(12) + zeros(4)), 1},
    {"sixty_four_bit_size_past_the_end", kIsoFileType + notAnAtom(be32(1) + "mdat" + be64(100)), 1},
    {"sixty_four_bit_size_cut_short", notAnAtom(be32(1) + "mdat" + be32(0)), 1},
    {"size_0_at_the_top_runs_to_the_end", kIsoFileType + atomToEnd("free", hex("0102")), 0},
    {"size_0_deeper_is_a_bad_size", atom("moov", sizedAtom(0, "free")), 1},
    {"size_1_with_its_64_bit_size_deeper", atom("edts", atom64("free")), 0},
    {"uuid_dumps_its_extended_type_and_payload", atom("uuid", hex("a5d40b30e81411ddba2f0800200c9a66") + "ab"), 0},

    // Version-dependent full boxes are leaves: a version-1 "mvhd" of 120 bytes walks.
    {"mvhd_of_version_1", atom("mvhd", hex("01000000") + zeros(104) + be32(2)), 0},

    // Sample descriptions, by the kind of media they describe.
    {"video_description_then_its_children", sampleDescriptions(atom("avc1", videoFields(), kAvcConfiguration)), 0},
    // A colour table ID of 0 (the fields' last two bytes, as videoFields()
    // has them) puts a colour table after the fields, part of the fixed
    // header: in a known description, a "raw " of a video track, and an
    // unknown description laid out as video.
    {"video_description_with_a_colour_table_of_1_entry",
     sampleDescriptions(atom("smc ", videoFields() + colourTable(1), atom("fiel", hex("0100")))), 0},
    {"raw_description_with_a_colour_table_of_256_entries",
     track("vide", sampleDescriptions(atom("raw ", videoFields() + colourTable(256), atom("fiel", hex("0100"))))), 0},
    {"unknown_description_with_a_colour_table_in_a_video_track",
     track("vide", sampleDescriptions(atom("CRAx", videoFields() + colourTable(2), kAvcConfiguration).unknown())), 0},
    // An ID of 0 whose table does not fit the description: the children
    // come after the fields. An ISO writer's avc1 with 0 there (as
    // "video_description_then_its_children" has) reads its "avcC" as a
    // table of 25412 entries; here the table is cut, and its bytes then
    // frame no atom.
    {"video_description_whose_colour_table_does_not_fit",
     sampleDescriptions(atom("smc ", videoFields(), notAnAtom(colourTable(2).substr(0, 16)))), 1},
    // A table that fits, after which the atoms do not frame the rest, while
    // they do after the fields: an ISO writer's 0, read as the fields then
    // the children.
    {"video_description_whose_children_frame_only_after_its_fields",
     sampleDescriptions(
         atom("avc1", videoFields(), atom("zz\0\x01"sv, zeros(4)).unknown(), atom("free", hex("0102030405060708")))),
     0},
    // Framed neither way: the table is taken, and the walk after it says where.
    {"video_description_with_a_colour_table_then_a_bad_child",
     sampleDescriptions(atom("smc ", videoFields() + colourTable(1), notAnAtom(be32(20) + "zzzz"))), 1},
    {"video_description_ending_in_four_zero_bytes",
     sampleDescriptions(atom("jpeg", videoFields(), kAvcConfiguration, zeros(4))), 0},
    {"video_description_ending_in_four_other_bytes",
     sampleDescriptions(atom("avc1", videoFields(), kAvcConfiguration, notAnAtom(hex("00000001")))), 1},
    {"video_description_too_short", sampleDescriptions(atom("hvc1", zeros(40)).tooShortFor(kVideoFieldsSize)), 1},
    {"sound_description_version_0", sampleDescriptions(atom("mp4a", soundFields(0, 28), atom("esds", hex("03")))), 0},
    // An "ftyp" naming QuickTime does not change the layout: the version does.
    {"sound_description_version_1_with_its_wave",
     atom("ftyp", "qt  " + zeros(4)) + sampleDescriptions(atom("mp4a", soundFields(1, 44),
                                                    atom("wave", atom("frma", "mp4a"), atom("mp4a", zeros(4)),
                                                         atom("esds", hex("03")), sizedAtom(8, "\0\0\0\0"sv)))),
     0},
    {"sound_description_version_2", sampleDescriptions(atom("lpcm", soundFields(2, 64), atom("chan", zeros(4)))), 0},
    {"sound_description_of_an_unknown_version_is_dumped_whole", sampleDescriptions(atom("sowt", soundFields(7, 30))),
     0},
    {"text_description", sampleDescriptions(atom("tx3g", zeros(38), atom("ftab", be16(1) + be16(1) + "\x05Serif"))),
     0},
    {"hint_description", sampleDescriptions(atom("rtp ", zeros(16), atom("tims", be32(90000)))), 0},
    {"raw_description_in_a_video_track", track("vide", sampleDescriptions(atom("raw ", videoFields()))), 0},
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
     0},
    {"raw_description_after_a_meta_handler",
     atom("meta", zeros(4), handler("vide")) + sampleDescriptions(atom("raw ", soundFields(0, 28))), 0},
    // Leaving a "trak" ends its media. The same 78 bytes of video fields in
    // a "raw " are video in the track's "stsd", and sound in one after the
    // track: of version 0 (bytes 8 and 9), 28 bytes of fields, after which
    // the 50 zero bytes left frame no atom.
    {"raw_description_after_a_video_track_is_sound",
     atom("moov", kMovieHeader,
          atom("trak", kTrackHeader,
               atom("mdia", kMediaHeader, handler("vide"),
                    atom("minf", kDataInFile,
                         atom("stbl", sampleDescriptions(atom("raw ", videoFields())), kEmptyTables)))),
          sampleDescriptions(atom("raw ", videoFields().substr(0, kSoundFieldsSize),
                                  notAnAtom(videoFields().substr(kSoundFieldsSize))))),
     1},

    // A sample description whose code is not known: laid out as its track's
    // media is, when the atoms after that layout fill it, else a leaf.
    {"unknown_description_in_a_video_track",
     track("vide", sampleDescriptions(atom("CRAx", videoFields(), kAvcConfiguration).unknown())), 0},
    {"unknown_description_in_a_sound_track",
     track("soun", sampleDescriptions(atom(".mp2", soundFields(1, 44), atom("esds", hex("03")), zeros(4)).unknown())),
     0},
    {"unknown_description_in_a_text_track",
     track("text", sampleDescriptions(atom("zzzz", videoFields(), kAvcConfiguration).unknown().dumpedWhole())), 0},
    {"unknown_description_outside_a_track",
     sampleDescriptions(atom("zzzz", videoFields(), kAvcConfiguration).unknown().dumpedWhole()), 0},
    // Canon's "CRAW" has 4 bytes more than a video description before its
    // children: the layout does not fit, and it is dumped whole.
    {"unknown_description_whose_layout_does_not_fit",
     track("vide",
           sampleDescriptions(atom("CRAW", videoFields(), zeros(4), kAvcConfiguration).unknown().dumpedWhole())),
     0},
    // The layout fits one level down; a fault deeper is a fault.
    {"unknown_description_with_a_fault_in_a_child",
     track("vide", sampleDescriptions(
                       atom("CRAx", videoFields(), atom("sinf", notAnAtom(be32(20) + "zzzz"))).unknown())),
     1},
    {"padding_among_sample_descriptions",
     sampleDescriptions(atom("skip", zeros(4)), atom("avc1", videoFields(), atom("free"), kAvcConfiguration)), 0},

    // Codes not known where they stand: at the top, among atoms, inside a
    // sample description, in a "wave", in an "ilst" item, among item
    // properties; and the zero padding at the end of a file.
    {"unknown_code_in_a_sample_description", sampleDescriptions(atom("zzzz", zeros(8)).unknown()), 0},
    {"sample_description_outside_stsd", atom("edts", atom("avc1", videoFields()).unknown()), 0},
    {"unknown_code_inside_a_sample_description",
     sampleDescriptions(atom("avc1", videoFields(), atom("dexa", "\x01").unknown())), 0},
    {"unknown_code_in_a_wave", atom("wave", atom("QDCA", hex("0102")).unknown(), sizedAtom(8, "\0\0\0\0"sv)), 0},
    {"metadata_item_holding_an_unknown_atom", atom("ilst", atom("\xa9too", atom("zzzz").unknown(), atom("free"))), 0},
    {"unknown_item_property",
     atom("iprp", atom("ipco", atom("cmpC", hex("ab")).unknown(), atom("ispe", zeros(4)))), 0},
    {"unknown_type_at_the_top", atom("free") + atom("zzzz").unknown() + atom("skip", "\x01"), 0},
    {"unknown_type_escaped", atom("edts", atom("a\nb\x9b", "z").unknown()), 0},
    // Twelve zero bytes: an atom of size 0, type 0 and 4 bytes of payload.
    {"zero_padding_at_the_end", atom("free") + atomToEnd("\0\0\0\0"sv, zeros(4)).unknown(), 0},
    {"unknown_code_with_a_bad_size", atom("moov", sizedAtom(20, "zzzz")), 1},

    // "udta"'s four bytes at its end are a rule of the place: an "ilst"
    // item whose code is "udta" has none.
    {"user_data_ending_in_four_bytes", atom("edts", atom("udta", atom("XYZW"), hex("00000000"))), 0},
    {"metadata_item_coded_udta_ending_in_four_bytes",
     atom("ilst", atom("udta", atom("data", zeros(8)), notAnAtom(zeros(4)))), 1},
    // What follows the 8-byte atom of type 0 in a "wave" must frame too.
    {"wave_terminator_then_stray_bytes", atom("wave", sizedAtom(8, "\0\0\0\0"sv), notAnAtom("abc")), 1},

    // The two forms of "meta".
    {"meta_as_an_iso_full_box",
     atom("meta", zeros(4), atom("hdlr", zeros(4) + zeros(4) + "mdir" + zeros(12)), atom("ilst")), 0},
    {"meta_of_quicktime", atom("meta", atom("hdlr", zeros(8) + "mdta" + zeros(12)), atom("keys", zeros(4) + be32(0))),
     0},

    // Parents whose children may be any code.
    {"user_data_of_any_code",
     atom("udta", atom("\xa9nam", hex("00046162")), atom("XYZW", hex("01")), atom("meta", zeros(4), handler("mdir"))),
     0},
    {"metadata_items_of_any_code", atom("ilst", atom("\0\0\0\x01"sv, atom("data", be32(1) + zeros(4) + "x"))), 0},
    {"keys_track_and_item_references_of_any_code",
     atom("keys", zeros(4) + be32(1), atom("mdta", "k")) + atom("tref", atom("chap", be32(2))) +
         atom("iref", zeros(4), atom("dimg", be16(1) + be16(1) + be16(2))),
     0},
    {"too_few_bytes_after_an_atom", atom("free") + notAnAtom(zeros(5)), 1},
};

// The full boxes whose fields change size with their version: each one
// byte short in versions 0 and 1, each exactly long enough, one too short
// for its version byte, and one of a version without a layout, dumped whole.
std::vector<TreeCase> versionLayoutCases() {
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
    std::vector<TreeCase> cases;
    const auto add = [&cases](std::string name, const Atoms& file, const int status) {
        names.push_back(std::move(name));
        cases.push_back({names.back().c_str(), holdingAMovie(file), status});
    };
    names.reserve(64);
    for (const Layout& layout : kLayouts) {
        const std::string code = layout.code;
        const auto payload = [&code](const unsigned char version, const std::size_t size) {
            Bytes fields = Bytes(1, static_cast<char>(version)) + zeros(size - 1);
            if (code == "elst" && size >= 8) fields.replace(4, 4, be32(2));
            // Track ID 1, after the version, flags and two times; next track ID 2, last.
            if (code == "tkhd") fields.replace(version == 0 ? 12 : 20, 4, be32(1));
            if (code == "mvhd" && size == (version == 0 ? 100u : 112u)) fields.replace(size - 4, 4, be32(2));
            return fields;
        };
        for (const unsigned char version : {std::uint8_t{0}, std::uint8_t{1}}) {
            const std::size_t size = version == 0 ? layout.version0Size : layout.version1Size;
            const std::string name = code + "_version_" + std::to_string(version);
            add(name + "_one_byte_short", atom(code, payload(version, size - 1)).tooShortFor(size), 1);
            add(name + "_whole", atom(code, payload(version, size)), 0);
        }
        // With no entry count either, an "elst" needs its version, flags and count.
        add(code + "_without_its_version", atom(code).tooShortFor(code == "elst" ? 8 : layout.version0Size), 1);
        add(code + "_of_version_2", atom(code, hex("02")), 0);
    }
    // "uuid" holds its 16 bytes of extended type before anything else.
    add("uuid_of_23_bytes", atom("uuid", zeros(15)).tooShortFor(16), 1);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernWalk, testing::ValuesIn(holdingMovies(kModernCases)),
                         [](const testing::TestParamInfo<TreeCase>& test) { return std::string(test.param.name); });
INSTANTIATE_TEST_SUITE_P(VersionLayouts, ModernWalk, testing::ValuesIn(versionLayoutCases()),
                         [](const testing::TestParamInfo<TreeCase>& test) { return std::string(test.param.name); });

// Under --strict the same files end at the first code not known where it
// stands, with the message classic mode gives: the trace up to that atom's
// line, without the word, then "UNKNOWN atom type". Files that hold no such
// code walk as without it, padding included.
class ModernStrict : public testing::TestWithParam<TreeCase> {};

TEST_P(ModernStrict, EndsAtTheFirstUnknownCode) {
    const TreeCase& treeCase = GetParam();
    const Bytes trace = traceOf(treeCase.file, Mode::strict);
    const int status = trace == traceOf(treeCase.file, Mode::modern) ? treeCase.status : 1;
    TempDir dir;
    expectOutcome(runWithArgv({"atomtrace", "--modern", "--strict", dir.file("movie", treeCase.file).string()}),
                  sizeLine(treeCase.file.length()) + trace, status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernStrict, testing::ValuesIn(holdingMovies(kModernCases)),
                         [](const testing::TestParamInfo<TreeCase>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// The rules of structure: the children a container requires, those it holds
// once only, tables as long as their entry counts, data inside the file. Each
// case gives the file, its fault marked in it; the last line of the tree's
// trace is the one the run must end with.

Bytes lastLineOf(const Bytes& trace) {
    const std::size_t start = trace.size() < 2 ? 0 : trace.rfind('\n', trace.size() - 2);
    return start == std::string::npos ? trace : trace.substr(start + 1);
}

// An "stsd", "dref" or "iinf"-like list: version and flags, then `count`.
Bytes counted(const std::uint32_t count) { return zeros(4) + be32(count); }
// The bytes before a table's entries: version, flags and entry count; an
// "stsz" or "stz2" has a sample size or field size before its count.
constexpr std::uint64_t kTableHeader = 8;
constexpr std::uint64_t kSampleSizeHeader = 12;

const Atoms kSampleTables = atom("stsd", counted(0)) + kEmptyTables;

// A track whose data reference names this file (or, with `flags` 0,
// another), its chunk offsets in `chunks`, of 4 or 8 bytes each.
Atom trackWithChunks(const Atom& chunks, const std::uint32_t flags = 1) {
    return atom("trak", kTrackHeader,
                atom("mdia", kMediaHeader, handler("vide"),
                     atom("minf", atom("dinf", atom("dref", counted(1), atom("url ", be32(flags)))),
                          atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)),
                               atom("stsz", counted(0) + zeros(4)), chunks))));
}

// `file` with `change` made to the children of its first atom of `type`.
template <typename Change>
Atoms withChildren(const Atoms& file, std::string_view type, const Change& change) {
    return withFirstAtom(file, type, [&change](Atom& atom) { change(atom.children); });
}

// A file of a track whose one chunk is at `chunk` bytes from the file's
// start, then 100 bytes of media data.
Atoms movieWithChunk(const std::uint64_t chunk) {
    return atom("moov", kMovieHeader, trackWithChunks(atom("stco", counted(1) + be32(static_cast<std::uint32_t>(chunk))))) +
           atom("mdat", zeros(92));
}
const std::uint64_t kChunkFileSize = movieWithChunk(0).length();

// The same file, its table marked as naming data past its end: an "iloc"
// on its line; a track's chunk offsets at the end of the track's "minf",
// which reads its tables together.
Atoms pastTheEnd(const Atoms& file, std::string_view table, const std::uint64_t dataOffset) {
    if (table == "iloc") {
        return withFirstAtom(file, table, [dataOffset](Atom& atom) { atom = atom.namingPastTheEnd(dataOffset); });
    }
    const Bytes message = "Data at " + std::to_string(dataOffset) + " named by " + Bytes(table) + " at " +
                          std::to_string(firstAtom(file, table).offset) + " lies past the end of the file (" +
                          std::to_string(file.length()) + " bytes)!";
    return withFirstAtom(file, "minf", [&message](Atom& atom) { atom = atom.endingWith(message); });
}

// A HEIF image: a "meta" of handler "pict" whose one item, an "hvc1" that
// its "iinf" lists, has one extent at `extentAt` of `extentLength` bytes.
Atom imageMeta(const std::uint64_t extentAt, const std::uint32_t extentLength, const bool primaryItem = true) {
    const Atom locations = atom("iloc", zeros(4) + hex("4400") + be16(1) + be16(1) + be16(0) + be16(1) +
                                            be32(static_cast<std::uint32_t>(extentAt)) + be32(extentLength));
    const Atom itemInfo =
        atom("iinf", zeros(4) + be16(1), atom("infe", hex("02000000") + be16(1) + be16(0) + "hvc1" + zeros(1)));
    return atom("meta", zeros(4), handler("pict"), primaryItem ? Atoms(atom("pitm", zeros(4) + be16(1))) : Atoms(),
                locations, itemInfo);
}
// An image file's type, which stands before its "meta".
const Atom kImageFileType = atom("ftyp", "mif1" + be32(0) + "mif1");
// The image, then 100 bytes of media data.
Atoms imageWith(const std::uint64_t extentAt, const std::uint32_t extentLength) {
    return kImageFileType + imageMeta(extentAt, extentLength) + atom("mdat", zeros(92));
}
const std::uint64_t kImageDataAt = firstAtom(imageWith(0, 0), "mdat").offset + 8;
const std::uint64_t kImageFileSize = imageWith(0, 0).length();
// An extent of `length` bytes at `at`, past the end of the file: the
// message names its last byte, or its first for an extent of the rest of
// the file (length 0).
Atoms imagePastTheEnd(const std::uint64_t at, const std::uint32_t length) {
    return pastTheEnd(imageWith(at, length), "iloc", length == 0 ? at : at + length - 1);
}

// An image without its primary item, its one extent the first byte of the
// empty "mdat" after it: inside the file.
Atoms imageWithoutPrimaryItem() {
    const std::uint64_t mdatAt = firstAtom(kImageFileType + imageMeta(0, 1, false) + atom("mdat"), "mdat").offset;
    return kImageFileType + imageMeta(mdatAt, 1, false) + atom("mdat");
}

// An image's "meta" without its child `code`, which the rules require of
// an image, its one extent the whole file.
Atom imageMetaWithout(std::string_view code) {
    Atoms meta = withChildren(imageMeta(0, 0), "meta", [code](std::vector<Atom>& children) {
        std::erase_if(children, [code](const Atom& child) { return child.type == code; });
    });
    return meta.parts.front().lacking(code);
}

// A movie whose chunk lies past the end, in a track whose data reference
// is given by `dinf`; `stbl` more children of its sample table.
constexpr std::uint64_t kFarChunk = 100000;
Atoms chunkPastTheEndWith(const Atom& dinf, const Atoms& stbl = {}) {
    Atoms file = withChildren(movieWithChunk(kFarChunk), "minf", [&dinf](std::vector<Atom>& children) {
        children.front() = dinf;
    });
    file = withChildren(file, "stbl", [&stbl](std::vector<Atom>& children) {
        children.insert(children.end(), stbl.parts.begin(), stbl.parts.end());
    });
    return file;
}

// The same container holding its one child twice.
Atom twice(std::string_view parent, const Bytes& header, const Atom& child) {
    return atom(parent, header, child, child.second());
}

const TreeCase kStructureCases[] = {
    // Required children, at the end of their parent's children.
    {"moov_lacks_mvhd", atom("moov", atom("udta")).lacking("mvhd"), 1},
    {"moov_lacks_trak", atom("moov", kMovieHeader).lacking("trak"), 1},
    {"reference_movie_needs_no_track", atom("moov", atom("rmra", atom("rmda"))), 0},
    {"trak_lacks_tkhd", atom("trak").lacking("tkhd"), 1},
    {"trak_lacks_mdia", atom("trak", kTrackHeader).lacking("mdia"), 1},
    {"mdia_lacks_hdlr",
     atom("mdia", kMediaHeader, atom("minf", kDataInFile, atom("stbl", kSampleTables))).lacking("hdlr"), 1},
    {"mdia_lacks_minf", atom("mdia", kMediaHeader, handler("vide")).lacking("minf"), 1},
    {"minf_lacks_stbl", atom("minf", kDataInFile).lacking("stbl"), 1},
    {"dinf_lacks_dref_one_level_down", atom("edts", atom("dinf").lacking("dref")), 1},
    {"stbl_lacks_stsd", atom("stbl", kEmptyTables).lacking("stsd"), 1},
    {"stbl_lacks_stsz_or_stz2",
     atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)), atom("stco", counted(0)))
         .lacking("stsz or stz2"),
     1},
    {"stbl_lacks_stco_or_co64",
     atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)),
          atom("stsz", counted(0) + zeros(4)))
         .lacking("stco or co64"),
     1},
    {"stbl_with_stz2_and_co64",
     atom("stbl", atom("stsd", counted(0)), atom("stts", counted(0)), atom("stsc", counted(0)),
          atom("stz2", zeros(4) + hex("00000008") + be32(0)), atom("co64", counted(0))),
     0},
    {"mvex_lacks_trex", atom("mvex", atom("mehd", zeros(8))).lacking("trex"), 1},
    {"moof_lacks_mfhd", atom("moof", atom("traf", atom("tfhd", zeros(8)))).lacking("mfhd"), 1},
    {"traf_lacks_tfhd", atom("moof", atom("mfhd", zeros(8)), atom("traf").lacking("tfhd")), 1},
    {"meta_lacks_hdlr", atom("meta", zeros(4), atom("ilst")).lacking("hdlr"), 1},
    {"iprp_lacks_ipco", atom("iprp", atom("ipma", zeros(8))).lacking("ipco"), 1},
    {"image_lacks_its_primary_item",
     withFirstAtom(imageWithoutPrimaryItem(), "meta", [](Atom& meta) { meta = meta.lacking("pitm"); }), 1},
    {"image_sequence_needs_no_primary_item", imageWithoutPrimaryItem() + atom("moov", atom("rmra")), 0},
    // Each image "meta" holds its items, not only the last.
    {"first_image_meta_lacks_its_iinf", kImageFileType + imageMetaWithout("iinf") + imageMeta(0, 0), 1},
    {"second_image_meta_lacks_its_iloc", kImageFileType + imageMeta(0, 0) + imageMetaWithout("iloc"), 1},

    // Children the standards allow once, held twice.
    {"trak_holds_a_second_tkhd", twice("trak", "", kTrackHeader), 1},
    {"moov_holds_a_second_mvhd", twice("moov", "", kMovieHeader), 1},
    {"stbl_holds_a_second_stsd", atom("edts", twice("stbl", "", atom("stsd", counted(0)))), 1},
    {"meta_holds_a_second_hdlr", twice("meta", zeros(4), handler("mdir")), 1},
    {"moof_holds_a_second_mfhd", twice("moof", "", atom("mfhd", zeros(8))), 1},
    {"moov_holds_many_traks", atom("moov", kMovieHeader, atom("trak", kTrackHeader, atom("mdia", kMediaHeader,
         handler("vide"), atom("minf", kDataInFile, atom("stbl", kSampleTables)))),
         atom("trak", trackHeader(2), atom("mdia", kMediaHeader, handler("soun"),
         atom("minf", kDataInFile, atom("stbl", kSampleTables))))),
     0},

    // Lists that count more entries than the child atoms they hold; extra
    // children after the counted ones are allowed.
    {"stsd_counts_more_than_it_holds", atom("stsd", counted(2), atom("avc1", videoFields())).counting(2), 1},
    {"dref_counts_more_than_it_holds", atom("dref", counted(1)).counting(1), 1},
    {"iinf_counts_more_than_it_holds", atom("iinf", zeros(4) + be16(2), atom("infe", zeros(12))).counting(2), 1},
    {"stsd_with_padding_after_its_entries", atom("stsd", counted(1), atom("avc1", videoFields()), atom("skip")), 0},

    // Tables one entry short of their count, and an "ftyp" of 12 bytes: each
    // needs its header and every entry its count names.
    {"stts_one_entry_short", atom("stts", counted(2) + zeros(8)).tooShortFor(kTableHeader + 2 * 8), 1},
    {"ctts_one_entry_short", atom("ctts", counted(1)).tooShortFor(kTableHeader + 8), 1},
    {"stsc_one_entry_short", atom("stsc", counted(2) + zeros(12)).tooShortFor(kTableHeader + 2 * 12), 1},
    {"stsz_one_entry_short", atom("stsz", zeros(8) + be32(2) + be32(5)).tooShortFor(kSampleSizeHeader + 2 * 4), 1},
    {"stsz_of_one_sample_size", atom("stsz", zeros(4) + be32(5) + be32(2)), 0},
    // Three entries of 4 bits: two bytes.
    {"stz2_one_entry_short", atom("stz2", zeros(7) + hex("04") + be32(3) + hex("12")).tooShortFor(kSampleSizeHeader + 2),
     1},
    {"stco_one_entry_short", atom("stco", counted(2) + be32(0)).tooShortFor(kTableHeader + 2 * 4), 1},
    {"co64_one_entry_short", atom("co64", counted(1)).tooShortFor(kTableHeader + 8), 1},
    {"stss_one_entry_short", atom("stss", counted(1)).tooShortFor(kTableHeader + 4), 1},
    {"stps_one_entry_short", atom("stps", counted(1)).tooShortFor(kTableHeader + 4), 1},
    {"stco_without_its_count", atom("stco").tooShortFor(kTableHeader), 1},
    {"trun_one_record_short", atom("trun", hex("00000305") + be32(2) + zeros(8 + 8)).tooShortFor(8 + 8 + 2 * 8), 1},
    {"trun_without_its_first_sample_flags", atom("trun", hex("00000004") + be32(0)).tooShortFor(8 + 4), 1},
    // Version and flags, field sizes and the item count (8 bytes), the first
    // item of no extent (6), then the second item's ID (2).
    {"iloc_one_item_short",
     atom("iloc", zeros(4) + hex("4400") + be16(2) + be16(1) + be16(0) + be16(0)).tooShortFor(8 + 6 + 2), 1},
    // The brand and minor version; then whole compatible brands.
    {"ftyp_of_12_bytes", atom("ftyp", "isom").tooShortFor(8), 1},
    {"ftyp_with_part_of_a_brand", atom("ftyp", "isom" + be32(0) + "mp").tooShortFor(12), 1},

    // Chunk offsets and item extents: the last byte of the file is inside
    // it, the byte at its size is not. The message names a chunk's offset,
    // and an extent's last byte (its first, for an extent of the rest of
    // the file), which lies past the end when its first one is inside.
    {"chunk_at_the_last_byte", movieWithChunk(kChunkFileSize - 1), 0},
    {"chunk_at_the_size", pastTheEnd(movieWithChunk(kChunkFileSize), "stco", kChunkFileSize), 1},
    {"chunk_of_another_file",
     atom("moov", kMovieHeader, trackWithChunks(atom("stco", counted(1) + be32(9999)), 0)), 0},
    {"chunk_past_the_end_in_co64",
     pastTheEnd(atom("moov", kMovieHeader, trackWithChunks(atom("co64", counted(1) + be32(1) + be32(0)))), "co64",
                std::uint64_t{1} << 32),
     1},
    // The data reference that decides is the one in the track's "dinf", and
    // only the entries it counts: a "dref" elsewhere in the track, or a
    // "skip" after its entries, leaves the check on.
    {"dref_outside_dinf_leaves_the_check_on",
     pastTheEnd(chunkPastTheEndWith(kDataInFile, atom("dref", counted(1), atom("alis", be32(0)))), "stco", kFarChunk),
     1},
    {"dref_padded_after_its_entries",
     pastTheEnd(chunkPastTheEndWith(atom("dinf", atom("dref", counted(1), atom("url ", be32(1)), atom("skip")))), "stco",
                kFarChunk),
     1},
    {"dref_of_another_file_turns_the_check_off",
     chunkPastTheEndWith(atom("dinf", atom("dref", counted(1), atom("url ", be32(0))))), 0},
    {"extent_ending_at_the_size", imageWith(kImageDataAt, static_cast<std::uint32_t>(kImageFileSize - kImageDataAt)), 0},
    {"extent_one_byte_past_the_end",
     imagePastTheEnd(kImageDataAt, static_cast<std::uint32_t>(kImageFileSize - kImageDataAt + 1)), 1},
    {"extent_far_past_the_end", imagePastTheEnd(kImageDataAt, 0xfffffff0), 1},
    {"extent_starting_past_the_end", imagePastTheEnd(kImageFileSize + 100, 10), 1},
    {"extent_of_the_rest_of_the_file", imageWith(kImageDataAt, 0), 0},
    {"extent_of_the_rest_starting_at_the_size", imagePastTheEnd(kImageFileSize, 0), 1},

    // Media data and the index that names it.
    {"mdat_without_an_index", kIsoFileType + atom("mdat", zeros(4)).unindexed(), 1},
    {"mdat_before_its_moov", kIsoFileType + atom("mdat", zeros(4)) + atom("moov", atom("rmra")), 0},
    {"media_segment_without_moov",
     atom("styp", "msdh" + be32(0) + "msdh") + atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfhd", zeros(8)))) +
         atom("mdat", zeros(4)),
     0},
};

class ModernStructure : public testing::TestWithParam<TreeCase> {};

TEST_P(ModernStructure, EndsWithTheRulesMessage) {
    const TreeCase& structureCase = GetParam();
    TempDir dir;
    const Outcome outcome = runModern(dir.file("movie", structureCase.file));
    if (structureCase.status == 0) {
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
    } else {
        EXPECT_EQ(lastLineOf(outcome.errorOutput), lastLineOf(traceOf(structureCase.file, Mode::modern)))
            << outcome.errorOutput;
        EXPECT_EQ(outcome.status, structureCase.status);
    }
    EXPECT_EQ(outcome.standardOutput, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernStructure, testing::ValuesIn(holdingMovies(kStructureCases)),
                         [](const testing::TestParamInfo<TreeCase>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// What a file's top level must hold: a movie or a photo, and atoms whose
// types are four characters. Each case gives the file as it stands, and the
// last line its walk ends with, or none where it walks with status 0.

struct TopLevelCase {
    const char* name;
    Atoms file;
    Bytes lastLine;
};

void PrintTo(const TopLevelCase& topLevelCase, std::ostream* out) { *out << topLevelCase.name; }

Bytes withoutIndex(const Atoms& file, std::string_view type) {
    return line(0, "Atom " + shownType(type) + " at " + std::to_string(firstAtom(file, type).offset) +
                       " stands in a file with no moov, moof or meta!");
}
Bytes misframed(const Atoms& file, std::string_view type) {
    return line(0, "Saw bad atom type " + shownType(type) + " at " + std::to_string(firstAtom(file, type).offset) +
                       ": the file is misframed there!");
}

const Atom kZeroPadding = atomToEnd("\0\0\0\0"sv, zeros(992)).unknown();
const Atom kReferenceMovie = atom("moov", atom("rmra"));
const Atom kJpeg2000Signature = atom("jP  ", hex("0d0a870a"));
Atom fileType(std::string_view major, std::string_view compatible = "isom") {
    return atom("ftyp", Bytes(major) + be32(0) + Bytes(compatible));
}
const Atom kMisframed = atom("\0\0\x12\0"sv, zeros(8)).unknown();
const Atoms kFileOfZeros = kZeroPadding;
const Atoms kZerosAfterFileType = kIsoFileType + kZeroPadding;
const Atoms kFileTypeAlone = kIsoFileType;
const Atoms kUserDataAlone = kIsoFileType + atom("Udta", zeros(4)).unknown() + atom("free");
const Atoms kMisframedAfterMovie = kIsoFileType + kReferenceMovie + kMisframed;
const Atoms kMisframedFirst = kMisframed + kReferenceMovie;
const Atoms kSegmentWithUserData = atom("styp", "sisx" + be32(0) + "sisx") + atom("sidx", zeros(24)) + atom("udta");

const TopLevelCase kTopLevelCases[] = {
    // Zeros where the movie should be: from the start, or after the "ftyp".
    {"file_of_zeros", kFileOfZeros, withoutIndex(kFileOfZeros, "\0\0\0\0"sv)},
    {"zeros_after_the_file_type", kZerosAfterFileType, withoutIndex(kZerosAfterFileType, "\0\0\0\0"sv)},
    {"zero_padding_after_a_movie", kIsoFileType + kReferenceMovie + kZeroPadding, ""},
    {"file_type_alone", kFileTypeAlone, withoutIndex(kFileTypeAlone, "ftyp")},
    {"names_the_first_atom_after_the_file_type", kUserDataAlone, withoutIndex(kUserDataAlone, "Udta")},
    {"movie_fragments", kIsoFileType + atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfhd", zeros(8)))), ""},
    // Files of other kinds, which hold neither.
    {"jpeg_2000_signature", kJpeg2000Signature + fileType("jp2 ", "jp2 ") + atom("jp2c", zeros(4)), ""},
    {"jpeg_2000_brand", fileType("jpx ", "jpx ") + atom("jp2c", zeros(4)), ""},
    {"jpeg_xl_signature", atom("JXL ", hex("0d0a870a")) + fileType("jxl ", "jxl ") + atom("jxlc", zeros(4)), ""},
    {"oma_dcf", fileType("odcf", "odcf") + atom("odrm", zeros(4)), ""},
    {"low_overhead_heif", fileType("mif3", "avif") + atom("mini", zeros(4)), ""},
    {"index_segment", atom("styp", "sisx" + be32(0) + "sisx") + atom("sidx", zeros(24)) + atom("free"), ""},
    {"segment_with_another_atom", kSegmentWithUserData, withoutIndex(kSegmentWithUserData, "styp")},
    // Types with control bytes at the top: the framing is lost there.
    {"misframed_after_the_movie", kMisframedAfterMovie, misframed(kMisframedAfterMovie, "\0\0\x12\0"sv)},
    {"misframed_first", kMisframedFirst, misframed(kMisframedFirst, "\0\0\x12\0"sv)},
    {"misframed_in_jpeg_2000", kJpeg2000Signature + fileType("jp2 ", "jp2 ") + kMisframed, ""},
};

class ModernTopLevel : public testing::TestWithParam<TopLevelCase> {};

Outcome expectLastLine(const Outcome& outcome, const Bytes& lastLine) {
    if (lastLine.empty()) {
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
    } else {
        EXPECT_EQ(lastLineOf(outcome.errorOutput), lastLine) << outcome.errorOutput;
        EXPECT_EQ(outcome.status, 1);
    }
    return outcome;
}

TEST_P(ModernTopLevel, EndsWithItsLastLine) {
    TempDir dir;
    expectLastLine(runModern(dir.file("movie", GetParam().file)), GetParam().lastLine);
}

// The zero padding is no code: --strict walks it, and ends a file of zeros
// as modern mode does.
TEST(ModernTopLevelStrict, ZeroPaddingIsNoCode) {
    TempDir dir;
    const auto strict = [&dir](const Atoms& file) {
        return runWithArgv({"atomtrace", "--modern", "--strict", dir.file("movie", file).string()});
    };
    expectLastLine(strict(kIsoFileType + kReferenceMovie + kZeroPadding), "");
    expectLastLine(strict(kFileOfZeros), withoutIndex(kFileOfZeros, "\0\0\0\0"sv));
}

INSTANTIATE_TEST_SUITE_P(Cases, ModernTopLevel, testing::ValuesIn(kTopLevelCases),
                         [](const testing::TestParamInfo<TopLevelCase>& test) { return std::string(test.param.name); });

// Tables that hold bytes after their entries, and the runs of chunks of
// "stsc": each table at the top of a file that holds a movie after it.
Bytes tableLine(const Atoms& file, std::string_view type, const Bytes& text) {
    return line(0, "Atom " + Bytes(type) + " at " + std::to_string(firstAtom(file, type).offset) + " " + text);
}
TopLevelCase tableCase(const char* name, const Atom& table, const Bytes& text) {
    const Atoms file = holdingAMovie(table);
    return {name, file, text.empty() ? "" : tableLine(file, table.type, text)};
}
// An "stsc" entry: the first chunk of a run, its samples a chunk and its
// sample description.
Bytes run(const std::uint32_t firstChunk, const std::uint32_t samples, const std::uint32_t description = 1) {
    return be32(firstChunk) + be32(samples) + be32(description);
}
// Version 0 and 1 "elst" entries.
const Bytes kEdit0 = zeros(12);
const Bytes kEdit1 = zeros(20);

const TopLevelCase kTableCases[] = {
    tableCase("stts_with_a_byte_after_its_entries", atom("stts", counted(1) + zeros(8) + "x"),
              "holds 1 byte after its entries!"),
    tableCase("stco_followed_by_zeros", atom("stco", counted(1) + be32(0) + zeros(12)),
              "holds 12 bytes after its entries!"),
    tableCase("stsz_of_one_size_with_a_table", atom("stsz", zeros(4) + be32(5) + be32(2) + be32(5) + be32(5)),
              "holds 8 bytes after its entries!"),
    tableCase("stz2_with_a_byte_after_its_fields", atom("stz2", zeros(7) + hex("08") + be32(1) + hex("0506")),
              "holds 1 byte after its entries!"),
    tableCase("elst_of_version_1_with_bytes_after", atom("elst", hex("01000000") + be32(1) + kEdit1 + zeros(4)),
              "holds 4 bytes after its entries!"),
    tableCase("iloc_with_bytes_after_its_items",
              atom("iloc", zeros(4) + hex("4400") + be16(1) + be16(1) + be16(0) + be16(0) + zeros(3)),
              "holds 3 bytes after its entries!"),
    tableCase("elst_padded_with_a_skip", atom("elst", zeros(4) + be32(1) + kEdit0 + Bytes(atom("skip", zeros(4)))), ""),
    tableCase("ctts_padded_with_free_and_skip", atom("ctts", counted(0) + Bytes(atom("free")) + Bytes(atom("skip"))),
              ""),
    tableCase("stss_with_an_atom_after_its_entries", atom("stss", counted(0) + Bytes(atom("zzzz"))),
              "holds 8 bytes after its entries!"),
    // A "trun" of 2 samples with a data offset, the first sample's flags, and
    // a duration and a size a sample: 8 + 4 + 4 + 2 * 8 bytes.
    tableCase("trun_of_its_length", atom("trun", hex("00000305") + be32(2) + zeros(8 + 2 * 8)), ""),
    tableCase("trun_of_every_field", atom("trun", hex("00000f05") + be32(1) + zeros(8 + 16)), ""),
    tableCase("trun_with_a_record_after_its_samples", atom("trun", hex("00000305") + be32(2) + zeros(8 + 3 * 8)),
              "holds 8 bytes after its entries!"),
    tableCase("trun_of_no_fields_with_bytes_after", atom("trun", hex("00000000") + be32(5) + zeros(4)),
              "holds 4 bytes after its entries!"),
    tableCase("elst_of_version_2_has_no_layout", atom("elst", hex("02000000") + be32(1) + zeros(7)), ""),
    // The runs of chunks.
    tableCase("stsc_runs_in_order", atom("stsc", counted(3) + run(1, 4) + run(2, 1) + run(9, 3, 2)), ""),
    tableCase("stsc_starting_at_chunk_2", atom("stsc", counted(1) + run(2, 4)), "starts at chunk 2, not 1!"),
    tableCase("stsc_run_going_back", atom("stsc", counted(3) + run(1, 4) + run(5, 1) + run(3, 2)),
              "names chunk 3 after chunk 5!"),
    tableCase("stsc_run_naming_its_chunk_again", atom("stsc", counted(2) + run(1, 4) + run(1, 2)),
              "names chunk 1 after chunk 1!"),
    tableCase("stsc_run_of_no_samples", atom("stsc", counted(2) + run(1, 4) + run(3, 0)), "gives chunk 3 no samples!"),
    tableCase("stsc_run_of_description_0", atom("stsc", counted(1) + run(1, 4, 0)),
              "gives chunk 1 sample description 0!"),
};

INSTANTIATE_TEST_SUITE_P(Tables, ModernTopLevel, testing::ValuesIn(kTableCases),
                         [](const testing::TestParamInfo<TopLevelCase>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// What a file's top level promises: one "ftyp", before the atoms of its
// content, one "moov", an "ftyp" before an image's "meta", and what the
// brands "mif1" and "msf1" name.

Bytes at(const Atoms& file, std::string_view type) { return std::to_string(firstAtom(file, type).offset); }
Bytes secondAtTheTop(const Atoms& file, std::string_view type, const std::size_t second) {
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> offsets;
    for (const Atom& part : file.parts) {
        if (part.type == type) offsets.push_back(offset);
        offset += part.length();
    }
    return line(0, "The file holds a second " + Bytes(type) + " at " + std::to_string(offsets.at(second)) +
                       ", after the one at " + std::to_string(offsets.at(0)) + "!");
}
Bytes fileTypeAfter(const Atoms& file, std::string_view first) {
    return line(0, "Atom ftyp at " + at(file, "ftyp") + " stands after the " + Bytes(first) + " at " + at(file, first) +
                       "!");
}
Bytes brandPromise(const Atoms& file, std::string_view brand, std::string_view lacking) {
    return line(0, "Atom ftyp at " + at(file, "ftyp") + " names brand " + Bytes(brand) + ", but the file holds no " +
                       Bytes(lacking) + "!");
}

const Atom kImage = atom("meta", zeros(4), handler("pict"), atom("pitm", zeros(4) + be16(1)),
                         atom("iloc", zeros(4) + hex("4400") + be16(0)), atom("iinf", zeros(4) + be16(0)));
const Atoms kTwoFileTypes = kIsoFileType + kIsoFileType + kReferenceMovie;
const Atoms kFileTypeAfterMovie = kReferenceMovie + kIsoFileType;
const Atoms kFileTypeAfterMediaData = atom("mdat") + kIsoFileType + kReferenceMovie;
const Atoms kFileTypeAfterFragment = atom("moof", atom("mfhd", zeros(8))) + kIsoFileType;
const Atoms kTwoMovies = kIsoFileType + kReferenceMovie + atom("free") + kReferenceMovie;
const Atoms kImageFirst = kImage;
const Atoms kImageBrandOfAMovie = fileType("mif1", "mif1") + kReferenceMovie;
const Atoms kImageBrandCompatible = fileType("isom", "mif1") + kReferenceMovie;
const Atoms kSequenceBrandOfAnImage = fileType("msf1", "mif1") + kImage;

const TopLevelCase kFileTypeCases[] = {
    {"file_type_after_free", atom("free") + kIsoFileType + kReferenceMovie, ""},
    {"two_file_types", kTwoFileTypes, secondAtTheTop(kTwoFileTypes, "ftyp", 1)},
    {"file_type_after_the_movie", kFileTypeAfterMovie, fileTypeAfter(kFileTypeAfterMovie, "moov")},
    {"file_type_after_media_data", kFileTypeAfterMediaData, fileTypeAfter(kFileTypeAfterMediaData, "mdat")},
    {"file_type_after_a_fragment", kFileTypeAfterFragment, fileTypeAfter(kFileTypeAfterFragment, "moof")},
    {"two_movies", kTwoMovies, secondAtTheTop(kTwoMovies, "moov", 1)},
    {"image_after_its_file_type", fileType("mif1", "mif1") + kImage, ""},
    {"image_without_a_file_type", kImageFirst,
     line(0, "Atom meta at 0 holds an image but no ftyp stands before it!")},
    {"metadata_without_a_file_type", atom("meta", zeros(4), handler("mdir")), ""},
    {"image_brand_of_a_movie", kImageBrandOfAMovie, brandPromise(kImageBrandOfAMovie, "mif1", "meta of handler pict")},
    {"image_brand_among_the_compatible", kImageBrandCompatible,
     brandPromise(kImageBrandCompatible, "mif1", "meta of handler pict")},
    {"sequence_brand_of_an_image", kSequenceBrandOfAnImage, brandPromise(kSequenceBrandOfAnImage, "msf1", "moov")},
    {"sequence_brand_with_its_movie", fileType("msf1", "mif1") + kImage + kReferenceMovie, ""},
};

INSTANTIATE_TEST_SUITE_P(FileTypes, ModernTopLevel, testing::ValuesIn(kFileTypeCases),
                         [](const testing::TestParamInfo<TopLevelCase>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// A track's sample tables read together, at the end of its "minf": the
// samples they count, the runs of chunks and the sample numbers within
// their counts, and every chunk in the media data. Each file is 400 bytes
// of media data at the start, then a movie of one track.

constexpr std::uint64_t kMediaAt = 8;
constexpr std::size_t kMediaBytes = 400;
constexpr std::uint64_t kMediaEnd = kMediaAt + kMediaBytes;

Bytes be32s(const std::vector<std::uint32_t>& values) {
    Bytes bytes;
    for (const std::uint32_t value : values) bytes += be32(value);
    return bytes;
}
auto entryCount(const std::vector<std::uint32_t>& values) { return static_cast<std::uint32_t>(values.size()); }
// "stts" of one entry a sample count, each of duration 1.
Atom times(const std::vector<std::uint32_t>& counts) {
    Bytes entries;
    for (const std::uint32_t count : counts) entries += be32(count) + be32(1);
    return atom("stts", counted(entryCount(counts)) + entries);
}
Atom runs(const std::uint32_t count, const Bytes& entries) { return atom("stsc", counted(count) + entries); }
Atom sizes(const std::vector<std::uint32_t>& each) {
    return atom("stsz", zeros(4) + be32(0) + be32(entryCount(each)) + be32s(each));
}
Atom sameSizes(const std::uint32_t size, const std::uint32_t count) {
    return atom("stsz", zeros(4) + be32(size) + be32(count));
}
Atom chunksAt(const std::vector<std::uint32_t>& offsets) {
    return atom("stco", counted(entryCount(offsets)) + be32s(offsets));
}
Atom sampleNumbers(std::string_view type, const std::vector<std::uint32_t>& numbers) {
    return atom(type, counted(entryCount(numbers)) + be32s(numbers));
}

const Atom kOneVideoDescription = sampleDescriptions(atom("avc1", videoFields(), kAvcConfiguration));
// Three samples of 10, 20 and 30 bytes, in two chunks: the first two at the
// media data's start, the third at 100.
const Atoms kThreeSamples = times({3}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, 100});

// The media data, then a movie of one track of `media` whose "stbl" holds
// `descriptions` and `tables`, its data in this file (or, with `flags` 0,
// another's).
Atoms trackFile(const Atoms& tables, const Atom& descriptions = kOneVideoDescription, std::string_view media = "vide",
                const std::uint32_t flags = 1) {
    const Atom dinf = atom("dinf", atom("dref", counted(1), atom("url ", be32(flags))));
    return atom("mdat", zeros(kMediaBytes)) + atom("moov", kMovieHeader,
                                                   atom("trak", kTrackHeader,
                                                        atom("mdia", kMediaHeader, handler(media),
                                                             atom("minf", dinf, atom("stbl", descriptions, tables)))));
}
Atoms withTables(const Atoms& tables) { return trackFile(tables); }

// The last line of `file` whose "minf"'s end names its first `table`: "Atom
// stts at 500 " and `text`.
Bytes tablesLine(const Atoms& file, std::string_view table, const Bytes& text) {
    return line(3, "Atom " + Bytes(table) + " at " + std::to_string(firstAtom(file, table).offset) + " " + text);
}
Bytes countsLine(const Atoms& file, std::string_view table, const std::uint64_t counted, std::string_view sizesTable,
                 const std::uint64_t samples) {
    return tablesLine(file, table,
                      "counts " + std::to_string(counted) + " samples but " + Bytes(sizesTable) + " at " +
                          std::to_string(firstAtom(file, sizesTable).offset) + " counts " + std::to_string(samples) +
                          "!");
}
Bytes outsideLine(const Atoms& file, const std::uint64_t chunk, const std::uint64_t length, const std::uint64_t at) {
    return tablesLine(file, "stco",
                      "places chunk " + std::to_string(chunk) + " (" + std::to_string(length) + " bytes at " +
                          std::to_string(at) + ") outside the media data!");
}
Bytes pastEndLine(const Atoms& file, const std::uint64_t lastByte) {
    return line(3, "Data at " + std::to_string(lastByte) + " named by stco at " +
                       std::to_string(firstAtom(file, "stco").offset) + " lies past the end of the file (" +
                       std::to_string(file.length()) + " bytes)!");
}

// QuickTime sound descriptions: version 0 with its channels and bits a
// sample, version 1 with its frames a packet and bytes a frame, version 2
// with its constant bytes and frames a packet.
Bytes soundVersion0(const std::uint16_t version, const std::uint16_t channels, const std::uint16_t bits) {
    return zeros(6) + be16(1) + be16(version) + zeros(6) + be16(channels) + be16(bits) + zeros(8);
}
Atom soundOf(std::string_view format, const Bytes& fields) { return sampleDescriptions(atom(format, fields)); }
const Atom kImaVersion1 = soundOf("ima4", soundVersion0(1, 1, 16) + be32(64) + be32(34) + be32(34) + be32(2));
const Atom kLpcmVersion2 = soundOf("lpcm", soundVersion0(2, 3, 16) + zeros(28) + be32(4) + be32(1));
const Atom kTwosVersion0 = soundOf("twos", soundVersion0(0, 2, 16));
// `frames` frames of sound in one chunk at `at`, each a sample of 1 byte.
Atoms soundFile(const Atom& description, const std::uint32_t frames, const std::uint32_t at) {
    return trackFile(times({frames}) + runs(1, run(1, frames)) + sameSizes(1, frames) + chunksAt({at}), description,
                     "soun");
}

// The media data after the movie: its offsets are known once the movie's
// size is, which its chunk offsets do not change.
Atoms movieThenMedia(const std::uint32_t chunkInMedia, const std::uint32_t length) {
    const auto file = [length](const std::uint32_t at) {
        const Atoms tables = times({1}) + runs(1, run(1, 1)) + sizes({length}) + chunksAt({at});
        const Atoms both = trackFile(tables);
        return Atoms(both.parts[1]) + both.parts[0];
    };
    const auto mediaAt = static_cast<std::uint32_t>(file(0).parts[0].length() + 8);
    return file(mediaAt + chunkInMedia);
}

const Atoms kRunPastTheChunks =
    withTables(times({3}) + runs(2, run(1, 2) + run(3, 1)) + sizes({10, 20, 30}) + chunksAt({8, 100}));
const Atoms kSecondDescription =
    withTables(times({3}) + runs(2, run(1, 2) + run(2, 1, 2)) + sizes({10, 20, 30}) + chunksAt({8, 100}));
const Atoms kTimesOneMore =
    withTables(times({2, 2}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, 100}));
const Atoms kTimesNone =
    withTables(times({}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, 100}));
const Atoms kRunsOneFewer = withTables(times({3}) + runs(1, run(1, 1)) + sizes({10, 20, 30}) + chunksAt({8, 100}));
const Atoms kRunsOneMore =
    withTables(times({3}) + runs(2, run(1, 2) + run(2, 2)) + sizes({10, 20, 30}) + chunksAt({8, 100}));
const Atoms kCompactSizes =
    withTables(times({4}) + runs(2, run(1, 2) + run(2, 1)) +
               atom("stz2", zeros(7) + hex("08") + be32(3) + hex("0a141e")) + chunksAt({8, 100}));
const Atoms kSyncZero = withTables(kThreeSamples + sampleNumbers("stss", {0}));
const Atoms kSyncPast = withTables(kThreeSamples + sampleNumbers("stss", {1, 4}));
const Atoms kSyncTwice = withTables(kThreeSamples + sampleNumbers("stss", {2, 2}));
const Atoms kPartialSyncBack = withTables(kThreeSamples + sampleNumbers("stps", {3, 1}));
const Atoms kFlagsShort = withTables(kThreeSamples + atom("sdtp", zeros(4) + zeros(2)));
const Atoms kFlagsLong = withTables(kThreeSamples + atom("sdtp", zeros(4) + zeros(4)));
const Atoms kChunkOverTheEdge =
    withTables(times({3}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, kMediaEnd - 29}));
const Atoms kChunkInTheMovie =
    withTables(times({3}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, kMediaEnd + 20}));
const Atoms kChunkInTheFileType = Atoms(atom("ftyp", "qt  " + be32(0) + zeros(24))) +
                                  withTables(times({1}) + runs(1, run(1, 1)) + sizes({10}) + chunksAt({20}));
const auto kFileEnd = static_cast<std::uint32_t>(withTables(kThreeSamples).length());
Atoms chunkPastTheEnd(const std::uint32_t at) {
    return withTables(times({3}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, at}));
}
const Atoms kImaOverTheEdge = soundFile(kImaVersion1, 128, kMediaEnd - 67);
const Atoms kLpcmOverTheEdge = soundFile(kLpcmVersion2, 101, kMediaAt);
const Atoms kTwosOverTheEdge = soundFile(kTwosVersion0, 101, kMediaAt);
const Atoms kMediaAfterOverTheEdge = movieThenMedia(1, kMediaBytes);

const TopLevelCase kTrackTableCases[] = {
    // Three samples in two chunks, the second run starting at the last chunk.
    {"tables_that_agree", withTables(kThreeSamples), ""},
    {"empty_tables", withTables(times({}) + runs(0, "") + sizes({}) + chunksAt({})), ""},
    // The runs of chunks: their first chunk up to the last chunk, their
    // sample description up to the last one.
    {"run_past_the_chunks", kRunPastTheChunks, tablesLine(kRunPastTheChunks, "stsc", "names chunk 3 of 2!")},
    {"run_of_the_second_of_two_descriptions",
     trackFile(times({3}) + runs(2, run(1, 2) + run(2, 1, 2)) + sizes({10, 20, 30}) + chunksAt({8, 100}),
               sampleDescriptions(atom("avc1", videoFields()), atom("avc1", videoFields()))),
     ""},
    {"run_of_a_description_past_the_last", kSecondDescription,
     tablesLine(kSecondDescription, "stsc", "names sample description 2 of 1!")},
    // The samples counted: "stts" and "stsc" over the chunks as "stsz" or "stz2".
    {"times_in_two_entries",
     withTables(times({1, 2}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, 100})), ""},
    {"times_one_sample_more", kTimesOneMore, countsLine(kTimesOneMore, "stts", 4, "stsz", 3)},
    {"times_of_no_samples", kTimesNone, countsLine(kTimesNone, "stts", 0, "stsz", 3)},
    {"runs_one_sample_fewer", kRunsOneFewer, countsLine(kRunsOneFewer, "stsc", 2, "stsz", 3)},
    {"runs_one_sample_more", kRunsOneMore, countsLine(kRunsOneMore, "stsc", 4, "stsz", 3)},
    {"compact_sizes_count_fewer", kCompactSizes, countsLine(kCompactSizes, "stts", 4, "stz2", 3)},
    // Sample numbers: from 1 to the last sample, going up; a byte a sample.
    {"sync_samples_first_and_last",
     withTables(kThreeSamples + sampleNumbers("stss", {1, 3}) + sampleNumbers("stps", {2}) + atom("sdtp", zeros(7))),
     ""},
    {"sync_sample_0", kSyncZero, tablesLine(kSyncZero, "stss", "names sample 0 of 3!")},
    {"sync_sample_past_the_last", kSyncPast, tablesLine(kSyncPast, "stss", "names sample 4 of 3!")},
    {"sync_sample_twice", kSyncTwice, tablesLine(kSyncTwice, "stss", "names sample 2 after sample 2!")},
    {"partial_sync_samples_going_back", kPartialSyncBack,
     tablesLine(kPartialSyncBack, "stps", "names sample 1 after sample 3!")},
    {"dependencies_one_byte_short", kFlagsShort, countsLine(kFlagsShort, "sdtp", 2, "stsz", 3)},
    {"dependencies_one_byte_more", kFlagsLong, countsLine(kFlagsLong, "sdtp", 4, "stsz", 3)},
    // Chunks in the media data: up to its last byte, not over its end into
    // the movie, nor in the movie or the file type, nor past the end.
    {"chunk_ending_at_the_media_data_end",
     withTables(times({3}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, kMediaEnd - 30})), ""},
    {"chunk_over_the_media_data_end", kChunkOverTheEdge, outsideLine(kChunkOverTheEdge, 2, 30, kMediaEnd - 29)},
    {"chunk_in_the_movie", kChunkInTheMovie, outsideLine(kChunkInTheMovie, 2, 30, kMediaEnd + 20)},
    {"chunk_in_the_file_type", kChunkInTheFileType, outsideLine(kChunkInTheFileType, 1, 10, 20)},
    {"chunk_ending_at_the_file_end", chunkPastTheEnd(kFileEnd - 30),
     outsideLine(chunkPastTheEnd(kFileEnd - 30), 2, 30, kFileEnd - 30)},
    {"chunk_over_the_file_end", chunkPastTheEnd(kFileEnd - 29), pastEndLine(chunkPastTheEnd(kFileEnd - 29), kFileEnd)},
    {"chunk_of_another_file_is_not_placed",
     trackFile(times({3}) + runs(2, run(1, 2) + run(2, 1)) + sizes({10, 20, 30}) + chunksAt({8, kMediaEnd + 20}),
               kOneVideoDescription, "vide", 0),
     ""},
    {"media_data_after_the_movie", movieThenMedia(0, kMediaBytes), ""},
    {"chunk_over_the_end_of_media_data_after_the_movie", kMediaAfterOverTheEdge,
     pastEndLine(kMediaAfterOverTheEdge, kMediaAfterOverTheEdge.length())},
    // A QuickTime sound track whose "stsz" counts frames: a chunk holds
    // the packets of its frames, as its description gives them.
    {"ima_version_1_up_to_the_end", soundFile(kImaVersion1, 128, kMediaEnd - 68), ""},
    {"ima_version_1_over_the_end", kImaOverTheEdge, outsideLine(kImaOverTheEdge, 1, 68, kMediaEnd - 67)},
    {"lpcm_version_2_filling_the_media_data", soundFile(kLpcmVersion2, 100, kMediaAt), ""},
    {"lpcm_version_2_one_frame_more", kLpcmOverTheEdge, outsideLine(kLpcmOverTheEdge, 1, 404, kMediaAt)},
    {"twos_version_0_filling_the_media_data", soundFile(kTwosVersion0, 100, kMediaAt), ""},
    {"twos_version_0_one_frame_more", kTwosOverTheEdge, outsideLine(kTwosOverTheEdge, 1, 404, kMediaAt)},
    // Compressed sound of version 0 gives no packets to count: only the
    // chunk's first byte must be in the file.
    {"compressed_version_0_is_not_measured", soundFile(soundOf("ulaw", soundVersion0(0, 1, 16)), 1000, kMediaAt), ""},
};

INSTANTIATE_TEST_SUITE_P(TrackTables, ModernTopLevel, testing::ValuesIn(kTrackTableCases),
                         [](const testing::TestParamInfo<TopLevelCase>& test) { return std::string(test.param.name); });

// "-" on a file read from an offset: offsets count from where standard
// input stood, and a chunk inside the movie is inside, wherever the movie
// starts in the file.
TEST(ModernStructureStream, ChunkOffsetsCountFromWhereStandardInputStood) {
    TempDir dir;
    const auto fromOffset = [&dir](const Atoms& movie) {
        const auto path = dir.file("motion-photo", zeros(1000) + Bytes(movie));
        return runCommand(underBash("exec <\"$MOVIE\" && dd of=/dev/null bs=1000 count=1 2>/dev/null && exec \"$@\"",
                                    {"atomtrace", "--modern", "-"}),
                          {}, -1, {"MOVIE=" + path.string()});
    };
    const Outcome inside = fromOffset(movieWithChunk(kChunkFileSize - 1));
    EXPECT_EQ(inside.status, 0) << inside.errorOutput;
    EXPECT_EQ(inside.errorOutput.substr(0, inside.errorOutput.find('\n') + 1), sizeLine(kChunkFileSize));
    const Atoms past = pastTheEnd(movieWithChunk(kChunkFileSize), "stco", kChunkFileSize);
    const Outcome pastOutcome = fromOffset(past);
    EXPECT_EQ(lastLineOf(pastOutcome.errorOutput), lastLineOf(traceOf(past, Mode::modern)));
    EXPECT_EQ(pastOutcome.status, 1);
}

// Offsets are written from the last one's digits: across every carry and
// every lengthening of the offset, and after jumps of every size, each line
// must still name its atom's own offset.
TEST(ModernOffsets, EveryLineNamesItsOwnOffset) {
    Atoms file;
    // Runs of small atoms through 9, 99, 999, 9999 and past, and jumps of
    // 100, 199, 200 and more bytes in between.
    for (const unsigned int size : {8u, 8u, 9u, 80u, 8u, 100u, 199u, 200u, 250u, 8u, 9u, 10u, 11u, 1000u, 8800u}) {
        for (unsigned int repeat = 0; repeat < (size < 12 ? 130u : 1u); ++repeat) {
            file = file + atom("free", zeros(size - 8));
        }
    }
    TempDir dir;
    expectOutcome(runModern(dir.file("movie", file)), sizeLine(file.length()) + traceOf(file, Mode::modern), 0);
}

// The walk does not stop at 4 GiB: a sparse movie of 5 GiB with a 64-bit
// "mdat" walks, on a 64-bit system. A 32-bit one cannot map it, and says so.
TEST(ModernLargeFile, FiveGibibytesWithA64BitMdatWalk) {
    const std::uint64_t size = 5ull << 30;
    TempDir dir;
    // A media segment: its "moof" indexes the "mdat", whose 64-bit header
    // stands before the sparse rest of the file.
    const Atoms index = kIsoFileType + atom("moof", atom("mfhd", zeros(8)));
    const std::uint64_t mdatAt = index.length();
    const auto path = dir.file("huge", Bytes(index) + be32(1) + "mdat" + be64(size - mdatAt));
    std::filesystem::resize_file(path, size);
    const Outcome outcome = runModern(path);
    if (binaryIs32Bit()) {
        expectOutcome(outcome, sizeLine(size) + "Failed to read \"" + path.string() + "\": Cannot allocate memory\n",
                      1);
        return;
    }
    expectOutcome(outcome,
                  sizeLine(size) + traceOf(index, Mode::modern) + atomLine(0, "mdat", size - mdatAt, mdatAt) +
                      line(0, " <" + std::to_string(size - mdatAt - 16) + " interior bytes>"),
                  0);
}

// Offsets from 2 GiB on, on the atom lines and in a message: a signed 32-bit
// difference of addresses would overflow there on a 32-bit system. A
// sparse movie of 2 GiB and 19 bytes, its "mdat" of 2 GiB first, maps
// under qemu-user, which gives a 32-bit program the whole 4 GiB of address
// space; a 32-bit kernel may leave too little, and then says so.
TEST(ModernLargeFile, OffsetsPastTwoGibibytes) {
    const std::uint64_t mdatSize = 2ull << 30;
    const Atoms after = atom("edts", atom("free")) + notAnAtom("abc");
    TempDir dir;
    const auto path = dir.file("huge", be32(static_cast<std::uint32_t>(mdatSize)) + "mdat");
    std::filesystem::resize_file(path, mdatSize);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << Bytes(after);
    }
    const std::uint64_t size = mdatSize + after.length();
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
                      traceOf(after, Mode::modern, mdatSize),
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
    // depths 0 to 1000
    Atom wide = atom64("edts");
    Atom plain = atom("edts");
    for (unsigned int depth = 1; depth <= 1000; ++depth) {
        wide = atom64("edts", wide);
        plain = atom("edts", plain);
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
    const Atoms wideMovie = holdingAMovie(wide);
    const Atoms plainMovie = holdingAMovie(plain);
    expectOutcome(run({"atomtrace", "--modern", dir.file("wide", wideMovie).string()}),
                  sizeLine(wideMovie.length()) + traceOf(wideMovie, Mode::modern), 0);
    expectOutcome(run({"atomtrace", "--modern", dir.file("plain", plainMovie).string()}),
                  sizeLine(plainMovie.length()) + traceOf(plainMovie, Mode::modern), 0);
    expectOutcome(run({"atomtrace", dir.file("plain", plain).string()}),
                  sizeLine(plain.length()) + traceOf(plain, Mode::classic), 0);
}

// ---------------------------------------------------------------------------
// The command line: atomtrace [--modern [--strict]] [--] PATH.

TEST(ModernCommandLine, HelpNamesTheOptions) {
    const Outcome help = runWithArgv({"atomtrace", "--help"});
    EXPECT_NE(help.standardOutput.find("\n  --modern "), std::string::npos) << help.standardOutput;
    EXPECT_NE(help.standardOutput.find("\n  --strict "), std::string::npos) << help.standardOutput;
    EXPECT_EQ(help.status, 0);
}

// --strict is a rule of modern mode, and asks for it, wherever it stands;
// with --classic, the mode chosen last, it is a wrong command line.
TEST(ModernCommandLine, StrictAsksForModernMode) {
    TempDir dir;
    const auto movie = dir.file("movie", atom("free")).string();
    const Bytes modern = sizeLine(8) + atomLine(0, "free", 8, 0);
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--strict", movie},
                                                                  {"atomtrace", "--strict", "--", movie},
                                                                  {"atomtrace", movie, "--strict"},
                                                                  {"atomtrace", "--strict", "--modern", movie},
                                                                  {"atomtrace", "--classic", "--modern", "--strict", movie}}) {
        expectOutcome(runWithArgv(argv), modern, 0);
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--classic", "--strict", movie},
                                                                  {"atomtrace", "--strict", movie, "--classic"}}) {
        expectOutcome(runWithArgv(argv), "Option \"--strict\" needs --modern\n" + usageLine("atomtrace"), 1);
    }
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
    const Atom movie = atom("free", hex("abcd"));
    dir.file("-x", movie);
    const Bytes classic = sizeLine(movie.length()) + traceOf(movie, Mode::classic);
    const Bytes modern = sizeLine(movie.length()) + traceOf(movie, Mode::modern);
    const auto inFolder = [&dir](const std::vector<std::string>& argv) {
        return runCommand(underBash("cd \"$MOVIES\" && exec \"$@\"", argv), {}, -1, {"MOVIES=" + dir.path().string()});
    };
    expectOutcome(inFolder({"atomtrace", "--", "-x"}), classic, 0);
    expectOutcome(inFolder({"atomtrace", "--modern", "--", "-x"}), modern, 0);
    expectOutcome(inFolder({"atomtrace", "--modern", "./-x"}), modern, 0);
    expectOutcome(runWithArgv({"atomtrace", "-x"}), "Unknown option \"-x\"\n" + usageLine("atomtrace"), 1);
    expectOutcome(runWithArgv({"atomtrace", "--modern", "--verbose", "-x"}),
                  "Unknown option \"--verbose\"\n" + usageLine("atomtrace"), 1);
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--"},
                                                                  {"atomtrace", "--modern", "--help"}}) {
        expectOutcome(runWithArgv(argv), usageLine("atomtrace"), 1);
    }
    // No script reads modern mode's usage line: it names the help and check
    // mode, on a pipe too.
    for (const auto& argv : std::vector<std::vector<std::string>>{{"atomtrace", "--modern"},
                                                                  {"atomtrace", "--modern", "a", "b"},
                                                                  {"atomtrace", "a", "--strict", "b"}}) {
        expectOutcome(runWithArgv(argv), usageLine("atomtrace") + kTryHelp, 1);
    }
}

}  // namespace
