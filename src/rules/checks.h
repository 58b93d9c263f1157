// SPDX-License-Identifier: MIT
// Modern mode's rules of structure, checked as the walk goes, with no tree
// kept: each rule is one function here, with the clause of the standard it
// comes from. The walk calls in at four points: when an atom with a rule
// starts (checkTable, startContainer), at each child of a container with a
// rule (noteChild), when such a container ends (endContainer), and when the
// movie ends (endMovie). A rule that needs a container's start or its end
// is a hook of kContainerHooks.
#pragma once

#include "../catalogue/layouts.h"
#include "../walker/trace_lines.h"
#include "../walker/walk_state.h"
#include "items.h"
#include "roles.h"
#include "rule_state.h"
#include "sample_tables.h"
#include "structure.h"
#include "tracks.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// Sets the rules' state afresh for a movie. A walk that ended early, at the
// depth `endedAt`, may have left levels set down to the one below it: a
// container sets the level of its children before their walk goes down.
void resetRules(const unsigned int endedAt) {
    for (unsigned int level = 0; level <= endedAt + 1 && level < std::size(ruleState.levels); ++level) {
        ruleState.levels[level].rule = 0;
    }
    ruleState.trackDataReference = nullptr;
    ruleState.sawMovie = false;
    ruleState.sawFragment = false;
    ruleState.sawMetadata = false;
    ruleState.firstMediaData = nullptr;
    ruleState.sawImageMeta = false;
    ruleState.imageMeta = nullptr;
    ruleState.imageMetaRoles = 0;
    ruleState.fileType = nullptr;
    ruleState.movie = nullptr;
    ruleState.firstContent = nullptr;
    ruleState.sampleTables = SampleTables();
    ruleState.topLevel.read = false;
    ruleState.knownItems.count = 0;
    ruleState.listedItems.count = 0;
    resetTracks();
}

// The zero padding that iTunes writes at the end of a file: a top-level atom
// of size 0, which runs to the end, and of type 00000000. It is padding only
// in a file that holds a movie or a photo, which its end checks.
bool isZeroPadding(const unsigned char* start) { return bigEndian32(start) == 0 && bigEndian32(start + 4) == 0; }

// A track's data reference is its own: one track's "dref" says nothing of
// the next track, nor of what stands outside any track.
void leaveTrack() { ruleState.trackDataReference = nullptr; }

// The entry count in the header of a container that counts its children,
// whose payload (after the atom header) is at `payload`.
std::uint64_t countedEntries(const StructureRule& rule, const unsigned char* payload) {
    if (rule.counted == CountedEntries::itemInfo && payload[0] == 0) return bigEndian16(payload + 4);
    return bigEndian32(payload + 4);
}

// ---------------------------------------------------------------------------
// The messages of the rules, each about the atom whose depth prefix it takes.

// "Atom moov at 0 lacks a mvhd atom!": the codes of the set, as the row
// names them.
[[noreturn, gnu::noinline, gnu::cold]] void failLacking(const unsigned char* parentStart, const CodeSet& choice) {
    char names[kMostCodesInASet * 8];
    char* out = names;
    for (const unsigned int code : choice.codes) {
        if (code == 0) break;
        if (out != names) out = putText(out, " or ", 4);
        out = putText(out, codeText(code).text, 4);
    }
    *out = '\0';
    const bool vowel = names[0] == 'a' || names[0] == 'e' || names[0] == 'i' || names[0] == 'o' || names[0] == 'u';
    levelPrint();
    walk.namedAtomOffset = movieOffset(parentStart);
    fail(VerdictKind::damaged, "Atom %s at %llu lacks %s %s atom!", codeText(bigEndian32(parentStart + 4)).text,
         static_cast<unsigned long long>(movieOffset(parentStart)), vowel ? "an" : "a", names);
}

// ---------------------------------------------------------------------------
// The rules of a container's children.

// ISO/IEC 14496-12, the box table of 6.2.3 (and the QuickTime File Format's
// atoms): a child marked there as one a container holds once, held twice.
// Reported as soon as the second is walked, at the parent's depth. A child
// of another role comes again often (a moov's every "trak" after the first),
// and costs no call.
[[noreturn, gnu::noinline, gnu::cold]] void failSecondChild(const LevelRules& container,
                                                            const unsigned char* childStart) {
    --walk.level;
    levelPrint();
    walk.namedAtomOffset = movieOffset(container.start);
    fail(VerdictKind::damaged, "Atom %s at %llu holds a second %s at %llu!", codeText(bigEndian32(container.start + 4)).text,
         static_cast<unsigned long long>(movieOffset(container.start)), codeText(bigEndian32(childStart + 4)).text,
         static_cast<unsigned long long>(movieOffset(childStart)));
}

