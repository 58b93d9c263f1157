// SPDX-License-Identifier: MIT
// The atom walker: parses one atom in the mapped file, checks that it fits
// the bytes available to it, writes its trace lines, and walks its children
// depth-first. Any problem ends the run with one message and status 1.
#pragma once

#include "catalogue.h"
#include "hex_dump.h"
#include "trace.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Every atom takes at least 8 bytes of its parent, so a crafted file can nest
// atoms hundreds of millions deep. Past this depth the walk stops. Each level
// costs one frame of walkChildren, whatever the atoms' framing: 1000 levels
// took 136 KiB of stack on x86-64, 160 KiB on aarch64, 144 KiB on 32-bit
// ARM and 254 KiB on s390x (the manual states the need, and a test holds
// the walk to it), well within a default stack of 8 MiB, but not within any
// limit a user may set.
constexpr unsigned int kMaxDepth = 1000;

// A fixed header longer than this is summarised instead of dumped, so a large
// "mdat" payload costs one line and is never read.
constexpr unsigned int kMaxDumpBytes = 2000;

// The end of a modern atom line, " bytes at OFFSET)\n". Atoms are walked in
// the order they stand in the file, so each offset is a little past the one
// before, and most often only its last two digits differ: the end of the
// last line is kept, right-aligned, and the next one is made by writing its
// last two digits over those of the last. A carry into the hundreds, or a
// jump of 100 bytes or more, goes through putAtomLineEndAnew.
struct AtomLineEnd {
    char text[64];  // " bytes at OFFSET)\n" ends at text + 32; the bytes after it are copied, never shown
    const char* first;       // where " bytes at " starts
    std::size_t length;      // of " bytes at OFFSET)\n"
    std::uintptr_t hundred;  // the address in the movie whose offset is the last one's, its last two digits 0
};
constexpr std::size_t kAtomLineEndSpan = 32;  // bytes copied for each line, the longest end included
constexpr std::size_t kLastTwoDigits = kAtomLineEndSpan - 4;
static_assert(sizeof " bytes at " - 1 + kMaxDecimalDigits + 2 == kAtomLineEndSpan);

// Everything the walk of one movie learns as it goes, and nothing else:
// startWalk sets all of it afresh for each movie. (Plain variables, not one
// structure: the compiler keeps each of them closer at hand.)
const unsigned char* movieStart = nullptr;  // the movie's first byte: modern traces give every offset from it
unsigned int level = 0;                     // the nesting depth of the atom being parsed: 0 for top-level atoms
// Modern: the handler type of the track being walked ("vide", "soun"...),
// from the "hdlr" in its "mdia"; 0 outside a track and before that "hdlr".
unsigned int trackMedia = 0;
bool isMP4Format = false;        // classic: an "ftyp" was seen, so "mp4a" has MP4's layout
AtomLineEnd atomLineEnd = {};    // modern: the end of the last atom line, for the next offset
// The offset of the atom the walk's message names, for check mode's report:
// the container's for a child it lacks or holds twice.
constexpr std::uint64_t kNoAtomNamed = UINT64_MAX;
std::uint64_t namedAtomOffset = kNoAtomNamed;
// Modern: what the rules of structure (kStructureRules) remember beyond the
// container being walked.
std::uint64_t movieSize = 0;                    // chunk offsets and item extents lie below it
bool trackDataInFile = false;                   // the data reference of the track walked names this file
bool sawMovie = false;                          // a top-level "moov"
bool sawFragment = false;                       // a top-level "moof"
bool sawMetadata = false;                       // a top-level "meta"
const unsigned char* firstMediaData = nullptr;  // the first top-level "mdat"
const unsigned char* imageMeta = nullptr;       // a top-level "meta" whose handler is "pict"
std::uint64_t imageMetaChildren = 0;            // and its children word at its end
// The children word of the container whose children stand at each level
// (see kRuleShift), 0 for one without a rule, and where that container
// starts: kept here rather than in the walk's frames, which they would make
// larger, and set anew by each container with a rule.
std::uint64_t levelChildren[kMaxDepth + 2] = {};
const unsigned char* levelParent[kMaxDepth + 2] = {};

void startWalk(const unsigned char* movie, const std::uint64_t size) {
    movieStart = movie;
    level = 0;
    trackMedia = 0;
    isMP4Format = false;
    atomLineEnd = {};
    namedAtomOffset = kNoAtomNamed;
    movieSize = size;
    trackDataInFile = false;
    sawMovie = false;
    sawFragment = false;
    sawMetadata = false;
    firstMediaData = nullptr;
    imageMeta = nullptr;
    imageMetaChildren = 0;
    std::fill(std::begin(levelChildren), std::end(levelChildren), 0);
}

// --strict, in modern mode: a code not known where it stands ends the walk,
// as a damaged type would, rather than being walked as an opaque leaf. An
// option of the run, the same for every movie.
bool strictCodes = false;

unsigned int getWord(const unsigned char*& cursor) {
    const unsigned int word = static_cast<unsigned int>(cursor[0]) << 24 | static_cast<unsigned int>(cursor[1]) << 16 |
                              static_cast<unsigned int>(cursor[2]) << 8 | static_cast<unsigned int>(cursor[3]);
    cursor += 4;
    return word;
}

