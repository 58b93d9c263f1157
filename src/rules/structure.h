// SPDX-License-Identifier: MIT
// Modern mode's rules of structure, as data: the children a container must
// hold (ISO/IEC 14496-12's box table, the QuickTime File Format, ISO/IEC
// 23008-12 for HEIF images), those it may hold only once, the entry counts
// of lists, and the layouts of the tables whose entries are counted. Only
// what the standards make mandatory is here: a rule that refused a file they
// allow would be worse than none. The checks that use these rows are in
// checks.h; the roles a container's walk keeps of its children are made
// from the rows in roles.h.
#pragma once

#include "../catalogue/atom_codes.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// Up to this many codes in one set of a row.
constexpr std::size_t kMostCodesInASet = 4;

// A set of child codes that a row names, 0 after the last.
struct CodeSet {
    unsigned int codes[kMostCodesInASet];
};

template <typename... Names>
consteval CodeSet codes(const Names&... names) {
    static_assert(sizeof...(names) <= kMostCodesInASet, "a set of a rule names too many codes");
    return {{atomType(names)...}};
}

enum class StructureCheck : unsigned char {
    none,
    children,       // a container: its required and single children, the entries its header counts
    entries,        // a table: version and flags, an entry count, then entries of entryBytes each
    chunkOffsets,   // "stco", "co64": a table of offsets of entryBytes each, into the file
    sampleSizes,    // "stsz": 12 bytes, then a size an entry when its sample size is 0
    compactSizes,   // "stz2": 12 bytes, then the entries in fields of its field size
    editList,       // "elst": version and flags, an entry count, then entries of 12 bytes in version 0, 20 in 1
    sampleToChunk,  // "stsc": a table of entries of 12 bytes, its runs of chunks in order
    itemLocations,  // "iloc": the extents of its items
    fileType,       // "ftyp", "styp": a brand and a version, then whole 4-byte brands
    mediaData,      // "mdat": at the top, the file must hold an index of it
    sampleFlags,    // "sdtp": version and flags, then a byte a sample
    trackRun,       // "trun": a count, the fields its flags name, then a record a sample
    trackHeader,    // "tkhd": its track's ID (rules/tracks.h)
    movieHeader,    // "mvhd": the next track ID
    fragmentHeader, // "tfhd": the track its fragment is of
    decodeTime,     // "tfdt": its fragment's decode time
};

// The tables of a track's "stbl" that the end of its "minf" reads together
// (rules/sample_tables.h): each row of one names its slot.
enum class SampleTable : unsigned char {
    none,
    timeToSample,        // "stts"
    sampleToChunk,       // "stsc"
    sampleSizes,         // "stsz" or "stz2"
    chunkOffsets,        // "stco" or "co64"
    syncSamples,         // "stss"
    partialSyncSamples,  // "stps"
    dependencies,        // "sdtp"
    count,
};

// Whether a container's header counts the child atoms after it.
enum class CountedEntries : unsigned char {
    none,
    word,      // a 4-byte count after the version and flags ("stsd", "dref")
    itemInfo,  // "iinf": a 2-byte count in version 0, else 4 bytes
};

// Up to this many sets of required children in one row.
constexpr std::size_t kMostRequiredSets = 5;

// A row of the rules; the fields a row leaves out are empty.
struct StructureRule {
    unsigned int type;
    StructureCheck check;
    unsigned char entryBytes;                  // a table's bytes an entry
    CountedEntries counted;
    CodeSet required[kMostRequiredSets];       // sets of children, one of each must stand
    CodeSet single;                            // children that may stand once only
    CodeSet exempt;                            // children that lift the requirements: a reference movie's "rmra"
    SampleTable sampleTable;                   // its slot among a track's sample tables
};

struct RequiredChildren {
    CodeSet sets[kMostRequiredSets];
};

consteval StructureRule parent(const char (&name)[5], const RequiredChildren required, const CodeSet single = {},
                               const CodeSet exempt = {}) {
    return {atomType(name),
            StructureCheck::children,
            0,
            CountedEntries::none,
            {required.sets[0], required.sets[1], required.sets[2], required.sets[3], required.sets[4]},
            single,
            exempt,
            SampleTable::none};
}
consteval StructureRule countedParent(const char (&name)[5], const CountedEntries counted) {
    return {atomType(name), StructureCheck::children, 0, counted, {}, {}, {}, SampleTable::none};
}
consteval StructureRule table(const char (&name)[5], const StructureCheck check, const unsigned char entryBytes = 0,
                              const SampleTable sampleTable = SampleTable::none) {
    return {atomType(name), check, entryBytes, CountedEntries::none, {}, {}, {}, sampleTable};
}