// ISO/IEC 14496-12, the box table of 6.2.3: the children a container must
// hold, one of each set; a reference movie's "rmra" lifts a "moov"'s.
void requireChildren(const StructureRule& rule, const RoleRule& roles, const unsigned char* parentStart,
                     const RoleBits children) {
    if ((children & roles.exempt) != 0) return;
    for (std::size_t i = 0; i < kMostRequiredSets; ++i) {
        if (roles.required[i] == 0) return;  // the sets come first
        if ((children & roles.required[i]) == 0) [[unlikely]] failLacking(parentStart, rule.required[i]);
    }
}

// ISO/IEC 14496-12, 8.5.2 ("stsd"), 8.7.2 ("dref") and 8.11.6 ("iinf"): a
// container whose header counts its child atoms holds that many.
void checkCountedEntries(const LevelRules& container) {
    const StructureRule& rule = kStructureRules[container.rule];
    if (container.entriesLeft == 0 || rule.counted == CountedEntries::none) return;
    const AtomFraming framing = framingOf(container.start);
    const std::uint64_t counted = countedEntries(rule, container.start + framing.headerBytes);
    levelPrint();
    walk.namedAtomOffset = movieOffset(container.start);
    fail(VerdictKind::damaged, "Atom %s at %llu counts %llu %s but holds %llu!", codeText(rule.type).text,
         static_cast<unsigned long long>(movieOffset(container.start)), static_cast<unsigned long long>(counted),
         counted == 1 ? "entry" : "entries", static_cast<unsigned long long>(counted - container.entriesLeft));
}


// ---------------------------------------------------------------------------
// What a container's end tells beyond its own children.

// ISO/IEC 14496-12, 8.7.1: a track's data reference is the "dref" of its
// "dinf"; one standing anywhere else in the track says nothing of its data.
// The level of the rules above the "dref"'s own is that of its parent. Its
// entries are read only where a track's chunks are checked (namesThisFile).
void noteDataReference(const LevelRules& container) {
    if (ruleState.levels[walk.level].rule != kDataInformationRule) return;
    ruleState.trackDataReference = container.start;
}

// The handler type of the "hdlr" among the children of the "meta" at
// `start`, or 0.
unsigned int handlerOf(const unsigned char* start) {
    const Children children = childrenOf(start);
    for (const unsigned char* child = children.first; children.end - child >= 8; child += framingOf(child).size) {
        const AtomFraming childFraming = framingOf(child);
        if (bigEndian32(child + 4) == atomType("hdlr") && childFraming.size >= childFraming.headerBytes + 12) {
            return bigEndian32(child + childFraming.headerBytes + 8);
        }
    }
    return 0;
}

// A top-level "moov", "moof" or "meta" is an index of the file's media data;
// a top-level "meta" whose handler is "pict" makes the file an image (ISO/IEC
// 23008-12, 6.2), whose items are checked when the movie ends. Each such
// "meta" is checked: the first that lacks a child is kept for then. The
// items of every "meta", at any depth, are read at its end (items.h).
// ISO/IEC 14496-12, 8.2.1: a file holds one "moov". ISO/IEC 23008-12, 10.2:
// a file whose "meta" holds an image has an "ftyp" before it, which names
// the image's brands.
void noteContent(const unsigned char* start) {
    if (ruleState.firstContent == nullptr) ruleState.firstContent = start;
}
void noteMovie(const LevelRules& container) {
    if (walk.level != 0) return;
    ruleState.sawMovie = true;
    if (ruleState.movie != nullptr) [[unlikely]] failSecondAtTheTop(container.start, ruleState.movie);
    ruleState.movie = container.start;
    noteContent(container.start);
    endMovieTracks(container.start);
}
void noteFragment(const LevelRules& container) {
    if (walk.level != 0) return;
    ruleState.sawFragment = true;
    noteContent(container.start);
}
void noteMetadata(const LevelRules& container) {
    checkMetaItems(container.start);
    if (walk.level != 0) return;
    ruleState.sawMetadata = true;
    noteContent(container.start);
    if (handlerOf(container.start) != atomType("pict")) return;
    if (ruleState.fileType == nullptr) [[unlikely]] {
        walk.namedAtomOffset = movieOffset(container.start);
        fail(VerdictKind::damaged, "Atom meta at %llu holds an image but no ftyp stands before it!",
             static_cast<unsigned long long>(movieOffset(container.start)));
    }
    ruleState.sawImageMeta = true;
    const RoleBits wanted = kImageMetaRoles.firstOfEachSet;
    if (ruleState.imageMeta == nullptr && (container.roles & wanted) != wanted) {
        ruleState.imageMeta = container.start;
        ruleState.imageMetaRoles = container.roles;
    }
}

