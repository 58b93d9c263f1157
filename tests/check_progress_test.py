#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Check mode's progress line: on a terminal (a pseudo-terminal 40 columns
wide) it appears, with the files checked and found, files a second, the
time taken and the path being checked, never wider than the terminal nor
drawn more than ten times a second, is erased at the end, and the summary
gives the time; with standard error on a pipe not one byte of it is
written. Standard output is the same either way. With one job too, the path
of the file being walked shows. An interrupt (Ctrl-C) erases it before the
run ends, and the message that the lines could not be written starts a line
of its own.

    check_progress_test.py ATOMTRACE SAMPLE
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from pseudo_terminal import read_terminal, start_on_terminal

ERASE = b"\r\x1b[K"
COLUMNS = 40


PROGRESS = rb"\d+ checked of \d+ found, \d+ files/s, \d+\.\d s(: .*)?"


def run(atomtrace, folder, work, on_terminal, jobs="2", columns=COLUMNS):
    """Standard output and standard error of a check of `folder`."""
    out_path = os.path.join(work, "out")
    command = [atomtrace, "--check", "--jobs", jobs, folder]
    with open(out_path, "wb") as out:
        if not on_terminal:
            result = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            error = result.stderr
        else:
            child, master = start_on_terminal(command, columns, stdout=out, stdin=subprocess.DEVNULL)
            error = read_terminal(master)
            child.wait()
            os.close(master)
    with open(out_path, "rb") as out:
        return out.read(), error


def interrupted(atomtrace, sample):
    """Ctrl-C while the progress line is shown, as a list of files stays
    quiet: what the terminal shows at the end, and how the run ended."""
    reader, writer = os.pipe()
    command = [atomtrace, "--check", "--jobs", "2", "--files0-from", "-"]
    child, master = start_on_terminal(command, COLUMNS, stdout=subprocess.DEVNULL, stdin=reader)
    os.close(reader)
    os.write(writer, os.fsencode(sample) + b"\0")
    shown = read_terminal(master, until=b"checked")
    child.send_signal(signal.SIGINT)
    shown += read_terminal(master)
    child.wait()
    os.close(master)
    os.close(writer)
    return shown, child.returncode


def lines_lost(atomtrace, folder):
    """What the terminal shows when the lines cannot be written."""
    with open("/dev/full", "wb") as full:
        child, master = start_on_terminal([atomtrace, "--check", "--jobs", "2", folder], COLUMNS, stdout=full,
                                          stdin=subprocess.DEVNULL)
        shown = read_terminal(master)
        child.wait()
        os.close(master)
    return shown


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

        # With two jobs on a terminal 40 columns wide, and with one job on a
        # wide one, where the path of the file being walked must show whole.
        for jobs, columns in (("2", COLUMNS), ("1", 200)):
            terminal_out, terminal_error = run(atomtrace, folder, work, True, jobs, columns)
            if terminal_out != piped_out:
                failures.append(f"--jobs {jobs}: standard output differs between a terminal and a pipe")
            # The terminal turns each newline into CR LF.
            end = re.search(re.escape(summary) + rb"; (\d+\.\d+) s\r\n$", terminal_error)
            if not end:
                failures.append(f"--jobs {jobs}: the summary on the terminal lacks its time: {terminal_error[-120:]!r}")
                continue
            progress = terminal_error[: end.start()]
            if not progress.endswith(ERASE):
                failures.append(f"--jobs {jobs}: the progress line is not erased at the end: {progress[-80:]!r}")
            drawn = [line for line in progress.split(ERASE) if line]
            if not drawn:
                failures.append(f"--jobs {jobs}: no progress line was drawn")
            if len(drawn) > 10 * float(end.group(1)) + 2:
                failures.append(f"--jobs {jobs}: {len(drawn)} progress lines in {end.group(1)} s")
            for line in drawn:
                # At 40 columns the line is cut: only its start is whole.
                whole = re.fullmatch(PROGRESS, line, re.S) if columns > COLUMNS else re.match(rb"\d+ checked of", line)
                if not whole:
                    failures.append(f"--jobs {jobs}: a progress line reads {line!r}")
                if len(line) >= columns or b"\n" in line:
                    failures.append(f"--jobs {jobs}: a progress line is wider than the terminal: {line!r}")
            paths = [line for line in drawn if os.fsencode(folder) + b"/" in line]
            if columns > COLUMNS and not paths:
                failures.append(f"--jobs {jobs}: no progress line shows the path being checked: {drawn[:3]!r}")

        shown, status = interrupted(atomtrace, sample)
        if status != -signal.SIGINT:
            failures.append(f"an interrupted run ended with {status}, not by SIGINT")
        if b"checked" not in shown or not shown.endswith(ERASE):
            failures.append(f"the progress line is not erased on an interrupt: {shown[-80:]!r}")

        shown = lines_lost(atomtrace, folder)
        lost = b"atomtrace: the lines could not be written to standard output"
        if not re.search(rb"(\A|\n|" + re.escape(ERASE) + rb")" + re.escape(lost), shown):
            failures.append(f"the lines' loss is told after the progress line: {shown[:120]!r}")
    for failure in failures:
        print(failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
