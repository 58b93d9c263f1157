// SPDX-License-Identifier: MIT
// The rules of a track's sample tables read together: the sample counts
// that its tables give agree, the runs of chunks and the sample numbers
// stay within their counts, and every chunk lies in the file's media data.
// The tables of an "stbl" that hold entries are noted as they are walked
// (noteSampleTable), pointers into the mapping, and ask for the end of the
// "minf" that holds the "stbl": there, with its data reference known too,
// they are read from the mapping in order, once, keeping a few counters. A
// track of a million samples costs a sequential read of its tables and no
// memory that grows with them; a track whose tables are empty, no call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../walker/trace_lines.h"
#include "../walker/walk_state.h"
#include "roles.h"
#include "rule_state.h"
#include "structure.h"

namespace {

constexpr unsigned char kSampleTableRule = kStructureSlots[structureSlotOf(atomType("stbl"))].structure;
constexpr unsigned char kMediaInformationRule = kStructureSlots[structureSlotOf(atomType("minf"))].structure;
constexpr unsigned char kDataInformationRule = kStructureSlots[structureSlotOf(atomType("dinf"))].structure;

// Whether the table of `slot` whose `payloadSize` bytes are at `payload`,
// and hold its header, counts any entry: a count is 0 when its four bytes
// are, in any order. An "sdtp" has no count, only its bytes.
[[gnu::always_inline]] inline bool holdsEntries(const SampleTable slot, const unsigned char* payload,
                                                const std::uint64_t payloadSize) {
    if (slot == SampleTable::dependencies) return payloadSize > 4;
    std::uint32_t count;
    std::memcpy(&count, payload + (slot == SampleTable::sampleSizes ? 8 : 4), sizeof count);
    return count != 0;
}

// Notes the table at `start`, of `slot`, when it stands in the "stbl" of a
// "minf", and asks for the "minf"'s end. A table of another "stbl" than the
// one noted last starts the tables afresh.
void noteSampleTable(const SampleTable slot, const unsigned char* start) {
    if (walk.level < 2) return;  // no "stbl" in a "minf" above it
    const LevelRules& parent = ruleState.levels[walk.level];
    LevelRules& grandparent = ruleState.levels[walk.level - 1];
    if (parent.rule != kSampleTableRule || grandparent.rule != kMediaInformationRule) return;
    SampleTables& noted = ruleState.sampleTables;
    if (noted.sampleTable != parent.start) noted = {parent.start, {}};
    noted.tables[static_cast<std::size_t>(slot)] = start;
    grandparent.entriesLeft = kEndAsked;
}

const unsigned char* payloadOf(const unsigned char* start) { return start + framingOf(start).headerBytes; }

// The count at `at` in the payload of the table at `start`; 0 for a table
// not noted, which holds no entries.
std::uint64_t countOf(const unsigned char* start, const unsigned int at) {
    return start == nullptr ? 0 : bigEndian32(payloadOf(start) + at);
}

// The first child of type `type` of the container at `start`, whose
// children, after its fixed header of `headerSize` bytes, the walk framed.
const unsigned char* childOf(const unsigned char* start, const std::uint64_t headerSize, const unsigned int type) {
    const AtomFraming framing = framingOf(start);
    const unsigned char* const end = start + framing.size;
    for (const unsigned char* child = start + framing.headerBytes + headerSize; end - child >= 8;
         child += framingOf(child).size) {
        if (bigEndian32(child + 4) == type) return child;
    }
    return nullptr;
}
std::uint64_t payloadSizeOf(const unsigned char* start) {
    const AtomFraming framing = framingOf(start);
    return framing.size - framing.headerBytes;
}

constexpr std::uint64_t kMostCount = ~std::uint64_t{0};
std::uint64_t addWithin(const std::uint64_t a, const std::uint64_t b) {
    return b > kMostCount - a ? kMostCount : a + b;
}
std::uint64_t timesWithin(const std::uint64_t a, const std::uint64_t b) {
    return b != 0 && a > kMostCount / b ? kMostCount : a * b;
}

// ---------------------------------------------------------------------------
// The messages, each about the table at `start`, its depth prefix after
// `out`: a table's own line, or the "minf"'s depth at its end.

// "Atom stsc at 400 names chunk 9 of 8!": a number past the count it must
// stay within, or 0 where they count from 1.
[[noreturn, gnu::noinline, gnu::cold]] void failNumberPastCount(char* out, const unsigned char* start, const char* what,
                                                                const std::uint64_t number, const std::uint64_t count) {
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom %s at %llu names %s %llu of %llu!", codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), what, static_cast<unsigned long long>(number),
         static_cast<unsigned long long>(count));
}

