// SPDX-License-Identifier: MIT
// What the end-to-end tests expect of a run: its exact standard error, its
// status, and nothing on standard output; and one case of a walk table.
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

}  // namespace fixture
