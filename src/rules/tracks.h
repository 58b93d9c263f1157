// SPDX-License-Identifier: MIT
// The rules of a file's tracks: their IDs, the tracks that a "tref", a
// "trex" and a fragment's "tfhd" name, and the decode times of a track's
// fragments. The moov's tracks are kept by ID in a bounded table
// (TrackTable, in rule_state.h) as their "tkhd"s are walked. What names a
// track is checked once every track is known: a "tref" or "trex" may stand
// before the "trak" it names, so both are read again at the moov's end;
// a fragment's "tfhd" is checked as it is walked once the moov has been, and
// those of fragments before the moov are read again at the file's end.
#pragma once

#include "../walker/trace_lines.h"
#include "../walker/walk_state.h"
#include "roles.h"
#include "rule_state.h"
#include "structure.h"

#include <cstddef>
#include <cstdint>

namespace {

consteval unsigned char ruleOf(const char (&name)[5]) {
    return kStructureSlots[structureSlotOf(atomType(name))].structure;
}
constexpr unsigned char kMovieRule = ruleOf("moov");
constexpr unsigned char kTrackRule = ruleOf("trak");
constexpr unsigned char kFragmentRule = ruleOf("moof");
constexpr unsigned char kFragmentTrackRule = ruleOf("traf");

// A track's marks in the table.
constexpr unsigned char kInMovie = 1;   // a "tkhd" of the moov gives its ID
constexpr unsigned char kExtended = 2;  // a "trex" of the moov's "mvex" names it
constexpr unsigned char kTimed = 4;     // a fragment's "tfdt" gave its decode time

void resetTracks() {
    TrackTable& tracks = ruleState.tracks;
    for (std::size_t i = 0; i < tracks.count; ++i) tracks.slots[tracks.filled[i]] = TrackSlot();
    tracks.count = 0;
    tracks.incomplete = false;
    tracks.extends = nullptr;
    tracks.firstReferring = nullptr;
    tracks.fragment = nullptr;
    tracks.fragmentTrack = 0;
    tracks.fragmentBeforeMovie = false;
}

// The slot of track `id`: its own, or the free one where it would go.
TrackSlot& trackSlot(const std::uint32_t id) {
    TrackSlot* const slots = ruleState.tracks.slots;
    std::uint32_t slot = (id * 2654435769u) >> (32 - kTrackSlotBits);
    while (slots[slot].id != id && slots[slot].id != 0) slot = (slot + 1) & (kTrackSlots - 1);
    return slots[slot];
}

// The marks of track `id`; none for a track the table does not hold.
unsigned char marksOf(const std::uint32_t id) {
    const TrackSlot& slot = trackSlot(id);
    return id != 0 && slot.id == id ? slot.marks : 0;
}

// The slot of track `id`, taken for it if the table did not hold it yet;
// nullptr, the table made incomplete, when it holds as many as it can.
TrackSlot* takeTrack(const std::uint32_t id) {
    TrackTable& tracks = ruleState.tracks;
    TrackSlot& slot = trackSlot(id);
    if (slot.id == id) return &slot;
    if (tracks.count == kMostTracks) [[unlikely]] {
        tracks.incomplete = true;
        return nullptr;
    }
    slot.id = id;
    tracks.filled[tracks.count++] = static_cast<std::uint16_t>(&slot - tracks.slots);
    return &slot;
}

// Whether the atom being walked stands in a container of rule `container`
// that stands in a top-level one of rule `top`: a "trak" of the moov, or a
// "traf" of a "moof".
bool standsIn(const unsigned char container, const unsigned char top) {
    return walk.level == 2 && ruleState.levels[2].rule == container && ruleState.levels[1].rule == top;
}

// Whether the atom being walked stands in a "trak" of the file's first
// moov: a second one is refused at its end, and its tracks are not the
// file's.
bool inMovieTrack() { return ruleState.movie == nullptr && standsIn(kTrackRule, kMovieRule); }

// Atoms the walk has framed, read again: the children of `atom` stand from
// firstChild(atom) to atomEnd(atom), each at nextAtom() of the one before,
// as the top-level atoms do from the movie's first byte.
const unsigned char* atomEnd(const unsigned char* atom) { return atom + framingOf(atom).size; }
const unsigned char* firstChild(const unsigned char* atom) { return atom + framingOf(atom).headerBytes; }
const unsigned char* nextAtom(const unsigned char* atom) { return atomEnd(atom); }
bool atomAt(const unsigned char* at, const unsigned char* end) { return end - at >= 8; }

// The field of 4 bytes at `at` in the payload of the atom at `start`, or
// nullptr where its payload is too short to hold it.
const unsigned char* payloadWord(const unsigned char* start, const unsigned int at) {
    const AtomFraming framing = framingOf(start);
    return framing.size - framing.headerBytes < at + 4 ? nullptr : start + framing.headerBytes + at;
}

// ---------------------------------------------------------------------------
// The messages, each about the atom at `start`, its depth prefix after
// `out`: the atom's own line, or the depth of the container whose end reads
// it.

// "Atom tkhd at 120 gives track ID 0!", "Atom mvhd at 40 gives next track ID 0!"
[[noreturn, gnu::noinline, gnu::cold]] void failTrackZero(char* out, const unsigned char* start, const char* what) {
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom %s at %llu gives %s 0!", codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), what);
}

// "Atom tkhd at 300 repeats track ID 2!"
[[noreturn, gnu::noinline, gnu::cold]] void failRepeatedTrack(char* out, const unsigned char* start,
                                                              const std::uint32_t id) {
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom tkhd at %llu repeats track ID %u!",
         static_cast<unsigned long long>(movieOffset(start)), static_cast<unsigned int>(id));
}