// "Atom stsc at 400 names chunk 3 after chunk 5!": numbers that must go up.
[[noreturn, gnu::noinline, gnu::cold]] void failOutOfOrder(char* out, const unsigned char* start, const char* what,
                                                           const std::uint64_t number, const std::uint64_t previous) {
    startTableMessage(out, start);
    fail(VerdictKind::damaged, "Atom %s at %llu names %s %llu after %s %llu!", codeText(bigEndian32(start + 4)).text,
         static_cast<unsigned long long>(movieOffset(start)), what, static_cast<unsigned long long>(number), what,
         static_cast<unsigned long long>(previous));
}

// "Atom stts at 400 counts 100 samples but stsz at 500 counts 99!"
[[noreturn, gnu::noinline, gnu::cold]] void failSampleCount(const unsigned char* start, const std::uint64_t samples,
                                                            const unsigned char* sizes,
                                                            const std::uint64_t sizedSamples) {
    startTableMessage(traceSpace(kLongestPrefix), start);
    fail(VerdictKind::damaged, "Atom %s at %llu counts %llu samples but %s at %llu counts %llu!",
         codeText(bigEndian32(start + 4)).text, static_cast<unsigned long long>(movieOffset(start)),
         static_cast<unsigned long long>(samples), codeText(bigEndian32(sizes + 4)).text,
         static_cast<unsigned long long>(movieOffset(sizes)), static_cast<unsigned long long>(sizedSamples));
}

// "Atom stco at 400 places chunk 3 (120 bytes at 4000) outside the media data!"
[[noreturn, gnu::noinline, gnu::cold]] void failChunkOutsideMediaData(const unsigned char* start,
                                                                      const std::uint64_t chunk,
                                                                      const std::uint64_t length,
                                                                      const std::uint64_t offset) {
    startTableMessage(traceSpace(kLongestPrefix), start);
    fail(VerdictKind::damaged, "Atom %s at %llu places chunk %llu (%llu bytes at %llu) outside the media data!",
         codeText(bigEndian32(start + 4)).text, static_cast<unsigned long long>(movieOffset(start)),
         static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(length),
         static_cast<unsigned long long>(offset));
}

// ---------------------------------------------------------------------------
// The counts.

// ISO/IEC 14496-12, 8.7.4: each run of chunks of "stsc" starts at a chunk
// that "stco" or "co64" holds, and names a sample description that "stsd"
// holds.
void checkRunBounds(const unsigned char* runs, const std::uint64_t chunks, const std::uint64_t descriptions) {
    if (runs == nullptr) return;
    const unsigned char* const payload = payloadOf(runs);
    const unsigned char* const end = payload + 8 + std::uint64_t{bigEndian32(payload + 4)} * 12;
    for (const unsigned char* entry = payload + 8; entry != end; entry += 12) {
        if (bigEndian32(entry) > chunks) [[unlikely]] {
            failNumberPastCount(traceSpace(kLongestPrefix), runs, "chunk", bigEndian32(entry), chunks);
        }
        if (bigEndian32(entry + 8) > descriptions) [[unlikely]] {
            failNumberPastCount(traceSpace(kLongestPrefix), runs, "sample description", bigEndian32(entry + 8),
                                descriptions);
        }
    }
}

// ISO/IEC 14496-12, 8.6.1.2: the sample counts of "stts" add up to the
// track's samples.
std::uint64_t samplesOfTimes(const unsigned char* times) {
    if (times == nullptr) return 0;
    const unsigned char* const payload = payloadOf(times);
    const unsigned char* const end = payload + 8 + std::uint64_t{bigEndian32(payload + 4)} * 8;
    std::uint64_t samples = 0;
    for (const unsigned char* entry = payload + 8; entry != end; entry += 8) {
        samples = addWithin(samples, bigEndian32(entry));
    }
    return samples;
}

