// SPDX-License-Identifier: MIT
// The atom walker: parses one atom in the mapped file, checks that it fits
// the bytes available to it, writes its trace lines, and walks its children
// depth-first. Any problem ends the run with one message and status 1.
#pragma once

#include "catalogue.h"
#include "trace.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Where the processor has SSE2 (every x86-64 does), hex dumps are made
// sixteen bytes at a time; elsewhere the table below serves alone.
#if defined(__SSE2__)
#define ATOMTRACE_HEX_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// Every atom takes at least 8 bytes of its parent, so a crafted file can nest
// atoms hundreds of millions deep. Past this depth the walk stops, long before
// the recursion could exhaust the stack.
constexpr unsigned int kMaxDepth = 1000;

// A fixed header longer than this is summarised instead of dumped, so a large
// "mdat" payload costs one line and is never read.
constexpr unsigned int kMaxDumpBytes = 2000;

// The nesting depth of the atom being parsed: 0 for top-level atoms.
unsigned int level = 0;

unsigned int getWord(const unsigned char*& cursor) {
    const unsigned int word = static_cast<unsigned int>(cursor[0]) << 24 | static_cast<unsigned int>(cursor[1]) << 16 |
                              static_cast<unsigned int>(cursor[2]) << 8 | static_cast<unsigned int>(cursor[3]);
    cursor += 4;
    return word;
}

// Trace lines are written straight into the trace buffer, each function
// taking the place to write at and returning the place after what it wrote.
// These bounds let one reservation per atom cover all of its lines.
constexpr std::size_t kTabRun = 16;  // tabs written at once for shallow atoms
constexpr std::size_t kLongestPrefix = kMaxDecimalDigits + 1 + kMaxDepth + 1 + kTabRun;
constexpr std::size_t kLongestAtomLine = 4 + 2 + kMaxDecimalDigits + 8;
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

// The atom line, "moov (31 bytes)", with the four type bytes written raw as
// they stand in the file.
char* putAtomLine(char* out, const unsigned char* typeBytes, const unsigned int size) {
    std::memcpy(out, typeBytes, 4);
    out[4] = ' ';
    out[5] = '(';
    out = putUnsigned(out + 6, size);
    static constexpr char kBytes[] = " bytes)\n";
    return putText(out, kBytes, sizeof kBytes - 1);
}

// Two lowercase hex digits for every byte value, each pair as the 16-bit
// value whose two bytes in memory are those digits.
constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::uint16_t, 256> table{};
    for (unsigned int byte = 0; byte < 256; ++byte) {
        table[byte] = std::bit_cast<std::uint16_t>(std::array<char, 2>{kDigits[byte >> 4], kDigits[byte & 15]});
    }
    return table;
}();

#ifdef ATOMTRACE_HEX_SSE2
// The hex digits of the sixteen bytes in `bytes`, first byte first: those of
// the first eight bytes in `first`, of the other eight in `second`.
void hexDigits(const __m128i bytes, __m128i& first, __m128i& second) {
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), lowNibbles);
    const __m128i low = _mm_and_si128(bytes, lowNibbles);
    const auto toDigits = [](const __m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    };
    first = toDigits(_mm_unpacklo_epi8(high, low));
    second = toDigits(_mm_unpackhi_epi8(high, low));
}

// Two groups, ":01234567:89abcdef", from the sixteen digits in `digits`.
char* putTwoGroups(char* out, const __m128i digits) {
    out[0] = ':';
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 1), digits);
    out[9] = ':';
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 10), _mm_unpackhi_epi64(digits, digits));
    return out + 18;
}
#endif

// The fixed header in hex, in groups of four bytes each led by a colon:
// ":abcdef01:23". Only the bytes dumped are read.
[[gnu::always_inline]] inline char* putHexDump(char* out, const unsigned char* bytes, const unsigned int count) {
    unsigned int groups = count / 4;
#ifdef ATOMTRACE_HEX_SSE2
    __m128i first;
    __m128i second;
    for (; groups >= 4; groups -= 4, bytes += 16) {
        hexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), first, second);
        out = putTwoGroups(putTwoGroups(out, first), second);
    }
    if (groups >= 2) {
        hexDigits(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)), first, second);
        out = putTwoGroups(out, first);
        bytes += 8;
        groups -= 2;
    }
