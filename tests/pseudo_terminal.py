# SPDX-License-Identifier: MIT
"""Runs a program with its standard error on a pseudo-terminal, for the
tests of what atomtrace writes for a person only."""
import fcntl
import os
import pty
import struct
import subprocess
import termios


def error_on_terminal(command, columns=None, **popen_arguments):
    """Everything `command` wrote to standard error, a pseudo-terminal
    `columns` wide when given, as the terminal shows it (each newline as
    CR LF), and its exit status."""
    master, slave = pty.openpty()
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    child = subprocess.Popen(command, stderr=slave, **popen_arguments)
    os.close(slave)
    error = b""
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the child has closed its end
            break
        if not chunk:
            break
        error += chunk
    status = child.wait()
    os.close(master)
    return error, status
