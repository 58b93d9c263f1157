// SPDX-License-Identifier: MIT
// End-to-end tests of the rules of a "meta"'s items, read together at its
// end in modern mode: each item once in "iinf", "iloc" and "ipma"; the items
// of "iloc" in "iinf", those of "ipma" in "iinf" or among the entity groups
// of "grpl"; the properties of "ipma" within "ipco"; the extents of items
// in "idat" inside it. Each case is an image built from a few fields, its
// fault marked on the "meta" whose end reports it, and the whole trace is
// compared.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "walk_case.h"

using namespace fixture;

namespace {

Outcome runModern(const std::filesystem::path& movie) { return runWithArgv({"atomtrace", "--modern", movie.string()}); }

// An item of "iloc" with one extent: its construction method (0 in the
// file, 1 in "idat"), base offset, extent offset and length.
struct Located {
    std::uint32_t id;
    std::uint16_t method = 0;
    std::uint32_t base = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 1;
};
// In the "idat": an item of `length` bytes at `offset`.
Located inItemData(const std::uint32_t id, const std::uint32_t offset, const std::uint32_t length,
                   const std::uint32_t base = 0) {
    return {id, 1, base, offset, length};
}

// An entry of "ipma": an item and its associations, each an essential bit
// and a property index as the entry holds them.
struct Associated {
    std::uint32_t id;
    std::vector<std::uint16_t> properties;
};

constexpr std::size_t kNoItemData = ~std::size_t{0};

// An image's "meta", as its fields say; by default sound, of an item 1 in
// the file and an item 2 of the 8 bytes of its "idat", with 2 properties.
struct Image {
    std::vector<std::uint32_t> items = {1, 2};
    unsigned int entryVersion = 2;  // of each "infe": 3 has 32-bit IDs
    std::vector<Located> locations = {{1}, inItemData(2, 0, 8)};
    unsigned int locationsVersion = 1;  // of "iloc": 2 has 32-bit IDs
    std::vector<Associated> associations = {{1, {1, 2}}, {2, {1}}};
    unsigned int associationsVersion = 0;  // of "ipma": 1 has 32-bit IDs
    std::uint32_t associationsFlags = 0;   // 1: property indices of 15 bits
    std::vector<Associated> moreAssociations = {};  // a second "ipma", of 15-bit indices, where any
    std::size_t properties = 2;
    std::size_t itemData = 8;  // the bytes of "idat", or kNoItemData
    std::vector<std::uint32_t> groups = {};  // the IDs of the entity groups of a "grpl", where any
    bool itemInfoLast = false;          // the "iinf" after the other boxes, "idat" and "grpl" first
};

Bytes field(const std::uint32_t value, const bool wide) {
    return wide ? be32(value) : be16(static_cast<std::uint16_t>(value));
}

Atom itemInfo(const Image& image) {
    Atom list = atom("iinf", zeros(4) + be16(static_cast<std::uint16_t>(image.items.size())));
    for (const std::uint32_t id : image.items) {
        const Bytes version = {static_cast<char>(image.entryVersion), 0, 0, 0};
        list.children.push_back(atom("infe", version + field(id, image.entryVersion == 3) + be16(0) + "hvc1" + zeros(1)));
    }
    return list;
}

// Offsets, lengths and base offsets of 4 bytes, no extent index.
Atom itemLocations(const Image& image) {
    const bool wide = image.locationsVersion == 2;
    Bytes body = Bytes{static_cast<char>(image.locationsVersion), 0, 0, 0} + hex("4440") +
                 field(static_cast<std::uint32_t>(image.locations.size()), wide);
    for (const Located& item : image.locations) {
        body += field(item.id, wide) + (image.locationsVersion == 0 ? Bytes() : be16(item.method)) + be16(0) +
                be32(item.base) + be16(1) + be32(item.offset) + be32(item.length);
    }
    return atom("iloc", body);
}

Atom propertyAssociations(const std::vector<Associated>& entries, const unsigned int version,
                          const std::uint32_t flags) {
    Bytes body = be32(version << 24 | flags) + be32(static_cast<std::uint32_t>(entries.size()));
    for (const Associated& entry : entries) {
        body += field(entry.id, version == 1) + Bytes(1, static_cast<char>(entry.properties.size()));
        for (const std::uint16_t property : entry.properties) {
            body += (flags & 1) != 0 ? be16(property) : Bytes(1, static_cast<char>(property));
        }
    }
    return atom("ipma", body);
}

Atom itemProperties(const Image& image) {
    Atom container = atom("ipco");
    for (std::size_t i = 0; i < image.properties; ++i) container.children.push_back(atom("ispe", zeros(12)));
    Atom properties = atom("iprp", container,
                           propertyAssociations(image.associations, image.associationsVersion, image.associationsFlags));
    if (!image.moreAssociations.empty()) {
        properties.children.push_back(propertyAssociations(image.moreAssociations, 0, 1));
    }
    return properties;
}

// An "altr" group of items 1 and 2 for each group ID.
Atoms entityGroups(const Image& image) {
    if (image.groups.empty()) return {};
    Atom groups = atom("grpl");
    for (const std::uint32_t id : image.groups) {
        groups.children.push_back(atom("altr", zeros(4) + be32(id) + be32(2) + be32(1) + be32(2)));
    }
    return groups;
}

Atom handler(std::string_view media) { return atom("hdlr", zeros(8) + Bytes(media) + zeros(12)); }

Atom imageMeta(const Image& image, std::string_view media = "pict") {
    const Atoms itemData = image.itemData == kNoItemData ? Atoms() : Atoms(atom("idat", zeros(image.itemData)));
    const Atoms boxes = image.itemInfoLast
                            ? itemData + entityGroups(image) + itemProperties(image) + itemLocations(image) + itemInfo(image)
                            : Atoms(itemLocations(image)) + itemInfo(image) + itemProperties(image) + itemData +
                                  entityGroups(image);
    return atom("meta", zeros(4), handler(media), atom("pitm", zeros(4) + be16(1)), boxes);
}

const Atom kImageFileType = atom("ftyp", "mif1" + be32(0) + "mif1");
Atoms imageFile(const Image& image) { return kImageFileType + imageMeta(image); }

// Items from `first` to `last`.
std::vector<std::uint32_t> itemsFrom(const std::uint32_t first, const std::uint32_t last) {
    std::vector<std::uint32_t> ids(last - first + 1);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}
template <typename Make>
auto each(const std::vector<std::uint32_t>& ids, const Make& make) {
    std::vector<decltype(make(0u))> made;
    for (const std::uint32_t id : ids) made.push_back(make(id));
    return made;
}
// An image of `count` items, item 1 listed twice at the start of "iinf",
// "iloc" and "ipma" each: `count` + 1 entries in each, the last item last.
Image imageOfItems(const std::uint32_t count) {
    Image image;
    image.items = itemsFrom(1, count);
    image.items.insert(image.items.begin(), 1);
    image.locations = each(image.items, [](const std::uint32_t id) { return Located{id}; });
    image.associations = each(image.items, [](const std::uint32_t id) { return Associated{id, {1}}; });
    return image;
}
// The most IDs the rules keep of one "meta" in each of their tables.
constexpr std::uint32_t kMostItemIds = 4096;

// ---------------------------------------------------------------------------
// The cases.

// The offset of the `nth` atom of `type` in `file`, in file order.
std::string at(const Atoms& file, std::string_view type, const std::size_t nth = 0) {
    std::size_t seen = 0;
    for (const PlacedAtom& placed : placeAtoms(file)) {
        if (placed.type == type && seen++ == nth) return std::to_string(placed.offset);
    }
    throw std::logic_error("no such atom");
}

// `file`, whose `nth` atom of `type` ends the walk with "Atom TYPE at
// OFFSET `text`" at the end of the "meta" that holds it.
TreeCase faulty(const char* name, const Atoms& file, std::string_view type, const std::string& text,
                const std::size_t nth = 0) {
    const std::vector<PlacedAtom> placed = placeAtoms(file);
    std::size_t seen = 0;
    const auto box = std::find_if(placed.begin(), placed.end(), [&](const PlacedAtom& atom) {
        return atom.type == type && seen++ == nth;
    });
    const auto meta = std::find_if(std::make_reverse_iterator(box), placed.rend(), [](const PlacedAtom& atom) {
        return atom.type == "meta";
    });
    const Bytes message = "Atom " + Bytes(type) + " at " + std::to_string(box->offset) + " " + text;
    return {name, withAtom(file, meta->index, [&message](Atom& atom) { atom = atom.endingWith(message); }), 1};
}
TreeCase sound(const char* name, const Atoms& file) { return {name, file, 0}; }

// The other "ipma" of an image of two, the second listing item 2 again.
const Atoms kTwoAssociations = imageFile({.moreAssociations = {{2, {2}}}});
const Atoms kNoItemDataImage = imageFile({.itemData = kNoItemData});
// Two images, each with its own items: the second's "iloc" names item 3,
// which only the first's "iinf" lists.
const Atoms kSecondImageOwnItems =
    imageFile({.items = {1, 2, 3}}) + imageMeta({.locations = {{1}, {3}}, .associations = {{1, {1}}}});
// 300 properties, each named with an index of 15 bits, the first essential.
Image wideIndices(const std::uint16_t index) {
    return {.associations = {{1, {0x8001, index}}}, .associationsFlags = 1, .properties = 300};
}

std::vector<TreeCase> itemCases() {
    return {
        sound("sound_image", imageFile({})),
        sound("boxes_in_another_order", imageFile({.groups = {10}, .itemInfoLast = true})),
        sound("item_ids_of_32_bits",
              imageFile({.items = {1, 70000}, .entryVersion = 3, .locations = {{1}, {70000}}, .locationsVersion = 2,
                         .associations = {{70000, {1}}}, .associationsVersion = 1})),
        sound("iloc_of_version_0", imageFile({.locations = {{1}, {2}}, .locationsVersion = 0, .itemData = kNoItemData})),

        // Each item once.
        faulty("iinf_lists_an_item_twice", imageFile({.items = {1, 2, 1}}), "iinf", "lists item 1 more than once!"),
        faulty("iinf_after_the_others_lists_an_item_twice", imageFile({.items = {2, 2, 1}, .itemInfoLast = true}),
               "iinf", "lists item 2 more than once!"),
        faulty("iloc_lists_an_item_twice", imageFile({.locations = {{1}, inItemData(2, 0, 8), {1}}}), "iloc",
               "lists item 1 more than once!"),
        faulty("ipma_lists_an_item_twice", imageFile({.associations = {{2, {1}}, {1, {1}}, {2, {2}}}}), "ipma",
               "lists item 2 more than once!"),
        faulty("second_ipma_lists_an_item_again", kTwoAssociations, "ipma",
               "lists item 2, which ipma at " + at(kTwoAssociations, "ipma") + " lists too!", 1),
        sound("two_ipma_each_item_once", imageFile({.associations = {{1, {1}}}, .moreAssociations = {{2, {2}}}})),

        // The items that "iloc" and "ipma" name.
        faulty("iloc_names_an_item_iinf_lacks", imageFile({.locations = {{1}, {3}}}), "iloc",
               "names item 3, which iinf does not hold!"),
        faulty("ipma_names_an_item_iinf_lacks", imageFile({.associations = {{1, {1}}, {3, {1}}}}), "ipma",
               "names item 3, which iinf does not hold!"),
        faulty("ipma_names_32_bit_item_iinf_lacks",
               imageFile({.items = {1, 70000}, .entryVersion = 3, .locations = {{1}}, .associations = {{70001, {1}}},
                          .associationsVersion = 1}),
               "ipma", "names item 70001, which iinf does not hold!"),
        sound("ipma_names_an_entity_group", imageFile({.associations = {{1, {1}}, {10, {2}}}, .groups = {20, 10}})),
        faulty("ipma_names_neither_item_nor_group", imageFile({.associations = {{1, {1}}, {11, {2}}}, .groups = {10}}),
               "ipma", "names item 11, which iinf does not hold!"),
        faulty("iloc_names_no_entity_group", imageFile({.locations = {{1}, {10}}, .groups = {10}}), "iloc",
               "names item 10, which iinf does not hold!"),

        // Property indices: 0 is none, the count is the last.
        sound("property_index_0", imageFile({.associations = {{1, {0}}}})),
        sound("property_index_of_the_count_essential", imageFile({.associations = {{1, {0x82}}}})),
        faulty("property_index_past_the_count", imageFile({.associations = {{1, {1}}, {2, {3}}}}), "ipma",
               "names property 3 of 2!"),
        sound("property_index_of_15_bits", imageFile(wideIndices(0x8000 | 300))),
        faulty("property_index_of_15_bits_past_the_count", imageFile(wideIndices(301)), "ipma",
               "names property 301 of 300!"),

        // Extents in "idat": base offset and extent offset, then the length.
        sound("extent_ending_at_the_end_of_idat", imageFile({.locations = {{1}, inItemData(2, 4, 4)}})),
        faulty("extent_one_byte_past_idat", imageFile({.locations = {{1}, inItemData(2, 4, 5)}}), "iloc",
               "places item 2 past the end of idat!"),
        sound("extent_after_a_base_offset", imageFile({.locations = {{1}, inItemData(2, 0, 4, 4)}})),
        faulty("extent_past_idat_after_a_base_offset", imageFile({.locations = {{1}, inItemData(2, 1, 4, 4)}}),
               "iloc", "places item 2 past the end of idat!"),
        sound("extent_of_length_0_at_the_end_of_idat", imageFile({.locations = {{1}, inItemData(2, 8, 0)}})),
        faulty("extent_of_length_0_past_idat", imageFile({.locations = {{1}, inItemData(2, 9, 0)}}), "iloc",
               "places item 2 past the end of idat!"),
        faulty("extent_of_length_0_past_idat_by_its_base_offset",
               imageFile({.locations = {{1}, inItemData(2, 0, 0, 9)}}), "iloc", "places item 2 past the end of idat!"),
        faulty("extent_in_idat_of_a_meta_without_one", kNoItemDataImage, "iloc",
               "places item 2 in idat, which meta at " + at(kNoItemDataImage, "meta") + " does not hold!"),

        // Each "meta" on its own, at any depth.
        faulty("first_image_of_two", imageFile({.items = {1, 1, 2}}) + imageMeta({}), "iinf",
               "lists item 1 more than once!"),
        faulty("second_image_of_two", imageFile({}) + imageMeta({.associations = {{4, {1}}}}), "ipma",
               "names item 4, which iinf does not hold!", 1),
        faulty("second_image_with_items_of_the_first", kSecondImageOwnItems, "iloc",
               "names item 3, which iinf does not hold!", 1),
        faulty("meta_inside_a_movie",
               atom("ftyp", "isom" + be32(0)) + atom("moov", atom("rmra"), imageMeta({.locations = {{1}, {5}}}, "meta")),
               "iloc", "names item 5, which iinf does not hold!"),
        sound("meta_without_iinf_names_no_item",
              atom("ftyp", "isom" + be32(0)) +
                  atom("moov", atom("rmra"),
                       atom("meta", zeros(4), handler("meta"), itemLocations({.locations = {{7}}})))),

        // Past the tables the rules keep: a repeat within them is found,
        // one beyond them is left, and the rules of no table still hold.
        faulty("repeat_within_the_tables", imageFile(imageOfItems(kMostItemIds - 1)), "iinf",
               "lists item 1 more than once!"),
        sound("repeat_beyond_the_tables", imageFile(imageOfItems(kMostItemIds))),
        faulty("property_past_the_count_beyond_the_tables",
               imageFile([] {
                   Image image = imageOfItems(kMostItemIds);
                   image.associations.back().properties = {3};
                   return image;
               }()),
               "ipma", "names property 3 of 2!"),
    };
}

class ItemRules : public testing::TestWithParam<TreeCase> {};

TEST_P(ItemRules, WritesExactTraceAndStatus) {
    const TreeCase& itemCase = GetParam();
    TempDir dir;
    expectOutcome(runModern(dir.file("image", itemCase.file)),
                  sizeLine(itemCase.file.length()) + traceOf(itemCase.file, Mode::modern), itemCase.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemRules, testing::ValuesIn(itemCases()),
                         [](const testing::TestParamInfo<TreeCase>& test) { return std::string(test.param.name); });

// Check mode reports the same message on the file's line.
TEST(ItemRulesCheck, ReportsTheMessage) {
    TempDir dir;
    const Atoms file = imageFile({.locations = {{1}, {3}}});
    const std::filesystem::path image = dir.file("image.heic", file);
    const Outcome outcome = runWithArgv({"atomtrace", "--check", image.string()});
    const std::string message = "Atom iloc at " + at(file, "iloc") + " names item 3, which iinf does not hold!\n";
    const std::size_t found = outcome.standardOutput.find(message);
    ASSERT_NE(found, std::string::npos) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardOutput.rfind(image.string() + ": ", found), 0u) << outcome.standardOutput;
    EXPECT_EQ(outcome.status, 1);
}

}  // namespace