// The offset of `start` in the movie, in unsigned 64-bit arithmetic: on a
// 32-bit system a pointer difference is a signed 32-bit count, which
// overflows from 2 GiB on.
std::uint64_t movieOffset(const unsigned char* start) {
    return std::uint64_t{reinterpret_cast<std::uintptr_t>(start)} - reinterpret_cast<std::uintptr_t>(movieStart);
}

// Trace lines are written straight into the trace buffer, each function
// taking the place to write at and returning the place after what it wrote.
// These bounds let one reservation per atom cover all of its lines.
constexpr std::size_t kTabRun = 16;  // tabs written at once for shallow atoms
constexpr std::size_t kLongestPrefix = kMaxDecimalDigits + 1 + kMaxDepth + 1 + kTabRun;
// The word after the offset of an atom whose code is not known where it stands.
constexpr char kUnknownWord[] = ", unknown";
constexpr std::size_t kLongestAtomLine = kLongestShownType + 2 + kMaxDecimalDigits + 32 + sizeof kUnknownWord - 1;
constexpr std::size_t kLongestDump = kMaxDumpBytes / 4 * 9 + 9 + 1;
constexpr std::size_t kLongestAtomTrace = 2 * kLongestPrefix + kLongestAtomLine + kLongestDump;
static_assert(kLongestAtomTrace < kTraceBufferSize);