// The rules that need a container's start or its end beyond its children:
// a function each, called with the container's level of the rules, at the
// container's own depth (walk.level). A start hook sees no children yet.
using ContainerHook = void (*)(const LevelRules&);
struct ContainerHooks {
    unsigned int type;
    ContainerHook atStart;
    ContainerHook atEnd;
    bool endWhenAsked;  // the end is called only when a child asks for it (kEndAsked), not at every end
};
constexpr ContainerHooks kContainerHooks[] = {
    {atomType("dref"), nullptr, noteDataReference, false},
    {atomType("minf"), nullptr, checkTrackTables, true},
    {atomType("moov"), nullptr, noteMovie, false},
    {atomType("moof"), nullptr, noteFragment, false},
    {atomType("meta"), nullptr, noteMetadata, false},
    {atomType("mvex"), nullptr, noteMovieExtends, false},
    {atomType("tref"), nullptr, noteTrackReference, false},
};

// The hooks of each row of the rules, by its index.
constexpr auto kRuleHooks = [] {
    std::array<ContainerHooks, std::size(kStructureRules)> hooks{};
    for (const ContainerHooks& hook : kContainerHooks) {
        for (std::size_t i = 1;; ++i) {
            if (i == std::size(kStructureRules)) throw "a hook's code has no row of the rules";
            if (kStructureRules[i].type == hook.type && kStructureRules[i].check == StructureCheck::children) {
                hooks[i] = hook;
                break;
            }
        }
    }
    return hooks;
}();

// What the end of a container with each row of the rules wants to see before
// it needs no call: the first child of each set it requires, and a bit no
// child has (kNoChildRole) where its end has a hook.
constexpr auto kQuickEnds = [] {
    std::array<RoleBits, std::size(kStructureRules)> quick{};
    for (std::size_t i = 0; i < std::size(kStructureRules); ++i) {
        const bool everyEnd = kRuleHooks[i].atEnd != nullptr && !kRuleHooks[i].endWhenAsked;
        quick[i] = kRoleRules[i].firstOfEachSet | (everyEnd ? kNoChildRole : 0);
    }
    return quick;
}();

// How the atom of each row of the rules starts: a table is checked (with a
// call), an atom of the rules of tracks too, by a call of its own, a
// container whose header counts nothing and whose start has no hook sets
// its level with no call, and any other container calls.
enum class RuleStart : unsigned char { table, plainContainer, track, container };
constexpr auto kRuleStarts = [] {
    std::array<RuleStart, std::size(kStructureRules)> starts{};
    for (std::size_t i = 0; i < std::size(kStructureRules); ++i) {
        const StructureRule& rule = kStructureRules[i];
        if (isTrackCheck(rule.check)) {
            starts[i] = RuleStart::track;
        } else if (rule.check != StructureCheck::children) {
            starts[i] = RuleStart::table;
        } else if (rule.counted == CountedEntries::none && kRuleHooks[i].atStart == nullptr) {
            starts[i] = RuleStart::plainContainer;
        } else {
            starts[i] = RuleStart::container;
        }
    }
    return starts;
}();

// ---------------------------------------------------------------------------
// The rules of tables, checked before a table's bytes are dumped. Each gives
// the payload bytes the table needs, which the walk holds to its size.

// ISO/IEC 14496-12, 8.6.1.2 ("stts"), 8.6.1.3 ("ctts"), 8.7.4 ("stsc"),
// 8.6.2 ("stss"), 8.7.5 ("stco", "co64"), and QuickTime's "stps": version
// and flags, an entry count, then that many entries.
std::uint64_t tableEntriesNeeded(const StructureRule& rule, const unsigned char* payload,
                                 const std::uint64_t payloadSize) {
    return payloadSize < 8 ? 8 : 8 + std::uint64_t{bigEndian32(payload + 4)} * rule.entryBytes;
}

// ISO/IEC 14496-12, 8.7.3.2: "stsz" holds a size for each sample when its
// sample size is 0.
std::uint64_t sampleSizesNeeded(const unsigned char* payload, const std::uint64_t payloadSize) {
    return payloadSize < 12 || bigEndian32(payload + 4) != 0 ? 12 : 12 + std::uint64_t{bigEndian32(payload + 8)} * 4;
}

// ISO/IEC 14496-12, 8.7.3.3: "stz2" holds a field of its field size for
// each sample.
std::uint64_t compactSizesNeeded(const unsigned char* payload, const std::uint64_t payloadSize) {
    return payloadSize < 12 ? 12 : 12 + (std::uint64_t{bigEndian32(payload + 8)} * payload[7] + 7) / 8;
}

