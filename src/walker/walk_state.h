// SPDX-License-Identifier: MIT
// What the walk of one movie knows as it goes, in one structure, `walk`,
// with one start for each movie (startWalk); and the reading of the atom
// fields that every layer of the walk shares.
#pragma once

#include "../catalogue/atom_codes.h"
#include "../trace/numbers.h"
#include "verdict.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
// last line is kept, right-aligned, and the next one is made by copying it
// and writing its own last two digits over the copy's (those of the kept
// end are never read). A carry into the hundreds, or a jump of 100 bytes or
// more, goes through putAtomLineEndAnew.
struct AtomLineEnd {
    char text[64];  // " bytes at OFFSET)\n" ends at text + 32; the bytes after it are copied, never shown
    const char* first;       // where " bytes at " starts
    std::size_t length;      // of " bytes at OFFSET)\n"
    std::uintptr_t hundred;  // the address in the movie whose offset is the last one's, its last two digits 0
};
constexpr std::size_t kAtomLineEndSpan = 32;  // bytes copied for each line, the longest end included
constexpr std::size_t kLastTwoDigits = kAtomLineEndSpan - 4;
static_assert(sizeof " bytes at " - 1 + kMaxDecimalDigits + 2 == kAtomLineEndSpan);

// How a run walks every movie: the same for each of them.
struct WalkOptions {
    // --strict, in modern mode: a code not known where it stands ends the
    // walk, as a damaged type would, rather than being walked as an opaque
    // leaf.
    bool strict = false;
    // Where a walk that finds a problem hands its verdict: trace mode writes
    // it and ends the run, check mode reports it and goes on with the next
    // file. It never returns.
    VerdictSink endWalk = nullptr;
};

// Everything the walk of one movie learns as it goes, and nothing else:
// startWalk sets all of it afresh for each movie.
struct WalkState {
    static inline const unsigned char* movieStart;  // the movie's first byte: modern traces give every offset from it
    static inline std::uint64_t movieSize;          // chunk offsets and item extents lie below it
    static inline unsigned int level;               // the nesting depth of the atom being parsed: 0 for top-level atoms
    // Modern: the handler type of the track being walked ("vide", "soun"...),
    // from the "hdlr" in its "mdia"; 0 outside a track and before that "hdlr".
    static inline unsigned int trackMedia;
    static inline bool isMP4Format;          // classic: an "ftyp" was seen, so "mp4a" has MP4's layout
    static inline AtomLineEnd atomLineEnd;   // modern: the end of the last atom line, for the next offset
    // The offset of the atom the walk's message names, for check mode's
    // report: the container's for a child it lacks or holds twice.
    static inline std::uint64_t namedAtomOffset;
    static inline WalkOptions options;
    static inline Verdict verdict;  // a broken one, made as the walk ends
};
WalkState walk;

// Ends the walk with one formatted message about the movie, the broken
// verdict of `kind`, naming the atom at walk.namedAtomOffset. The depth
// prefix, when the message is about an atom at some depth, is the caller's:
// it writes one first, unfinished, for the writer of the verdict to end.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(const VerdictKind kind, const char* format, ...) {
    Verdict& verdict = walk.verdict;
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(verdict.text, sizeof verdict.text, format, arguments);
    va_end(arguments);
    verdict.outcome = Outcome::broken;
    verdict.kind = kind;
    verdict.offset = walk.namedAtomOffset;
    verdict.length = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof verdict.text - 1);
    walk.options.endWalk(verdict);
    std::abort();  // a sink never returns
}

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
    return std::uint64_t{reinterpret_cast<std::uintptr_t>(start)} - reinterpret_cast<std::uintptr_t>(walk.movieStart);
}

// Trace lines are written straight into the trace buffer, each function

// An atom's size and the length of its header: 8 bytes, or 16 with a
// 64-bit size.
struct AtomFraming {
    std::uint64_t size;
    unsigned int headerBytes;
};

// The size and header length of an atom the walk has already framed: a
// size field of 1 is followed by the 64-bit size, and 0 at the top runs to
// the end of the movie.
AtomFraming framingOf(const unsigned char* start) {
    const std::uint64_t size = bigEndian32(start);
    if (size == 1) return {bigEndian64(start + 8), 16};
    if (size == 0) return {walk.movieSize - movieOffset(start), 8};
    return {size, 8};
}

// The code of a known atom, as text: the rules name only codes that stand as
// they are.
struct CodeText {
    char text[5];
};
CodeText codeText(const unsigned int type) {
    return {{static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
             static_cast<char>(type), '\0'}};
}

}  // namespace
