// SPDX-License-Identifier: MIT
// The layouts of fixed headers that an atom's own bytes, or its track's
// media, decide: how many bytes sit between the atom header and its
// children.
#pragma once

#include "lookup.h"

#include <algorithm>
#include <cstdint>

namespace {

// The fixed header of a sound description, by the version at its bytes 8
// and 9: QuickTime's layouts of 28, 44 and 64 bytes. A description too
// short to hold a version is taken as version 0, and fails as too small; one
// of a version that has no layout here is dumped whole.
std::uint64_t soundDescriptionSize(const unsigned char* payload, const std::uint64_t payloadSize) {
    if (payloadSize < 10) return 28;
    switch (bigEndian16(payload + 8)) {
        case 0: return 28;
        case 1: return 44;
        case 2: return 64;
        default: return payloadSize;
    }
}

// What a code that has no row is, where any code may stand: a leaf (a
// child of "tref", "iref" or "keys", or a vendor's user data), or an item of
// an "ilst".
// Their lines write the code through the escapes.
constexpr KnownAtom kAnyLeaf = {0, rowKind(Layout::leaf, false, true), 0, Place::anyLeaf, {Place::box}};
constexpr KnownAtom kListItem = {0, rowKind(Layout::container, false, true), 0, Place::itemList, {Place::listItem}};

// The row of `type` in modern mode where it stands, at `place`, or nullptr
// when the type is not known there.
[[gnu::always_inline]] inline const KnownAtom* findModernAtom(const unsigned int type, const Place place) {
    const KnownAtom* row = findModernRow(type, place);
    if (row != nullptr) [[likely]] return row;
    switch (place) {
        case Place::anyLeaf: return &kAnyLeaf;
        case Place::itemList: return &kListItem;
        case Place::entryChild:
        case Place::wave:
        case Place::track:
        case Place::trackMedia: return findModernRow(type, Place::box);
        case Place::userData:
            // A vendor's user data, or a "\xa9nam": opaque, never wrong.
            row = findModernRow(type, Place::box);
            return row != nullptr ? row : &kAnyLeaf;
        default: return nullptr;
    }
}

// What a code is where it is not known: an opaque leaf, or, among sample
// descriptions, one laid out as its track's media is when that fits.
constexpr KnownAtom kUnknownAtom = {0, rowKind(Layout::leaf), 0, Place::unknown, {Place::box}};
constexpr KnownAtom kUnknownEntry = {0, rowKind(Layout::unknownEntry), 0, Place::unknown, {Place::entryChild}};

const KnownAtom& unknownAtomAt(const Place place) {
    return place == Place::sampleEntry ? kUnknownEntry : kUnknownAtom;
}

// Whether atoms frame the `bytesLeft` bytes at `cursor` exactly, one after
// the other, their sizes read as the walk reads them (a 64-bit size
// included), and four zero bytes allowed at the end as in a sample
// description. Their insides are not looked at.
bool atomsFill(const unsigned char* cursor, std::uint64_t bytesLeft) {
    while (bytesLeft != 0) {
        if (bytesLeft == 4 && bigEndian32(cursor) == 0) return true;
        if (bytesLeft < 8) return false;
        std::uint64_t size = bigEndian32(cursor);
        if (size == 1) {
            if (bytesLeft < 16) return false;
            size = std::uint64_t{bigEndian32(cursor + 8)} << 32 | bigEndian32(cursor + 12);
            if (size < 16) return false;
        }
        if (size < 8 || size > bytesLeft) return false;
        cursor += size;
        bytesLeft -= size;
    }
    return true;
}

// The fixed header size of a video sample description of `payloadSize`
// bytes at `payload`: its 78 bytes of fields, and, in QuickTime, the colour
// table that follows them at once when the colour table ID (the last 2 of
// those bytes, after the depth) is 0. The table is a seed (4 bytes), flags
// (2), the count of its entries less one (2), then 8 bytes an entry; the
// child atoms come after it. ISO/IEC 14496-12 writes -1 there, and has no
// table: a writer that left 0 there anyway has its child atoms at byte 78.
// So an ID of 0 is not taken at its word: the table is taken when it fits
// in the description and the atoms after it frame the rest, or when the
// atoms after the 78 bytes do not frame the rest either (the description is
// broken both ways, and the walk after the table says where); otherwise the
// child atoms come after the 78 bytes. A description too short for its 78
// bytes needs them.
constexpr std::uint64_t kVideoFields = 78;

[[gnu::noinline, gnu::cold]] std::uint64_t colourTableEnd(const unsigned char* payload,
                                                          const std::uint64_t payloadSize) {
    constexpr unsigned int kTableHeader = 8;  // seed, flags, count less one
    if (payloadSize - kVideoFields < kTableHeader) return kVideoFields;
    const std::uint64_t tableEnd =
        kVideoFields + kTableHeader + (std::uint64_t{bigEndian16(payload + kVideoFields + 6)} + 1) * 8;
    if (tableEnd > payloadSize) return kVideoFields;
    if (atomsFill(payload + tableEnd, payloadSize - tableEnd) ||
        !atomsFill(payload + kVideoFields, payloadSize - kVideoFields)) {
        return tableEnd;
    }
    return kVideoFields;
}

[[gnu::always_inline]] inline std::uint64_t videoDescriptionSize(const unsigned char* payload,
                                                                 const std::uint64_t payloadSize) {
    if (payloadSize < kVideoFields || bigEndian16(payload + kVideoFields - 2) != 0) [[likely]] return kVideoFields;
    return colourTableEnd(payload, payloadSize);
}

// The fixed header size of a sample description whose code is not known,
// of `payloadSize` bytes at `payload`, in a track whose media is
// `trackMedia`: the layout of a video or sound description, when the
// description holds it and the atoms after it fill the rest, and otherwise
// the whole payload, as a leaf's.
[[gnu::noinline, gnu::cold]] std::uint64_t unknownEntrySize(const unsigned char* payload,
                                                            const std::uint64_t payloadSize,
                                                            const unsigned int trackMedia) {
    std::uint64_t layoutSize = payloadSize;
    if (trackMedia == atomType("vide")) layoutSize = videoDescriptionSize(payload, payloadSize);
    if (trackMedia == atomType("soun")) layoutSize = soundDescriptionSize(payload, payloadSize);
    if (layoutSize > payloadSize || !atomsFill(payload + layoutSize, payloadSize - layoutSize)) return payloadSize;
    return layoutSize;
}

// The least size of the payload of a full box of a `versioned` or
// `versionedTable` row, whose `payloadSize` bytes are at `payload`, by its
// version: the size of that version's fields, or of a table's version,
// flags and entry count (8 bytes) and of its entries. A box too short for
// its version byte needs version 0's size, and a table too short for its
// entry count needs those 8 bytes. A version without a layout has no least
// size.
std::uint64_t versionedSize(const KnownAtom& row, const unsigned char* payload, const std::uint64_t payloadSize) {
    const unsigned int version = payloadSize >= 1 ? payload[0] : 0;
    if (version > 1) return 0;
    const unsigned int size = version == 0 ? row.fixedSize : row.version1Size;
    if (layoutOf(row) == Layout::versioned) return size;
    constexpr unsigned int kVersionFlagsAndCount = 8;
    if (payloadSize < kVersionFlagsAndCount) return kVersionFlagsAndCount;
    return kVersionFlagsAndCount + std::uint64_t{bigEndian32(payload + 4)} * size;
}

// The fixed header size of an atom of modern mode's `row`, whose
// `payloadSize` bytes after its header are at `payload`: a few layouts are
// told by their first bytes, and sample descriptions by `trackMedia`, the
// handler type of the track being walked, which a track's "hdlr" sets.
[[gnu::always_inline]] inline std::uint64_t modernHeaderSize(const KnownAtom& row, const unsigned char* payload,
                                                             const std::uint64_t payloadSize,
                                                             unsigned int& trackMedia) {
    if (isPlainLeaf(row)) [[likely]] return payloadSize;
    switch (layoutOf(row)) {
        case Layout::container: return 0;
        case Layout::fixed: return row.fixedSize;
        case Layout::metaBox:
            // An ISO "meta" starts with version 0 and flags 0; a QuickTime one
            // with the size of its "hdlr", never 0.
            return payloadSize >= 4 && bigEndian32(payload) == 0 ? 4 : 0;
        case Layout::itemInfo: return payloadSize >= 1 && payload[0] == 0 ? 6 : 8;
        case Layout::handler:
            if (payloadSize >= 12) trackMedia = bigEndian32(payload + 8);
            return payloadSize;
        case Layout::leastLeaf: return std::max<std::uint64_t>(row.fixedSize, payloadSize);
        case Layout::versioned:
        case Layout::versionedTable: return std::max(versionedSize(row, payload, payloadSize), payloadSize);
        case Layout::visualEntry: return videoDescriptionSize(payload, payloadSize);
        case Layout::audioEntry: return soundDescriptionSize(payload, payloadSize);
        case Layout::rawEntry:
            return trackMedia == atomType("vide") ? videoDescriptionSize(payload, payloadSize)
                                                  : soundDescriptionSize(payload, payloadSize);
        case Layout::unknownEntry: return unknownEntrySize(payload, payloadSize, trackMedia);
        default: return payloadSize;  // the leaf, and the classic layouts, which no modern row has
    }
}


}  // namespace
