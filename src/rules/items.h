// SPDX-License-Identifier: MIT
// The rules of a "meta"'s items read together at its end: the item IDs that
// its "iinf", "iloc" and "ipma" boxes list, each once, the items that
// "iloc" and "ipma" name, listed by "iinf" (or, for "ipma", an entity group
// of "grpl"), the properties that "ipma" names, held by "ipco", and the
// extents in the "meta"'s "idat", inside it. Within a "meta" these boxes
// stand in any order, so they are read again from the mapping at its end,
// when the walk has framed every one of them. The IDs go into two bounded
// tables of the rules' state; a "meta" that lists more than a table holds
// leaves the rules that need it unchecked. A "meta" with none of these
// boxes, as a QuickTime one of "keys" and "ilst", costs a look at its
// children.
#pragma once

#include "../catalogue/layouts.h"
#include "../walker/trace_lines.h"
#include "../walker/walk_state.h"
#include "rule_state.h"
#include "sample_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

namespace {

// Big-endian fields read in order from `size` bytes at `bytes`: a field
// that the bytes lack reads as 0 and marks the reading cut, and so does
// every field after it.
struct PayloadFields {
    const unsigned char* bytes;
    std::uint64_t size;
    std::uint64_t at;
    bool cut;

    bool holds(const unsigned int width) const { return !cut && width <= size - at; }
    std::uint64_t take(const unsigned int width) {
        if (!holds(width)) {
            cut = true;
            return 0;
        }
        const unsigned char* const field = bytes + at;
        at += width;
        switch (width) {
            case 0: return 0;
            case 1: return field[0];
            case 2: return bigEndian16(field);
            case 4: return bigEndian32(field);
            case 8: return bigEndian64(field);
            default: {
                std::uint64_t value = 0;
                for (unsigned int i = 0; i < width; ++i) value = value << 8 | field[i];
                return value;
            }
        }
    }
};

PayloadFields payloadFieldsOf(const unsigned char* start) { return {payloadOf(start), payloadSizeOf(start), 0, false}; }

// ---------------------------------------------------------------------------
// The layouts read.

// An item of an "iloc" as its entry gives it, and one of its extents.
struct LocatedItem {
    std::uint64_t id;
    unsigned int method;  // construction method: 0 in a file, 1 in the "meta"'s "idat", 2 in another item
    std::uint64_t reference;  // data reference index: 0 for this file
    std::uint64_t base;
};
struct ItemExtent {
    std::uint64_t offset;
    std::uint64_t length;
};

// ISO/IEC 14496-12, 8.11.3: the fields of an "iloc" whose `payloadSize`
// bytes after its header are at `payload`, read in order. Each item goes to
// `item` once its fields before its extents are read, then each of its
// extents to `extent`. A field that the bytes lack goes to `lacking`, as
// the payload bytes that would hold it, and ends the reading. Returns the
// payload bytes its items take; versions past 2, and field sizes other than
// 0, 4 and 8, have no layout here, and take none.
template <typename Lacking, typename Item, typename Extent>
std::uint64_t readItemLocations(const unsigned char* payload, const std::uint64_t payloadSize, const Lacking& lacking,
                                const Item& item, const Extent& extent) {
    PayloadFields fields = {payload, payloadSize, 0, false};
    const auto field = [&fields, &lacking](const unsigned int bytes) {
        if (!fields.cut && !fields.holds(bytes)) lacking(fields.at + bytes);
        return fields.take(bytes);
    };
    const auto version = static_cast<unsigned int>(field(4) >> 24);
    if (version > 2) return 0;
    const auto sizes = static_cast<unsigned int>(field(2));
    const unsigned int offsetBytes = sizes >> 12;
    const unsigned int lengthBytes = sizes >> 8 & 15;
    const unsigned int baseBytes = sizes >> 4 & 15;
    const unsigned int indexBytes = version == 0 ? 0 : sizes & 15;
    for (const unsigned int bytes : {offsetBytes, lengthBytes, baseBytes, indexBytes}) {
        if (bytes != 0 && bytes != 4 && bytes != 8) return 0;
    }
    const std::uint64_t items = field(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < items && !fields.cut; ++i) {
        LocatedItem located{};
        located.id = field(version < 2 ? 2 : 4);
        located.method = version == 0 ? 0 : static_cast<unsigned int>(field(2) & 15);
        located.reference = field(2);
        located.base = field(baseBytes);
        const std::uint64_t extents = field(2);
        if (fields.cut) break;
        item(located);
        for (std::uint64_t e = 0; e < extents; ++e) {
            field(indexBytes);
            const std::uint64_t offset = field(offsetBytes);
            const std::uint64_t length = field(lengthBytes);
            if (fields.cut) break;
            extent(located, ItemExtent{offset, length});
            // Extents without bytes of their own are all alike.
            if (indexBytes + offsetBytes + lengthBytes == 0) break;
        }
    }
    return fields.at;
}

// ISO/IEC 14496-12, 8.11.6: the item ID of the "infe" at `entry`, 16 bits
// before version 3 and 32 bits in it; false for a later version, or an
// entry too short to hold it.
bool readItemInfoId(const unsigned char* entry, std::uint32_t& id) {
    PayloadFields fields = payloadFieldsOf(entry);
    const auto version = static_cast<unsigned int>(fields.take(4) >> 24);
    if (version > 3) return false;
    id = static_cast<std::uint32_t>(fields.take(version < 3 ? 2 : 4));
    return !fields.cut;
}

// ISO/IEC 14496-12, 8.18.3: the group ID of the entity group at `group`,
// after its version and flags; false for one too short to hold it.
bool readGroupId(const unsigned char* group, std::uint32_t& id) {
    PayloadFields fields = payloadFieldsOf(group);
    fields.take(4);
    id = static_cast<std::uint32_t>(fields.take(4));
    return !fields.cut;
}

// ISO/IEC 23008-12, 9.3.2: the entries of the "ipma" at `start`, read as
// far as its bytes hold them: each item's ID (16 bits in version 0, 32 in
// version 1) goes to `entry`, then the index of each property associated
// with it (7 bits, or 15 where its flags have 1; 0 for none) to
// `property`. A later version has no layout here.
template <typename Entry, typename Property>
void readPropertyAssociations(const unsigned char* start, const Entry& entry, const Property& property) {
    PayloadFields fields = payloadFieldsOf(start);
    const std::uint64_t versionAndFlags = fields.take(4);
    const std::uint64_t version = versionAndFlags >> 24;
    if (fields.cut || version > 1) return;
    const bool wideIndex = (versionAndFlags & 1) != 0;
    for (std::uint64_t entries = fields.take(4); entries != 0 && !fields.cut; --entries) {
        const std::uint64_t id = fields.take(version == 0 ? 2 : 4);
        std::uint64_t associations = fields.take(1);
        if (fields.cut) return;
        entry(id);
        for (; associations != 0; --associations) {
            const std::uint64_t index = fields.take(wideIndex ? 2 : 1) & (wideIndex ? 0x7fff : 0x7f);
            if (fields.cut) return;
            property(index);
        }
    }
}

// The first child of the container at `start`, after the fixed header of
// its modern row, and the end of its children: the walk framed each.
struct Children {
    const unsigned char* first;
    const unsigned char* end;
};
Children childrenOf(const unsigned char* start) {
    const AtomFraming framing = framingOf(start);
    const unsigned char* const payload = start + framing.headerBytes;
    unsigned int media = 0;
    const std::uint64_t headerSize = modernHeaderSize(*findModernRow(bigEndian32(start + 4), Place::box), payload,
                                                      framing.size - framing.headerBytes, media);
    return {payload + headerSize, start + framing.size};
}

template <typename Visit>
void forEachChild(const unsigned char* start, const Visit& visit) {
    const Children children = childrenOf(start);
    for (const unsigned char* child = children.first; children.end - child >= 8; child += framingOf(child).size) {
        visit(child, bigEndian32(child + 4));
    }
}

// ---------------------------------------------------------------------------
// The messages, each about the box at `box`, at the "meta"'s depth.

// "Atom iinf at 300 lists item 3 more than once!"
[[noreturn, gnu::noinline, gnu::cold]] void failItemTwice(const unsigned char* box, const std::uint64_t item) {
    startTableMessage(traceSpace(kLongestPrefix), box);
    fail(VerdictKind::damaged, "Atom %s at %llu lists item %llu more than once!", codeText(bigEndian32(box + 4)).text,
         static_cast<unsigned long long>(movieOffset(box)), static_cast<unsigned long long>(item));
}

// "Atom ipma at 900 lists item 7, which ipma at 800 lists too!"
[[noreturn, gnu::noinline, gnu::cold]] void failItemInTwoBoxes(const unsigned char* box, const std::uint64_t item,
                                                               const unsigned char* first) {
    startTableMessage(traceSpace(kLongestPrefix), box);
    fail(VerdictKind::damaged, "Atom ipma at %llu lists item %llu, which ipma at %llu lists too!",
         static_cast<unsigned long long>(movieOffset(box)), static_cast<unsigned long long>(item),
         static_cast<unsigned long long>(movieOffset(first)));
}

// "Atom iloc at 300 names item 5, which iinf does not hold!"
[[noreturn, gnu::noinline, gnu::cold]] void failItemNotListed(const unsigned char* box, const std::uint64_t item) {
    startTableMessage(traceSpace(kLongestPrefix), box);
    fail(VerdictKind::damaged, "Atom %s at %llu names item %llu, which iinf does not hold!",
         codeText(bigEndian32(box + 4)).text, static_cast<unsigned long long>(movieOffset(box)),
         static_cast<unsigned long long>(item));
}

// "Atom iloc at 300 places item 2 past the end of idat!", or "in idat,
// which meta at 40 does not hold!" where the "meta" has none.
[[noreturn, gnu::noinline, gnu::cold]] void failOutsideItemData(const unsigned char* box, const std::uint64_t item,
                                                                const unsigned char* itemData,
                                                                const unsigned char* meta) {
    startTableMessage(traceSpace(kLongestPrefix), box);
    const auto offset = static_cast<unsigned long long>(movieOffset(box));
    if (itemData != nullptr) {
        fail(VerdictKind::damaged, "Atom iloc at %llu places item %llu past the end of idat!", offset,
             static_cast<unsigned long long>(item));
    }
    fail(VerdictKind::damaged, "Atom iloc at %llu places item %llu in idat, which meta at %llu does not hold!", offset,
         static_cast<unsigned long long>(item), static_cast<unsigned long long>(movieOffset(meta)));
}

// ---------------------------------------------------------------------------
// The tables of IDs.

// Adds `id` to `ids`; false once they are full.
bool addItemId(ItemIds& ids, const std::uint64_t id) {
    if (ids.count == kMostItemIds) return false;
    ids.ids[ids.count++] = static_cast<std::uint32_t>(id);
    return true;
}

// Sorts the IDs of `ids` from `from` on; returns one that stands there
// twice (the lowest), or `kNoRepeat`. Writers list items in the order of
// their IDs, which needs no sort.
constexpr std::uint64_t kNoRepeat = ~std::uint64_t{0};
std::uint64_t sortAndFindRepeat(ItemIds& ids, const std::size_t from) {
    std::uint32_t* const first = ids.ids + from;
    std::uint32_t* const last = ids.ids + ids.count;
    if (std::adjacent_find(first, last, std::greater_equal<>()) == last) return kNoRepeat;
    // A heap sort: libc++ keeps std::sort of plain integers in its library,
    // which the static builds for macOS do not link.
    std::make_heap(first, last);
    std::sort_heap(first, last);
    const std::uint32_t* const repeat = std::adjacent_find(first, last);
    return repeat == last ? kNoRepeat : *repeat;
}

bool holdsId(const ItemIds& ids, const std::size_t from, const std::size_t to, const std::uint64_t id) {
    return std::binary_search(ids.ids + from, ids.ids + to, static_cast<std::uint32_t>(id));
}

// ---------------------------------------------------------------------------
// The rules.

// The boxes of a "meta" that its items' rules read: the first of each, and
// which stand more than once, whose rules are left unchecked (a "meta"
// holds one of each).
enum class ItemBox : unsigned char { info, locations, data, groups, properties, count };
constexpr unsigned int kItemBoxTypes[] = {atomType("iinf"), atomType("iloc"), atomType("idat"), atomType("grpl"),
                                          atomType("iprp")};
static_assert(std::size(kItemBoxTypes) == static_cast<std::size_t>(ItemBox::count));

struct ItemBoxes {
    const unsigned char* first[static_cast<std::size_t>(ItemBox::count)];
    unsigned int several;  // a bit for each box that stands more than once

