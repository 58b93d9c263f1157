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

struct Verdict {
    Outcome outcome = Outcome::ok;
    std::uint64_t offset = kNoAtomNamed;  // of the atom a broken verdict names
    std::size_t length = 0;               // of `text`, which holds no newline
    char text[kLongestVerdictText] = "";
};

// Takes the verdict of a walk that found a problem, and never returns: it
// ends the run, or jumps back to the loop that walks the next file.
using VerdictSink = void (*)(const Verdict&);

}  // namespace
