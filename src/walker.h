// The atom walker: parses one atom in the mapped file, checks that it fits
// the bytes available to it, writes its trace lines, and walks its children
// depth-first. Any problem ends the run with one message and status 1.
#pragma once

#include "catalogue.h"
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

// The depth prefix: nothing at depth 0, otherwise the depth, a colon and one
// tab per level, so that a trace shows the tree at a glance.
void levelPrint() {
    if (level == 0) return;
    char* out = traceSpace(kMaxDecimalDigits + 1 + level);
    out = putUnsigned(out, level);
    *out++ = ':';
    std::memset(out, '\t', level);
    traceCommit(out + level);
}

// The atom line, "moov (31 bytes)", with the four type bytes written raw.
void printAtomLine(const unsigned int type, const unsigned int size) {
    static constexpr char kBytes[] = " bytes)\n";
    char* out = traceSpace(4 + 2 + kMaxDecimalDigits + sizeof kBytes);
    *out++ = static_cast<char>(type >> 24);
    *out++ = static_cast<char>(type >> 16);
    *out++ = static_cast<char>(type >> 8);
    *out++ = static_cast<char>(type);
    *out++ = ' ';
    *out++ = '(';
    out = putUnsigned(out, size);
    traceCommit(putText(out, kBytes, sizeof kBytes - 1));
}

// Two lowercase hex digits for every byte value.
constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    struct { char pair[256][2]; } table{};
    for (unsigned int byte = 0; byte < 256; ++byte) {
        table.pair[byte][0] = kDigits[byte >> 4];
        table.pair[byte][1] = kDigits[byte & 15];
    }
    return table;
}();

// The fixed header in hex, in groups of four bytes each led by a colon:
// ":abcdef01:23". Only the bytes dumped are read.
void printHexDump(const unsigned char* bytes, const unsigned int count) {
    char* out = traceSpace(count / 4 * 9 + 9 + 1);
    for (unsigned int i = 0; i < count; ++i) {
        if (i % 4 == 0) *out++ = ':';
        out = putText(out, kHexPairs.pair[bytes[i]], 2);
    }
    *out++ = '\n';
    traceCommit(out);
}

void printSummary(const unsigned int headerSize) {
    static constexpr char kOpen[] = " <";
    static constexpr char kClose[] = " interior bytes>\n";
    char* out = traceSpace(sizeof kOpen + kMaxDecimalDigits + sizeof kClose);
    out = putText(out, kOpen, sizeof kOpen - 1);
    out = putUnsigned(out, headerSize);
    traceCommit(putText(out, kClose, sizeof kClose - 1));
}

// Parses the atom at `start`, which has `available` bytes at its disposal,
// and returns its size. Every size is checked before the bytes it covers are
// read, so the walk never leaves the mapped file.
unsigned int parseAtom(const unsigned char* start, const unsigned int available) {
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
    const unsigned int type = getWord(cursor);
    levelPrint();
    printAtomLine(type, size);

    unsigned int headerSize = 0;
    if (!isKnownAtom(type, size, headerSize)) {
        // The atom line above already says where the unknown atom stands.
        fail("UNKNOWN atom type %c%c%c%c\n", static_cast<unsigned char>(type >> 24),
             static_cast<unsigned char>(type >> 16), static_cast<unsigned char>(type >> 8),
             static_cast<unsigned char>(type));
    }
    if (headerSize > size - 8) {
        levelPrint();
        fail("Atom size %u is not large enough to hold this atom (need %u)!\n", size, headerSize + 8);
    }
    if (headerSize != 0) {
        levelPrint();
        if (headerSize > kMaxDumpBytes) {
            printSummary(headerSize);
        } else {
            printHexDump(cursor, headerSize);
        }
        cursor += headerSize;
    }

    unsigned int childBytesLeft = size - 8 - headerSize;
    while (childBytesLeft != 0) {
        // A QuickTime "udta" may end in four zero bytes that are not an atom.
        if (type == atomType("udta") && childBytesLeft == 4) break;
        ++level;
        const unsigned int childSize = parseAtom(cursor, childBytesLeft);
        --level;
        cursor += childSize;
        childBytesLeft -= childSize;
    }
    return size;
}

}  // namespace