// ISO/IEC 14496-12, 4.3 and 8.16.2: "ftyp" and "styp" hold a brand and a
// version, then whole 4-byte brands: a size that does not names the next one
// that does.
std::uint64_t brandsNeeded(const std::uint64_t payloadSize) {
    return payloadSize < 8 ? 8 : 8 + ((payloadSize - 8 + 3) & ~std::uint64_t{3});
}

// ISO/IEC 14496-12, 8.8.8: "trun" holds its sample count, a data offset and
// the first sample's flags where its flags (0x1, 0x4) say, then a record a
// sample of a 4-byte field for each of 0x100, 0x200, 0x400 and 0x800.
std::uint64_t trackRunNeeded(const unsigned char* payload, const std::uint64_t payloadSize) {
    if (payloadSize < 8) return 8;
    const unsigned int flags = bigEndian32(payload) & 0xffffff;
    unsigned int recordBytes = 0;
    for (const unsigned int field : {0x100u, 0x200u, 0x400u, 0x800u}) recordBytes += (flags & field) != 0 ? 4 : 0;
    return 8 + ((flags & 1) != 0 ? 4 : 0) + ((flags & 4) != 0 ? 4 : 0) +
           std::uint64_t{bigEndian32(payload + 4)} * recordBytes;
}

// ISO/IEC 14496-12, 8.6.6: "elst" holds entries of 12 bytes in version 0
// and 20 in version 1; a later version has no layout here, and needs none.
std::uint64_t editsNeeded(const unsigned char* payload) {
    if (payload[0] > 1) return 0;
    return 8 + std::uint64_t{bigEndian32(payload + 4)} * (payload[0] == 0 ? 12 : 20);
}

// ISO/IEC 14496-12, 8.7.4: the runs of chunks of "stsc" start at chunk 1
// and go up, each run of at least one sample a chunk and naming a sample
// description, counted from 1.
[[gnu::noinline, gnu::cold]] void checkRunsOfChunks(const unsigned char* start, const unsigned char* payload,
                                                    char* out) {
    const std::uint64_t entries = bigEndian32(payload + 4);
    const auto offset = static_cast<unsigned long long>(movieOffset(start));
    std::uint64_t previous = 0;
    for (const unsigned char* entry = payload + 8; entry != payload + 8 + entries * 12; entry += 12) {
        const std::uint64_t firstChunk = bigEndian32(entry);
        if (previous == 0 && firstChunk != 1) [[unlikely]] {
            startTableMessage(out, start);
            fail(VerdictKind::damaged, "Atom stsc at %llu starts at chunk %llu, not 1!", offset, static_cast<unsigned long long>(firstChunk));
        }
        if (firstChunk <= previous) [[unlikely]] failOutOfOrder(out, start, "chunk", firstChunk, previous);
        if (bigEndian32(entry + 4) == 0 || bigEndian32(entry + 8) == 0) [[unlikely]] {
            startTableMessage(out, start);
            fail(VerdictKind::damaged, "Atom stsc at %llu gives chunk %llu %s!", offset, static_cast<unsigned long long>(firstChunk),
                 bigEndian32(entry + 4) == 0 ? "no samples" : "sample description 0");
        }
        previous = firstChunk;
    }
}

// ISO/IEC 14496-12, 4.2 and the clause of each table: a table holds its
// entries and nothing after them but "free" or "skip" atoms, which pad (an
// F4V puts a "skip" after its "elst"). Bytes after them are a sign of a
// count that was cut, or of a table written over another.
bool onlyPaddingAtoms(const unsigned char* bytes, std::uint64_t bytesLeft) {
    while (bytesLeft != 0) {
        if (bytesLeft < 8) return false;
        const std::uint64_t size = bigEndian32(bytes);
        const unsigned int type = bigEndian32(bytes + 4);
        if (size < 8 || size > bytesLeft || (type != atomType("free") && type != atomType("skip"))) return false;
        bytes += size;
        bytesLeft -= size;
    }
    return true;
}

[[gnu::noinline, gnu::cold]] void requireNothingAfterEntries(const unsigned char* start, const unsigned char* payload,
                                                             const std::uint64_t payloadSize,
                                                             const std::uint64_t needed, char* out) {
    if (needed == 0 || needed >= payloadSize || onlyPaddingAtoms(payload + needed, payloadSize - needed)) return;
    const std::uint64_t extra = payloadSize - needed;
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom %s at %llu holds %llu %s after its entries!", codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), static_cast<unsigned long long>(extra),
         extra == 1 ? "byte" : "bytes");
}

