// SPDX-License-Identifier: MIT
// The kind of each broken verdict, as the walk gives it in one process:
// what the message most often means for the file's user, by the message
// and where it stands. Each case is a file and the kind its walk in modern
// mode ends with.

#include "../src/walker/walker.h"
#include "atom_builder.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using fixture::atom;
using fixture::Atoms;
using fixture::be16;
using fixture::be32;
using fixture::Bytes;
using fixture::hex;
using fixture::zeros;
using namespace std::string_view_literals;

std::jmp_buf walkEnded;
Verdict lastVerdict;

[[noreturn]] void keepVerdict(const Verdict& verdict) {
    lastVerdict = verdict;
    std::longjmp(walkEnded, 1);
}

// The verdict of the walk of `file` in modern mode, --strict or not.
Verdict walkOf(const Bytes& file, const bool strict) {
    static Bytes movie;
    movie = file;
    const auto* const bytes = reinterpret_cast<const unsigned char*>(movie.data());
    lastVerdict = {};
    trace.dropped = true;
    clearTrace();
    if (setjmp(walkEnded) == 0) {
        startWalk(bytes, movie.size(), {strict, keepVerdict});
        walkMovie<true>(bytes, movie.size());
    }
    return lastVerdict;
}

struct KindCase {
    const char* name;
    Bytes file;
    VerdictKind kind;
    bool strict = false;
};

void PrintTo(const KindCase& kindCase, std::ostream* out) { *out << kindCase.name; }

const Bytes kMovie = atom("moov", atom("rmra"));
const Bytes kFileType = atom("ftyp", "isom" + be32(0));
// An item whose one extent, of 10 bytes at 5000, lies past the end.
const Bytes kExtentPastTheEnd =
    atom("iloc", zeros(4) + hex("4400") + be16(1) + be16(1) + be16(0) + be16(1) + be32(5000) + be32(10));

const KindCase kKindCases[] = {
    {"ok", kFileType + kMovie, VerdictKind::none},
    {"empty_file", "", VerdictKind::empty},
    {"three_bytes", "abc", VerdictKind::notAMovie},
    {"jpeg_first_bytes", hex("ffd8ffe000104a4649460001"), VerdictKind::notAMovie},
    {"first_atom_of_size_4", be32(4) + "ftyp" + zeros(8), VerdictKind::notAMovie},
    {"first_type_misframed", Bytes(atom("\0\0\x12\0"sv)) + kMovie, VerdictKind::notAMovie},
    {"file_of_zeros", zeros(1000), VerdictKind::notAMovie},
    {"file_type_alone", kFileType, VerdictKind::notAMovie},
    {"first_atom_past_the_end", be32(100) + "moov" + zeros(8), VerdictKind::cutShort},
    {"later_atom_past_the_end", kFileType + be32(100) + "mdat" + zeros(8), VerdictKind::cutShort},
    {"sixty_four_bit_header_cut", kFileType + be32(1) + "mdat" + zeros(4), VerdictKind::cutShort},
    {"extent_past_the_end", kExtentPastTheEnd + kMovie, VerdictKind::cutShort},
    {"mdat_without_an_index", kFileType + Bytes(atom("mdat", zeros(8))), VerdictKind::noIndex},
    {"bytes_after_the_last_atom", kMovie + "abc", VerdictKind::trailingBytes},
    {"unknown_code_under_strict", kMovie + Bytes(atom("zzzz")), VerdictKind::unknownCode, true},
    {"later_type_misframed", kMovie + Bytes(atom("\0\0\x12\0"sv)), VerdictKind::damaged},
    {"later_atom_of_size_4", kMovie + be32(4) + "free", VerdictKind::damaged},
    {"child_past_its_parent", atom("moov", be32(100) + "trak"), VerdictKind::damaged},
    {"lacking_a_child", atom("moov", atom("udta")), VerdictKind::damaged},
    {"table_too_short", atom("stco", zeros(4) + be32(2)) + kMovie, VerdictKind::damaged},
    {"track_id_0", atom("trak", atom("tkhd", zeros(84))) + kMovie, VerdictKind::damaged},
};

class Kinds : public testing::TestWithParam<KindCase> {};

TEST_P(Kinds, EachBrokenVerdictHasItsKind) {
    const KindCase& kindCase = GetParam();
    const Verdict verdict = walkOf(kindCase.file, kindCase.strict);
    EXPECT_EQ(static_cast<int>(verdict.kind), static_cast<int>(kindCase.kind))
        << std::string(verdict.text, verdict.length);
    EXPECT_EQ(verdict.outcome, kindCase.kind == VerdictKind::none ? Outcome::ok : Outcome::broken);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kinds, testing::ValuesIn(kKindCases),
                         [](const testing::TestParamInfo<KindCase>& test) { return std::string(test.param.name); });

}  // namespace
