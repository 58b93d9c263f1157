// SPDX-License-Identifier: MIT
// The lookups of the catalogue: small hash tables built from its rows at
// compile time, so that an atom's type costs one shifted index.
#pragma once

#include "catalogue.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// The slot of `type` in a table of 2^bits slots: the top bits of its product
// with `multiplier`.
constexpr unsigned int slotOf(const unsigned int type, const unsigned int multiplier, const unsigned int bits) {
    return (type * multiplier) >> (32 - bits);
}

// A multiplier under which no two of the `count` different codes at `codes`
// share a slot of a table of 2^bits slots (a code may stand twice): the
// tables built with it need no probing.
constexpr unsigned int collisionFreeMultiplier(const unsigned int* codes, const std::size_t count,
                                               const unsigned int bits) {
    for (unsigned int multiplier = 0x9E3779B1u;; multiplier = multiplier * 1664525u + 1013904223u) {
        multiplier |= 1u;
        unsigned int holder[1u << 12] = {};  // the code in each slot, 0 for none
        bool clash = false;
        for (std::size_t i = 0; i < count && !clash; ++i) {
            unsigned int& slot = holder[slotOf(codes[i], multiplier, bits)];
            clash = slot != 0 && slot != codes[i];
            slot = codes[i];
        }
        if (!clash) return multiplier;
    }
}

// Each classic atom's type is looked up through a small hash table built
// from the catalogue at compile time, with no two known types in one slot.
constexpr unsigned int kSlotBits = 9;
constexpr unsigned int kSlotMultiplier = [] {
    unsigned int types[kClassicAtomCount] = {};
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) types[i] = kCatalogue[i].type;
    return collisionFreeMultiplier(types, kClassicAtomCount, kSlotBits);
}();

constexpr unsigned int classicSlotOf(const unsigned int type) { return slotOf(type, kSlotMultiplier, kSlotBits); }

// For each slot, the row of the type that hashes there. An empty slot holds
// the first row, whose type hashes to a slot of its own, so that no lookup
// can match it.
constexpr auto kSlots = [] {
    std::array<KnownAtom, 1u << kSlotBits> slots{};
    slots.fill(kCatalogue[0]);
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) slots[classicSlotOf(kCatalogue[i].type)] = kCatalogue[i];
    return slots;
}();

// The classic rows carry no rule of structure and need no escapes, so that
// their kind is their layout, read with no mask on the classic walk's path.
static_assert([] {
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) {
        if (hasStructureRule(kCatalogue[i]) || needsEscape(kCatalogue[i])) return false;
    }
    return true;
}());
constexpr Layout classicLayoutOf(const KnownAtom& row) { return static_cast<Layout>(row.kind); }

// Whether `type` is known; if so, sets `headerSize` to its fixed header size
// for an atom of `size` bytes (at least 8). An "ftyp" atom anywhere in the
// file sets `isMP4Format`, which switches every later "mp4a" to its shorter
// MP4 layout.
bool isKnownAtom(const unsigned int type, const std::uint64_t size, std::uint64_t& headerSize, bool& isMP4Format) {
    const KnownAtom& entry = kSlots[classicSlotOf(type)];
    if (entry.type != type) return false;
    switch (classicLayoutOf(entry)) {
        case Layout::container: headerSize = 0; break;
        case Layout::fileType: isMP4Format = true; [[fallthrough]];
        case Layout::leaf: headerSize = size - 8; break;
        case Layout::fixed: headerSize = entry.fixedSize; break;
        case Layout::mp4Audio: headerSize = isMP4Format ? 28 : 44; break;
        default: break;  // modern layouts: no classic row has one
    }
    return true;
}

// Modern mode's rows are found in two tables with room to spare: those of
// atoms among atoms (the box place, where most atoms stand) by type, and the
// others by type and place. Each row has the first free slot from the one
// its type hashes to. An empty slot holds a row of the classic place, which
// no modern lookup asks for.
constexpr unsigned int kModernSlotBits = 11;
constexpr unsigned int kModernSlotMask = (1u << kModernSlotBits) - 1;

constexpr unsigned int modernSlotOf(const unsigned int type) { return (type * 0x9E3779B1u) >> (32 - kModernSlotBits); }

constexpr auto modernSlots(const bool boxPlace) {
    std::array<KnownAtom, 1u << kModernSlotBits> slots{};
    slots.fill(kCatalogue[0]);
    for (std::size_t i = kClassicAtomCount; i < std::size(kCatalogue); ++i) {
        if ((kCatalogue[i].place == Place::box) != boxPlace) continue;
        unsigned int slot = modernSlotOf(kCatalogue[i].type);
        for (; slots[slot].place != Place::classic; slot = (slot + 1) & kModernSlotMask) {
            // A row of the same type and place stands in the way: building
            // the table stops the compile here.
            if (slots[slot].type == kCatalogue[i].type && slots[slot].place == kCatalogue[i].place) {
                throw "a type stands twice in one place of the catalogue";
            }
        }
        slots[slot] = kCatalogue[i];
    }
    return slots;
}
constexpr auto kBoxSlots = modernSlots(true);
constexpr auto kPlacedSlots = modernSlots(false);
static_assert(std::size(kCatalogue) < kBoxSlots.size() / 2, "the modern tables are too full to be quick");

[[gnu::always_inline]] inline const KnownAtom* findModernRow(const unsigned int type, const Place place) {
    const auto& slots = place == Place::box ? kBoxSlots : kPlacedSlots;
    for (unsigned int slot = modernSlotOf(type);; slot = (slot + 1) & kModernSlotMask) {
        const KnownAtom& row = slots[slot];
        if (row.type == type && (place == Place::box || row.place == place)) return &row;
        if (row.place == Place::classic) return nullptr;
    }
}

}  // namespace