    // The box, or nullptr where it is missing or stands more than once.
    const unsigned char* single(const ItemBox box) const {
        return (several >> static_cast<unsigned int>(box) & 1) != 0 ? nullptr : first[static_cast<std::size_t>(box)];
    }
    bool once(const ItemBox box) const { return (several >> static_cast<unsigned int>(box) & 1) == 0; }
};

ItemBoxes itemBoxesOf(const unsigned char* meta) {
    ItemBoxes boxes{};
    forEachChild(meta, [&boxes](const unsigned char* child, const unsigned int type) {
        for (std::size_t box = 0; box < std::size(kItemBoxTypes); ++box) {
            if (type != kItemBoxTypes[box]) continue;
            if (boxes.first[box] == nullptr) {
                boxes.first[box] = child;
            } else {
                boxes.several |= 1u << box;
            }
        }
    });
    return boxes;
}

// ISO/IEC 14496-12, 8.11.6: the IDs of the items of the "iinf" at
// `itemInfo`, each once, sorted into `known`. False where they are not all
// known: an entry of a later version, or more than the table holds.
bool readItemInfo(const unsigned char* itemInfo, ItemIds& known) {
    bool complete = true;
    forEachChild(itemInfo, [&complete, &known](const unsigned char* entry, const unsigned int type) {
        std::uint32_t id = 0;
        if (type != atomType("infe") || !complete) return;
        complete = readItemInfoId(entry, id) && addItemId(known, id);
    });
    if (!complete) return false;
    const std::uint64_t repeat = sortAndFindRepeat(known, 0);
    if (repeat != kNoRepeat) [[unlikely]] failItemTwice(itemInfo, repeat);
    return true;
}

// The group IDs of the entity groups of the "grpl" at `groups`, sorted into
// `known` after its items. False where they are not all known.
bool readEntityGroups(const unsigned char* groups, ItemIds& known) {
    const std::size_t from = known.count;
    bool complete = true;
    forEachChild(groups, [&complete, &known](const unsigned char* group, unsigned int) {
        std::uint32_t id = 0;
        complete = complete && readGroupId(group, id) && addItemId(known, id);
    });
    // Sorted for the look-ups of "ipma", which name groups by their IDs.
    if (complete) sortAndFindRepeat(known, from);
    return complete;
}

// ISO/IEC 14496-12, 8.11.3, 8.11.6 and 8.11.11: an "iloc" lists each item
// once, each an item of "iinf", and the extents of an item of construction
// method 1 lie inside the "meta"'s "idat" (one of length 0, the whole of
// it, starts inside). `knownItems` counts the items of the table when they
// are all known, or is kNotAllKnown.
constexpr std::size_t kNotAllKnown = ~std::size_t{0};
void checkLocatedItems(const unsigned char* meta, const ItemBoxes& boxes, const std::size_t knownItems) {
    const unsigned char* const locations = boxes.single(ItemBox::locations);
    if (locations == nullptr) return;
    const unsigned char* const itemData = boxes.single(ItemBox::data);
    const std::uint64_t dataSize = itemData == nullptr ? 0 : payloadSizeOf(itemData);
    const ItemIds& known = ruleState.knownItems;
    ItemIds& listed = ruleState.listedItems;
    listed.count = 0;
    bool complete = true;
    readItemLocations(
        payloadOf(locations), payloadSizeOf(locations), [](std::uint64_t) {},
        [&](const LocatedItem& item) {
            if (knownItems != kNotAllKnown && !holdsId(known, 0, knownItems, item.id)) [[unlikely]] {
                failItemNotListed(locations, item.id);
            }
            complete = complete && addItemId(listed, item.id);
        },
        [&](const LocatedItem& item, const ItemExtent& extent) {
            if (item.method != 1 || !boxes.once(ItemBox::data)) return;
            const bool inside = item.base <= dataSize && extent.offset <= dataSize - item.base &&
                                extent.length <= dataSize - item.base - extent.offset;
            if (!inside) [[unlikely]] failOutsideItemData(locations, item.id, itemData, meta);
        });
    if (!complete) return;
    const std::uint64_t repeat = sortAndFindRepeat(listed, 0);
    if (repeat != kNoRepeat) [[unlikely]] failItemTwice(locations, repeat);
}

// The "ipma" of `properties` that lists `item` a second time, found again
// in file order, and its message.
[[gnu::noinline, gnu::cold]] void failAssociatedTwice(const unsigned char* properties, const std::uint64_t item) {
    const unsigned char* first = nullptr;
    forEachChild(properties, [item, &first](const unsigned char* associations, const unsigned int type) {
        if (type != atomType("ipma")) return;
        readPropertyAssociations(
            associations,
            [item, associations, &first](const std::uint64_t id) {
                if (id != item) return;
                if (first == associations) failItemTwice(associations, item);
                if (first != nullptr) failItemInTwoBoxes(associations, item, first);
                first = associations;
            },
            [](std::uint64_t) {});
    });
}

// ISO/IEC 23008-12, 9.3.1: the "ipma" boxes of an "iprp" list each item
// once, each an item of "iinf" or an entity group of "grpl", and name
// properties that its "ipco" holds. `knownIds` counts the IDs of the table
// when they are all known, items then groups, or is kNotAllKnown.
void checkPropertyAssociations(const ItemBoxes& boxes, const std::size_t knownItems, const std::size_t knownIds) {
    const unsigned char* const properties = boxes.single(ItemBox::properties);
    if (properties == nullptr) return;
    const unsigned char* const container = childOf(properties, 0, atomType("ipco"));
    if (container == nullptr) return;
    std::uint64_t held = 0;
    forEachChild(container, [&held](const unsigned char*, unsigned int) { ++held; });
    const ItemIds& known = ruleState.knownItems;
    ItemIds& listed = ruleState.listedItems;
    listed.count = 0;
    bool complete = true;
    forEachChild(properties, [&](const unsigned char* associations, const unsigned int type) {
        if (type != atomType("ipma")) return;
        readPropertyAssociations(
            associations,
            [&](const std::uint64_t id) {
                if (knownIds != kNotAllKnown && !holdsId(known, 0, knownItems, id) &&
                    !holdsId(known, knownItems, knownIds, id)) [[unlikely]] {
                    failItemNotListed(associations, id);
                }
                complete = complete && addItemId(listed, id);
            },
            [&](const std::uint64_t index) {
                if (index > held) [[unlikely]] {
                    failNumberPastCount(traceSpace(kLongestPrefix), associations, "property", index, held);
                }
            });
    });
    if (!complete) return;
    const std::uint64_t repeat = sortAndFindRepeat(listed, 0);
    if (repeat != kNoRepeat) [[unlikely]] failAssociatedTwice(properties, repeat);
}

// The rules of the items of the "meta" at `meta`, at its end.
void checkMetaItems(const unsigned char* meta) {
    const ItemBoxes boxes = itemBoxesOf(meta);
    if (boxes.first[static_cast<std::size_t>(ItemBox::info)] == nullptr &&
        boxes.first[static_cast<std::size_t>(ItemBox::locations)] == nullptr &&
        boxes.first[static_cast<std::size_t>(ItemBox::properties)] == nullptr) {
        return;
    }
    ItemIds& known = ruleState.knownItems;
    known.count = 0;
    // Without an "iinf", or where its items are not all known, no item is
    // named that it lacks; without all of the entity groups, no item of
    // "ipma".
    const unsigned char* const itemInfo = boxes.single(ItemBox::info);
    const bool itemsKnown = itemInfo != nullptr && readItemInfo(itemInfo, known);
    const std::size_t knownItems = itemsKnown ? known.count : kNotAllKnown;
    const unsigned char* const groups = boxes.single(ItemBox::groups);
    const bool groupsKnown =
        itemsKnown && boxes.once(ItemBox::groups) && (groups == nullptr || readEntityGroups(groups, known));
    checkLocatedItems(meta, boxes, knownItems);
    checkPropertyAssociations(boxes, knownItems, groupsKnown ? known.count : kNotAllKnown);
}

}  // namespace