// ISO/IEC 14496-12, 8.1.1: media data is indexed by the file's "moov",
// "moof" or "meta", which the movie's end asks for.
void noteMediaData(const unsigned char* start) {
    if (walk.level != 0) return;
    if (ruleState.firstMediaData == nullptr) ruleState.firstMediaData = start;
    if (ruleState.firstContent == nullptr) ruleState.firstContent = start;
}

// ISO/IEC 14496-12, 4.3: a file holds one "ftyp", as early as possible,
// before any atom of its content: its "moov", "meta", "mdat" or "moof".
[[gnu::noinline]] void noteFileType(const unsigned char* start, char* out) {
    if (walk.level != 0 || bigEndian32(start + 4) != atomType("ftyp")) return;
    if (ruleState.fileType != nullptr) [[unlikely]] {
        traceCommit(out);
        failSecondAtTheTop(start, ruleState.fileType);
    }
    if (ruleState.firstContent != nullptr) [[unlikely]] {
        startTableMessage(out, start);
        fail(VerdictKind::damaged, "Atom ftyp at %llu stands after the %s at %llu!",
             static_cast<unsigned long long>(movieOffset(start)),
             codeText(bigEndian32(ruleState.firstContent + 4)).text,
             static_cast<unsigned long long>(movieOffset(ruleState.firstContent)));
    }
    ruleState.fileType = start;
}

// ISO/IEC 14496-12, 8.11.3: the extents of the items that an "iloc" places
// in this file (construction method 0, data reference 0) lie inside it. Its
// fields are read in order (readItemLocations); one that its bytes lack
// gives the size that would hold it. Returns the payload bytes its items
// take, none for a layout it does not know.
[[gnu::noinline, gnu::cold]] std::uint64_t checkItemLocations(const unsigned char* start, const std::uint64_t size,
                                                              const unsigned char* payload,
                                                              const std::uint64_t payloadSize, char* out) {
    const auto headerBytes = static_cast<std::uint64_t>(payload - start);
    const std::uint64_t limit = walk.movieSize;
    return readItemLocations(
        payload, payloadSize,
        [&](const std::uint64_t needed) { failTooSmall<true>(out, start, size, headerBytes + needed); },
        [](const LocatedItem&) {},
        [&](const LocatedItem& item, const ItemExtent& extent) {
            if (item.method != 0 || item.reference != 0) return;
            const std::uint64_t base = item.base;
            const std::uint64_t offset = extent.offset;
            const std::uint64_t length = extent.length;
            // A length of 0 is the rest of the file: only its start must lie inside.
            const bool inside =
                base < limit && offset < limit - base && (length == 0 || length <= limit - base - offset);
            if (!inside) [[unlikely]] {
                // The message names the extent's last byte, which lies past the end
                // when its first one does not; an extent of the rest, its first.
                constexpr std::uint64_t kBeyondAll = ~std::uint64_t{0};
                const std::uint64_t first = offset > kBeyondAll - base ? kBeyondAll : base + offset;
                const std::uint64_t last =
                    length == 0 ? first : (length - 1 > kBeyondAll - first ? kBeyondAll : first + length - 1);
                failDataPastEnd(out, start, last);
            }
        });
}

// The rules of the atom at `start`, of `size` bytes, whose row of the rules
// is `structure` and is not a container's, and whose `payloadSize` bytes
// after its header are at `payload`: checked before its bytes are dumped.
// Its line is written up to `out`, not yet committed.
[[gnu::noinline]] void checkTable(const unsigned char structure, const unsigned char* start, const std::uint64_t size,
                                  const unsigned char* payload, const std::uint64_t payloadSize, char* out) {
    const StructureRule& rule = kStructureRules[structure];
    std::uint64_t needed = 0;  // the payload bytes the rule needs
    bool exact = true;         // and no more, but padding
    switch (rule.check) {
        case StructureCheck::entries:
        case StructureCheck::sampleToChunk:
        case StructureCheck::chunkOffsets: needed = tableEntriesNeeded(rule, payload, payloadSize); break;
        case StructureCheck::editList: needed = editsNeeded(payload); break;
        case StructureCheck::sampleSizes: needed = sampleSizesNeeded(payload, payloadSize); break;
        case StructureCheck::compactSizes: needed = compactSizesNeeded(payload, payloadSize); break;
        case StructureCheck::fileType:
            noteFileType(start, out);
            needed = brandsNeeded(payloadSize);
            exact = false;
            break;
        case StructureCheck::itemLocations: needed = checkItemLocations(start, size, payload, payloadSize, out); break;
        case StructureCheck::mediaData: noteMediaData(start); break;
        case StructureCheck::trackRun: needed = trackRunNeeded(payload, payloadSize); break;
        case StructureCheck::sampleFlags:
            needed = 4;
            exact = false;
            break;
        case StructureCheck::trackHeader:
        case StructureCheck::movieHeader:
        case StructureCheck::fragmentHeader:
        case StructureCheck::decodeTime:  // checkTrackAtom's
        case StructureCheck::children:
        case StructureCheck::none: break;
    }
    if (needed > payloadSize) [[unlikely]] {
        failTooSmall<true>(out, start, size, static_cast<std::uint64_t>(payload - start) + needed);
    }
    if (needed != payloadSize && exact) [[unlikely]] requireNothingAfterEntries(start, payload, payloadSize, needed, out);
    if (rule.check == StructureCheck::sampleToChunk && bigEndian32(payload + 4) != 0) {
        checkRunsOfChunks(start, payload, out);
    }
    if (rule.sampleTable != SampleTable::none && holdsEntries(rule.sampleTable, payload, payloadSize)) [[unlikely]] {
        noteSampleTable(rule.sampleTable, start);
    }
}

