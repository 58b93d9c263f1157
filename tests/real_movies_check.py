#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks atomtrace's modern mode on the real movies tests/real_movies.sh
made: every movie walks with status 0, and each of a dozen cut copies of it
ends with status 1 and one message as its last line. A cut on a top-level
atom boundary leaves every atom whole: its copy walks with status 0, unless
its chunk offsets or item extents point past the cut, or it holds no index
(an "mdat" without one, or only the atoms before it), which then end it. With --strict, a movie whose trace marks no
atom unknown walks the same, and any other ends at its first unknown atom
with "UNKNOWN atom type".

    real_movies_check.py BINARY FOLDER FAILED

FAILED is how many movies could not be made: each counts as a problem.
Exit status 0 when there is none, 1 when there is one, 77 when FOLDER holds
no movie.
"""

import os
import re
import subprocess
import sys
import tempfile

from movie_atoms import TopLevel

SKIPPED = 77

DEPTH_PREFIX = re.compile(r"^[0-9]+:\t*")
# The messages that end a walk, after their optional depth prefix.
MESSAGE = re.compile(
    r"^(Size [0-9]+ too small to be an atom at|Saw bad atom (size|type)|UNKNOWN atom type|"
    r"Atom size [0-9]+ at [0-9]+ is not large enough|Atoms nested deeper than|File \".*\" changed while|"
    r"Failed to read \"|Data at [0-9]+ named by|Atom .+? at [0-9]+ (lacks|holds|counts|stands))")
SIZE_MESSAGES = [
    re.compile(r"Size [0-9]+ too small to be an atom at [0-9]+!"),
    re.compile(r"Saw bad atom size [0-9]+ at [0-9]+ \(expected >= (8|16) and <= [0-9]+\)!"),
    re.compile(r"Atom size [0-9]+ at [0-9]+ is not large enough to hold this atom \(need [0-9]+\)!"),
]
# An "mdat" without an index, or the first atom of a file that holds none.
UNINDEXED = re.compile(r"Atom .+? at [0-9]+ stands in a file with no moov, moof or meta!")


def lines_of(trace):
    """The lines of a trace, without their depth prefixes."""
    return [DEPTH_PREFIX.sub("", line) for line in trace.splitlines()]


def verdict(trace, length):
    """How many lines of the trace are messages, and what its last line is:
    "size" for a message about a size, "data" for data past the end of a file
    of `length` bytes, "index" for a file that holds no index, or
    "other". A cut copy loses bytes and changes no type, so only these can be
    true of it."""
    lines = lines_of(trace)
    messages = sum(1 for line in lines if MESSAGE.match(line))
    last = lines[-1] if lines else ""
    past_the_end = re.compile(r"Data at [0-9]+ named by (stco|co64|iloc) at [0-9]+ lies past the end of the file "
                              rf"\({length} bytes\)!")
    if any(message.fullmatch(last) for message in SIZE_MESSAGES):
        kind = "size"
    elif past_the_end.fullmatch(last):
        kind = "data"
    elif UNINDEXED.fullmatch(last):
        kind = "index"
    else:
        kind = "other"
    return messages, kind


def largest_chunk_offset(trace):
    """The largest chunk offset in the "stco" and "co64" tables of a trace,
    from their dumps; -1 when a table is too long to be dumped. The dump's
    first two groups are the version, flags and count."""
    largest, table = 0, None
    for line in lines_of(trace):
        if table is not None:
            if not line.startswith(":"):
                return -1
            groups = line[1:].split(":")[2:]
            step = 2 if table == "co64" else 1
            for i in range(0, len(groups) - step + 1, step):
                largest = max(largest, int("".join(groups[i:i + step]), 16))
            table = None
        elif re.match(r"(stco|co64) \(", line):
            table = line[:4]
    return largest


def run(binary, path, *options):
    """The status and trace of atomtrace on the file at `path`."""
    walk = subprocess.run([binary, "--modern", *options, path], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return walk.returncode, walk.stderr.decode("latin-1")


def tail(trace, count):
    return "".join(f"  {line}\n" for line in trace.splitlines()[-count:])


def cut_offsets(top, length):
    """Where the copies are cut: the first bytes, around the end of the first
    top-level atom, inside the moov and the mdat, a spread over the file, one
    byte short, and every top-level boundary, where each atom is whole."""
    first = top.ends[0] if top.ends else length
    offsets = {1, 7, first, first + 4, first + 12, length // 4, length // 2, length * 3 // 4, length - 1}
    if top.moov is not None:
        offsets |= {top.moov[0] + 12, top.moov[0] + top.moov[1] // 2}
    if top.mdat is not None:
        offset, size = top.mdat
        offsets |= {offset + 9, offset + (size // 2 if size > 18 else 9)}
    offsets |= set(top.ends)
    return sorted(cut for cut in offsets if 0 < cut < length)


class Checker:
    def __init__(self, binary, scratch):
        self.binary = binary
        self.cut_path = os.path.join(scratch, "cut")
        self.problems = self.checked = self.cuts = self.unwhole = 0

    def fail(self, text, trace, count):
        print(text)
        print(tail(trace, count), end="")
        self.problems += 1

    def check_strict(self, name, path, trace):
        """--strict walks a movie of known atoms the same, and ends any other at its first unknown atom."""
        unknown = [line for line in trace.splitlines() if line.endswith(", unknown)")]
        status, strict = run(self.binary, path, "--strict")
        last = strict.splitlines()[-1] if strict else ""
        if not unknown and (status != 0 or strict != trace):
            self.fail(f"FAIL {name}: with --strict, status {status} or another trace, where no atom is unknown; "
                      "its trace ends:", strict, 4)
        elif unknown and (status != 1 or not last.startswith("UNKNOWN atom type ")):
            self.fail(f"FAIL {name}: with --strict, status {status}, where {len(unknown)} atom(s) are unknown; "
                      "its trace ends:", strict, 4)
        if unknown:
            types = sorted({DEPTH_PREFIX.sub("", line).lstrip(" \t").split(" ")[0] for line in unknown})
            print(f"{name}: {len(unknown)} unknown atom(s): {' '.join(types)} ")

    def check_cut(self, name, data, cut, top, boundaries, largest):
        """The copy of the movie cut to `cut` bytes ends as a shorter file can; None when it does, else why not."""
        with open(self.cut_path, "wb") as copy:
            copy.write(data[:cut])
        status, trace = run(self.binary, self.cut_path)
        messages, kind = verdict(trace, cut)
        one = status == 1 and messages == 1
        if top.open is not None and cut >= top.open + 8:
            # Inside a top-level atom that runs to the end of the file: the
            # cut shortens it, and it may still hold whole children, or the
            # data that a table before it names.
            if status == 0 or (one and kind in ("size", "data")):
                return None, trace
            return (f"FAIL {name} cut to {cut} bytes, inside its atom of size 0 at {top.open}: status {status}, "
                    "expected 0, or 1 and one message about a size or about data past the end as the last line; "
                    "its trace ends:"), trace
        if cut in boundaries:
            # Every atom is whole, but the prefix may hold chunk offsets or
            # item extents past its end, or an "mdat" without the index after it.
            top_types = {line[:4] for line in trace.splitlines() if re.match(r".... \(", line)}
            if status == 0:
                if "moov" in top_types and largest >= cut:
                    return (f"FAIL {name} cut to {cut} bytes, at a top-level atom boundary after its moov: status 0, "
                            f"expected 1 for its chunk offsets up to {largest}; its trace ends:"), trace
                if "mdat" in top_types and not top_types & {"moov", "moof", "meta"}:
                    return (f"FAIL {name} cut to {cut} bytes, at a top-level atom boundary with an mdat and no "
                            "index: status 0, expected 1; its trace ends:"), trace
                return None, trace
            if one and kind in ("data", "index"):
                self.unwhole += 1
                return None, trace
            return (f"FAIL {name} cut to {cut} bytes, at a top-level atom boundary: status {status}, expected 0, "
                    "or 1 and one message about data past the end or an mdat without an index; its trace ends:"), trace
        if one and kind in ("size", "data"):
            return None, trace
        return (f"FAIL {name} cut to {cut} bytes: status {status}, expected 1 and one message about a size or about "
                "data past the end as the last line; its trace ends:"), trace

    def check(self, path):
        name = os.path.basename(path)
        self.checked += 1
        status, trace = run(self.binary, path)
        if status != 0:
            self.fail(f"FAIL {name}: status {status} on the whole movie; its trace ends:", trace, 8)
            return
        self.check_strict(name, path, trace)
        with open(path, "rb") as movie:
            data = movie.read()
        top = TopLevel(data)
        largest = largest_chunk_offset(trace)
        for cut in cut_offsets(top, len(data)):
            self.cuts += 1
            problem, cut_trace = self.check_cut(name, data, cut, top, set(top.ends), largest)
            if problem is not None:
                self.fail(problem, cut_trace, 8)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary, folder, failed = argv[0], argv[1], int(argv[2])
    with tempfile.TemporaryDirectory(prefix="atomtrace-cut-") as scratch:
        checker = Checker(binary, scratch)
        for name in sorted(os.listdir(folder)):
            checker.check(os.path.join(folder, name))
    print(f"checked {checker.checked} movies and {checker.cuts} cut copies: {checker.problems} problem(s); "
          f"{checker.unwhole} cut at a top-level boundary named data past the cut or media data without an index")
    problems = checker.problems
    if failed != 0:
        print(f"{failed} movie(s) could not be made with the tools that are here")
        problems += failed
    if checker.checked == 0:
        print("skipped: no movie could be made")
        return SKIPPED
    return 0 if problems == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
