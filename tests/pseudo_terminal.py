# SPDX-License-Identifier: MIT
"""Runs a program with its standard error on a pseudo-terminal, for the
tests of what atomtrace writes for a person only."""
import fcntl
import os
import pty
import select
import struct
import subprocess
import termios


def start_on_terminal(command, columns=None, **popen_arguments):
    """`command` started with standard error on a pseudo-terminal,
    `columns` wide when given: the process and the terminal's end to read."""
    master, slave = pty.openpty()
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    child = subprocess.Popen(command, stderr=slave, **popen_arguments)
    os.close(slave)
    return child, master


def read_terminal(master, until=None):
    """What the terminal shows, up to its end, or up to `until` once seen
    (or ten seconds without a byte), each newline as CR LF."""
    shown = b""
    while until is None or until not in shown:
        if until is not None and not select.select([master], [], [], 10)[0]:
            break
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the child has closed its end
            break
        if not chunk:
            break
        shown += chunk
    return shown


def error_on_terminal(command, columns=None, **popen_arguments):
    """Everything `command` wrote to standard error, as the terminal shows
    it, and its exit status."""
    child, master = start_on_terminal(command, columns, **popen_arguments)
    error = read_terminal(master)
    status = child.wait()
    os.close(master)
    return error, status