// How a table whose entries fill it is read where its line is written: its
// fixed bytes, which end in its entry count, the bytes of an entry, and
// what a count of entries asks for. A row whose table has another layout
// has no fixed bytes here.
struct TableShape {
    unsigned char fixedBytes;  // version and flags (and the sample size of "stsz"), then the entry count
    unsigned char entryBytes;
    bool sizedWhenZero;        // "stsz": its entries stand only when its sample size is 0
    bool runsOfChunks;         // "stsc": its runs of chunks are checked
    SampleTable sampleTable;   // its slot among a track's sample tables
};
constexpr auto kTableShapes = [] {
    std::array<TableShape, std::size(kStructureRules)> shapes{};
    for (std::size_t i = 0; i < std::size(kStructureRules); ++i) {
        const StructureRule& rule = kStructureRules[i];
        const bool runs = rule.check == StructureCheck::sampleToChunk;
        if (rule.check == StructureCheck::entries || rule.check == StructureCheck::chunkOffsets || runs) {
            shapes[i] = {8, rule.entryBytes, false, runs, rule.sampleTable};
        } else if (rule.check == StructureCheck::sampleSizes) {
            shapes[i] = {12, 4, true, false, rule.sampleTable};
        }
    }
    return shapes;
}();

// The tables of a track's "stbl" ("stts", "stsc", "stsz", "stco", "co64")
// and "ctts", "stss" and "stps", whose entries fill them exactly, are
// checked where their line is written from their shape, with no call but
// for a table that counts entries. Any other table, and one that holds more
// or less, goes to checkTable.
[[gnu::always_inline]] inline void startTable(const unsigned char structure, const unsigned char* start,
                                              const std::uint64_t size, const unsigned char* payload,
                                              const std::uint64_t payloadSize, char* out) {
    const TableShape& shape = kTableShapes[structure];
    if (shape.fixedBytes != 0 && payloadSize >= shape.fixedBytes) [[likely]] {
        const std::uint32_t count = bigEndian32(payload + shape.fixedBytes - 4);
        const std::uint64_t entries = shape.sizedWhenZero && bigEndian32(payload + 4) != 0 ? 0 : count;
        if (shape.fixedBytes + entries * shape.entryBytes == payloadSize) [[likely]] {
            if (count != 0) [[unlikely]] {
                if (shape.runsOfChunks) checkRunsOfChunks(start, payload, out);
                if (shape.sampleTable != SampleTable::none) noteSampleTable(shape.sampleTable, start);
            }
            return;
        }
    }
    checkTable(structure, start, size, payload, payloadSize, out);
}

// ---------------------------------------------------------------------------
// The walk's calls into the rules of a container.

// The start of the container at `start`, whose row of the rules is
// `structure` and whose payload is at `payload`: sets `container`, the level
// of the rules its children's walk, one level down, keeps.
[[gnu::always_inline]] inline void startContainer(LevelRules& container, const unsigned char structure,
                                                  const unsigned char* start, const unsigned char* payload) {
    const StructureRule& rule = kStructureRules[structure];
    container.roles = 0;
    container.start = start;
    container.entriesLeft =
        rule.counted == CountedEntries::none ? 0 : static_cast<std::uint32_t>(countedEntries(rule, payload));
    container.rule = structure;
    if (kRuleHooks[structure].atStart != nullptr) [[unlikely]] kRuleHooks[structure].atStart(container);
}

