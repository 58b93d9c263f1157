// SPDX-License-Identifier: MIT
// Numbers and text as the trace writes them: straight into a buffer, each
// function taking the place to write at and returning the place after what
// it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

char* putText(char* out, const char* text, std::size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

// The longest decimal form of an unsigned 64-bit count: 18446744073709551615.
constexpr std::size_t kMaxDecimalDigits = 20;

// "00" to "99": the decimal digits of every number below 100, two by two.
constexpr auto kDigitPairs = [] {
    struct { char pair[100][2]; } table{};
    for (unsigned int n = 0; n < 100; ++n) {
        table.pair[n][0] = static_cast<char>('0' + n / 10);
        table.pair[n][1] = static_cast<char>('0' + n % 10);
    }
    return table;
}();

char* putUnsigned(char* out, std::uint64_t value) {
    // Most atoms are small: their sizes take one or two digits.
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) return putText(out, kDigitPairs.pair[value], 2);
    unsigned int length = 3;
    for (std::uint64_t bound = 1000; length < kMaxDecimalDigits && value >= bound; bound *= 10) ++length;
    char* const end = out + length;
    char* digits = end;
    for (; value >= 100; value /= 100) {
        digits -= 2;
        std::memcpy(digits, kDigitPairs.pair[value % 100], 2);
    }
    if (value >= 10) {
        std::memcpy(digits - 2, kDigitPairs.pair[value], 2);
    } else {
        digits[-1] = static_cast<char>('0' + value);
    }
    return end;
}
}  // namespace