// ISO/IEC 14496-12, 8.7.4: each run of "stsc" gives its samples a chunk to
// every chunk up to the next run's first, the last run to the last chunk.
std::uint64_t samplesOfChunks(const unsigned char* runs, const std::uint64_t chunks) {
    if (runs == nullptr) return 0;
    const unsigned char* const payload = payloadOf(runs);
    const std::uint64_t entries = bigEndian32(payload + 4);
    std::uint64_t samples = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* const entry = payload + 8 + i * 12;
        const std::uint64_t next = i + 1 < entries ? bigEndian32(entry + 12) : chunks + 1;
        samples = addWithin(samples, timesWithin(next - bigEndian32(entry), bigEndian32(entry + 4)));
    }
    return samples;
}

// ISO/IEC 14496-12, 8.6.2 ("stss") and QuickTime's "stps": sample numbers
// that go up, each of a sample of the track.
void checkSampleNumbers(const unsigned char* numbers, const std::uint64_t samples) {
    if (numbers == nullptr) return;
    const unsigned char* const payload = payloadOf(numbers);
    const unsigned char* const end = payload + 8 + std::uint64_t{bigEndian32(payload + 4)} * 4;
    std::uint64_t previous = 0;
    for (const unsigned char* entry = payload + 8; entry != end; entry += 4) {
        const std::uint64_t sample = bigEndian32(entry);
        if (sample == 0 || sample > samples) [[unlikely]] {
            failNumberPastCount(traceSpace(kLongestPrefix), numbers, "sample", sample, samples);
        }
        if (sample <= previous) [[unlikely]]
            failOutOfOrder(traceSpace(kLongestPrefix), numbers, "sample", sample, previous);
        previous = sample;
    }
}

// ---------------------------------------------------------------------------
// The chunks and the media data.

// The end of the top-level atom at `at`, an offset, or 0 where its bytes
// frame none. One that runs past the end of the file ends at its end: the
// file was cut short there, which the walk of the top level says.
std::uint64_t topLevelEnd(const std::uint64_t at) {
    const std::uint64_t left = walk.movieSize - at;
    if (left < 8) return 0;
    const unsigned char* const atom = walk.movieStart + at;
    std::uint64_t size = bigEndian32(atom);
    if (size == 1) {
        if (left < 16) return 0;
        size = bigEndian64(atom + 8);
        if (size < 16) return 0;
    } else if (size == 0) {
        size = left;
    } else if (size < 8) {
        return 0;
    }
    return size > left ? walk.movieSize : at + size;
}

// Reads the top-level atoms' framing once a walk, atoms the walk has not yet
// reached included (an "mdat" after its "moov"), and marks where they start.
void readTopLevel() {
    TopLevelMarks& top = ruleState.topLevel;
    top.count = 0;
    top.stride = 1;
    top.read = true;
    std::uint64_t at = 0;
    for (std::uint64_t index = 0; at != walk.movieSize; ++index) {
        const std::uint64_t end = topLevelEnd(at);
        if (end == 0) break;
        if (index % top.stride == 0) {
            if (top.count == kTopLevelMarks) {
                for (std::size_t i = 0; i < kTopLevelMarks / 2; ++i) top.marks[i] = top.marks[2 * i];
                top.count = kTopLevelMarks / 2;
                top.stride *= 2;
            }
            top.marks[top.count++] = at;
        }
        at = end;
    }
    top.framedEnd = at;
}

// A top-level atom's start and end, as offsets.
struct TopLevelAtom {
    std::uint64_t start;
    std::uint64_t end;
};

// The top-level atom that holds the byte at `offset`, below the framed end:
// from `last`, the atom found before, or from the nearest mark before it.
TopLevelAtom topLevelAtomAt(const std::uint64_t offset, const TopLevelAtom last) {
    if (offset >= last.start && offset < last.end) return last;
    const TopLevelMarks& top = ruleState.topLevel;
    std::size_t low = 0;
    std::size_t high = top.count;  // marks[low] <= offset < marks[high]
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (top.marks[middle] <= offset ? low : high) = middle;
    }
    std::uint64_t at = top.marks[low];
    if (last.end <= offset && last.end > at) at = last.end;
    for (;;) {
        const std::uint64_t end = topLevelEnd(at);
        if (offset < end) return {at, end};
        at = end;
    }
}