// The depth prefix: nothing at depth 0, otherwise the depth, a colon and one
// tab per level, so that a trace shows the tree at a glance.
char* putNestedPrefix(char* out) {
    out = putUnsigned(out, level);
    *out++ = ':';
    if (level <= kTabRun) {
        static constexpr char kTabs[kTabRun + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        std::memcpy(out, kTabs, kTabRun);
    } else {
        std::memset(out, '\t', level);
    }
    return out + level;
}

inline char* putDepthPrefix(char* out) { return level == 0 ? out : putNestedPrefix(out); }

void levelPrint() { traceCommit(putDepthPrefix(traceSpace(kLongestPrefix))); }

// Every type of the classic catalogue, and every type modern mode knows
// among atoms, is written as it stands, so the line of such an atom costs no
// test of its type bytes.
static_assert([] {
    for (const KnownAtom& known : kCatalogue) {
        if (known.place != Place::classic && known.place != Place::box) continue;
        for (const unsigned int shift : {24u, 16u, 8u, 0u}) {
            if (!typeByteStandsAsIs(static_cast<unsigned char>(known.type >> shift))) return false;
        }
    }
    return true;
}(), "a type in the catalogue would be escaped");


// The end of the line for the atom at `start`, its offset written out in full.
[[gnu::noinline]] char* putAtomLineEndAnew(char* out, const unsigned char* start) {
    AtomLineEnd& end = atomLineEnd;
    const std::uint64_t offset = movieOffset(start);
    char digits[kMaxDecimalDigits];
    const auto length = static_cast<std::size_t>(putUnsigned(digits, offset) - digits);
    static constexpr char kBytesAt[] = " bytes at ";
    end.length = sizeof kBytesAt - 1 + length + 2;
    end.first = end.text + kAtomLineEndSpan - end.length;
    std::memcpy(putText(const_cast<char*>(end.first), kBytesAt, sizeof kBytesAt - 1), digits, length);
    std::memcpy(end.text + kAtomLineEndSpan - 2, ")\n", 2);
    // An offset of one digit has no two to write over: the next one comes
    // here too.
    const auto lastTwo = static_cast<std::uintptr_t>(offset >= 10 ? offset % 100 : 200);
    end.hundred = reinterpret_cast<std::uintptr_t>(start) - lastTwo;
    std::memcpy(out, end.first, kAtomLineEndSpan);
    return out + end.length;
}

[[gnu::always_inline]] inline char* putAtomLineEnd(char* out, const unsigned char* start) {
    AtomLineEnd& end = atomLineEnd;
    std::uintptr_t lastTwo = reinterpret_cast<std::uintptr_t>(start) - end.hundred;
    if (lastTwo >= 100) {
        // A carry into the hundreds, unless it lengthens the offset.
        if (lastTwo >= 200) return putAtomLineEndAnew(out, start);
        char* digit = end.text + kLastTwoDigits - 1;
        while (*digit == '9') *digit-- = '0';
        if (*digit == ' ') return putAtomLineEndAnew(out, start);
        ++*digit;
        end.hundred += 100;
        lastTwo -= 100;
    }
    std::memcpy(end.text + kLastTwoDigits, kDigitPairs.pair[lastTwo], 2);
    std::memcpy(out, end.first, kAtomLineEndSpan);
    return out + end.length;
}

// The atom line, "moov (31 bytes)", with the type bytes copied as they
// stand, or with `escapedType` through putTypeBytes. A modern trace adds
// where the atom starts in the file: "moov (31 bytes at 20)".
template <bool modern>
[[gnu::always_inline]] inline char* putAtomLine(char* out, const unsigned char* typeBytes, const std::uint64_t size,
                                                [[maybe_unused]] const unsigned char* start, const bool escapedType) {
    if (escapedType) {
        out = putTypeBytes(out, typeBytes);
    } else {
        std::memcpy(out, typeBytes, 4);
        out += 4;
    }
    *out++ = ' ';
    *out++ = '(';
    out = putUnsigned(out, size);
    if constexpr (modern) {
        return putAtomLineEnd(out, start);
    } else {
        static constexpr char kBytes[] = " bytes)\n";
        return putText(out, kBytes, sizeof kBytes - 1);
    }
}

char* putSummary(char* out, const std::uint64_t headerSize) {
    static constexpr char kOpen[] = " <";
    static constexpr char kClose[] = " interior bytes>\n";
    out = putUnsigned(putText(out, kOpen, sizeof kOpen - 1), headerSize);
    return putText(out, kClose, sizeof kClose - 1);
}

// Where the atom at `start` stands, for a message about it: nothing in a
// classic trace, " at OFFSET" in a modern one.
template <bool modern>
const char* atomLocation(const unsigned char* start) {
    namedAtomOffset = movieOffset(start);
    if constexpr (modern) {
        static char location[4 + kMaxDecimalDigits + 1];
        *putUnsigned(putText(location, " at ", 4), movieOffset(start)) = '\0';
        return location;
    } else {
        return "";
    }
}

template <bool modern>
[[noreturn, gnu::noinline, gnu::cold]] void failTooSmall(char* out, const unsigned char* start,
                                                          const std::uint64_t size, const std::uint64_t needed) {
    traceCommit(putDepthPrefix(out));
    fail("Atom size %llu%s is not large enough to hold this atom (need %llu)!\n", static_cast<unsigned long long>(size),
         atomLocation<modern>(start), static_cast<unsigned long long>(needed));
}

// An atom's size and the length of its header: 8 bytes, or 16 with a
// 64-bit size.
struct AtomFraming {
    std::uint64_t size;
    unsigned int headerBytes;
};

// ---------------------------------------------------------------------------
// Modern mode's rules of structure (kStructureRules in catalogue.h), checked
// as the walk goes, with no tree kept. The walk of a container's children
// keeps one word about them, its children word: the role bits of the
// children seen (bits 0 to 24), the row of its rule (bits 25 to 31), and how
// many of the entries its header counts are still to come (bits 32 to 63).
constexpr unsigned int kRuleShift = kRoleCount;
constexpr std::uint64_t kRuleField = std::uint64_t{127} << kRuleShift;
constexpr std::uint64_t kOneEntry = std::uint64_t{1} << 32;
static_assert(kRoleCount + 7 <= 32, "the role bits and the rule's row share the word's low half");

// The code of a known atom, as text: the rules name only codes that stand as
// they are.
struct CodeText {
    char text[5];
};
CodeText codeText(const unsigned int type) {
    return {{static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
             static_cast<char>(type), '\0'}};
}

// The size and header length of an atom the walk has already framed: a
// size field of 1 is followed by the 64-bit size, and 0 at the top runs to
// the end of the movie.
AtomFraming framingOf(const unsigned char* start) {
    const std::uint64_t size = bigEndian32(start);
    if (size == 1) return {bigEndian64(start + 8), 16};
    if (size == 0) return {movieSize - movieOffset(start), 8};
    return {size, 8};
}

// The entry count in the header of a container that counts its children,
// whose payload (after the atom header) is at `payload`.
std::uint64_t countedEntries(const StructureRule& rule, const unsigned char* payload) {
    if (rule.counted == CountedEntries::itemInfo && payload[0] == 0) return bigEndian16(payload + 4);
    return bigEndian32(payload + 4);
}

// The messages of the rules, each about the atom whose depth prefix it takes.
[[noreturn, gnu::noinline, gnu::cold]] void failLacking(const unsigned char* parentStart, const std::uint32_t choice) {
    char names[kRoleCount * 8];
    char* out = names;
    for (unsigned int role = 0; role < kRoleCount; ++role) {
        if ((choice >> role & 1) == 0) continue;
        if (out != names) out = putText(out, " or ", 4);
        out = putText(out, codeText(kRoleCodes[role]).text, 4);
    }
    *out = '\0';
    levelPrint();
    namedAtomOffset = movieOffset(parentStart);
    fail("Atom %s at %llu lacks a %s atom!\n", codeText(bigEndian32(parentStart + 4)).text,
         static_cast<unsigned long long>(movieOffset(parentStart)), names);
}

[[noreturn, gnu::noinline, gnu::cold]] void failDataPastEnd(char* out, const unsigned char* start,
                                                             const std::uint64_t dataOffset) {
    traceCommit(putDepthPrefix(out));
    namedAtomOffset = movieOffset(start);
    fail("Data at %llu named by %s at %llu lies past the end of the file (%llu bytes)!\n",
         static_cast<unsigned long long>(dataOffset), codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), static_cast<unsigned long long>(movieSize));
}

