// SPDX-License-Identifier: MIT
// The atom walker: parses one atom in the movie's bytes, checks that it fits
// the bytes available to it, writes its trace lines, and walks its children
// depth-first. The first problem ends the walk with a broken verdict, handed
// to the sink its caller gives (WalkOptions).
#pragma once

#include "../catalogue/layouts.h"
#include "../rules/checks.h"
#include "../trace/hex_dump.h"
#include "trace_lines.h"
#include "walk_state.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Sets the walk's state, and the rules', afresh for the `size` bytes of a
// movie at `movie`, walked as `options` say.
void startWalk(const unsigned char* movie, const std::uint64_t size, const WalkOptions& options) {
    walk.movieStart = movie;
    walk.movieSize = size;
    walk.trackMedia = 0;
    walk.isMP4Format = false;
    walk.atomLineEnd = {};
    walk.namedAtomOffset = kNoAtomNamed;
    walk.options = options;
    resetRules(walk.level);
    walk.level = 0;
}

// A walked atom: its size, and its role among its parent's children, for
// the parent's rules (0: none, and always in classic mode).
struct WalkedAtom {
    std::uint64_t size;
    RoleBits role;
};

template <bool modern>
WalkedAtom parseAtom(const unsigned char* start, std::uint64_t available, Place place);

