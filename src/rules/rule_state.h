// SPDX-License-Identifier: MIT
// What modern mode's rules of structure remember as the walk goes, in one
// structure, `ruleState`, set afresh for each movie (resetRules, in
// checks.h); and the messages that the rules of a container and those of a
// track's tables share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../walker/trace_lines.h"
#include "../walker/walk_state.h"
#include "roles.h"
#include "structure.h"

namespace {

// What the walk of one container's children keeps for its rule: the roles
// of the children seen, how many of the entries its header counts are still
// to come, its row of the rules, and where it starts. The walk keeps one
// for each level, beside its frames, which it would make larger.
// A container whose header counts nothing keeps kEndAsked in `entriesLeft`
// when a child asks for its end's hook (a track's tables, for its "minf").
struct LevelRules {
    RoleBits roles;
    const unsigned char* start;
    std::uint32_t entriesLeft;
    unsigned char rule;  // 0: the container at this level has no rule
};
constexpr std::uint32_t kEndAsked = ~std::uint32_t{0};

// The tables of the "stbl" walked last that hold entries, by their slot:
// pointers into the mapping, never copies, so that a track of a million
// samples costs no memory here. The first table noted of an "stbl" sets
// them afresh for it; one that holds nothing is not noted, and counts 0.
struct SampleTables {
    const unsigned char* sampleTable;  // the "stbl" they stand in
    const unsigned char* tables[static_cast<std::size_t>(SampleTable::count)];
};

// Where the top-level atoms start, for finding the one that holds a chunk
// without a list of them all: every `stride`-th atom's offset, up to
// kTopLevelMarks of them. Past that many the stride doubles and every other
// mark is dropped, so that a chunk outside the atom found last is found
// from the nearest mark before it, at most `stride` atoms on. Read once a
// walk, when the first chunk is checked.
constexpr std::size_t kTopLevelMarks = 256;
struct TopLevelMarks {
    std::uint64_t marks[kTopLevelMarks];
    std::size_t count;
    std::uint64_t stride;
    std::uint64_t framedEnd;  // where the framed atoms end: the file's end, unless bytes frame no atom
    bool read;
};

// Item IDs of the "meta" whose end is read (rules/items.h), set afresh at
// each such end: a file may hold thousands of items (the tiles of a grid),
// and past kMostItemIds in one table the rules that need it are left
// unchecked for that "meta", which never gives a verdict the file does not
// earn.
constexpr std::size_t kMostItemIds = 4096;
struct ItemIds {
    std::uint32_t ids[kMostItemIds];
    std::size_t count;
};

// The file's tracks by their IDs, for the rules of tracks (rules/tracks.h):
// those of the moov's "tkhd"s and those that its fragments name, each with
// its marks and the decode time of its last fragment. An open-addressed
// table of twice as many slots as the tracks it holds, so that a lookup
// finds a free slot within a few; `filled` lists the slots taken, which the
// next movie frees, one by one. A file of more tracks than it holds, or a
// "tkhd" whose ID the walk cannot read, makes it `incomplete`: the rules
// that need every track are no longer checked, since a track missing from
// the table would look absent from the file.
constexpr std::size_t kMostTracks = 4096;
constexpr unsigned int kTrackSlotBits = 13;
constexpr std::size_t kTrackSlots = std::size_t{1} << kTrackSlotBits;
static_assert(kTrackSlots >= 2 * kMostTracks && kTrackSlots - 1 <= UINT16_MAX);
struct TrackSlot {
    std::uint64_t decodeTime;  // of its last fragment's "tfdt", when marked kTimed
    std::uint32_t id;          // 0: a free slot (no track has ID 0)
    unsigned char marks;       // kInMovie, kExtended, kTimed
};
struct TrackTable {
    TrackSlot slots[kTrackSlots];
    std::uint16_t filled[kMostTracks];
    std::size_t count;
    bool incomplete;
    const unsigned char* extends;            // the moov's "mvex"
    const unsigned char* firstReferring;     // the first "trak" of the moov that holds a "tref"
    const unsigned char* fragment;           // the "traf" whose "tfhd" was walked last
    std::uint32_t fragmentTrack;             // and the track it names
    bool fragmentBeforeMovie;                // a "tfhd" stood before the file's moov
};

// What the rules remember beyond the container being walked: the levels,
// and what the file's top-level atoms and its tracks have told so far.
struct RuleState {
    static inline LevelRules levels[kMaxDepth + 2];
    static inline const unsigned char* trackDataReference;  // the "dref" of the track walked, in its "dinf"
    static inline bool sawMovie;                        // a top-level "moov"
    static inline bool sawFragment;                     // a top-level "moof"
    static inline bool sawMetadata;                     // a top-level "meta"
    static inline const unsigned char* firstMediaData;  // the first top-level "mdat"
    static inline bool sawImageMeta;                    // a top-level "meta" whose handler is "pict"
    static inline const unsigned char* imageMeta;       // the first such "meta" that lacks an item's child
    static inline RoleBits imageMetaRoles;              // and the roles of its children
    static inline const unsigned char* fileType;        // the first top-level "ftyp"
    static inline const unsigned char* movie;           // the first top-level "moov"
    static inline const unsigned char* firstContent;    // the first top-level "moov", "meta", "mdat" or "moof"
    static inline SampleTables sampleTables;            // of the "stbl" walked last
    static inline TopLevelMarks topLevel;               // where the top-level atoms start
    static inline ItemIds knownItems;                   // of the "iinf", then of the "grpl", of the "meta" read
    static inline ItemIds listedItems;                  // of its "iloc", then of its "ipma" boxes
    static inline TrackTable tracks;                    // the file's tracks by their IDs
};
RuleState ruleState;

// "Data at 5000 named by stco at 400 lies past the end of the file (4000
// bytes)!": the table at `start` names data past the file's end, a file cut
// short. The message's depth prefix goes after `out`.
[[noreturn, gnu::noinline, gnu::cold]] void failDataPastEnd(char* out, const unsigned char* start,
                                                            const std::uint64_t dataOffset) {
    traceCommit(putDepthPrefix(out));
    walk.namedAtomOffset = movieOffset(start);
    fail(VerdictKind::cutShort, "Data at %llu named by %s at %llu lies past the end of the file (%llu bytes)!",
         static_cast<unsigned long long>(dataOffset), codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), static_cast<unsigned long long>(walk.movieSize));
}

// "The file holds a second moov at 900, after the one at 40!": a top-level
// atom that a file holds once, at `start`, after the first at `first`.
[[noreturn, gnu::noinline, gnu::cold]] void failSecondAtTheTop(const unsigned char* start, const unsigned char* first) {
    walk.namedAtomOffset = movieOffset(start);
    fail(VerdictKind::damaged, "The file holds a second %s at %llu, after the one at %llu!",
         codeText(bigEndian32(start + 4)).text, static_cast<unsigned long long>(movieOffset(start)),
         static_cast<unsigned long long>(movieOffset(first)));
}

// Commits the line of the table at `start`, written up to `out`, and the
// depth prefix of a message about it.
[[gnu::cold]] void startTableMessage(char* out, const unsigned char* start) {
    traceCommit(putDepthPrefix(out));
    walk.namedAtomOffset = movieOffset(start);
}

}  // namespace