// Row 0 is no rule.
constexpr StructureRule kStructureRules[] = {
    {},
    parent("moov", {codes("mvhd"), codes("trak")}, codes("mvhd"), codes("rmra")),
    parent("trak", {codes("tkhd"), codes("mdia")}, codes("tkhd", "mdia")),
    parent("mdia", {codes("mdhd"), codes("hdlr"), codes("minf")}, codes("mdhd", "minf")),
    parent("minf", {codes("dinf"), codes("stbl")}, codes("dinf", "stbl")),
    parent("dinf", {codes("dref")}, codes("dref")),
    parent("stbl",
           {codes("stsd"), codes("stts"), codes("stsc"), codes("stsz", "stz2"), codes("stco", "co64")},
           codes("stsd")),
    parent("mvex", {codes("trex")}),
    parent("moof", {codes("mfhd")}, codes("mfhd")),
    parent("traf", {codes("tfhd")}, codes("tfhd")),
    parent("meta", {codes("hdlr")}, codes("hdlr", "pitm")),
    parent("iprp", {codes("ipco")}, codes("ipco")),
    parent("tref", {}),
    countedParent("dref", CountedEntries::word),
    countedParent("stsd", CountedEntries::word),
    countedParent("iinf", CountedEntries::itemInfo),
    table("stts", StructureCheck::entries, 8, SampleTable::timeToSample),
    table("ctts", StructureCheck::entries, 8),
    table("stsc", StructureCheck::sampleToChunk, 12, SampleTable::sampleToChunk),
    table("elst", StructureCheck::editList),
    table("stss", StructureCheck::entries, 4, SampleTable::syncSamples),
    table("stps", StructureCheck::entries, 4, SampleTable::partialSyncSamples),
    table("stco", StructureCheck::chunkOffsets, 4, SampleTable::chunkOffsets),
    table("co64", StructureCheck::chunkOffsets, 8, SampleTable::chunkOffsets),
    table("stsz", StructureCheck::sampleSizes, 0, SampleTable::sampleSizes),
    table("stz2", StructureCheck::compactSizes, 0, SampleTable::sampleSizes),
    table("sdtp", StructureCheck::sampleFlags, 0, SampleTable::dependencies),
    table("trun", StructureCheck::trackRun),
    table("tkhd", StructureCheck::trackHeader),
    table("mvhd", StructureCheck::movieHeader),
    table("tfhd", StructureCheck::fragmentHeader),
    table("tfdt", StructureCheck::decodeTime),
    table("iloc", StructureCheck::itemLocations),
    table("ftyp", StructureCheck::fileType),
    table("styp", StructureCheck::fileType),
    table("mdat", StructureCheck::mediaData),
};
static_assert(std::size(kStructureRules) <= 256, "a level of the walk names its rule in a byte");

// A top-level "meta" whose handler is "pict", in a file with no "moov", makes
// the file an image: its items need a primary item, their locations and their
// information. It is checked at the end of the file, since a "moov" may follow.
constexpr StructureRule kImageMetaRule = parent("meta", {codes("pitm"), codes("iloc"), codes("iinf")});

// Whether `type` has a row of the rules, or is a child that a row names:
// its catalogue rows are marked so, and the walk looks up its rule and its
// role once, where its line is written.
consteval bool namedByRules(const unsigned int type) {
    const auto inRow = [type](const StructureRule& rule) {
        if (rule.type == type) return true;
        for (const CodeSet& set : rule.required) {
            for (const unsigned int code : set.codes) if (code == type) return true;
        }
        for (const unsigned int code : rule.single.codes) if (code == type) return true;
        for (const unsigned int code : rule.exempt.codes) if (code == type) return true;
        return false;
    };
    for (std::size_t i = 1; i < std::size(kStructureRules); ++i) {
        if (inRow(kStructureRules[i])) return true;
    }
    return inRow(kImageMetaRule);
}

}  // namespace
