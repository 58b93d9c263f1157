// SPDX-License-Identifier: MIT
// The atom walker: parses one atom in the mapped file, checks that it fits
// the bytes available to it, writes its trace lines, and walks its children
// depth-first. Any problem ends the run with one message and status 1.
#pragma once

#include "catalogue.h"
#include "hex_dump.h"
#include "trace.h"

#include <cstddef>
#include <cstring>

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
constexpr std::size_t kLongestAtomLine = kLongestShownType + 2 + kMaxDecimalDigits + 8;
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

// Every type in the catalogue is written as it stands, so a known atom's
// line costs no test of its type bytes.
static_assert([] {
    for (const KnownAtom& known : kCatalogue) {
        for (const unsigned int shift : {24u, 16u, 8u, 0u}) {
            if (!typeByteStandsAsIs(static_cast<unsigned char>(known.type >> shift))) return false;
        }
    }
    return true;
}(), "a type in the catalogue would be escaped");

// The atom line, "moov (31 bytes)". The type bytes of a `known` type are
// copied as they stand; any other type's go through putTypeBytes.
char* putAtomLine(char* out, const unsigned char* typeBytes, const unsigned int size, const bool known) {
    if (known) {
        std::memcpy(out, typeBytes, 4);
        out += 4;
    } else {
        out = putTypeBytes(out, typeBytes);
    }
    *out++ = ' ';
    *out++ = '(';
    out = putUnsigned(out, size);
    static constexpr char kBytes[] = " bytes)\n";
    return putText(out, kBytes, sizeof kBytes - 1);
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
    // The atom line is written as a known type's first, and written again
    // over itself, escaped, for a type the catalogue does not know: asking
    // the catalogue before writing costs a tenth more instructions an atom.
    char* const line = putDepthPrefix(traceSpace(kLongestAtomTrace));
    char* out = putAtomLine(line, typeBytes, size, true);

    unsigned int headerSize = 0;
    if (!isKnownAtom(type, size, headerSize)) {
        traceCommit(putAtomLine(line, typeBytes, size, false));
        // The atom line above already says where the unknown atom stands.
        char shownType[kLongestShownType + 1];
        *putTypeBytes(shownType, typeBytes) = '\0';
        fail("UNKNOWN atom type %s\n", shownType);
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
