// SPDX-License-Identifier: MIT
// The rules of structure as the walk keeps them: every child code a row
// names has a role, a bit of the word a container's walk keeps of the
// children it has seen, and every row its sets of children as role bits.
// All of it is made from the rows of structure.h at compile time, so that a
// rule naming a new child code is one row.
#pragma once

#include "../catalogue/lookup.h"
#include "structure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// A container's walk keeps one bit for each role, in a word whose top bit
// no child has: the quick check at a container's end uses it.
using RoleBits = std::uint64_t;
constexpr std::size_t kMostRoles = 63;
constexpr RoleBits kNoChildRole = RoleBits{1} << kMostRoles;

// The child codes the rows name, each once, in the order they are named: a
// child's role is its place here. The two codes of a set of choices stand
// side by side ("stsz" or "stz2"), which the end of a container relies on
// (kSecondOfPair).
struct RoleCodes {
    unsigned int codes[kMostRoles];
    std::size_t count;
};

consteval RoleCodes roleCodes() {
    RoleCodes roles{};
    const auto add = [&roles](const CodeSet& set) {
        for (const unsigned int code : set.codes) {
            if (code == 0) break;
            bool named = false;
            for (std::size_t i = 0; i < roles.count; ++i) named = named || roles.codes[i] == code;
            if (named) continue;
            if (roles.count == kMostRoles) throw "the rules name more child codes than a level keeps roles for";
            roles.codes[roles.count++] = code;
        }
    };
    const auto addRow = [&add](const StructureRule& rule) {
        for (const CodeSet& set : rule.required) add(set);
        add(rule.single);
        add(rule.exempt);
    };
    for (const StructureRule& rule : kStructureRules) addRow(rule);
    addRow(kImageMetaRule);
    return roles;
}
constexpr RoleCodes kRoles = roleCodes();

// The role bits of a set of codes. (The throw stands inside the loop: g++ 10
// refuses a function whose last statement is one.)
constexpr RoleBits roleBits(const CodeSet& set) {
    RoleBits bits = 0;
    for (const unsigned int code : set.codes) {
        if (code == 0) break;
        for (std::size_t role = 0;; ++role) {
            if (role == kRoles.count) throw "a code of a rule has no role";
            if (kRoles.codes[role] == code) {
                bits |= RoleBits{1} << role;
                break;
            }
        }
    }
    return bits;
}

// A row of the rules with its sets as role bits, and what the end of a
// container checks before it calls the rule's end: the first child of each
// set it requires.
struct RoleRule {
    RoleBits required[kMostRequiredSets];
    RoleBits single;
    RoleBits exempt;
    RoleBits firstOfEachSet;
};

constexpr RoleRule roleRule(const StructureRule& rule) {
    RoleRule roles{};
    for (std::size_t i = 0; i < kMostRequiredSets; ++i) {
        const RoleBits set = roleBits(rule.required[i]);
        const RoleBits first = set & (~set + 1);
        // A set is one child, or two whose roles are side by side.
        if (set != first && set != (first | first << 1)) throw "a set of required children the walk cannot fold";
        roles.required[i] = set;
        roles.firstOfEachSet |= first;
    }
    roles.single = roleBits(rule.single);
    roles.exempt = roleBits(rule.exempt);
    return roles;
}

constexpr auto kRoleRules = [] {
    std::array<RoleRule, std::size(kStructureRules)> rules{};
    for (std::size_t i = 0; i < std::size(kStructureRules); ++i) rules[i] = roleRule(kStructureRules[i]);
    return rules;
}();
constexpr RoleRule kImageMetaRoles = roleRule(kImageMetaRule);

// The first role of each pair of choices: a second of the pair counts as
// the first where a container's end checks its required children, and is
// noted with the first's bit too (kStructureSlots). So no row may name the
// first of a pair as a child held once, or as one that lifts the
// requirements: its second would be taken for it.
constexpr RoleBits kSecondOfPair = [] {
    RoleBits firsts = 0;
    for (const RoleRule& rule : kRoleRules) {
        for (const RoleBits set : rule.required) {
            if (set != 0 && (set & (set - 1)) != 0) firsts |= set & (~set + 1);
        }
    }
    for (const RoleRule& rule : kRoleRules) {
        if (((rule.single | rule.exempt) & firsts) != 0) throw "a pair's first named as single or exempt";
    }
    return firsts;
}();

// Every rule and every role reaches a row of its code in modern mode,
// marked as named by the rules, where the walk finds its rule and role.
static_assert([] {
    const auto hasRow = [](const unsigned int type, const bool structured) {
        for (const KnownAtom& row : kCatalogue) {
            if (row.place != Place::classic && row.type == type && (!structured || hasStructureRule(row))) return true;
        }
        return false;
    };
    for (std::size_t i = 1; i < std::size(kStructureRules); ++i) {
        if (!hasRow(kStructureRules[i].type, true)) return false;
    }
    for (std::size_t role = 0; role < kRoles.count; ++role) {
        if (!hasRow(kRoles.codes[role], true)) return false;
    }
    return true;
}(), "a code of the rules of structure has no modern row");

// The role and rule of every code the rules name, found by its code through
// a small hash table built at compile time, with no two codes in one slot.
struct StructureSlot {
    unsigned int type;
    unsigned char structure;  // its row of kStructureRules (0: none)
    RoleBits role;            // its role's bit (0: none)
};
constexpr unsigned int kStructureSlotBits = 8;

constexpr unsigned int kStructureMultiplier = [] {
    unsigned int named[kMostRoles + std::size(kStructureRules)] = {};
    std::size_t count = 0;
    for (std::size_t role = 0; role < kRoles.count; ++role) named[count++] = kRoles.codes[role];
    for (std::size_t i = 1; i < std::size(kStructureRules); ++i) named[count++] = kStructureRules[i].type;
    return collisionFreeMultiplier(named, count, kStructureSlotBits);
}();

constexpr unsigned int structureSlotOf(const unsigned int type) {
    return slotOf(type, kStructureMultiplier, kStructureSlotBits);
}

constexpr auto kStructureSlots = [] {
    std::array<StructureSlot, 1u << kStructureSlotBits> slots{};
    for (std::size_t role = 0; role < kRoles.count; ++role) {
        StructureSlot& slot = slots[structureSlotOf(kRoles.codes[role])];
        slot.type = kRoles.codes[role];
        // The second of a pair of choices ("stz2") is noted as the first
        // too, so that a container's end needs one mask compare.
        const RoleBits bit = RoleBits{1} << role;
        slot.role = bit | ((bit >> 1) & kSecondOfPair);
    }
    for (std::size_t i = 1; i < std::size(kStructureRules); ++i) {
        StructureSlot& slot = slots[structureSlotOf(kStructureRules[i].type)];
        slot.type = kStructureRules[i].type;
        slot.structure = static_cast<unsigned char>(i);
    }
    return slots;
}();

// Looked up once an atom, for a row marked as named by the rules, where its
// line is written: the walk keeps its role for its parent's level.
[[gnu::always_inline]] inline const StructureSlot& findStructure(const unsigned int type) {
    static constexpr StructureSlot kNone = {0, 0, 0};
    const StructureSlot& slot = kStructureSlots[structureSlotOf(type)];
    return slot.type == type ? slot : kNone;
}

}  // namespace