// "Atom tref at 300 names track 7, which the moov does not hold!", "Atom tfhd
// at 900 names track 3, which no trex names!"
[[noreturn, gnu::noinline, gnu::cold]] void failNamedTrack(char* out, const unsigned char* start,
                                                           const std::uint32_t id, const char* which) {
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom %s at %llu names track %u, which %s!", codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), static_cast<unsigned int>(id), which);
}
constexpr char kNotInMovie[] = "the moov does not hold";

// "Atom tfdt at 900 goes back from 9000 to 3000 in track 1!"
[[noreturn, gnu::noinline, gnu::cold]] void failDecodeTimeBack(char* out, const unsigned char* start,
                                                               const std::uint64_t before, const std::uint64_t time,
                                                               const std::uint32_t id) {
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom tfdt at %llu goes back from %llu to %llu in track %u!",
         static_cast<unsigned long long>(movieOffset(start)), static_cast<unsigned long long>(before),
         static_cast<unsigned long long>(time), static_cast<unsigned int>(id));
}

// ---------------------------------------------------------------------------
// The rules of the atoms, as each is walked, its line written up to `out`
// and its `payload` as long as its version's fields (the walk checked that
// first). A version with no layout has no fields to read.

// ISO/IEC 14496-12, 8.3.2.3: a track's ID is not 0, and no other track of
// the moov has it. Its field follows the creation and modification times,
// of 4 bytes each in version 0 and 8 in version 1.
void checkTrackHeader(const unsigned char* start, const unsigned char* payload, char* out) {
    TrackTable& tracks = ruleState.tracks;
    if (payload[0] > 1) [[unlikely]] {
        if (inMovieTrack()) tracks.incomplete = true;
        return;
    }
    const std::uint32_t id = bigEndian32(payload + (payload[0] == 0 ? 12 : 20));
    if (id == 0) [[unlikely]] failTrackZero(out, start, "track ID");
    if (tracks.incomplete || !inMovieTrack()) return;
    TrackSlot* const slot = takeTrack(id);
    if (slot == nullptr) return;
    if ((slot->marks & kInMovie) != 0) [[unlikely]] failRepeatedTrack(out, start, id);
    slot->marks |= kInMovie;
}

// ISO/IEC 14496-12, 8.2.2.3: the movie's next track ID, its last field, is
// not 0.
void checkMovieHeader(const unsigned char* start, const unsigned char* payload, char* out) {
    if (payload[0] > 1) return;
    if (bigEndian32(payload + (payload[0] == 0 ? 96 : 108)) == 0) [[unlikely]] failTrackZero(out, start, "next track ID");
}

