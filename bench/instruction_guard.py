#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts the instructions atomtrace executes, under valgrind's cachegrind,
on four generated inputs in both modes, and fails when a count passes its
budget:

  many atoms   a million 16-byte atoms: instructions per atom
  hex dumps    100,000 "stts" tables of 2,000 bytes, each as long as its
               entry count says: instructions per dumped byte
  track trees  a "moov" of 50,000 "trak" trees, each holding the children
               that its containers require: instructions per atom
  deep trees   50 chains of "udta" nested 1,000 deep, whose lines are
               mostly their depth prefixes: instructions per atom

Modern mode (--modern) writes every atom's offset too, and checks that each
container holds its required children and each table its entries. On the
many atoms, the track trees and the deep trees it may cost at most MODERN_RATIOS times what
classic mode costs in the same run; its hex dumps have classic mode's
budget.

Instruction counts, unlike times, are the same on every run of the same
binary, so this guard holds on a busy machine. The budgets are about 15%
above the counts of the current code; a change that makes atomtrace slower
than that fails here.

    instruction_guard.py ATOMTRACE [VALGRIND]
"""
import os
import re
import subprocess
import sys
import tempfile

# Budgets, about 15% above the counts measured when they were set.
BUDGET_PER_ATOM = 106.0
BUDGET_PER_DUMPED_BYTE = 2.38
BUDGET_PER_TREE_ATOM = 204.0
BUDGET_PER_DEEP_ATOM = 287.0
# Modern mode's budget on an input, as a multiple of classic mode's count in
# the same run: on the track trees it checks the required children of seven
# containers and the entries of five tables and lists a track. About 3%
# above the ratios measured when they were set.
MODERN_RATIOS = {"many atoms": 1.15, "track trees": 1.65, "deep trees": 1.39}


# The inputs are those of the benchmark (bench/inputs.py), imported from
# beside this script without leaving compiled copies in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inputs import TRACKS, atom, one_track_movie, pattern, stts_table, track_trees  # noqa: E402

ATOMS_PER_TRACK = 17


def instructions(valgrind, atomtrace, options, path, workdir):
    out = os.path.join(workdir, "cachegrind.out")
    subprocess.run([valgrind, "--tool=cachegrind", "--cache-sim=no", f"--cachegrind-out-file={out}", atomtrace, *options,
                    path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(out) as counts:
        match = re.search(r"^summary:\s+(\d+)", counts.read(), re.M)
    os.remove(out)
    if not match:
        sys.exit(f"no instruction count from cachegrind for {path}")
    return int(match.group(1))


# Chains of "udta" each nested DEEP_LEVELS deep, which both modes walk: an
# atom's line there is mostly its depth prefix, a tab a level.
DEEP_TREES = 50
DEEP_LEVELS = 1000


def deep_trees():
    chain = atom(b"udta", b"")
    for _ in range(DEEP_LEVELS - 1):
        chain = atom(b"udta", chain)
    return one_track_movie() + chain * DEEP_TREES


def main():
    atomtrace = sys.argv[1]
    valgrind = sys.argv[2] if len(sys.argv) > 2 else "valgrind"
    failed = False
    with tempfile.TemporaryDirectory(prefix="atomtrace-instructions-") as workdir:
        cases = (
            ("many atoms", "atom", 1_000_000,
             lambda: one_track_movie() + b"".join(atom(b"free", pattern(8, i)) for i in range(1_000_000)),
             BUDGET_PER_ATOM),
            ("hex dumps", "dumped byte", 100_000 * 2000, lambda: one_track_movie() + stts_table(2008) * 100_000,
             BUDGET_PER_DUMPED_BYTE),
            ("track trees", "atom", TRACKS * ATOMS_PER_TRACK + 2, track_trees, BUDGET_PER_TREE_ATOM),
            ("deep trees", "atom", DEEP_TREES * DEEP_LEVELS, deep_trees, BUDGET_PER_DEEP_ATOM),
        )
        classic_per_unit = {}
        for name, unit, units, make, budget in cases:
            path = os.path.join(workdir, name.replace(" ", "-"))
            with open(path, "wb") as out:
                out.write(make())
            for mode, options in (("classic", []), ("modern", ["--modern"])):
                # A count is only worth its budget on a walk that ends cleanly.
                status = subprocess.run([atomtrace, *options, path], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, check=False).returncode
                if status != 0:
                    sys.exit(f"{name}, {mode}: status {status}, not 0")
                per_unit = instructions(valgrind, atomtrace, options, path, workdir) / units
                limit = budget
                if mode == "modern" and name in MODERN_RATIOS:
                    limit = round(classic_per_unit[name] * MODERN_RATIOS[name], 3)
                classic_per_unit.setdefault(name, per_unit)
                verdict = "within" if per_unit <= limit else "OVER"
                print(f"{name}, {mode}: {per_unit:.3f} per {unit}; budget {limit} per {unit}: {verdict}")
                failed = failed or per_unit > limit
            os.remove(path)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