// Whether the top-level atom at `at` indexes or types the file, and holds no
// media data.
bool holdsNoMediaData(const std::uint64_t at) {
    const unsigned int type = bigEndian32(walk.movieStart + at + 4);
    return type == atomType("moov") || type == atomType("moof") || type == atomType("meta") || type == atomType("ftyp");
}

// The bytes that QuickTime's sound description at `entry` gives a packet
// of frames, in a track whose "stsz" counts frames (a sample size of 1); 0
// where it gives none.
struct SoundPackets {
    std::uint64_t framesPerPacket;
    std::uint64_t bytesPerPacket;
};

// QuickTime File Format, "Sound sample descriptions": version 0 of
// uncompressed sound holds its channels and bits a sample; version 1 its
// frames a packet and bytes a frame; version 2 its constant bytes and
// frames a packet.
SoundPackets soundPacketsOf(const unsigned char* entry) {
    const AtomFraming framing = framingOf(entry);
    const unsigned char* const fields = entry + framing.headerBytes;
    const std::uint64_t fieldBytes = framing.size - framing.headerBytes;
    if (fieldBytes < 28) return {0, 0};
    const unsigned int version = bigEndian16(fields + 8);
    if (version == 0) {
        const unsigned int format = bigEndian32(entry + 4);
        bool uncompressed = false;
        for (const unsigned int code : {atomType("raw "), atomType("twos"), atomType("sowt"), atomType("NONE"),
                                        atomType("in24"), atomType("in32"), atomType("fl32"), atomType("fl64")}) {
            uncompressed = uncompressed || format == code;
        }
        if (!uncompressed) return {0, 0};
        return {1, std::uint64_t{bigEndian16(fields + 16)} * ((bigEndian16(fields + 18) + 7) / 8)};
    }
    if (version == 1 && fieldBytes >= 44) return {bigEndian32(fields + 28), bigEndian32(fields + 36)};
    if (version == 2 && fieldBytes >= 64) return {bigEndian32(fields + 60), bigEndian32(fields + 56)};
    return {0, 0};
}

// The sound descriptions whose packets a chunk's length is read from: the
// first kMostSoundDescriptions of "stsd". A chunk of a later one is left
// unchecked, as one whose description gives no packets.
constexpr std::size_t kMostSoundDescriptions = 16;

// The sizes of a track's samples, read in order: "stsz"'s entries, or its
// one sample size; "stz2"'s fields of 4, 8 or 16 bits.
struct SampleSizes {
    const unsigned char* entries;
    std::uint64_t next;      // the next sample's index
    std::uint64_t constant;  // the one size of every sample, or 0
    unsigned int fieldBits;  // 0: a field size with no layout, the sizes unknown

    std::uint64_t sizesOf(const std::uint64_t samples) {
        if (constant != 0) return timesWithin(constant, samples);
        std::uint64_t bytes = 0;
        for (const std::uint64_t end = next + samples; next != end; ++next) {
            switch (fieldBits) {
                case 4:
                    bytes += (entries[next / 2] >> (next % 2 == 0 ? 4 : 0)) & 15;
                    break;
                case 8:
                    bytes += entries[next];
                    break;
                case 16:
                    bytes += bigEndian16(entries + 2 * next);
                    break;
                default:
                    bytes += bigEndian32(entries + 4 * next);
                    break;
            }
        }
        return bytes;
    }
};

SampleSizes sampleSizesOf(const unsigned char* sizes) {
    if (sizes == nullptr) return {nullptr, 0, 0, 0};
    const unsigned char* const payload = payloadOf(sizes);
    if (bigEndian32(sizes + 4) == atomType("stsz")) return {payload + 12, 0, bigEndian32(payload + 4), 32};
    const unsigned int bits = payload[7];
    return {payload + 12, 0, 0, bits == 4 || bits == 8 || bits == 16 ? bits : 0};
}