// A child of the container whose level of the rules is `container`: its
// `role`, and one more of the entries the container's header counts.
[[gnu::always_inline]] inline void noteChild(LevelRules& container, const unsigned char* child, const RoleBits role) {
    if ((container.roles & role) != 0) [[unlikely]] {
        if ((kRoleRules[container.rule].single & role) != 0) failSecondChild(container, child);
    }
    container.roles |= role;
    if (container.entriesLeft != 0) --container.entriesLeft;
}

// The end of a container's children: the children its rule requires, the
// entries its header counts, and its end's hook. Called at the container's
// own depth.
[[gnu::noinline]] void endContainer(const LevelRules& container) {
    requireChildren(kStructureRules[container.rule], kRoleRules[container.rule], container.start, container.roles);
    checkCountedEntries(container);
    if (kRuleHooks[container.rule].atEnd != nullptr) kRuleHooks[container.rule].atEnd(container);
}

// Whether a container's end has anything to do: most containers hold what
// their rule requires and need no call. The second of a pair of choices
// ("stsz" or "stz2") is noted as the first too.
[[gnu::always_inline]] inline bool endNeedsCall(const LevelRules& container) {
    const RoleBits wanted = kQuickEnds[container.rule];
    return (container.roles & wanted) != wanted || container.entriesLeft != 0;
}

// ---------------------------------------------------------------------------
// The end of the movie: what the rules know only once every top-level atom
// has been walked.

bool sawIndex() { return ruleState.sawMovie || ruleState.sawFragment || ruleState.sawMetadata; }

// "Atom mdat at 40 stands in a file with no moov, moof or meta!": the
// top-level atom at `start`, its type escaped.
[[noreturn, gnu::noinline, gnu::cold]] void failWithoutIndex(const unsigned char* start) {
    // Media data without its index is a recording never finished; any other
    // atom, a file that is not a movie at all.
    const VerdictKind kind = bigEndian32(start + 4) == atomType("mdat") ? VerdictKind::noIndex : VerdictKind::notAMovie;
    char shownType[kLongestShownType + 1];
    *putTypeBytes(shownType, start + 4) = '\0';
    walk.namedAtomOffset = movieOffset(start);
    fail(kind, "Atom %s at %llu stands in a file with no moov, moof or meta!", shownType,
         static_cast<unsigned long long>(movieOffset(start)));
}

// ISO/IEC 14496-12, 8.1.1: media data with no "moov", "moof" or "meta" to
// index it.
void requireIndexOfMediaData() {
    if (ruleState.firstMediaData == nullptr || sawIndex()) return;
    failWithoutIndex(ruleState.firstMediaData);
}

// Whether the "ftyp" at `start` names `brand`, as its major brand or among
// its compatible brands (ISO/IEC 14496-12, 4.3).
bool namesBrand(const unsigned char* start, const unsigned int brand) {
    const AtomFraming framing = framingOf(start);
    const unsigned char* const payload = start + framing.headerBytes;
    const unsigned char* const end = start + framing.size;
    if (end - payload < 8) return false;
    if (bigEndian32(payload) == brand) return true;
    for (const unsigned char* compatible = payload + 8; end - compatible >= 4; compatible += 4) {
        if (bigEndian32(compatible) == brand) return true;
    }
    return false;
}

// What the top-level atoms before `end` tell of a file that holds no movie.
struct TopLevelKinds {
    const unsigned char* firstNotFileType;  // the first atom that is not an "ftyp"
    const unsigned char* fileType;          // the first "ftyp"
    bool stillImage;                        // JPEG 2000, JPEG XL, OMA DCF or low-overhead HEIF
    bool indexSegmentOnly;                  // only the atoms of an index segment (ISO/IEC 23009-1, 6.3.4.3)
};

// Whether the file is a JPEG 2000 or JPEG XL one (ISO/IEC 15444-1, I.5.1
// and ISO/IEC 18181-2, 3): its signature atom, or a brand of the family.
bool isJpegFamily(const unsigned int type, const unsigned char* start) {
    if (type == atomType("jP  ") || type == atomType("JXL ")) return true;
    if (type != atomType("ftyp")) return false;
    for (const unsigned int brand : {atomType("jp2 "), atomType("jpx "), atomType("jpm "), atomType("jph "),
                                     atomType("jxl ")}) {
        if (namesBrand(start, brand)) return true;
    }
    return false;
}