// ISO/IEC 14496-12, 8.8.3.1 and 8.8.7.1: in a file with a moov, the track of
// each fragment is one that a "trex" of the moov's "mvex" names.
void requireExtendedTrack(char* out, const unsigned char* start, const std::uint32_t id) {
    if (!ruleState.tracks.incomplete && (marksOf(id) & kExtended) == 0) [[unlikely]] {
        failNamedTrack(out, start, id, "no trex names");
    }
}

// A fragment's "tfhd": the track its "traf" is of, after its version and
// flags, for its "tfdt"; checked now when the moov has been walked, else at
// the file's end.
void noteFragmentHeader(const unsigned char* start, const unsigned char* payload, const std::uint64_t payloadSize,
                        char* out) {
    if (payloadSize < 8 || !standsIn(kFragmentTrackRule, kFragmentRule)) return;
    TrackTable& tracks = ruleState.tracks;
    tracks.fragment = ruleState.levels[2].start;
    tracks.fragmentTrack = bigEndian32(payload + 4);
    if (ruleState.movie == nullptr) {
        tracks.fragmentBeforeMovie = true;
        return;
    }
    requireExtendedTrack(out, start, tracks.fragmentTrack);
}

// ISO/IEC 14496-12, 8.8.12.1: a track's decode time, which each fragment's
// "tfdt" gives (32 bits in version 0, 64 in version 1), never goes back
// from one fragment to the next; two fragments may start at the same time.
// A "tfdt" before its "traf"'s "tfhd" names no track, and is not checked.
void checkDecodeTime(const unsigned char* start, const unsigned char* payload, char* out) {
    const TrackTable& tracks = ruleState.tracks;
    if (payload[0] > 1 || !standsIn(kFragmentTrackRule, kFragmentRule)) return;
    if (tracks.fragment != ruleState.levels[2].start || tracks.fragmentTrack == 0 || tracks.incomplete) return;
    const std::uint64_t time = payload[0] == 0 ? std::uint64_t{bigEndian32(payload + 4)} : bigEndian64(payload + 4);
    TrackSlot* const slot = takeTrack(tracks.fragmentTrack);
    if (slot == nullptr) return;
    if ((slot->marks & kTimed) != 0 && time < slot->decodeTime) [[unlikely]] {
        failDecodeTimeBack(out, start, slot->decodeTime, time, slot->id);
    }
    slot->decodeTime = time;
    slot->marks |= kTimed;
}

// Whether the rows of `check` are those of tracks, checked by checkTrackAtom
// rather than as tables.
constexpr bool isTrackCheck(const StructureCheck check) {
    return check == StructureCheck::trackHeader || check == StructureCheck::movieHeader ||
           check == StructureCheck::fragmentHeader || check == StructureCheck::decodeTime;
}
// checkTrackAtom tells its four rows apart by their index, "mvhd" last.
static_assert([] {
    std::size_t rows = 0;
    for (const StructureRule& rule : kStructureRules) rows += isTrackCheck(rule.check) ? 1 : 0;
    return rows == 4 && kStructureRules[ruleOf("mvhd")].check == StructureCheck::movieHeader;
}(), "a row of the rules of tracks that checkTrackAtom does not tell apart");

// The rules of the atom at `start`, whose row of the rules is `structure`
// and of tracks, and whose `payloadSize` bytes after its header are at
// `payload`: checked as the walk reaches it, its line written up to `out`,
// not yet committed. They read a field or two, and ask nothing of the
// atom's length. Found by their row, the "tkhd" of every track first.
[[gnu::noinline]] void checkTrackAtom(const unsigned char structure, const unsigned char* start,
                                      const unsigned char* payload, const std::uint64_t payloadSize, char* out) {
    if (structure == ruleOf("tkhd")) {
        checkTrackHeader(start, payload, out);
    } else if (structure == ruleOf("tfhd")) {
        noteFragmentHeader(start, payload, payloadSize, out);
    } else if (structure == ruleOf("tfdt")) {
        checkDecodeTime(start, payload, out);
    } else {
        checkMovieHeader(start, payload, out);
    }
}

