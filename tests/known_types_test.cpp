// SPDX-License-Identifier: MIT
// The manual page lists the known atom types by the size of their fixed
// header; the list must be the catalogue's own, type for type.

#include "../src/catalogue.h"
#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

using TypesByHeader = std::map<std::string, std::set<std::string>>;

// The page's name for the fixed header of a catalogue row.
std::string headerLabel(const KnownAtom& known) {
    switch (known.rule) {
        case HeaderRule::container: return "container";
        case HeaderRule::leaf:
        case HeaderRule::fileType: return "leaf";
        case HeaderRule::fixed:
            return std::to_string(known.fixedSize) + (known.fixedSize == 1 ? " byte" : " bytes");
        case HeaderRule::mp4Audio: return "28 or 44 bytes";
    }
    return "?";
}

// The types of the "Known atom types" list: each ".It LABEL" row holds the
// ".Dq TYPE" lines below it, a blank in a type written as \~.
TypesByHeader typesOnThePage(const std::string& page) {
    TypesByHeader types;
    std::istringstream lines(page.substr(page.find(".Ss Known atom types")));
    std::string label;
    for (std::string line; std::getline(lines, line) && line != ".El";) {
        if (line.rfind(".It ", 0) == 0) label = line.substr(4);
        if (line.rfind(".Dq ", 0) != 0 || label.empty()) continue;
        std::string type = line.substr(4, line.find(' ', 4) - 4);
        if (const auto blank = type.find("\\~"); blank != std::string::npos) type.replace(blank, 2, " ");
        types[label].insert(type);
    }
    return types;
}

TEST(ManPage, ListsEveryKnownTypeUnderItsHeaderSize) {
    TypesByHeader catalogue;
    for (const KnownAtom& known : kCatalogue) {
        const char name[] = {static_cast<char>(known.type >> 24), static_cast<char>(known.type >> 16),
                             static_cast<char>(known.type >> 8), static_cast<char>(known.type), '\0'};
        catalogue[headerLabel(known)].insert(name);
    }
    EXPECT_EQ(typesOnThePage(fixture::readFile(ATOMTRACE_MAN_PAGE)), catalogue);
}

}  // namespace