// ISO/IEC 14496-12, 8.7.5 and 8.1.1: each chunk of a track whose data is in
// this file lies in the file's media data: inside one top-level atom, not
// the "moov", "moof" or "meta" that indexes it nor the "ftyp". A chunk
// starts at its offset and holds its samples (8.7.4), or in a QuickTime
// sound track whose "stsz" counts frames, the packets of its frames. A
// chunk of no bytes, or whose length no description gives, need only start
// inside the file; one past the end of the file is a file cut short.
void checkChunks(const SampleTables& noted, const unsigned char* descriptions, const bool countsSoundFrames) {
    const unsigned char* const offsets = noted.tables[static_cast<std::size_t>(SampleTable::chunkOffsets)];
    const unsigned char* const runs = noted.tables[static_cast<std::size_t>(SampleTable::sampleToChunk)];
    const unsigned char* const offsetsPayload = payloadOf(offsets);
    const std::uint64_t chunks = bigEndian32(offsetsPayload + 4);
    const unsigned int offsetBytes = bigEndian32(offsets + 4) == atomType("co64") ? 8 : 4;
    SampleSizes sizes = sampleSizesOf(noted.tables[static_cast<std::size_t>(SampleTable::sampleSizes)]);

    SoundPackets sound[kMostSoundDescriptions] = {};
    if (countsSoundFrames && descriptions != nullptr) {
        const unsigned char* entry = payloadOf(descriptions) + 8;
        const unsigned char* const end = descriptions + framingOf(descriptions).size;
        for (std::size_t i = 0; i < kMostSoundDescriptions && end - entry >= 8; ++i) {
            sound[i] = soundPacketsOf(entry);
            entry += framingOf(entry).size;
        }
    }

    if (!ruleState.topLevel.read) readTopLevel();
    const unsigned char* run = runs == nullptr ? nullptr : payloadOf(runs) + 8;
    const unsigned char* const runsEnd = run + countOf(runs, 4) * 12;
    std::uint64_t perChunk = 0;
    std::uint64_t description = 0;
    TopLevelAtom last = {0, 0};
    for (std::uint64_t chunk = 1; chunk <= chunks; ++chunk) {
        if (run != runsEnd && bigEndian32(run) == chunk) {
            perChunk = bigEndian32(run + 4);
            description = bigEndian32(run + 8);
            run += 12;
        }
        const unsigned char* const entry = offsetsPayload + 8 + (chunk - 1) * offsetBytes;
        const std::uint64_t offset = offsetBytes == 8 ? bigEndian64(entry) : bigEndian32(entry);
        std::uint64_t length = 0;
        if (countsSoundFrames) {
            const SoundPackets packets =
                description - 1 < kMostSoundDescriptions ? sound[description - 1] : SoundPackets{};
            if (packets.framesPerPacket != 0) {
                length = timesWithin((perChunk + packets.framesPerPacket - 1) / packets.framesPerPacket,
                                     packets.bytesPerPacket);
            }
        } else if (sizes.fieldBits != 0) {
            length = sizes.sizesOf(perChunk);
        }
        if (length == 0) {
            if (offset >= walk.movieSize) [[unlikely]]
                failDataPastEnd(traceSpace(kLongestPrefix), offsets, offset);
            continue;
        }
        if (offset >= walk.movieSize || length > walk.movieSize - offset) [[unlikely]] {
            // The message names the chunk's last byte, which lies past the end.
            failDataPastEnd(traceSpace(kLongestPrefix), offsets, addWithin(offset, length - 1));
        }
        // Past bytes that frame no atom, the walk of the top level ends anyway.
        if (length > ruleState.topLevel.framedEnd || offset > ruleState.topLevel.framedEnd - length) continue;
        last = topLevelAtomAt(offset, last);
        if (length > last.end - offset || holdsNoMediaData(last.start)) [[unlikely]] {
            failChunkOutsideMediaData(offsets, chunk, length, offset);
        }
    }
}

