// SPDX-License-Identifier: MIT
// What the end-to-end tests expect of a run: its exact standard error, its
// status, and nothing on standard output; and one case of a walk table,
// its trace written out or made from its tree.
#pragma once

#include "atom_builder.h"
#include "run_atomtrace.h"

#include <gtest/gtest.h>

#include <ostream>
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

}  // namespace fixture
