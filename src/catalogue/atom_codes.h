// SPDX-License-Identifier: MIT
// What an atom is to atomtrace: its type as a number, the place it stands
// in, the layout of its fixed header, and the row of the catalogue that
// says so.
#pragma once

#include <cstdint>

namespace {

// An atom type as the 32-bit big-endian value of its four bytes. Taking a
// string literal keeps trailing blanks visible ("url ") and turns a three- or
// five-letter typo into a compile error.
consteval unsigned int atomType(const char (&name)[5]) {
    return static_cast<unsigned int>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<unsigned int>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<unsigned int>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<unsigned int>(static_cast<unsigned char>(name[3]));
}

// Where an atom stands decides what its type means. The classic catalogue
// knows every type anywhere; modern mode looks a type up in the place its
// parent gives its children.
enum class Place : unsigned char {
    classic,      // the classic catalogue: any type, anywhere
    box,          // modern: an atom among atoms, at the top or in a container
    sampleEntry,  // modern: a child of "stsd", a sample description
    entryChild,   // modern: a child of a sample description (as a box)
    wave,         // modern: a child of a QuickTime "wave" (then as a box)
    userData,     // modern: a child of "udta" (as a box; any other code is a leaf)
    itemList,     // modern: a child of "ilst": any code, an item of metadata
    listItem,     // modern: a child of an "ilst" item
    anyLeaf,      // modern: a child of "tref", "iref" or "keys": any code, a leaf
    track,        // modern: a child of "trak" (as a box)
    trackMedia,   // modern: a child of a track's "mdia" (as a box), where its "hdlr" names its media
    unknown,      // modern: no place; the place of the rows a code takes where it is not known
};

// The layout of an atom's fixed header: what lies between its 8 or 16 bytes
// of size and type and its children.
enum class Layout : unsigned char {
    container,    // no fixed header: everything after the atom header is child atoms
    leaf,         // the whole payload is fixed header, dumped and never walked
    fixed,        // a fixed header of the type's own size, then child atoms
    fileType,     // classic "ftyp": a leaf whose presence marks the file as MP4
    mp4Audio,     // classic "mp4a": its sound description is shorter in MP4 files
    metaBox,      // "meta": an ISO full box (4 bytes of version and flags), or
                  // QuickTime's container, whose "hdlr" follows the header at once
    itemInfo,     // "iinf": version and flags, then an entry count of 2 bytes
                  // (version 0) or 4, then the item entries
    handler,      // a track's "hdlr": a leaf, whose handler type names the track's media
    leastLeaf,    // a leaf of at least its fixed size ("uuid" and its extended type)
    versioned,    // a full box whose fields change size with its version: a leaf of
                  // at least the size of its version's fields (0 or 1; any other
                  // version is dumped whole)
    versionedTable, // a full box that is a table: its version and flags, an entry
                  // count, then the entries, whose size changes with its version:
                  // a leaf of at least that size
    visualEntry,  // a video sample description: 78 bytes, a colour table when its
                  // ID says one follows (see videoDescriptionSize), then child atoms
    audioEntry,   // a sound sample description, laid out as its version says:
                  // 28 bytes (version 0), 44 (1) or 64 (2), then child atoms
    rawEntry,     // "raw ": video where the track's media is video, else sound
    unknownEntry, // a sample description of a code not known: laid out as its
                  // track's media is, video or sound, when that layout fits it
};

// A row's layout, whether the rules of structure name its code as well, and
// whether its type may need escapes on the trace's line, in one byte, so
// that a row takes 8. It is its own type, so that the byte can never be
// taken for a layout: layoutOf() gives the layout.
enum class RowKind : unsigned char {};
constexpr unsigned char kStructuredBit = 0x80;
// A row whose code holds a byte that is not written as it stands
// ("ms\x00\x02"), or that stands for any code (an item of an "ilst").
constexpr unsigned char kEscapedBit = 0x40;
constexpr RowKind rowKind(const Layout layout, const bool structured = false, const bool escaped = false) {
    return static_cast<RowKind>(static_cast<unsigned char>(layout) | (structured ? kStructuredBit : 0) |
                                (escaped ? kEscapedBit : 0));
}

// A row of the catalogue. It takes 8 bytes, so that the lookup tables built
// from the rows cost one shifted index an atom.
struct KnownAtom {
    unsigned int type;
    RowKind kind;
    unsigned char fixedSize = 0;  // versioned: the size of version 0's fields; a table: of its entries
    Place place = Place::classic;
    union {
        Place childPlace = Place::box;  // modern: where the atom's children stand
        unsigned char version1Size;     // versioned, a leaf: the same size in version 1
    };
};
static_assert(sizeof(KnownAtom) == 8);

constexpr Layout layoutOf(const KnownAtom& row) {
    return static_cast<Layout>(static_cast<unsigned char>(row.kind) & ~(kStructuredBit | kEscapedBit));
}
// Whether the rules of structure name the row's code: as a container or a
// table with a rule, or as a child that a rule names.
constexpr bool hasStructureRule(const KnownAtom& row) {
    return (static_cast<unsigned char>(row.kind) & kStructuredBit) != 0;
}
// Whether the line of an atom of this row must write its type through the
// escapes, not as its bytes stand.
constexpr bool needsEscape(const KnownAtom& row) { return (static_cast<unsigned char>(row.kind) & kEscapedBit) != 0; }
// A leaf with no rule, the most common row: one compare of the whole byte.
constexpr bool isPlainLeaf(const KnownAtom& row) { return row.kind == rowKind(Layout::leaf); }

constexpr unsigned int bigEndian16(const unsigned char* bytes) {
    return static_cast<unsigned int>(bytes[0]) << 8 | static_cast<unsigned int>(bytes[1]);
}

constexpr unsigned int bigEndian32(const unsigned char* bytes) {
    return bigEndian16(bytes) << 16 | bigEndian16(bytes + 2);
}

constexpr std::uint64_t bigEndian64(const unsigned char* bytes) {
    return std::uint64_t{bigEndian32(bytes)} << 32 | bigEndian32(bytes + 4);
}


}  // namespace