// Reads the top-level atoms from the file's start to `end`, all of them
// walked, in order: a file without an index, or a type that is not four
// characters, is rare, and its end or its message pays for the look back.
TopLevelKinds topLevelKinds(const unsigned char* const end, const bool anyStillImage) {
    TopLevelKinds kinds = {nullptr, nullptr, false, true};
    for (const unsigned char* atom = walk.movieStart; atom < end; atom += framingOf(atom).size) {
        const unsigned int type = bigEndian32(atom + 4);
        kinds.stillImage = kinds.stillImage || isJpegFamily(type, atom);
        if (anyStillImage) {
            // OMA DCF (OMA-TS-DRM-DCF, 5.2) and low-overhead HEIF (ISO/IEC 23008-12, 12.2).
            kinds.stillImage = kinds.stillImage || type == atomType("mini") ||
                               (type == atomType("ftyp") &&
                                (namesBrand(atom, atomType("odcf")) || namesBrand(atom, atomType("mif3"))));
        }
        if (type == atomType("ftyp")) {
            if (kinds.fileType == nullptr) kinds.fileType = atom;
        } else if (kinds.firstNotFileType == nullptr) {
            kinds.firstNotFileType = atom;
        }
        bool segmentAtom = false;
        for (const unsigned int code : {atomType("styp"), atomType("sidx"), atomType("ssix"), atomType("free"),
                                        atomType("skip"), atomType("emsg"), atomType("prft")}) {
            segmentAtom = segmentAtom || type == code;
        }
        kinds.indexSegmentOnly = kinds.indexSegmentOnly && segmentAtom;
    }
    return kinds;
}

// ISO/IEC 14496-12, 8.2.1 and ISO/IEC 23008-12, 6.2: a file holds a movie
// ("moov"), its fragments ("moof") or a photo ("meta"). The message names
// the first top-level atom that is not the "ftyp", or the "ftyp" alone; a
// file of zeros from its start or from after its "ftyp" (a copy that
// failed, a card that lost its data) names its zero padding. JPEG 2000 and
// JPEG XL files, OMA DCF files, low-overhead HEIF images and index segments
// hold none of these, and are files of their own kinds.
void requireMovieOrPhoto() {
    if (sawIndex()) return;
    const TopLevelKinds kinds = topLevelKinds(walk.movieStart + walk.movieSize, true);
    if (kinds.stillImage || kinds.indexSegmentOnly) return;
    failWithoutIndex(kinds.firstNotFileType != nullptr ? kinds.firstNotFileType : kinds.fileType);
}

// ISO/IEC 14496-12, 4.2: a box's type is four characters. A top-level type
// holding a control byte is the sign of a size read where no size stands:
// the walk has lost the atoms' framing there. Inside containers the rule
// does not hold ("ilst" names its items by number), nor in JPEG 2000 files,
// whose writers leave such atoms.
void requireFramedType(const unsigned char* start) {
    bool control = false;
    for (int i = 4; i < 8; ++i) control = control || start[i] < 0x20;
    if (!control || topLevelKinds(start, false).stillImage) return;
    char shownType[kLongestShownType + 1];
    *putTypeBytes(shownType, start + 4) = '\0';
    walk.namedAtomOffset = movieOffset(start);
    // At the file's first byte, the file is no movie at all.
    fail(start == walk.movieStart ? VerdictKind::notAMovie : VerdictKind::damaged,
         "Saw bad atom type %s at %llu: the file is misframed there!", shownType,
         static_cast<unsigned long long>(movieOffset(start)));
}

// ISO/IEC 23008-12, 6.2 and 7.2: an image file's "meta" holds its primary
// item, the items' locations and their information.
void requireImageItems() {
    if (ruleState.imageMeta == nullptr || ruleState.sawMovie) return;
    requireChildren(kImageMetaRule, kImageMetaRoles, ruleState.imageMeta, ruleState.imageMetaRoles);
}

// ISO/IEC 23008-12, 10.2.1 and 10.3.1: brand "mif1" promises an image, a
// top-level "meta" whose handler is "pict"; brand "msf1" an image sequence,
// a "moov".
void requireWhatBrandsPromise() {
    const unsigned char* const fileType = ruleState.fileType;
    if (fileType == nullptr) return;
    const char* lacking = nullptr;
    if (!ruleState.sawImageMeta && namesBrand(fileType, atomType("mif1"))) lacking = "mif1";
    if (!ruleState.sawMovie && namesBrand(fileType, atomType("msf1"))) lacking = "msf1";
    if (lacking == nullptr) return;
    walk.namedAtomOffset = movieOffset(fileType);
    fail(VerdictKind::damaged, "Atom ftyp at %llu names brand %s, but the file holds no %s!",
         static_cast<unsigned long long>(movieOffset(fileType)), lacking,
         lacking[1] == 'i' ? "meta of handler pict" : "moov");
}

void endMovie() {
    requireIndexOfMediaData();
    requireMovieOrPhoto();
    requireImageItems();
    requireWhatBrandsPromise();
    endFileTracks();
}

}  // namespace
