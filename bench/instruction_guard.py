#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts the instructions atomtrace executes, under valgrind's cachegrind,
on two generated inputs in both modes, and fails when a count passes its
budget:

  many atoms  a million 16-byte atoms: instructions per atom
  hex dumps   100,000 atoms of 2,000 header bytes: instructions per dumped byte

Modern mode (--modern) writes every atom's offset too. On the many atoms it
may cost at most MODERN_RATIO times what classic mode costs in the same run;
its hex dumps have classic mode's budget.

Instruction counts, unlike times, are the same on every run of the same
binary, so this guard holds on a busy machine. The budgets are about 15%
above the counts of the current code; a change that makes atomtrace slower
than that fails here.

    instruction_guard.py ATOMTRACE [VALGRIND]
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

# Budgets, about 15% above the counts measured when they were set.
BUDGET_PER_ATOM = 127.0
BUDGET_PER_DUMPED_BYTE = 2.38
MODERN_RATIO = 1.15


def atom(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def pattern(length, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(length))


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


def main():
    atomtrace = sys.argv[1]
    valgrind = sys.argv[2] if len(sys.argv) > 2 else "valgrind"
    failed = False
    with tempfile.TemporaryDirectory(prefix="atomtrace-instructions-") as workdir:
        cases = (
            ("many atoms", "atom", 1_000_000, lambda: b"".join(atom(b"free", pattern(8, i)) for i in range(1_000_000)),
             BUDGET_PER_ATOM),
            ("hex dumps", "dumped byte", 100_000 * 2000, lambda: atom(b"stts", pattern(2000, 3)) * 100_000,
             BUDGET_PER_DUMPED_BYTE),
        )
        classic_per_unit = {}
        for name, unit, units, make, budget in cases:
            path = os.path.join(workdir, name.replace(" ", "-"))
            with open(path, "wb") as out:
                out.write(make())
            for mode, options in (("classic", []), ("modern", ["--modern"])):
                per_unit = instructions(valgrind, atomtrace, options, path, workdir) / units
                limit = budget
                if mode == "modern" and name == "many atoms":
                    limit = round(classic_per_unit[name] * MODERN_RATIO, 3)
                classic_per_unit.setdefault(name, per_unit)
                verdict = "within" if per_unit <= limit else "OVER"
                print(f"{name}, {mode}: {per_unit:.3f} per {unit}; budget {limit} per {unit}: {verdict}")
                failed = failed or per_unit > limit
            os.remove(path)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