// What the end of a container's children checks before it calls
// finishChildren: the first child of each set its rule requires, the second
// of a pair of choices ("stsz" or "stz2") counting as the first
// (kSecondOfPair); and whether the rule has more to do than that.
struct QuickRule {
    std::uint32_t required;
    bool always;
};
constexpr std::uint32_t kSecondOfPair = [] {
    std::uint32_t firsts = 0;
    for (const StructureRule& rule : kStructureRules) {
        for (const std::uint32_t choice : rule.required) {
            if (choice != 0 && (choice & (choice - 1)) != 0) firsts |= choice & (~choice + 1);
        }
    }
    return firsts;
}();
constexpr auto kQuickRules = [] {
    std::array<QuickRule, std::size(kStructureRules)> quick{};
    for (std::size_t i = 0; i < std::size(kStructureRules); ++i) {
        const StructureRule& rule = kStructureRules[i];
        for (const std::uint32_t choice : rule.required) {
            const std::uint32_t first = choice & (~choice + 1);
            // A set is one child, or two whose roles are side by side.
            if (choice != first && choice != (first | first << 1)) {
                throw "a set of required children the walk cannot fold";
            }
            quick[i].required |= first;
        }
        quick[i].always = rule.type == atomType("dref");
    }
    return quick;
}();

// The bit of a child's code among its parent's children, or 0.
[[gnu::always_inline]] inline std::uint32_t childRoleBit(const unsigned int type) {
    return (std::uint32_t{1} << findStructure(type).roleBit) >> 1;
}

// A second child of a role that the parent's rule allows once. Called at
// the child's depth; the message takes its parent's.
[[gnu::noinline, gnu::cold]] void checkSecondChild(const unsigned char* parentStart, const std::uint64_t children,
                                                   const std::uint32_t roleBit, const unsigned char* childStart) {
    if ((kStructureRules[(children & kRuleField) >> kRuleShift].single & roleBit) == 0) return;
    --level;
    levelPrint();
    namedAtomOffset = movieOffset(parentStart);
    fail("Atom %s at %llu holds a second %s at %llu!\n", codeText(bigEndian32(parentStart + 4)).text,
         static_cast<unsigned long long>(movieOffset(parentStart)), codeText(bigEndian32(childStart + 4)).text,
         static_cast<unsigned long long>(movieOffset(childStart)));
}

void requireChildren(const StructureRule& rule, const unsigned char* parentStart, const std::uint64_t children) {
    if ((children & rule.exempt) != 0) return;
    for (const std::uint32_t choice : rule.required) {
        if (choice == 0) return;  // the sets come first
        if ((children & choice) == 0) [[unlikely]] failLacking(parentStart, choice);
    }
}

// Whether every entry of the "dref" at `start` is a URL, URN or alias whose
// flags say that the data is in this file (flag 1, self-contained). A
// QuickTime reference movie's tracks point into other files.
bool namesThisFile(const unsigned char* start) {
    const AtomFraming framing = framingOf(start);
    const unsigned char* entry = start + framing.headerBytes + 8;  // after version, flags and count
    const unsigned char* const end = start + framing.size;
    if (entry >= end) return false;
    while (end - entry >= 8) {
        const AtomFraming entryFraming = framingOf(entry);
        const unsigned int type = bigEndian32(entry + 4);
        if (type != atomType("url ") && type != atomType("urn ") && type != atomType("alis")) return false;
        if (entryFraming.size < entryFraming.headerBytes + 4 || (entry[entryFraming.headerBytes + 3] & 1) == 0) {
            return false;
        }
        entry += entryFraming.size;
    }
    return true;
}

// The handler type of the "hdlr" among the children of the "meta" at
// `start`, or 0.
unsigned int handlerOf(const unsigned char* start) {
    const AtomFraming framing = framingOf(start);
    const unsigned char* const payload = start + framing.headerBytes;
    const std::uint64_t payloadSize = framing.size - framing.headerBytes;
    unsigned int media = 0;
    const unsigned char* child = payload + modernHeaderSize(*findModernRow(atomType("meta"), Place::box), payload,
                                                            payloadSize, media);
    const unsigned char* const end = start + framing.size;
    while (end - child >= 8) {
        const AtomFraming childFraming = framingOf(child);
        if (bigEndian32(child + 4) == atomType("hdlr") && childFraming.size >= childFraming.headerBytes + 12) {
            return bigEndian32(child + childFraming.headerBytes + 8);
        }
        child += childFraming.size;
    }
    return 0;
}

// The end of a container's children: the children its rule requires, the
// entries its header counts, and what a top-level atom tells of the file.
// `level` is the container's own.
[[gnu::noinline]] void finishChildren(const unsigned char* parentStart, const std::uint64_t children) {
    const StructureRule& rule = kStructureRules[(children & kRuleField) >> kRuleShift];
    requireChildren(rule, parentStart, children);
    if (children >= kOneEntry) {
        const AtomFraming framing = framingOf(parentStart);
        const std::uint64_t counted = countedEntries(rule, parentStart + framing.headerBytes);
        levelPrint();
        namedAtomOffset = movieOffset(parentStart);
        fail("Atom %s at %llu counts %llu entries but holds %llu!\n", codeText(rule.type).text,
             static_cast<unsigned long long>(movieOffset(parentStart)), static_cast<unsigned long long>(counted),
             static_cast<unsigned long long>(counted - (children >> 32)));
    }
    if (rule.type == atomType("dref")) trackDataInFile = namesThisFile(parentStart);
    if (level != 0) return;
    if (rule.type == atomType("moov")) sawMovie = true;
    if (rule.type == atomType("moof")) sawFragment = true;
    if (rule.type == atomType("meta")) {
        sawMetadata = true;
        if (handlerOf(parentStart) == atomType("pict")) {
            imageMeta = parentStart;
            imageMetaChildren = children;
        }
    }
}

