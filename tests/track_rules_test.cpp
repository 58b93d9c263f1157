// SPDX-License-Identifier: MIT
// The rules of a file's tracks in modern mode (src/rules/tracks.h): track
// IDs given once and not 0, a next track ID not 0, the tracks that a "tref",
// a "trex" and a fragment's "tfhd" name, and decode times that never go
// back. Each case is a file and the last line its run ends with; a run that
// ends cleanly has none.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "walk_case.h"

using namespace fixture;

namespace {

// A video track with every child its containers require, its tables empty,
// its data in this file, and `more` children after its header.
Atom track(const std::uint32_t id, const Atoms& more = {}) {
    return atom("trak", Atoms(trackHeader(id)) + more,
                atom("mdia", atom("mdhd", zeros(24)), atom("hdlr", zeros(8) + "vide" + zeros(12)),
                     atom("minf", atom("dinf", atom("dref", zeros(4) + be32(1), atom("url ", be32(1)))),
                          atom("stbl", atom("stsd", zeros(8)), atom("stts", zeros(8)), atom("stsc", zeros(8)),
                               atom("stsz", zeros(12)), atom("stco", zeros(8))))));
}

// The tracks of IDs `ids`, in order.
Atoms tracks(std::initializer_list<std::uint32_t> ids) {
    Atoms made;
    for (const std::uint32_t id : ids) made = made + track(id);
    return made;
}
Atoms tracksUpTo(const std::uint32_t last) {
    Atoms made;
    for (std::uint32_t id = 1; id <= last; ++id) made.parts.push_back(track(id));
    return made;
}

// A "tref" whose one entry, a "chap", lists `ids`.
Atom references(std::initializer_list<std::uint32_t> ids) {
    Bytes listed;
    for (const std::uint32_t id : ids) listed += be32(id);
    return atom("tref", atom("chap", listed));
}

// An "mvex" whose "trex"s name `ids`, after their version and flags.
Atom extending(std::initializer_list<std::uint32_t> ids) {
    Atoms extends;
    for (const std::uint32_t id : ids) extends = extends + atom("trex", zeros(4) + be32(id) + zeros(16));
    return atom("mvex", extends);
}

// A movie of `parts` after a header whose next track ID is `next`.
Atom movie(const Atoms& parts, const std::uint32_t next = 9) { return atom("moov", Atoms(movieHeader(next)) + parts); }

// A fragment of track `id` whose decode time is `time`, in a "tfdt" of
// `version`: 32 bits in version 0, 64 in version 1.
Atom fragment(const std::uint32_t id, const std::uint64_t time, const int version = 0) {
    const Atom decodeTime = version == 0 ? atom("tfdt", zeros(4) + be32(static_cast<std::uint32_t>(time)))
                                         : atom("tfdt", hex("01000000") + be64(time));
    return atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfhd", zeros(4) + be32(id)), decodeTime));
}
Atom fragmentWithoutTime(const std::uint32_t id) {
    return atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfhd", zeros(4) + be32(id))));
}

// The last line of a run on `file`: the message about its `index`-th atom
// of `type` (from 0, in file order), with the prefix of `depth`.
Bytes messageAbout(const Atoms& file, std::string_view type, const std::size_t index, const unsigned int depth,
                   const Bytes& text) {
    std::size_t seen = 0;
    for (const PlacedAtom& placed : placeAtoms(file)) {
        if (placed.type != type || seen++ != index) continue;
        return line(depth, "Atom " + Bytes(type) + " at " + std::to_string(placed.offset) + " " + text);
    }
    throw std::logic_error("no such atom in the file");
}

struct TrackCase {
    const char* name;
    Atoms file;
    Bytes lastLine;  // empty: the run ends with status 0
};

void PrintTo(const TrackCase& trackCase, std::ostream* out) { *out << trackCase.name; }

// A file with `message` about the `index`-th atom of `type`, at `depth`.
TrackCase faulty(const char* name, const Atoms& file, std::string_view type, const std::size_t index,
                 const unsigned int depth, const Bytes& message) {
    return {name, file, messageAbout(file, type, index, depth, message)};
}

// Two tracks named by each other's references and by their "trex"s, and
// fragments of both after the movie, their times going up or staying.
const Atoms kSoundFile = Atoms(atom("ftyp", "iso6" + be32(0) + "iso6")) +
                         movie(Atoms(track(1, references({2}))) + track(2) + extending({1, 2}), 3) +
                         fragment(1, 0) + fragment(2, 3000) + fragment(1, 3000) + fragment(1, 9000) +
                         fragment(2, 3000, 1);

std::vector<TrackCase> trackCases() {
    return {
        {"sound_file", kSoundFile, ""},
        // Track IDs: 1 is the least; each given once in the moov. Tracks
        // outside the moov are not the movie's.
        {"track_id_1", movie(tracks({1}), 2), ""},
        faulty("track_id_0", movie(tracks({0}), 2), "tkhd", 0, 2, "gives track ID 0!"),
        faulty("track_id_0_of_version_1",
               movie(Atoms(atom("trak", atom("tkhd", hex("01000000") + zeros(92)),
                                track(1).children[1]))),
               "tkhd", 0, 2, "gives track ID 0!"),
        faulty("track_id_given_twice", movie(tracks({2, 1, 2})), "tkhd", 2, 2, "repeats track ID 2!"),
        {"track_ids_of_two_movies_apart", movie(tracks({1})) + Atoms(track(1)), ""},
        // The next track ID: 1 is the least.
        {"next_track_id_1", movie(tracks({1}), 1), ""},
        faulty("next_track_id_0", movie(tracks({1}), 0), "mvhd", 0, 1, "gives next track ID 0!"),
        // A "tref" names tracks of the moov, before or after its own; the
        // moov's end reads it.
        {"reference_to_a_later_track", movie(Atoms(track(1, references({2}))) + track(2)), ""},
        faulty("reference_to_a_track_not_held", movie(Atoms(track(1)) + track(2, references({1, 7}))), "tref", 0, 0,
               "names track 7, which the moov does not hold!"),
        faulty("reference_to_track_0", movie(track(1, references({0}))), "tref", 0, 0,
               "names track 0, which the moov does not hold!"),
        // A "trex" names a track of the moov, whichever comes first.
        {"extends_before_its_track", movie(Atoms(extending({1})) + tracks({1})), ""},
        faulty("extends_a_track_not_held", movie(tracks({1}) + extending({1, 7})), "trex", 1, 0,
               "names track 7, which the moov does not hold!"),
        // A fragment is of a track that a "trex" names, where the file has
        // a moov: checked as it is walked after the moov, at the file's end
        // before it.
        faulty("fragment_of_a_track_without_trex", movie(tracks({1, 2}) + extending({1})) + fragment(2, 0), "tfhd", 0,
               2, "names track 2, which no trex names!"),
        faulty("fragment_of_a_movie_without_mvex", movie(tracks({1})) + fragment(1, 0), "tfhd", 0, 2,
               "names track 1, which no trex names!"),
        {"fragment_before_the_movie", Atoms(fragment(1, 0)) + movie(tracks({1}) + extending({1})), ""},
        faulty("fragment_before_the_movie_of_a_track_without_trex",
               Atoms(fragment(1, 0)) + fragmentWithoutTime(3) + movie(tracks({1, 3}) + extending({1})), "tfhd", 1, 0,
               "names track 3, which no trex names!"),
        {"fragments_without_a_movie", Atoms(fragment(5, 100)) + fragment(5, 200), ""},
        // Decode times: the same again is allowed, earlier is not, in each
        // track apart, in either version.
        faulty("decode_time_going_back", Atoms(fragment(1, 9000)) + fragment(2, 0) + fragment(1, 3000), "tfdt", 2, 2,
               "goes back from 9000 to 3000 in track 1!"),
        faulty("decode_time_of_64_bits_going_back",
               Atoms(fragment(1, std::uint64_t{1} << 33, 1)) + fragment(1, (std::uint64_t{1} << 32) + 1, 1), "tfdt",
               1, 2, "goes back from 8589934592 to 4294967297 in track 1!"),
        {"decode_time_in_a_traf_before_its_tfhd",
         Atoms(fragment(1, 9000)) +
             atom("moof", atom("mfhd", zeros(8)), atom("traf", atom("tfdt", zeros(8)), atom("tfhd", zeros(4) + be32(1)))),
         ""},
    };
}

Outcome runModern(const std::filesystem::path& movie) { return runWithArgv({"atomtrace", "--modern", movie.string()}); }

Bytes lastLineOf(const Bytes& trace) {
    const std::size_t start = trace.size() < 2 ? 0 : trace.rfind('\n', trace.size() - 2);
    return start == std::string::npos ? trace : trace.substr(start + 1);
}

void expectLastLine(const TrackCase& trackCase) {
    TempDir dir;
    const Outcome outcome = runModern(dir.file("movie", trackCase.file));
    if (trackCase.lastLine.empty()) {
        EXPECT_EQ(outcome.status, 0) << lastLineOf(outcome.errorOutput);
    } else {
        EXPECT_EQ(lastLineOf(outcome.errorOutput), trackCase.lastLine);
        EXPECT_EQ(outcome.status, 1);
    }
}

class TrackRules : public testing::TestWithParam<TrackCase> {};

TEST_P(TrackRules, EndsWithItsLastLine) { expectLastLine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, TrackRules, testing::ValuesIn(trackCases()),
                         [](const testing::TestParamInfo<TrackCase>& test) { return std::string(test.param.name); });

// The table keeps 4096 tracks. Past them the rules that need every track
// give up, and never name one wrongly; a track ID of 0 is still one. The
// files are made here, not in the table above, which every test's process
// makes as it starts.
TEST(TrackRulesPastTheTable, GiveUpAndNeverNameATrackWrongly) {
    constexpr std::uint32_t kMostTracksKept = 4096;
    const Atoms moreThanKept = tracksUpTo(kMostTracksKept + 1);
    const TrackCase cases[] = {
        faulty("reference_with_every_track_kept",
               movie(tracksUpTo(kMostTracksKept - 1) + track(kMostTracksKept, references({9999}))), "tref", 0, 0,
               "names track 9999, which the moov does not hold!"),
        {"more_tracks_than_kept",
         movie(moreThanKept + track(1, references({9999})) + extending({9999})) + fragment(9999, 5) + fragment(9999, 1),
         ""},
        faulty("track_id_0_past_the_tracks_kept", movie(moreThanKept + track(0)), "tkhd", kMostTracksKept + 1, 2,
               "gives track ID 0!"),
    };
    for (const TrackCase& trackCase : cases) {
        SCOPED_TRACE(trackCase.name);
        expectLastLine(trackCase);
    }
}

// The table of tracks starts afresh for each file that check mode's worker
// walks, so that the tracks of one never repeat those of the next.
TEST(TrackRulesCheck, EachFileAfresh) {
    TempDir dir;
    const Atoms repeated = movie(tracks({1, 1}));
    dir.file("a.mp4", kSoundFile);
    dir.file("b.mp4", kSoundFile);
    dir.file("c.mp4", repeated);
    const std::string a = (dir.path() / "a.mp4").string();
    const std::string b = (dir.path() / "b.mp4").string();
    const std::string c = (dir.path() / "c.mp4").string();
    const Outcome outcome = runWithArgv({"atomtrace", "--check", "--jobs", "1", a, b, c});
    const Bytes message = messageAbout(repeated, "tkhd", 1, 0, "repeats track ID 1!");
    const std::string expected = a + ": ok\n" + b + ": ok\n" + c + ": damaged: " + message;
    EXPECT_EQ(outcome.standardOutput, expected);
    EXPECT_EQ(outcome.status, 1);
}

}  // namespace
