#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The lines a trace writes for a person only: with standard error on a
terminal (a pseudo-terminal), the command that walks a file in modern mode
after classic mode's UNKNOWN message for a code modern mode knows, and the
line naming the help after the usage line of a trace given no movie or two;
with standard error on a pipe, not one byte of either, so that what a
script reads stays as it always was.

    terminal_lines_test.py ATOMTRACE
"""
import os
import struct
import subprocess
import sys
import tempfile

from pseudo_terminal import error_on_terminal

TRY_HELP = b"Try 'atomtrace --help'; atomtrace --check FILE... checks many files.\n"
HINT = b"atomtrace: this file uses atoms that classic mode does not know; atomtrace --modern %s walks it\n"


def atom(code, payload=b""):
    return struct.pack(">I", 8 + len(payload)) + code + payload


def run(atomtrace, arguments, folder, on_terminal):
    """Standard error of atomtrace run with `arguments` in `folder`, its
    newlines as written, and the exit status. Argument zero is "atomtrace",
    as the usage line then names it."""
    command = ["atomtrace"] + arguments
    if not on_terminal:
        result = subprocess.run(command, executable=atomtrace, cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return result.stderr, result.returncode
    error, status = error_on_terminal(command, executable=atomtrace, cwd=folder, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL)
    # The terminal turns each newline into CR LF.
    return error.replace(b"\r\n", b"\n"), status


def main():
    atomtrace = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="atomtrace-terminal-") as folder:
        # A fragment of a movie recorded today, under three names; a track
        # holding the code of an HEVC sample description; and a code that
        # no mode knows.
        fragment = atom(b"moof")
        trace = b"File size: 8\nmoof (8 bytes)\nUNKNOWN atom type moof\n"
        movies = {
            "clip.mp4": fragment,
            "-take 1.mp4": fragment,
            "a\\b\x1b[2J.mp4": fragment,
            "hevc.mov": atom(b"moov", atom(b"trak", atom(b"hvc1"))),
            "damaged.mov": atom(b"MOOV"),
        }
        for name, movie in movies.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(movie)
        cases = [
            # (arguments, on a terminal, standard error, status)
            (["clip.mp4"], True, trace + HINT % b"clip.mp4", 1),
            (["clip.mp4"], False, trace, 1),
            # Reached after "--", a name that reads as an option.
            (["--", "-take 1.mp4"], True, trace + HINT % b"-- -take 1.mp4", 1),
            # Escaped as paths are.
            (["a\\b\x1b[2J.mp4"], True, trace + HINT % b"a\\\\b\\x1b[2J.mp4", 1),
            (["hevc.mov"], True,
             b"File size: 24\nmoov (24 bytes)\n1:\ttrak (16 bytes)\n2:\t\thvc1 (8 bytes)\nUNKNOWN atom type hvc1\n"
             + HINT % b"hevc.mov", 1),
            # A code that modern mode does not know either: damage, likely.
            (["damaged.mov"], True, b"File size: 8\nMOOV (8 bytes)\nUNKNOWN atom type MOOV\n", 1),
            # Modern mode itself needs no hint.
            (["--modern", "--strict", "damaged.mov"], True,
             b"File size: 8\nMOOV (8 bytes at 0)\nUNKNOWN atom type MOOV at 0\n", 1),
            ([], True, b"Usage: atomtrace <quickTimeFileName>\n" + TRY_HELP, 1),
            ([], False, b"Usage: atomtrace <quickTimeFileName>\n", 1),
            (["clip.mp4", "hevc.mov"], True, b"Usage: atomtrace <quickTimeFileName>\n" + TRY_HELP, 1),
            (["clip.mp4", "hevc.mov"], False, b"Usage: atomtrace <quickTimeFileName>\n", 1),
            (["--modern"], False, b"Usage: atomtrace <quickTimeFileName>\n" + TRY_HELP, 1),
            # A message of its own comes with the usage line alone.
            (["--modren", "clip.mp4"], True,
             b'Unknown option "--modren"; did you mean "--modern"?\nUsage: atomtrace <quickTimeFileName>\n', 1),
        ]
        for arguments, on_terminal, expected, expected_status in cases:
            error, status = run(atomtrace, arguments, folder, on_terminal)
            where = "a terminal" if on_terminal else "a pipe"
            if error != expected or status != expected_status:
                failures.append(f"atomtrace {arguments!r} on {where} wrote {error!r} with status {status},"
                                f" not {expected!r} with status {expected_status}")
    for failure in failures:
        print(failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