// The extents of the items that an "iloc" places in this file (construction
// method 0, data reference 0) lie inside it. Its fields are read in order;
// one that its bytes lack gives the size that would hold it. Versions past
// 2, and field sizes other than 0, 4 and 8, have no layout here.
[[gnu::noinline, gnu::cold]] void checkItemLocations(const unsigned char* start, const std::uint64_t size,
                                                     const unsigned char* payload, const std::uint64_t payloadSize,
                                                     char* out) {
    const auto headerBytes = static_cast<std::uint64_t>(payload - start);
    std::uint64_t at = 0;
    const auto field = [&](const unsigned int bytes) {
        if (bytes > payloadSize - at) failTooSmall<true>(out, start, size, headerBytes + at + bytes);
        std::uint64_t value = 0;
        for (unsigned int i = 0; i < bytes; ++i) value = value << 8 | payload[at + i];
        at += bytes;
        return value;
    };
    const auto version = static_cast<unsigned int>(field(4) >> 24);
    if (version > 2) return;
    const auto sizes = static_cast<unsigned int>(field(2));
    const unsigned int offsetBytes = sizes >> 12;
    const unsigned int lengthBytes = sizes >> 8 & 15;
    const unsigned int baseBytes = sizes >> 4 & 15;
    const unsigned int indexBytes = version == 0 ? 0 : sizes & 15;
    for (const unsigned int bytes : {offsetBytes, lengthBytes, baseBytes, indexBytes}) {
        if (bytes != 0 && bytes != 4 && bytes != 8) return;
    }
    const std::uint64_t limit = movieSize;
    const std::uint64_t items = field(version < 2 ? 2 : 4);
    for (std::uint64_t item = 0; item < items; ++item) {
        field(version < 2 ? 2 : 4);  // the item's ID
        const unsigned int method = version == 0 ? 0 : static_cast<unsigned int>(field(2) & 15);
        const std::uint64_t reference = field(2);
        const std::uint64_t base = field(baseBytes);
        const std::uint64_t extents = field(2);
        for (std::uint64_t extent = 0; extent < extents; ++extent) {
            field(indexBytes);
            const std::uint64_t offset = field(offsetBytes);
            const std::uint64_t length = field(lengthBytes);
            if (method == 0 && reference == 0) {
                // A length of 0 is the rest of the file: only its start must lie inside.
                const bool inside = base < limit && offset < limit - base &&
                                    (length == 0 || length <= limit - base - offset);
                if (!inside) [[unlikely]] {
                    // The message names the extent's last byte, which lies past the end
                    // when its first one does not; an extent of the rest, its first.
                    constexpr std::uint64_t kBeyondAll = ~std::uint64_t{0};
                    const std::uint64_t first = offset > kBeyondAll - base ? kBeyondAll : base + offset;
                    const std::uint64_t last =
                        length == 0 ? first : (length - 1 > kBeyondAll - first ? kBeyondAll : first + length - 1);
                    failDataPastEnd(out, start, last);
                }
            }
            // Extents without bytes of their own are all alike.
            if (indexBytes + offsetBytes + lengthBytes == 0) break;
        }
    }
}

// The rule, the row `structure` of kStructureRules, of the atom at `start`, of `size` bytes, whose `payloadSize`
// bytes after its header are at `payload`, checked before its bytes are
// dumped or its children walked; its line is written up to `out`, not yet
// committed. Returns the children word that a container's walk starts with.
[[gnu::noinline]] std::uint64_t startStructure(const unsigned char structure, const unsigned char* start,
                                               const std::uint64_t size, const unsigned char* payload,
                                               const std::uint64_t payloadSize, char* out) {
    const StructureRule& rule = kStructureRules[structure];
    std::uint64_t needed = 0;  // the payload bytes the rule needs
    switch (rule.check) {
        case StructureCheck::children: {
            std::uint64_t children = std::uint64_t{structure} << kRuleShift;
            if (rule.counted != CountedEntries::none) children |= countedEntries(rule, payload) << 32;
            return children;
        }
        case StructureCheck::entries:
        case StructureCheck::chunkOffsets:
            needed = payloadSize < 8 ? 8 : 8 + std::uint64_t{bigEndian32(payload + 4)} * rule.entryBytes;
            break;
        case StructureCheck::sampleSizes:
            needed = payloadSize < 12 || bigEndian32(payload + 4) != 0
                         ? 12
                         : 12 + std::uint64_t{bigEndian32(payload + 8)} * 4;
            break;
        case StructureCheck::compactSizes:
            needed = payloadSize < 12 ? 12 : 12 + (std::uint64_t{bigEndian32(payload + 8)} * payload[7] + 7) / 8;
            break;
        case StructureCheck::fileType:
            // 16 bytes and whole brands: a size that is not names the next one that is.
            needed = payloadSize < 8 ? 8 : 8 + ((payloadSize - 8 + 3) & ~std::uint64_t{3});
            break;
        case StructureCheck::itemLocations: checkItemLocations(start, size, payload, payloadSize, out); break;
        case StructureCheck::mediaData:
            if (level == 0 && firstMediaData == nullptr) firstMediaData = start;
            break;
        case StructureCheck::none: break;
    }
    if (needed > payloadSize) [[unlikely]] {
        failTooSmall<true>(out, start, size, static_cast<std::uint64_t>(payload - start) + needed);
    }
    if (rule.check == StructureCheck::chunkOffsets && trackDataInFile) {
        const std::uint64_t entries = bigEndian32(payload + 4);
        const unsigned char* offsets = payload + 8;
        for (std::uint64_t i = 0; i < entries; ++i, offsets += rule.entryBytes) {
            const std::uint64_t offset = rule.entryBytes == 4 ? bigEndian32(offsets) : bigEndian64(offsets);
            if (offset >= movieSize) [[unlikely]] failDataPastEnd(out, start, offset);
        }
    }
    return 0;
}

