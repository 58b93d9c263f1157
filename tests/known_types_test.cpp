// SPDX-License-Identifier: MIT
// The manual page lists the known atom types by the size of their fixed
// header, those of classic mode and, by place, those of modern mode; each
// list must be the catalogue's own, type for type.

#include "../src/catalogue/catalogue.h"
#include "../src/catalogue/layouts.h"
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
    switch (layoutOf(known)) {
        case Layout::container: return "container";
        case Layout::leaf:
        case Layout::fileType: return "leaf";
        case Layout::fixed:
            return std::to_string(known.fixedSize) + (known.fixedSize == 1 ? " byte" : " bytes");
        case Layout::mp4Audio: return "28 or 44 bytes";
        default: break;  // modern mode's layouts, not on this list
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
        if (const auto blank = type.find("\\~"); blank != std::string::npos) type.replace(blank, 2, 1, ' ');
        types[label].insert(type);
    }
    return types;
}

std::string typeName(const unsigned int type) {
    return {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
            static_cast<char>(type)};
}

TEST(ManPage, ListsEveryKnownTypeUnderItsHeaderSize) {
    TypesByHeader catalogue;
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) {
        catalogue[headerLabel(kCatalogue[i])].insert(typeName(kCatalogue[i].type));
    }
    EXPECT_EQ(typesOnThePage(fixture::readFile(ATOMTRACE_MAN_PAGE)), catalogue);
}

// The page's name for where a modern row stands and what its header is.
inline std::string modernLabel(const KnownAtom& known) {
    const auto children = [](const Place place) -> std::string {
        switch (place) {
            case Place::userData: return "user data";
            case Place::anyLeaf: return "any codes";
            case Place::itemList: return "metadata items";
            case Place::wave: return "wave atoms";
            case Place::sampleEntry: return "sample descriptions";
            case Place::track: return "a track";
            case Place::trackMedia: return "the track's media";
            default: return "";
        }
    };
    std::string header;
    switch (layoutOf(known)) {
        case Layout::container:
            header = children(known.childPlace).empty() ? "container" : "container of " + children(known.childPlace);
            break;
        case Layout::fixed:
            header = std::to_string(known.fixedSize) + (known.fixedSize == 1 ? " byte" : " bytes");
            if (!children(known.childPlace).empty()) header += ", then " + children(known.childPlace);
            break;
        case Layout::metaBox: header = "4 bytes or none"; break;
        case Layout::itemInfo: header = "6 or 8 bytes"; break;
        case Layout::visualEntry: header = "78 bytes"; break;
        case Layout::audioEntry: header = "28, 44 or 64 bytes"; break;
        case Layout::rawEntry: header = "78 bytes, or as sound"; break;
        case Layout::handler: header = "leaf naming the track's media"; break;
        case Layout::leastLeaf: header = "leaf of at least " + std::to_string(known.fixedSize) + " bytes"; break;
        case Layout::versioned:
            header = "leaf of at least " + std::to_string(known.fixedSize) + " bytes, " +
                     std::to_string(known.version1Size) + " in version 1";
            break;
        case Layout::versionedTable:
            header = "leaf of at least 8 bytes and " + std::to_string(known.fixedSize) + " an entry, " +
                     std::to_string(known.version1Size) + " in version 1";
            break;
        default: header = "leaf"; break;
    }
    switch (known.place) {
        case Place::sampleEntry: return "sample description: " + header;
        case Place::wave: return "in a wave: " + header;
        case Place::listItem: return "in an ilst item: " + header;
        case Place::itemList: return "in an ilst: " + header;
        case Place::track: return "in a trak: " + header;
        case Place::trackMedia: return "in a track's mdia: " + header;
        default: return header;
    }
}

// The codes of the "Codes known in modern mode" list: each ".It LABEL" row
// holds ".Li" lines of codes below it, a blank written as \~, a backslash as
// \e, and a byte outside printable ASCII as \exNN.
TypesByHeader modernCodesOnThePage(const std::string& page) {
    TypesByHeader codes;
    std::istringstream lines(page.substr(page.find(".Ss Codes known in modern mode")));
    std::string label;
    for (std::string line; std::getline(lines, line) && line != ".El";) {
        if (line.rfind(".It ", 0) == 0) {
            label = line.substr(4);
            if (label.front() == '"') label = label.substr(1, label.size() - 2);
        }
        if (line.rfind(".Li ", 0) != 0 || label.empty()) continue;
        std::istringstream words(line.substr(4));
        for (std::string word; words >> word;) {
            std::string code;
            for (std::size_t i = 0; i < word.size(); ++i) {
                if (word.compare(i, 2, "\\~") == 0) {
                    code += ' ';
                    ++i;
                } else if (word.compare(i, 2, "\\&") == 0) {
                    ++i;
                } else if (word.compare(i, 3, "\\ex") == 0) {
                    code += static_cast<char>(std::stoi(word.substr(i + 3, 2), nullptr, 16));
                    i += 4;
                } else if (word.compare(i, 2, "\\e") == 0) {
                    code += '\\';
                    ++i;
                } else {
                    code += word[i];
                }
            }
            codes[label].insert(code);
        }
    }
    return codes;
}

TEST(ManPage, ListsEveryModernCodeWhereItStands) {
    TypesByHeader catalogue;
    for (std::size_t i = kClassicAtomCount; i < std::size(kCatalogue); ++i) {
        catalogue[modernLabel(kCatalogue[i])].insert(typeName(kCatalogue[i].type));
    }
    EXPECT_EQ(modernCodesOnThePage(fixture::readFile(ATOMTRACE_MAN_PAGE)), catalogue);
}

// A full box whose fields change size with its version keeps its layout
// when its code is given a rule of structure too: a row's layout and its
// rule are two things, and a dated 32-byte "mdhd" (version 0's 24 bytes of
// fields) or a 44-byte one (version 1's 36) is walked as such either way,
// never read as a table that counts its creation time's entries.
TEST(Layouts, VersionedBoxKeepsItsLayoutUnderARule) {
    for (const bool ruled : {false, true}) {
        KnownAtom row = versioned("mdhd", 24, 36);
        row.kind = rowKind(Layout::versioned, ruled);
        for (const std::uint64_t fields : {24u, 36u}) {
            std::string payload(fields, '\0');
            payload[0] = fields == 24 ? 0 : 1;  // the version
            payload[4] = '\xd4';               // a creation time, as any dated "mdhd" has
            payload[7] = '\x01';
            unsigned int media = 0;
            EXPECT_EQ(modernHeaderSize(row, reinterpret_cast<const unsigned char*>(payload.data()), fields, media),
                      fields)
                << (ruled ? "with a rule, " : "") << "version " << int{payload[0]};
        }
    }
}

}  // namespace
