// SPDX-License-Identifier: MIT
// The documents agree with the program: the manual page's OPTIONS name each
// option of the help once, with the same short form; its EXAMPLES lead with
// check mode and modern mode, and end with classic mode's; the README's
// first screen says what classic mode is for.

#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace fixture;

namespace {

// The lines of `text` from the one that is `first` to the one before the
// next that starts with `next`.
std::vector<std::string> section(const std::string& text, const std::string& first, const std::string& next) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && line.rfind(next, 0) == 0) break;
        if (line == first) inside = true;
        if (inside) lines.push_back(line);
    }
    return lines;
}

// The options of the help's lists, each with its short form or "".
std::map<std::string, std::string> optionsOfTheHelp() {
    const std::string help = runWithArgv({"atomtrace", "--help"}).standardOutput;
    const std::regex option(R"(^  (?:atomtrace )?(?:(-[A-Za-z]), )?(--[a-z0-9-]*) )");
    std::map<std::string, std::string> options = {{"--check", ""}};
    std::istringstream in(help);
    std::smatch found;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, found, option)) options[found[2]] = found[1];
    }
    return options;
}

TEST(Manual, OptionsNameEachOptionOnceWithItsShortForm) {
    const std::map<std::string, std::string> options = optionsOfTheHelp();
    ASSERT_GE(options.size(), 11u);
    // Each item of the section, as the options it names: ".It Fl q , Fl \-quiet".
    std::vector<std::set<std::string>> items;
    const std::regex flag(R"(\bFl ((?:\\-|[A-Za-z0-9])[^ ]*))");
    for (const std::string& line : section(readFile(ATOMTRACE_MAN_PAGE), ".Sh OPTIONS", ".Sh ")) {
        if (line.rfind(".It ", 0) != 0) continue;
        std::set<std::string> named;
        for (std::sregex_iterator at(line.begin(), line.end(), flag), end; at != end; ++at) {
            // Appended, not joined with +, which g++ 12 at -O3 wrongly takes for an overlapping copy.
            std::string option(1, '-');
            option += std::regex_replace((*at)[1].str(), std::regex(R"(\\-)"), "-");
            named.insert(option);
        }
        items.push_back(named);
    }
    for (const auto& [option, shortForm] : options) {
        SCOPED_TRACE(option);
        int naming = 0;
        for (const std::set<std::string>& named : items) {
            if (named.count(option) == 0) continue;
            ++naming;
            const std::set<std::string> expected =
                shortForm.empty() ? std::set<std::string>{option} : std::set<std::string>{shortForm, option};
            EXPECT_EQ(named, expected);
        }
        EXPECT_EQ(naming, 1);
    }
    EXPECT_EQ(items.size(), options.size()) << "the section names an option the help does not";
}

// The commands of EXAMPLES, in their order: check mode's first, then modern
// mode's; the last is classic mode's trace of a movie of its format.
TEST(Manual, ExamplesLeadWithCheckAndModernModes) {
    std::vector<std::string> commands;
    for (const std::string& line : section(readFile(ATOMTRACE_MAN_PAGE), ".Sh EXAMPLES", ".Sh ")) {
        if (line.rfind("$ atomtrace ", 0) == 0 || line.find("| atomtrace") != std::string::npos) {
            commands.push_back(line);
        }
    }
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0].rfind("$ atomtrace --check ", 0), 0u) << commands[0];
    const auto firstOther = std::find_if(commands.begin(), commands.end(),
                                         [](const std::string& line) { return line.find("--check") == std::string::npos; });
    ASSERT_NE(firstOther, commands.end());
    EXPECT_EQ(firstOther->rfind("$ atomtrace --modern ", 0), 0u) << *firstOther;
    EXPECT_EQ(commands.back(), "$ atomtrace example.mov");
}

// Within the first screen of the README, what classic mode is for.
TEST(Readme, FirstScreenSaysWhatClassicModeIsFor) {
    std::istringstream in(readFile(ATOMTRACE_README));
    std::string screen;
    std::string line;
    for (int lines = 0; lines < 24 && std::getline(in, line); ++lines) screen += line + " ";
    EXPECT_NE(screen.find("classic mode, is for movies of the classic QuickTime format and for the scripts that "
                          "rely on its trace"),
              std::string::npos)
        << screen;
}

}  // namespace