// ISO/IEC 14496-12, 8.7.2: a data reference whose every entry is
// self-contained (flag 1) says that the track's data is in this file, so
// that its chunk offsets must lie inside it. Only the entries its count
// names are entries: a "free" or "skip" may follow them.
bool namesThisFile(const unsigned char* start) {
    const AtomFraming framing = framingOf(start);
    const unsigned char* const payload = start + framing.headerBytes;
    const unsigned char* entry = payload + 8;  // after version, flags and count
    const unsigned char* const end = start + framing.size;
    std::uint32_t entries = bigEndian32(payload + 4);
    if (entries == 0) return false;
    for (; entries != 0 && end - entry >= 8; --entries) {
        const AtomFraming entryFraming = framingOf(entry);
        const unsigned int type = bigEndian32(entry + 4);
        if (type != atomType("url ") && type != atomType("urn ") && type != atomType("alis")) return false;
        if (entryFraming.size < entryFraming.headerBytes + 4 || (entry[entryFraming.headerBytes + 3] & 1) == 0) {
            return false;
        }
        entry += entryFraming.size;
    }
    return true;
}

// The end hook of "minf", called when a table of its "stbl" holds entries:
// the rules of the tables together, which it holds with its data
// reference. Every table the "stbl" requires was walked and holds its
// entries; "stsc"'s runs start at 1 and go up.
void checkTrackTables(const LevelRules& mediaInformation) {
    const SampleTables& noted = ruleState.sampleTables;
    if (noted.sampleTable <= mediaInformation.start ||
        noted.sampleTable - mediaInformation.start >=
            static_cast<std::ptrdiff_t>(framingOf(mediaInformation.start).size)) {
        return;
    }
    const auto table = [](const SampleTable slot) {
        return ruleState.sampleTables.tables[static_cast<std::size_t>(slot)];
    };
    const unsigned char* const sizes = table(SampleTable::sampleSizes);
    const unsigned char* const runs = table(SampleTable::sampleToChunk);
    const unsigned char* const times = table(SampleTable::timeToSample);
    const std::uint64_t samples = countOf(sizes, 8);
    const std::uint64_t chunks = countOf(table(SampleTable::chunkOffsets), 4);
    // The "stbl" holds its one "stsd", a container of 8 bytes of header.
    const unsigned char* const descriptions = childOf(noted.sampleTable, 0, atomType("stsd"));

    checkRunBounds(runs, chunks, countOf(descriptions, 4));
    // ISO/IEC 14496-12, 8.6.1.2, 8.7.3 and 8.7.4: "stts", "stsz" (or "stz2")
    // and "stsc" over the chunks count the same samples. A table that holds
    // none, but "stsz", names the "stsz" that counts them.
    const unsigned char* const named = sizes != nullptr ? sizes : childOf(noted.sampleTable, 0, atomType("stsz"));
    const unsigned char* const sizesNamed = named != nullptr ? named : childOf(noted.sampleTable, 0, atomType("stz2"));
    const std::uint64_t timedSamples = samplesOfTimes(times);
    if (timedSamples != samples) [[unlikely]] {
        failSampleCount(times != nullptr ? times : childOf(noted.sampleTable, 0, atomType("stts")), timedSamples,
                        sizesNamed, samples);
    }
    const std::uint64_t chunkedSamples = samplesOfChunks(runs, chunks);
    if (chunkedSamples != samples) [[unlikely]] {
        failSampleCount(runs != nullptr ? runs : childOf(noted.sampleTable, 0, atomType("stsc")), chunkedSamples,
                        sizesNamed, samples);
    }
    checkSampleNumbers(table(SampleTable::syncSamples), samples);
    checkSampleNumbers(table(SampleTable::partialSyncSamples), samples);
    // ISO/IEC 14496-12, 8.6.4: "sdtp" holds a byte for each sample.
    if (const unsigned char* dependencies = table(SampleTable::dependencies)) {
        const std::uint64_t flaggedSamples = payloadSizeOf(dependencies) - 4;
        if (flaggedSamples != samples) [[unlikely]]
            failSampleCount(dependencies, flaggedSamples, sizesNamed, samples);
    }
    if (chunks != 0 && ruleState.trackDataReference != nullptr && namesThisFile(ruleState.trackDataReference)) {
        const bool countsSoundFrames = walk.trackMedia == atomType("soun") && sizes != nullptr &&
                                       bigEndian32(sizes + 4) == atomType("stsz") &&
                                       bigEndian32(payloadOf(sizes) + 4) == 1;
        checkChunks(noted, descriptions, countsSoundFrames);
    }
}

}  // namespace
