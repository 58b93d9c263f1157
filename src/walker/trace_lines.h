// SPDX-License-Identifier: MIT
// The walk's trace lines: the depth prefix, the atom line, its end in a
// modern trace, the summary of a long fixed header, and where an atom stands
// for a message about it. Each is written straight into the trace's buffer.
#pragma once

#include "../catalogue/catalogue.h"
#include "../trace/escape.h"
#include "../trace/trace.h"
#include "walk_state.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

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
// tab per level, so that a trace shows the tree at a glance. Here, that of a
// level deeper than those made ready below. Not marked cold: the compiler
// makes a cold function small, and its run of tabs then costs an
// instruction a tab, three times the walk of a deep tree.
[[gnu::noinline]] char* putDeepPrefix(char* out) {
    out = putUnsigned(out, walk.level);
    *out++ = ':';
    if (walk.level <= kTabRun) {
        static constexpr char kTabs[kTabRun + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        std::memcpy(out, kTabs, kTabRun);
    } else {
        std::memset(out, '\t', walk.level);
    }
    return out + walk.level;
}

// The prefixes of the levels that a movie's atoms most often stand at, made
// at compile time, each written with one copy of 16 bytes: "1:\t" to "13:"
// and its 13 tabs. Deeper levels are written as they come.
constexpr std::size_t kReadyPrefixBytes = 16;
constexpr unsigned int kDeepestReadyPrefix = 13;
constexpr auto kReadyPrefixes = [] {
    struct {
        char text[kDeepestReadyPrefix + 1][kReadyPrefixBytes];
        unsigned char length[kDeepestReadyPrefix + 1];
    } table{};
    for (unsigned int level = 1; level <= kDeepestReadyPrefix; ++level) {
        char* out = table.text[level];
        if (level >= 10) *out++ = static_cast<char>('0' + level / 10);
        *out++ = static_cast<char>('0' + level % 10);
        *out++ = ':';
        for (unsigned int tab = 0; tab < level; ++tab) *out++ = '\t';
        table.length[level] = static_cast<unsigned char>(out - table.text[level]);
    }
    return table;
}();
static_assert(kReadyPrefixes.length[kDeepestReadyPrefix] == kReadyPrefixBytes);
static_assert(kReadyPrefixBytes <= kLongestPrefix);

// It stays out of line: inlined where an atom's lines are written, it costs
// the walk more instructions than the call.
[[gnu::noinline]] char* putNestedPrefix(char* out) {
    const unsigned int level = walk.level;
    if (level > kDeepestReadyPrefix) [[unlikely]] return putDeepPrefix(out);
    std::memcpy(out, kReadyPrefixes.text[level], kReadyPrefixBytes);
    return out + kReadyPrefixes.length[level];
}

inline char* putDepthPrefix(char* out) { return walk.level == 0 ? out : putNestedPrefix(out); }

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

// A row is marked as needing escapes exactly when a byte of its type is
// escaped: the line of any other atom is written once, its bytes as they stand.
static_assert([] {
    for (const KnownAtom& known : kCatalogue) {
        bool escaped = false;
        for (const unsigned int shift : {24u, 16u, 8u, 0u}) {
            escaped = escaped || !typeByteStandsAsIs(static_cast<unsigned char>(known.type >> shift));
        }
        if (escaped != needsEscape(known)) return false;
    }
    return true;
}(), "a row's escape mark is not its type's");


// The end of the line for the atom at `start`, its offset written out in full.
[[gnu::noinline]] char* putAtomLineEndAnew(char* out, const unsigned char* start) {
    AtomLineEnd& end = walk.atomLineEnd;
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
    AtomLineEnd& end = walk.atomLineEnd;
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
    // The last two digits go into the line after the copy, and only there:
    // written into the kept end first, they would be read back at once by
    // the copy that overlaps them, which the processor cannot forward from
    // its store and waits for; and no line reads them from the kept end.
    std::memcpy(out, end.first, kAtomLineEndSpan);
    out += end.length;
    std::memcpy(out - (kAtomLineEndSpan - kLastTwoDigits), kDigitPairs.pair[lastTwo], 2);
    return out;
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
    walk.namedAtomOffset = movieOffset(start);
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
    fail(VerdictKind::damaged, "Atom size %llu%s is not large enough to hold this atom (need %llu)!", static_cast<unsigned long long>(size),
         atomLocation<modern>(start), static_cast<unsigned long long>(needed));
}

// An atom's size and the length of its header: 8 bytes, or 16 with a

}  // namespace
