// SPDX-License-Identifier: MIT
// The atom types atomtrace knows, and for each the number of fixed header
// bytes that sit between the 8-byte atom header and the atom's children.
#pragma once

#include <array>
#include <cstddef>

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

enum class HeaderRule : unsigned char {
    container,  // no fixed header: everything after the atom header is child atoms
    leaf,       // the whole payload is fixed header, dumped and never walked
    fixed,      // a fixed header of the type's own size, then child atoms
    fileType,   // "ftyp": a leaf whose presence marks the file as MP4
    mp4Audio,   // "mp4a": its sound description is shorter in MP4 files
};

struct KnownAtom {
    unsigned int type;
    HeaderRule rule;
    unsigned char fixedSize = 0;
};

constexpr KnownAtom container(const unsigned int type) { return {type, HeaderRule::container}; }
constexpr KnownAtom leaf(const unsigned int type) { return {type, HeaderRule::leaf}; }
constexpr KnownAtom fixed(const unsigned int type, const unsigned char size) { return {type, HeaderRule::fixed, size}; }

constexpr KnownAtom kCatalogue[] = {
    container(atomType("cmov")), container(atomType("dinf")), container(atomType("edts")),
    container(atomType("gmhd")), container(atomType("hinf")), container(atomType("hnti")),
    container(atomType("mdia")), container(atomType("minf")), container(atomType("moov")),
    container(atomType("stbl")), container(atomType("trak")), container(atomType("tref")),
    container(atomType("udta")), container(atomType("wide")),

    leaf(atomType("????")), leaf(atomType("MCPS")), leaf(atomType("QDM2")), leaf(atomType("SVQ1")),
    leaf(atomType("SVQ3")), leaf(atomType("VP31")), leaf(atomType("WLOC")), leaf(atomType("agsm")),
    leaf(atomType("alaw")), leaf(atomType("alis")), leaf(atomType("cmvd")), leaf(atomType("elst")),
    leaf(atomType("esds")), leaf(atomType("free")), leaf(atomType("gmin")), leaf(atomType("h263")),
    leaf(atomType("hdlr")), leaf(atomType("hinv")), leaf(atomType("iods")), leaf(atomType("mdat")),
    leaf(atomType("mp4v")), leaf(atomType("name")), leaf(atomType("payt")), leaf(atomType("rpza")),
    leaf(atomType("sdp ")), leaf(atomType("stco")), leaf(atomType("stsc")), leaf(atomType("stsh")),
    leaf(atomType("stss")), leaf(atomType("stsz")), leaf(atomType("stts")), leaf(atomType("text")),
    leaf(atomType("twos")), leaf(atomType("ulaw")), leaf(atomType("url ")), leaf(atomType("wave")),
    {atomType("ftyp"), HeaderRule::fileType},

    fixed(atomType("rely"), 1),

    fixed(atomType("dcom"), 4), fixed(atomType("dmax"), 4), fixed(atomType("hint"), 4),
    fixed(atomType("npck"), 4), fixed(atomType("pmax"), 4), fixed(atomType("snro"), 4),
    fixed(atomType("tims"), 4), fixed(atomType("tmax"), 4), fixed(atomType("tmin"), 4),
    fixed(atomType("totl"), 4), fixed(atomType("tpay"), 4), fixed(atomType("tsro"), 4),

    fixed(atomType("dimm"), 8), fixed(atomType("dmed"), 8), fixed(atomType("dref"), 8),
    fixed(atomType("drep"), 8), fixed(atomType("maxr"), 8), fixed(atomType("nump"), 8),
    fixed(atomType("smhd"), 8), fixed(atomType("stsd"), 8), fixed(atomType("tpyl"), 8),
    fixed(atomType("trpy"), 8),

    fixed(atomType("vmhd"), 12),
    fixed(atomType("rtp "), 16),
    fixed(atomType("hmhd"), 20),
    fixed(atomType("mdhd"), 24),
    fixed(atomType("mp3 "), 28),
    fixed(atomType("Qclp"), 44),
    fixed(atomType("tkhd"), 84),
    fixed(atomType("mvhd"), 100),

    {atomType("mp4a"), HeaderRule::mp4Audio},
};

constexpr std::size_t kKnownAtomCount = std::size(kCatalogue);
static_assert(kKnownAtomCount == 83, "a row of the catalogue is missing or extra");

// No type may stand twice: the second row would never be found, and no
// multiplier below could give the two rows slots of their own.
static_assert([] {
    for (std::size_t i = 0; i < kKnownAtomCount; ++i) {
        for (std::size_t j = i + 1; j < kKnownAtomCount; ++j) {
            if (kCatalogue[i].type == kCatalogue[j].type) return false;
        }
    }
    return true;
}(), "a type stands twice in the catalogue");

// Each atom's type is looked up through a small hash table built from the
// catalogue at compile time: the slot of a type is the top bits of its
// product with a multiplier chosen so that no two known types share a slot.
constexpr unsigned int kSlotBits = 9;

constexpr unsigned int slotOf(const unsigned int type, const unsigned int multiplier) {
    return (type * multiplier) >> (32 - kSlotBits);
}

constexpr unsigned int kSlotMultiplier = [] {
    for (unsigned int multiplier = 0x9E3779B1u;; multiplier = multiplier * 1664525u + 1013904223u) {
        multiplier |= 1u;
        bool taken[1u << kSlotBits] = {};
        bool clash = false;
        for (const KnownAtom& known : kCatalogue) {
            bool& slot = taken[slotOf(known.type, multiplier)];
            clash = clash || slot;
            slot = true;
        }
        if (!clash) return multiplier;
    }
}();

// For each slot, the row of the type that hashes there. An empty slot holds
// the first row, whose type hashes to a slot of its own, so that no lookup
// can match it.
constexpr auto kSlots = [] {
    std::array<KnownAtom, 1u << kSlotBits> slots{};
    slots.fill(kCatalogue[0]);
    for (const KnownAtom& known : kCatalogue) slots[slotOf(known.type, kSlotMultiplier)] = known;
    return slots;
}();

// Whether `type` is known; if so, sets `headerSize` to its fixed header size
// for an atom of `size` bytes (at least 8). An "ftyp" atom anywhere in the
// file switches every later "mp4a" to its shorter MP4 layout.
bool isKnownAtom(const unsigned int type, const unsigned int size, unsigned int& headerSize) {
    static bool isMP4Format = false;
    const KnownAtom& entry = kSlots[slotOf(type, kSlotMultiplier)];
    if (entry.type != type) return false;
    switch (entry.rule) {
        case HeaderRule::container: headerSize = 0; break;
        case HeaderRule::fileType: isMP4Format = true; [[fallthrough]];
        case HeaderRule::leaf: headerSize = size - 8; break;
        case HeaderRule::fixed: headerSize = entry.fixedSize; break;
        case HeaderRule::mp4Audio: headerSize = isMP4Format ? 28 : 44; break;
    }
    return true;
}

}  // namespace
