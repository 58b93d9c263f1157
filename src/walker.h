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
// atoms hundreds of millions deep. Past this depth the walk stops, long before
// the recursion could exhaust the stack.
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
// The offset of the atom the walk's message names, for check mode's report.
constexpr std::uint64_t kNoAtomNamed = UINT64_MAX;
std::uint64_t namedAtomOffset = kNoAtomNamed;

void startWalk(const unsigned char* movie) {
    movieStart = movie;
    level = 0;
    trackMedia = 0;
    isMP4Format = false;
    atomLineEnd = {};
    namedAtomOffset = kNoAtomNamed;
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
    // next track, nor of what stands outside any track.
    if constexpr (modern) {
        if (place == Place::track) trackMedia = 0;
    }
    while (childBytesLeft != 0) {
        // A QuickTime "udta" may end in four zero bytes that are not an atom,
        // and so may a QuickTime sample description. In modern mode that is
        // where user data stands, whatever the code of its parent.
        if constexpr (modern) {
            if (childBytesLeft == 4 && (place == Place::userData ||
                                        (place == Place::entryChild && bigEndian32(cursor) == 0))) {
                break;
            }
        } else {
            if (type == atomType("udta") && childBytesLeft == 4) break;
        }
        const std::uint64_t childSize = parseAtom<modern>(cursor, childBytesLeft, place);
        cursor += childSize;
        childBytesLeft -= childSize;
    }
    if constexpr (modern) {
        if (place == Place::track) trackMedia = 0;
    }
    --level;
}

template <bool modern>
[[noreturn, gnu::cold]] void failBadSize(const unsigned char* start, const std::uint64_t size,
                                         const unsigned int headerBytes, const std::uint64_t available) {
    levelPrint();
    fail("Saw bad atom size %llu%s (expected >= %u and <= %llu)!\n", static_cast<unsigned long long>(size),
         atomLocation<modern>(start), headerBytes, static_cast<unsigned long long>(available));
}

// An atom's size and the length of its header: 8 bytes, or 16 with a
// 64-bit size.
struct AtomFraming {
    std::uint64_t size;
    unsigned int headerBytes;
};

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
    if (headerSize > payloadSize) {
        traceCommit(putDepthPrefix(out));
        fail("Atom size %llu%s is not large enough to hold this atom (need %llu)!\n",
             static_cast<unsigned long long>(size), atomLocation<modern>(start),
             static_cast<unsigned long long>(headerSize + headerBytes));
    }
    if (headerSize != 0) {
        out = putDepthPrefix(out);
        out = headerSize > kMaxDumpBytes ? putSummary(out, headerSize)
                                         : putHexDump(out, cursor, static_cast<unsigned int>(headerSize));
        cursor += headerSize;
    }
    traceCommit(out);

    if constexpr (modern) {
        return {cursor, payloadSize - headerSize, size, type, modernRow->childPlace};
    } else {
        return {cursor, payloadSize - headerSize, size, type, Place::classic};
    }
}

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
// atoms.
[[gnu::noinline]] AtomChildren writeUnusualAtom(const unsigned char* start, const std::uint64_t available,
                                                const Place place) {
    const AtomFraming framing = unusualFraming(start, available);
    return writeFramedAtom<true>(start, framing.size, framing.headerBytes, place);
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
        if constexpr (modern) return walkAtomChildren<modern>(writeUnusualAtom(start, available, place));
        failBadSize<modern>(start, size, 8, available);
    }
    return walkAtomChildren<modern>(writeFramedAtom<modern>(start, size, 8, place));
}

// Walks the top-level atoms, each at the byte after the one before, until
// they have used up the movie exactly. It is inlined into the one function
// of each translation unit that walks a movie: main.cpp's walkMovie, which
// keeps the trace mode's walk as it is compiled alone, and check mode's.
template <bool modern>
[[gnu::always_inline]] inline void walkTopLevelAtoms(const unsigned char* const bytes, const std::uint64_t size) {
    startWalk(bytes);
    std::uint64_t offset = 0;
    std::uint64_t remaining = size;
    do {
        const std::uint64_t atomSize = parseAtom<modern>(bytes + offset, remaining, Place::box);
        offset += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);
}

}  // namespace
