// SPDX-License-Identifier: MIT
// What the end-to-end tests expect of a run: its exact standard error, its
// status, and nothing on standard output; and one case of a walk table,
// its trace written out or made from its tree.
#pragma once

#include "atom_builder.h"
#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <vector>
#include <string>

namespace fixture {

inline void expectOutcome(const Outcome& outcome, const std::string& errorOutput, const int status) {
    EXPECT_EQ(outcome.errorOutput, errorOutput);
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.standardOutput, "");
}

// One file, its trace after the size line, and its exit status.
struct WalkCase {
    const char* name;
    Bytes file;
    Bytes trace;
    int status;
};

inline void PrintTo(const WalkCase& walkCase, std::ostream* out) { *out << walkCase.name; }

// One file built as a tree, whose trace comes from the tree, and its exit
// status.
struct TreeCase {
    const char* name;
    Atoms file;
    int status;
};

inline void PrintTo(const TreeCase& treeCase, std::ostream* out) { *out << treeCase.name; }

// Most cases are parts of a movie, and a file must hold a movie or a photo:
// a file whose top level holds no "moov", "moof", "meta" or "mdat" gets a
// reference movie's "moov", after its last atom, or before the first part
// that runs to the end of the file or frames no atom.
inline Atoms holdingAMovie(Atoms file) {
    const auto index = [](const Atom& part) {
        return part.kind == PartKind::atom &&
               (part.type == "moov" || part.type == "moof" || part.type == "meta" || part.type == "mdat");
    };
    const auto whole = [](const Atom& part) {
        return part.kind == PartKind::atom && (part.framing == Framing::plain || part.framing == Framing::wide);
    };
    if (std::any_of(file.parts.begin(), file.parts.end(), index)) return file;
    const auto at = std::find_if_not(file.parts.begin(), file.parts.end(), whole);
    file.parts.insert(at, atom("moov", atom("rmra")));
    return file;
}

template <std::size_t count>
std::vector<TreeCase> holdingMovies(const TreeCase (&cases)[count]) {
    std::vector<TreeCase> held(std::begin(cases), std::end(cases));
    for (TreeCase& treeCase : held) treeCase.file = holdingAMovie(treeCase.file);
    return held;
}

}  // namespace fixture