// The end of the movie: what the rules know only once every top-level atom
// has been walked.
void finishMovie() {
    if (firstMediaData != nullptr && !sawMovie && !sawFragment && !sawMetadata) {
        namedAtomOffset = movieOffset(firstMediaData);
        fail("Atom mdat at %llu stands in a file with no moov, moof or meta!\n",
             static_cast<unsigned long long>(movieOffset(firstMediaData)));
    }
    if (imageMeta != nullptr && !sawMovie) {
        requireChildren(kImageMetaRule, imageMeta, imageMetaChildren);
    }
}

template <bool modern>
std::uint64_t parseAtom(const unsigned char* start, std::uint64_t available, Place place);

// Walks the children of an atom of type `type`, which fill the
// `childBytesLeft` bytes at `cursor`, one level deeper than the atom; in
// modern mode they stand at `place`. The walk recurses through here alone:
// parseAtom, and each way of reading an atom's framing, is inlined into this
// loop and into the top-level one, so that a leaf atom costs no call and a
// level of the tree costs one frame.
template <bool modern>
[[gnu::noinline]] void walkChildren([[maybe_unused]] const unsigned int type, [[maybe_unused]] const Place place,
                                    const unsigned char* cursor, std::uint64_t childBytesLeft) {
    ++level;
    // A track's media is its own: one track's "hdlr" says nothing of the
    // next track, nor of what stands outside any track; and so is its data
    // reference, in its own "dinf".
    if constexpr (modern) {
        if (place == Place::track) {
            trackMedia = 0;
            trackDataInFile = false;
        }
    }
    while (childBytesLeft != 0) {
        // A QuickTime "udta" may end in four zero bytes that are not an atom:
        // any four bytes left there are skipped. In modern mode the rule is
        // that of the place where user data stands, not of the code "udta",
        // and a QuickTime sample description's four bytes must be zero.
        if constexpr (modern) {
            if (childBytesLeft == 4 && (place == Place::userData ||
                                        (place == Place::entryChild && bigEndian32(cursor) == 0))) {
                break;
            }
        } else {
            if (type == atomType("udta") && childBytesLeft == 4) break;
        }
        const std::uint64_t childSize = parseAtom<modern>(cursor, childBytesLeft, place);
        if constexpr (modern) {
            // The children of a container with a rule: the child's role,
            // and one more of the entries that the container's header counts.
            std::uint64_t& children = levelChildren[level];
            if (children != 0) {
                const std::uint32_t roleBit = childRoleBit(bigEndian32(cursor + 4));
                if ((children & roleBit) != 0) [[unlikely]] {
                    checkSecondChild(levelParent[level], children, roleBit, cursor);
                }
                children |= roleBit;
                if (children >= kOneEntry) children -= kOneEntry;
            }
        }
        cursor += childSize;
        childBytesLeft -= childSize;
    }
    if constexpr (modern) {
        if (place == Place::track) {
            trackMedia = 0;
            trackDataInFile = false;
        }
    }
    --level;
    if constexpr (modern) {
        const std::uint64_t children = levelChildren[level + 1];
        if (children != 0) [[unlikely]] {
            levelChildren[level + 1] = 0;
            const unsigned char* const parentStart = levelParent[level + 1];
            // Most containers hold what their rule requires, and need no call.
            const QuickRule& quick = kQuickRules[(children & kRuleField) >> kRuleShift];
            const std::uint64_t present = children | ((children >> 1) & kSecondOfPair);
            if ((present & quick.required) != quick.required || children >= kOneEntry || quick.always || level == 0) {
                finishChildren(parentStart, children);
            }
        }
    }
}

template <bool modern>
[[noreturn, gnu::cold]] void failBadSize(const unsigned char* start, const std::uint64_t size,
                                         const unsigned int headerBytes, const std::uint64_t available) {
    levelPrint();
    fail("Saw bad atom size %llu%s (expected >= %u and <= %llu)!\n", static_cast<unsigned long long>(size),
         atomLocation<modern>(start), headerBytes, static_cast<unsigned long long>(available));
}