// Walks the children of an atom of type `type`, which fill the
// `childBytesLeft` bytes at `cursor`, one level deeper than the atom; in
// modern mode they stand at `place`. The walk recurses through here alone:
// parseAtom, and each way of reading an atom's framing, is inlined into this
// loop and into the top-level one, so that a leaf atom costs no call and a
// level of the tree costs one frame.
template <bool modern>
[[gnu::noinline]] void walkChildren([[maybe_unused]] const unsigned int type, [[maybe_unused]] const Place place,
                                    const unsigned char* cursor, std::uint64_t childBytesLeft) {
    ++walk.level;
    // A track's media is its own: one track's "hdlr" says nothing of the
    // next track, nor of what stands outside any track; and so is its data
    // reference, in its own "dinf" (leaveTrack).
    if constexpr (modern) {
        if (place == Place::track) {
            walk.trackMedia = 0;
            leaveTrack();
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
        const WalkedAtom child = parseAtom<modern>(cursor, childBytesLeft, place);
        if constexpr (modern) {
            // A child that no rule names has no role, and counts only where
            // the parent's header counts its children. At a level whose
            // container has no rule, what is noted is never read.
            noteChild(ruleState.levels[walk.level], cursor, child.role);
        }
        cursor += child.size;
        childBytesLeft -= child.size;
    }
    if constexpr (modern) {
        if (place == Place::track) {
            walk.trackMedia = 0;
            leaveTrack();
        }
    }
    --walk.level;
    if constexpr (modern) {
        LevelRules& done = ruleState.levels[walk.level + 1];
        if (done.rule != 0) [[unlikely]] {
            if (endNeedsCall(done)) endContainer(done);
            done.rule = 0;
        }
    }
}

// What a bad size at `start` most often means: at the top, a size past the
// end is a file cut short, unless the file's first bytes are no atom of a
// known code (the file is none at all); any other is damage.
[[gnu::cold]] VerdictKind badSizeKind(const unsigned char* start, const std::uint64_t size,
                                      const std::uint64_t available) {
    if (walk.level != 0) return VerdictKind::damaged;
    const bool known = findModernRow(bigEndian32(start + 4), Place::box) != nullptr;
    if (start == walk.movieStart && (size < 8 || !known)) return VerdictKind::notAMovie;
    return size > available ? VerdictKind::cutShort : VerdictKind::damaged;
}

// What fewer than 8 bytes where an atom must start most often mean: at the
// top, an empty file, bytes that are no movie, or bytes after the last atom.
[[gnu::cold]] VerdictKind shortBytesKind(const unsigned char* start, const std::uint64_t available) {
    if (walk.level != 0) return VerdictKind::damaged;
    if (start != walk.movieStart) return VerdictKind::trailingBytes;
    return available == 0 ? VerdictKind::empty : VerdictKind::notAMovie;
}

template <bool modern>
[[noreturn, gnu::cold]] void failBadSize(const unsigned char* start, const std::uint64_t size,
                                         const unsigned int headerBytes, const std::uint64_t available) {
    levelPrint();
    fail(badSizeKind(start, size, available), "Saw bad atom size %llu%s (expected >= %u and <= %llu)!", static_cast<unsigned long long>(size),
         atomLocation<modern>(start), headerBytes, static_cast<unsigned long long>(available));
}

// In modern mode, the framing of the atom at `start` when its size field is
// below 8 or above the `available` bytes: a size field of 1 means the
// 64-bit size that follows the type, and a size of 0 at the top means the
// rest of the file. Any other gives the message.
[[gnu::noinline, gnu::cold]] AtomFraming unusualFraming(const unsigned char* start, const std::uint64_t available) {
    const unsigned char* cursor = start;
    const std::uint64_t size = getWord(cursor);
    if (size == 0 && walk.level == 0) return {available, 8};
    if (size != 1) failBadSize<true>(start, size, 8, available);
    // Fewer than 16 bytes cannot hold the 64-bit size.
    if (available < 16) {
        levelPrint();
        // At the top, the header of a 64-bit size runs past the end of the file.
        fail(walk.level == 0 ? VerdictKind::cutShort : VerdictKind::damaged, "Size %llu too small to be an atom%s!", static_cast<unsigned long long>(available),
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
    fail(VerdictKind::unknownCode, "UNKNOWN atom type %s%s", shownType, atomLocation<modern>(start));
}

// The line of an atom whose code is not known where it stands: its type
// escaped, and the word after its offset.
[[gnu::noinline, gnu::cold]] char* putUnknownAtomLine(char* line, const unsigned char* typeBytes,
                                                       const std::uint64_t size, const unsigned char* start) {
    char* out = putAtomLine<true>(line, typeBytes, size, start, true) - 2;
    return putText(putText(out, kUnknownWord, sizeof kUnknownWord - 1), ")\n", 2);
}

// The row of a code not known where it stands, at `place`; under
// --strict, the walk ends here instead. The zero padding at the end of a
// file is no code, and is walked under --strict too.
[[gnu::noinline, gnu::cold]] const KnownAtom& unknownAtom(char* line, const unsigned char* typeBytes,
                                                           const std::uint64_t size, const unsigned char* start,
                                                           const Place place) {
    if (walk.level == 0) {
        if (isZeroPadding(start)) return unknownAtomAt(place);
        requireFramedType(start);
    }
    if (walk.options.strict) failUnknownType<true>(line, typeBytes, size, start);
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

// A container whose row of the rules is `structure` and that holds no
// children, its fixed header of `headerSize` bytes at `payload` its whole
// payload: its level of the rules is set, one level down, and its end
// checked at once, after its lines, which are written up to `out`.
[[gnu::noinline]] void writeEmptyContainer(const unsigned char structure, const unsigned char* start,
                                           const unsigned char* payload, const std::uint64_t headerSize, char* out) {
    LevelRules& next = ruleState.levels[walk.level + 1];
    startContainer(next, structure, start, payload);
    if (headerSize != 0) out = putFixedHeader(out, payload, headerSize);
    traceCommit(out);
    endContainer(next);
    next.rule = 0;
}

// The children of an atom: where they start, how many bytes they fill, and
// where they stand; and the atom's type, size and role.
struct AtomChildren {
    const unsigned char* cursor;
    std::uint64_t bytesLeft;
    std::uint64_t atomSize;
    unsigned int atomType;
    Place place;
    RoleBits role;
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
    // written again over itself, escaped, for a row marked as needing it:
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
        } else if (place != Place::box && needsEscape(*modernRow)) [[unlikely]] {
            // A code that holds a byte that is escaped ("ms\x00\x02"), or a
            // row for any code, where one may stand (a "\xa9nam" in a
            // "udta", an integer key in an "ilst"). Among atoms, every code
            // stands as it is: the test of the place is free at the top.
            out = putAtomLine<modern>(line, typeBytes, size, start, true);
        }
        headerSize = modernHeaderSize(*modernRow, cursor, payloadSize, walk.trackMedia);
    } else {
        if (!isKnownAtom(type, size, headerSize, walk.isMP4Format)) failUnknownType<modern>(line, typeBytes, size, start);
    }
    if (headerSize > payloadSize) failTooSmall<modern>(out, start, size, headerSize + headerBytes);
    RoleBits role = 0;
    if constexpr (modern) {
        // The rule of an atom's code and its role are looked up here, once.
        if (hasStructureRule(*modernRow)) [[unlikely]] {
            const StructureSlot& rules = findStructure(type);
            role = rules.role;
            const unsigned char structure = rules.structure;
            const RuleStart how = kRuleStarts[structure];
            if (structure == 0) {
                // A child that a rule names, with no rule of its own.
            } else if (how == RuleStart::table) {
                startTable(structure, start, size, cursor, payloadSize, out);
            } else if (how == RuleStart::track) {
                checkTrackAtom(structure, start, cursor, payloadSize, out);
            } else if (headerSize == payloadSize) [[unlikely]] {
                writeEmptyContainer(structure, start, cursor, headerSize, out);
                return {cursor + headerSize, 0, size, type, modernRow->childPlace, role};
            } else if (how == RuleStart::plainContainer) {
                // The level its children's walk, one level down, keeps.
                LevelRules& next = ruleState.levels[walk.level + 1];
                next.roles = 0;
                next.start = start;
                next.entriesLeft = 0;
                next.rule = structure;
            } else {
                startContainer(ruleState.levels[walk.level + 1], structure, start, cursor);
            }
        }
    }
    if (headerSize != 0) {
        out = putFixedHeader(out, cursor, headerSize);
        cursor += headerSize;
    }
    traceCommit(out);

    if constexpr (modern) {
        return {cursor, payloadSize - headerSize, size, type, modernRow->childPlace, role};
    } else {
        return {cursor, payloadSize - headerSize, size, type, Place::classic, 0};
    }
}

// Walks the children of an atom whose lines are written, and returns its
// size and role.
template <bool modern>
[[gnu::always_inline]] inline WalkedAtom walkAtomChildren(const AtomChildren& children) {
    if (children.bytesLeft != 0) {
        walkChildren<modern>(children.atomType, children.place, children.cursor, children.bytesLeft);
    }
    return {children.atomSize, children.role};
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
// and returns its size and role. Every size is checked before the bytes it
// covers are read, so the walk never leaves the movie's bytes.
//
// Classic mode reads every atom with its 8-byte header and the classic
// catalogue. Modern mode also reads a 64-bit size (a size field of 1, the
// 64-bit size after the type), lets a top-level atom of size 0 run to the
// end of the file, and looks types up by the place they stand in.
template <bool modern>
[[gnu::always_inline]] inline WalkedAtom parseAtom(const unsigned char* start, const std::uint64_t available,
                                                   const Place place) {
    if (walk.level > kMaxDepth) {
        levelPrint();
        fail(VerdictKind::damaged, "Atoms nested deeper than %u levels%s!", kMaxDepth, atomLocation<modern>(start));
    }
    if (available < 8) {
        levelPrint();
        fail(shortBytesKind(start, available), "Size %llu too small to be an atom%s!", static_cast<unsigned long long>(available),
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
// walkMovie, below.
template <bool modern>
[[gnu::always_inline]] inline void walkTopLevelAtoms(const unsigned char* const bytes, const std::uint64_t size) {
    const unsigned char* cursor = bytes;
    std::uint64_t remaining = size;
    do {
        const std::uint64_t atomSize = parseAtom<modern>(cursor, remaining, Place::box).size;
        cursor += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);
    if constexpr (modern) endMovie();
}

// The walk of a movie in each mode, each one function of the binary that
// trace mode and check mode both call: the movie's bytes at `bytes`, `size`
// of them, as startWalk was given them.
template <bool modern>
[[gnu::noinline]] void walkMovie(const unsigned char* const bytes, const std::uint64_t size) {
    walkTopLevelAtoms<modern>(bytes, size);
}

}  // namespace
