// SPDX-License-Identifier: MIT
// The hex dump of an atom's fixed header: its bytes as lowercase hex digits
// in groups of four bytes, each group led by a colon (":abcdef01:23"), then
// a newline. Where the processor has SSE2 (every x86-64 does), runs of
// groups are made sixteen bytes at a time; elsewhere, and for what is left
// over, a table of digit pairs serves. Both paths give the same bytes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#define ATOMTRACE_HEX_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// Two lowercase hex digits for every byte value, each pair as the 16-bit
// value whose two bytes in memory are those digits, whatever the byte order.
constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::uint16_t, 256> table{};
    for (unsigned int byte = 0; byte < 256; ++byte) {
        const auto high = static_cast<std::uint16_t>(static_cast<unsigned char>(kDigits[byte >> 4]));
        const auto low = static_cast<std::uint16_t>(static_cast<unsigned char>(kDigits[byte & 15]));
        table[byte] = static_cast<std::uint16_t>(std::endian::native == std::endian::little ? low << 8 | high
                                                                                             : high << 8 | low);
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

// The SSE2 path: four groups at a time, then two, so that at most one whole
// group is left for the portable path. Only the bytes of those groups are read.
[[gnu::always_inline]] inline char* putGroupsBySse2(char* out, const unsigned char*& bytes, unsigned int& groups) {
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
    return out;
}
#endif

// The dump of the `count` bytes at `bytes`, newline included; only those
// bytes are read. The SSE2 path, where there is one, takes runs of groups;
// the portable path below takes every group it leaves, and the last bytes
// that make no whole group. (Kept in this one function, the portable path
// costs two instructions an atom fewer than as a function of its own.)
[[gnu::always_inline]] inline char* putHexDump(char* out, const unsigned char* bytes, const unsigned int count) {
    unsigned int groups = count / 4;
#ifdef ATOMTRACE_HEX_SSE2
    // Eight bytes, the most common header of all (the version, flags and
    // count of "stsd", "dref" and the tables, a "free" of 8 bytes): its two
    // groups straight away.
    if (count == 8) [[likely]] {
        __m128i first;
        __m128i second;
        hexDigits(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)), first, second);
        out = putTwoGroups(out, first);
        *out = '\n';
        return out + 1;
    }
    out = putGroupsBySse2(out, bytes, groups);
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

}  // namespace
