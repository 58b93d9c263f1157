// SPDX-License-Identifier: MIT
// The kind of each broken verdict, as the walk gives it in one process:
// what the message most often means for the file's user, by the message
// and where it stands. Each case is a file and the kind its walk in modern
// mode ends with. The manual's DIAGNOSTICS lists each message under the
// heading of its kind.

#include "../src/walker/walker.h"
#include "atom_builder.h"
#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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
    {"bytes_after_a_containers_last_child", atom("moov", Bytes(atom("rmra")) + "abc"), VerdictKind::damaged},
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

// A message as the manual's DIAGNOSTICS writes it on an ".It" line, in mdoc:
// literal words after Li or No, quoted or not, a placeholder after Ar (any
// text in the message), Ns joining its neighbours with no blank between.
struct ListedMessage {
    std::string source;  // the .It line
    std::regex pattern;
};

// A word of the page's source as the reader sees it.
std::string unescapeRoff(std::string word) {
    const std::pair<const char*, const char*> escapes[] = {
        {"\\&", ""}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\~", " "}, {"\\e", "\\"}};
    for (const auto& [escape, shown] : escapes) {
        for (std::size_t at; (at = word.find(escape)) != std::string::npos;) word.replace(at, std::strlen(escape), shown);
    }
    return word;
}

// The arguments of a macro line, a quoted one as one.
std::vector<std::string> macroArguments(const std::string& line) {
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
        } else if (line[at] == '"') {
            const std::size_t end = line.find('"', at + 1);
            arguments.push_back(line.substr(at + 1, end - at - 1));
            at = end == std::string::npos ? line.size() : end + 1;
        } else {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            arguments.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return arguments;
}

// The pattern of the message on `line` (".It Li Size Ar N Li ..."); an
// argument the pattern cannot take fails the test.
std::regex messagePattern(const std::string& line) {
    static const std::regex special(R"([\\^$.|?*+()\[\]{}])");
    std::string pattern;
    bool placeholder = false;
    bool joined = true;  // no blank before the next piece
    const std::vector<std::string> arguments = macroArguments(line.substr(4));
    for (const std::string& argument : arguments) {
        if (argument == "Li" || argument == "No" || argument == "Ar") {
            placeholder = argument == "Ar";
        } else if (argument == "Ns") {
            joined = true;
        } else if (argument.size() == 2 && std::isupper(static_cast<unsigned char>(argument[0]))) {
            ADD_FAILURE() << "a macro that a message's pattern does not take, " << argument << ", in: " << line;
        } else {
            if (!joined) pattern += ' ';
            pattern += placeholder ? ".+" : std::regex_replace(unescapeRoff(argument), special, "\\$&");
            joined = false;
        }
    }
    return std::regex(pattern);
}

// The messages of DIAGNOSTICS by kind, in the order of its headings: each
// ".Ss" names a kind, and each ".It" under it is a message of that kind.
std::vector<std::pair<std::string, std::vector<ListedMessage>>> messagesByKind() {
    std::istringstream page(fixture::readFile(ATOMTRACE_MAN_PAGE));
    std::vector<std::pair<std::string, std::vector<ListedMessage>>> kinds;
    bool inside = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".Sh ", 0) == 0) inside = line == ".Sh DIAGNOSTICS";
        if (!inside) continue;
        if (line.rfind(".Ss ", 0) == 0) {
            std::string heading = unescapeRoff(line.substr(4));
            std::transform(heading.begin(), heading.end(), heading.begin(),
                           [](const unsigned char c) { return static_cast<char>(std::tolower(c)); });
            kinds.push_back({heading, {}});
        } else if (line.rfind(".It ", 0) == 0 && !kinds.empty()) {
            kinds.back().second.push_back({line, messagePattern(line)});
        }
    }
    return kinds;
}

const std::vector<ListedMessage>& messagesOfKind(const VerdictKind kind) {
    static const auto kinds = messagesByKind();
    static const std::vector<ListedMessage> none;
    for (const auto& [heading, messages] : kinds) {
        if (heading == verdictKindNames(kind).words) return messages;
    }
    return none;
}

TEST(Manual, DiagnosticsHaveAHeadingForEachKindInTheKindsOrder) {
    std::vector<std::string> headings, words;
    for (const auto& [heading, messages] : messagesByKind()) {
        headings.push_back(heading);
        EXPECT_FALSE(messages.empty()) << heading;
    }
    for (std::size_t kind = 1; kind < kVerdictKinds; ++kind) {
        words.emplace_back(verdictKindNames(static_cast<VerdictKind>(kind)).words);
    }
    EXPECT_EQ(headings, words);
}

// The message a case's walk ends with is one of those listed under its
// kind.
TEST_P(Kinds, ManualListsTheMessageUnderItsKind) {
    const KindCase& kindCase = GetParam();
    if (kindCase.kind == VerdictKind::none) return;  // an ok walk has no message
    const Verdict verdict = walkOf(kindCase.file, kindCase.strict);
    const std::string message(verdict.text, verdict.length);
    const std::vector<ListedMessage>& listed = messagesOfKind(kindCase.kind);
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&message](const ListedMessage& item) { return std::regex_match(message, item.pattern); }))
        << message << " is not under " << verdictKindNames(kindCase.kind).words;
}

INSTANTIATE_TEST_SUITE_P(Cases, Kinds, testing::ValuesIn(kKindCases),
                         [](const testing::TestParamInfo<KindCase>& test) { return std::string(test.param.name); });

// Each message listed under a kind is one that a case of that kind ends
// with: the manual puts no message under a kind it does not give. Damaged,
// every other message, is left out: each of its messages is tested with
// its rule, in the walks' own tests.
TEST(Manual, EachMessageUnderAKindIsOneOfThatKind) {
    for (std::size_t kind = 1; kind < kVerdictKinds; ++kind) {
        if (static_cast<VerdictKind>(kind) == VerdictKind::damaged) continue;
        for (const ListedMessage& item : messagesOfKind(static_cast<VerdictKind>(kind))) {
            const bool given = std::any_of(std::begin(kKindCases), std::end(kKindCases), [&](const KindCase& kindCase) {
                if (static_cast<std::size_t>(kindCase.kind) != kind) return false;
                const Verdict verdict = walkOf(kindCase.file, kindCase.strict);
                return std::regex_match(std::string(verdict.text, verdict.length), item.pattern);
            });
            EXPECT_TRUE(given) << item.source << " is given by no case of "
                               << verdictKindNames(static_cast<VerdictKind>(kind)).words;
        }
    }
}

}  // namespace