#endif
    for (; groups != 0; --groups, bytes += 4, out += 9) {
        const std::uint16_t digits[4] = {kHexPairs[bytes[0]], kHexPairs[bytes[1]], kHexPairs[bytes[2]],
                                         kHexPairs[bytes[3]]};
        out[0] = ':';
        std::memcpy(out + 1, digits, sizeof digits);
    }
    if (const unsigned int rest = count % 4; rest != 0) {
        *out++ = ':';
        for (unsigned int i = 0; i < rest; ++i, out += 2) std::memcpy(out, &kHexPairs[bytes[i]], 2);
    }
    *out++ = '\n';
    return out;
}

char* putSummary(char* out, const unsigned int headerSize) {
    static constexpr char kOpen[] = " <";
    static constexpr char kClose[] = " interior bytes>\n";
    out = putUnsigned(putText(out, kOpen, sizeof kOpen - 1), headerSize);
    return putText(out, kClose, sizeof kClose - 1);
}

inline unsigned int parseAtom(const unsigned char* start, unsigned int available);

// Walks the children of an atom of type `type`, which fill the
// `childBytesLeft` bytes at `cursor`, one level deeper than the atom. The
// walk recurses through here; parseAtom itself is inlined into this loop and
// into the top-level one, so that a leaf atom costs no call.
[[gnu::noinline]] void walkChildren(const unsigned int type, const unsigned char* cursor, unsigned int childBytesLeft) {
    ++level;
    while (childBytesLeft != 0) {
        // A QuickTime "udta" may end in four zero bytes that are not an atom.
        if (type == atomType("udta") && childBytesLeft == 4) break;
        const unsigned int childSize = parseAtom(cursor, childBytesLeft);
        cursor += childSize;
        childBytesLeft -= childSize;
    }
    --level;
}

// Parses the atom at `start`, which has `available` bytes at its disposal,
// and returns its size. Every size is checked before the bytes it covers are
// read, so the walk never leaves the mapped file.
[[gnu::always_inline]] inline unsigned int parseAtom(const unsigned char* start, const unsigned int available) {
    if (level > kMaxDepth) {
        levelPrint();
        fail("Atoms nested deeper than %u levels!\n", kMaxDepth);
    }
    if (available < 8) {
        levelPrint();
        fail("Size %u too small to be an atom!\n", available);
    }
    const unsigned char* cursor = start;
    const unsigned int size = getWord(cursor);
    if (size < 8 || size > available) {
        levelPrint();
        fail("Saw bad atom size %u (expected >= 8 and <= %u)!\n", size, available);
    }
    const unsigned char* const typeBytes = cursor;
    const unsigned int type = getWord(cursor);
    char* out = traceSpace(kLongestAtomTrace);
    out = putAtomLine(putDepthPrefix(out), typeBytes, size);

    unsigned int headerSize = 0;
    if (!isKnownAtom(type, size, headerSize)) {
        traceCommit(out);
        // The atom line above already says where the unknown atom stands.
        fail("UNKNOWN atom type %c%c%c%c\n", typeBytes[0], typeBytes[1], typeBytes[2], typeBytes[3]);
    }
    if (headerSize > size - 8) {
        traceCommit(putDepthPrefix(out));
        fail("Atom size %u is not large enough to hold this atom (need %u)!\n", size, headerSize + 8);
    }
    if (headerSize != 0) {
        out = putDepthPrefix(out);
        out = headerSize > kMaxDumpBytes ? putSummary(out, headerSize) : putHexDump(out, cursor, headerSize);
        cursor += headerSize;
    }
    traceCommit(out);

    const unsigned int childBytesLeft = size - 8 - headerSize;
    if (childBytesLeft != 0) walkChildren(type, cursor, childBytesLeft);
    return size;
}

}  // namespace