// In modern mode, the framing of the atom at `start` when its size field is
// below 8 or above the `available` bytes: a size field of 1 means the
// 64-bit size that follows the type, and a size of 0 at the top means the
// rest of the file. Any other gives the message.
[[gnu::noinline, gnu::cold]] AtomFraming unusualFraming(const unsigned char* start, const std::uint64_t available) {
    const unsigned char* cursor = start;
    const std::uint64_t size = getWord(cursor);
    if (size == 0 && level == 0) return {available, 8};
    if (size != 1) failBadSize<true>(start, size, 8, available);
    // Fewer than 16 bytes cannot hold the 64-bit size.
    if (available < 16) {
        levelPrint();
        fail("Size %llu too small to be an atom%s!\n", static_cast<unsigned long long>(available),
             atomLocation<true>(start));
    }
    cursor += 4;
    std::uint64_t largeSize = std::uint64_t{getWord(cursor)} << 32;
    largeSize |= getWord(cursor);
    if (largeSize < 16 || largeSize > available) failBadSize<true>(start, largeSize, 16, available);
    return {largeSize, 16};
}

// The message for a code not known where it stands, after the atom's line
// (written again with its type escaped), which already says where it is.
template <bool modern>
[[noreturn, gnu::cold]] void failUnknownType(char* line, const unsigned char* typeBytes, const std::uint64_t size,
                                             const unsigned char* start) {
    traceCommit(putAtomLine<modern>(line, typeBytes, size, start, true));
    char shownType[kLongestShownType + 1];
    *putTypeBytes(shownType, typeBytes) = '\0';
    fail("UNKNOWN atom type %s%s\n", shownType, atomLocation<modern>(start));
}

// The line of an atom whose code is not known where it stands: its type
// escaped, and the word after its offset.
[[gnu::noinline, gnu::cold]] char* putUnknownAtomLine(char* line, const unsigned char* typeBytes,
                                                       const std::uint64_t size, const unsigned char* start) {
    char* out = putAtomLine<true>(line, typeBytes, size, start, true) - 2;
    return putText(putText(out, kUnknownWord, sizeof kUnknownWord - 1), ")\n", 2);
}

// The row of a code not known where it stands, at `place`; under
// --strict, the walk ends here instead.
[[gnu::noinline, gnu::cold]] const KnownAtom& unknownAtom(char* line, const unsigned char* typeBytes,
                                                           const std::uint64_t size, const unsigned char* start,
                                                           const Place place) {
    if (strictCodes) failUnknownType<true>(line, typeBytes, size, start);
    return unknownAtomAt(place);
}

// The dump, or the summary, of an atom's fixed header of `headerSize` bytes
// at `bytes`, on a line of its own.
[[gnu::always_inline]] inline char* putFixedHeader(char* out, const unsigned char* bytes,
                                                   const std::uint64_t headerSize) {
    out = putDepthPrefix(out);
    return headerSize > kMaxDumpBytes ? putSummary(out, headerSize)
                                      : putHexDump(out, bytes, static_cast<unsigned int>(headerSize));
}

// A container with a rule and no children, whose line is written up to
// `out`: its fixed header, then the end of its children at once.
[[gnu::noinline, gnu::cold]] void finishEmptyContainer(char* out, const unsigned char* header,
                                                       const std::uint64_t headerSize, const unsigned char* start,
                                                       const std::uint64_t children) {
    if (headerSize != 0) out = putFixedHeader(out, header, headerSize);
    traceCommit(out);
    finishChildren(start, children);
}

// The children of an atom: where they start, how many bytes they fill, and
// where they stand; and the atom's type and size.
struct AtomChildren {
    const unsigned char* cursor;
    std::uint64_t bytesLeft;
    std::uint64_t atomSize;
    unsigned int atomType;
    Place place;
};

