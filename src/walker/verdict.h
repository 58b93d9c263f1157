// SPDX-License-Identifier: MIT
// The verdict of a walk, a value: ok; broken, with its message and the
// offset of the atom it names; or unreadable, with its reason. The walk
// hands a broken one to the sink its caller gives it (WalkOptions), which
// writes or reports it; the walk never writes a verdict itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace {

enum class Outcome : unsigned char { ok, broken, unreadable };

// The offset of a verdict that names no atom.
constexpr std::uint64_t kNoAtomNamed = UINT64_MAX;

// The longest message or reason kept: a message names at most a few codes
// and numbers, and a reason is the system's words or atomtrace's own.
constexpr std::size_t kLongestVerdictText = 1024;

// What a broken verdict most often means for the file's user, by its
// message and where it stands; none for an ok or unreadable one.
enum class VerdictKind : unsigned char {
    none,
    cutShort,       // a top-level atom, or its media data, runs past the end of the file
    noIndex,        // media data with no "moov", "moof" or "meta": a recording never finished
    notAMovie,      // the first bytes are not an atom, or the file holds neither a movie nor a photo
    empty,          // a file of 0 bytes
    trailingBytes,  // fewer than 8 bytes after the last atom
    unknownCode,    // --strict's stop at a code not known where it stands
    damaged,        // every other fault inside the tree
};

// The kinds, none among them: damaged stays the last.
constexpr std::size_t kVerdictKinds = static_cast<std::size_t>(VerdictKind::damaged) + 1;

// A kind's words for a line ("cut short") and its name in JSON ("cut_short").
struct VerdictKindNames {
    const char* words;
    const char* json;
};

constexpr VerdictKindNames verdictKindNames(const VerdictKind kind) {
    switch (kind) {
        case VerdictKind::cutShort: return {"cut short", "cut_short"};
        case VerdictKind::noIndex: return {"no index", "no_index"};
        case VerdictKind::notAMovie: return {"not a movie", "not_a_movie"};
        case VerdictKind::empty: return {"empty", "empty"};
        case VerdictKind::trailingBytes: return {"trailing bytes", "trailing_bytes"};
        case VerdictKind::unknownCode: return {"unknown code", "unknown_code"};
        case VerdictKind::damaged: return {"damaged", "damaged"};
        case VerdictKind::none: break;
    }
    return {"", ""};
}

struct Verdict {
    Outcome outcome = Outcome::ok;
    VerdictKind kind = VerdictKind::none;  // of a broken verdict
    std::uint64_t offset = kNoAtomNamed;  // of the atom a broken verdict names
    std::size_t length = 0;               // of `text`, which holds no newline
    char text[kLongestVerdictText] = "";
};

// Takes the verdict of a walk that found a problem, and never returns: it
// ends the run, or jumps back to the loop that walks the next file.
using VerdictSink = void (*)(const Verdict&);

}  // namespace