// ---------------------------------------------------------------------------
// The ends of containers, as hooks of checks.h.

// A "tref" of a track of the moov, whose entries the moov's end reads.
void noteTrackReference(const LevelRules&) {
    TrackTable& tracks = ruleState.tracks;
    if (tracks.firstReferring == nullptr && inMovieTrack()) tracks.firstReferring = ruleState.levels[2].start;
}

// The moov's "mvex", whose "trex"s the moov's end reads.
void noteMovieExtends(const LevelRules& container) {
    TrackTable& tracks = ruleState.tracks;
    if (walk.level != 1 || ruleState.levels[1].rule != kMovieRule || ruleState.movie != nullptr) return;
    if (tracks.extends == nullptr) tracks.extends = container.start;
}

// ISO/IEC 14496-12, 8.3.3.3: each entry of a track's "tref", an atom of a
// kind of reference, lists the IDs of tracks of the moov, 4 bytes each.
void checkTrackReferences(const unsigned char* firstTrack, const unsigned char* movieEnd) {
    for (const unsigned char* track = firstTrack; atomAt(track, movieEnd); track = nextAtom(track)) {
        if (bigEndian32(track + 4) != atomType("trak")) continue;
        for (const unsigned char* child = firstChild(track); atomAt(child, atomEnd(track)); child = nextAtom(child)) {
            if (bigEndian32(child + 4) != atomType("tref")) continue;
            for (const unsigned char* entry = firstChild(child); atomAt(entry, atomEnd(child)); entry = nextAtom(entry)) {
                for (const unsigned char* id = firstChild(entry); atomEnd(entry) - id >= 4; id += 4) {
                    if ((marksOf(bigEndian32(id)) & kInMovie) == 0) [[unlikely]] {
                        failNamedTrack(traceSpace(kLongestPrefix), child, bigEndian32(id), kNotInMovie);
                    }
                }
            }
        }
    }
}

// ISO/IEC 14496-12, 8.8.3.1: each "trex" of the moov's "mvex" names a track
// of the moov, after its version and flags.
void checkTrackExtends(const unsigned char* extends) {
    for (const unsigned char* child = firstChild(extends); atomAt(child, atomEnd(extends)); child = nextAtom(child)) {
        const unsigned char* const field = payloadWord(child, 4);
        if (bigEndian32(child + 4) != atomType("trex") || field == nullptr) continue;
        const std::uint32_t id = bigEndian32(field);
        if ((marksOf(id) & kInMovie) == 0) [[unlikely]] failNamedTrack(traceSpace(kLongestPrefix), child, id, kNotInMovie);
        trackSlot(id).marks |= kExtended;
    }
}

// The end of the file's moov at `movie`: every track is known.
void endMovieTracks(const unsigned char* movie) {
    const TrackTable& tracks = ruleState.tracks;
    if (tracks.incomplete) return;
    if (tracks.firstReferring != nullptr) {
        checkTrackReferences(tracks.firstReferring, movie + framingOf(movie).size);
    }
    if (tracks.extends != nullptr) checkTrackExtends(tracks.extends);
}

// The end of the file: the "tfhd"s of the fragments before the moov, read
// again now that the moov's "trex"s are known.
[[gnu::noinline]] void endFileTracks() {
    if (!ruleState.tracks.fragmentBeforeMovie || ruleState.movie == nullptr) return;
    for (const unsigned char* atom = walk.movieStart; atom != ruleState.movie; atom = nextAtom(atom)) {
        if (bigEndian32(atom + 4) != atomType("moof")) continue;
        for (const unsigned char* traf = firstChild(atom); atomAt(traf, atomEnd(atom)); traf = nextAtom(traf)) {
            if (bigEndian32(traf + 4) != atomType("traf")) continue;
            for (const unsigned char* child = firstChild(traf); atomAt(child, atomEnd(traf)); child = nextAtom(child)) {
                if (bigEndian32(child + 4) != atomType("tfhd")) continue;
                const unsigned char* const field = payloadWord(child, 4);
                if (field != nullptr) requireExtendedTrack(traceSpace(kLongestPrefix), child, bigEndian32(field));
                break;
            }
        }
    }
}

}  // namespace