// The lines of an atom whose framing is read: `size` bytes at `start`, of
// which the first `headerBytes` hold its size and type. Writes its lines and
// returns where its children are.
template <bool modern>
[[gnu::always_inline]] inline AtomChildren writeFramedAtom(const unsigned char* start, const std::uint64_t size,
                                                           const unsigned int headerBytes,
                                                           [[maybe_unused]] const Place place) {
    const unsigned char* const typeBytes = start + 4;
    const unsigned char* cursor = typeBytes;
    const unsigned int type = getWord(cursor);
    cursor = start + headerBytes;
    // The atom line is written with the type as it stands first, and
    // written again over itself, escaped, for a type that may need it:
    // asking the catalogue before writing costs a tenth more instructions an
    // atom.
    char* const line = putDepthPrefix(traceSpace(kLongestAtomTrace));
    char* out = putAtomLine<modern>(line, typeBytes, size, start, false);

    const std::uint64_t payloadSize = size - headerBytes;
    std::uint64_t headerSize = 0;
    [[maybe_unused]] const KnownAtom* modernRow = nullptr;
    if constexpr (modern) {
        modernRow = findModernAtom(type, place);
        if (modernRow == nullptr) [[unlikely]] {
            modernRow = &unknownAtom(line, typeBytes, size, start, place);
            out = putUnknownAtomLine(line, typeBytes, size, start);
        } else if (place != Place::box) {
            // A type that stands where any code may (a "\xa9nam" in a
            // "udta", an integer key in an "ilst") may need escapes too.
            out = putAtomLine<modern>(line, typeBytes, size, start, true);
        }
        headerSize = modernHeaderSize(*modernRow, cursor, payloadSize, trackMedia);
    } else {
        if (!isKnownAtom(type, size, headerSize, isMP4Format)) failUnknownType<modern>(line, typeBytes, size, start);
    }
    if (headerSize > payloadSize) failTooSmall<modern>(out, start, size, headerSize + headerBytes);
    if constexpr (modern) {
        if (isStructured(modernRow->rule)) [[unlikely]] {
            const unsigned char structure = findStructure(type).structure;
            const StructureRule& rule = kStructureRules[structure];
            // A container's children word is its rule's row, unless its
            // header counts its children.
            const std::uint64_t children =
                rule.check == StructureCheck::children && rule.counted == CountedEntries::none
                    ? std::uint64_t{structure} << kRuleShift
                    : startStructure(structure, start, size, cursor, payloadSize, out);
            if (children != 0 && headerSize == payloadSize) [[unlikely]] {
                finishEmptyContainer(out, cursor, headerSize, start, children);
                return {cursor + headerSize, 0, size, type, modernRow->childPlace};
            }
            // The word its children's walk, one level down, keeps.
            levelChildren[level + 1] = children;
            levelParent[level + 1] = start;
        }
    }
    if (headerSize != 0) {
        out = putFixedHeader(out, cursor, headerSize);
        cursor += headerSize;
    }
    traceCommit(out);

    if constexpr (modern) {
        return {cursor, payloadSize - headerSize, size, type, modernRow->childPlace};
    } else {
        return {cursor, payloadSize - headerSize, size, type, Place::classic};
    }
}

// Walks the children of an atom whose lines are written, and returns its
// size.
template <bool modern>
[[gnu::always_inline]] inline std::uint64_t walkAtomChildren(const AtomChildren& children) {
    if (children.bytesLeft != 0) {
        walkChildren<modern>(children.atomType, children.place, children.cursor, children.bytesLeft);
    }
    return children.atomSize;
}

// The lines of an atom with a 64-bit size, or of size 0 at the top: rare,
// and written apart so that the common atom's header stays 8 bytes for the
// compiler. The caller walks the children, so that this frame is gone by
// then, and a level of such atoms costs no more stack than one of plain
// atoms. Where the children are is left in unusualChildren, not returned:
// a returned structure this large would take its room in the frame of
// every level of the walk, 64-bit atoms or not.
AtomChildren unusualChildren = {};

[[gnu::noinline]] void writeUnusualAtom(const unsigned char* start, const std::uint64_t available, const Place place) {
    const AtomFraming framing = unusualFraming(start, available);
    unusualChildren = writeFramedAtom<true>(start, framing.size, framing.headerBytes, place);
}

// Parses the atom at `start`, which has `available` bytes at its disposal,
// and returns its size. Every size is checked before the bytes it covers are
// read, so the walk never leaves the movie's bytes.
//
// Classic mode reads every atom with its 8-byte header and the classic
// catalogue. Modern mode also reads a 64-bit size (a size field of 1, the
// 64-bit size after the type), lets a top-level atom of size 0 run to the
// end of the file, and looks types up by the place they stand in.
template <bool modern>
[[gnu::always_inline]] inline std::uint64_t parseAtom(const unsigned char* start, const std::uint64_t available,
                                                      const Place place) {
    if (level > kMaxDepth) {
        levelPrint();
        fail("Atoms nested deeper than %u levels%s!\n", kMaxDepth, atomLocation<modern>(start));
    }
    if (available < 8) {
        levelPrint();
        fail("Size %llu too small to be an atom%s!\n", static_cast<unsigned long long>(available),
             atomLocation<modern>(start));
    }
    const unsigned char* cursor = start;
    const std::uint64_t size = getWord(cursor);
    if (size < 8 || size > available) {
        if constexpr (modern) {
            writeUnusualAtom(start, available, place);
            // A copy: the walk of the children writes unusualChildren anew.
            const AtomChildren children = unusualChildren;
            return walkAtomChildren<modern>(children);
        }
        failBadSize<modern>(start, size, 8, available);
    }
    return walkAtomChildren<modern>(writeFramedAtom<modern>(start, size, 8, place));
}

// Walks the top-level atoms, each at the byte after the one before, until
// they have used up the movie exactly. The walk's state is set for the
// movie's bytes beforehand (startWalk): set in here, the compiler holds the
// depth apart from the loop, at an instruction an atom. It is inlined into
// the one function of each translation unit that walks a movie: main.cpp's
// walkMovie, which keeps the trace mode's walk as it is compiled alone, and
// check mode's.
template <bool modern>
[[gnu::always_inline]] inline void walkTopLevelAtoms(const unsigned char* const bytes, const std::uint64_t size) {
    std::uint64_t offset = 0;
    std::uint64_t remaining = size;
    do {
        const std::uint64_t atomSize = parseAtom<modern>(bytes + offset, remaining, Place::box);
        offset += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);
    if constexpr (modern) finishMovie();
}

}  // namespace
