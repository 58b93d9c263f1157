#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Check mode's progress line: on a terminal (a pseudo-terminal 40 columns
wide) it appears, never wider than the terminal, is erased at the end, and
the summary gives the time; with standard error on a pipe not one byte of it
is written. Standard output is the same either way.

    check_progress_test.py ATOMTRACE SAMPLE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from pseudo_terminal import error_on_terminal

ERASE = b"\r\x1b[K"
COLUMNS = 40


def run(atomtrace, folder, work, on_terminal):
    """Standard output and standard error of a check of `folder`."""
    out_path = os.path.join(work, "out")
    command = [atomtrace, "--check", "--jobs", "2", folder]
    with open(out_path, "wb") as out:
        if not on_terminal:
            result = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            error = result.stderr
        else:
            error, _ = error_on_terminal(command, COLUMNS, stdout=out, stdin=subprocess.DEVNULL)
    with open(out_path, "rb") as out:
        return out.read(), error


def main():
    atomtrace, sample = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="atomtrace-progress-") as work:
        folder = os.path.join(work, "Videos of a long trip to the sea")
        os.mkdir(folder)
        for i in range(300):
            shutil.copy(sample, os.path.join(folder, f"{i:03}.mov"))
        summary = b"atomtrace: 300 files checked: 300 ok, 0 broken, 0 unreadable; 0 skipped"

        piped_out, piped_error = run(atomtrace, folder, work, on_terminal=False)
        if piped_error != summary + b"\n":
            failures.append(f"with a pipe, standard error held {piped_error!r}")

        terminal_out, terminal_error = run(atomtrace, folder, work, on_terminal=True)
        if terminal_out != piped_out:
            failures.append("standard output differs between a terminal and a pipe")
        # The terminal turns each newline into CR LF.
        end = re.search(re.escape(summary) + rb"; \d+\.\d+ s\r\n$", terminal_error)
        if not end:
            failures.append(f"the summary on the terminal lacks its time: {terminal_error[-120:]!r}")
        else:
            progress = terminal_error[: end.start()]
            if not progress.endswith(ERASE):
                failures.append(f"the progress line is not erased at the end: {progress[-80:]!r}")
            drawn = [line for line in progress.split(ERASE) if line]
            if not drawn:
                failures.append("no progress line was drawn")
            for line in drawn:
                if not re.fullmatch(rb"\d+( of 300)? checked: .*", line, re.S):
                    failures.append(f"a progress line reads {line!r}")
                if len(line) >= COLUMNS or b"\n" in line:
                    failures.append(f"a progress line is wider than the terminal: {line!r}")
    for failure in failures:
        print(failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
