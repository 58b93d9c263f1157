# SPDX-License-Identifier: MIT
"""What the two benchmarks share: wall time of a run, peak memory of a run,
the machine's load, and a table."""
import os
import subprocess
import time


def timed(argv, stderr=subprocess.DEVNULL):
    """Wall seconds of one run, its output thrown away."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=stderr)
    return time.perf_counter() - start


def fastest(programs, rounds):
    """The fastest wall time of each program over ROUNDS rounds, the
    programs taken in an order that turns by one each round, so that a
    drifting machine affects them all."""
    best = [float("inf")] * len(programs)
    for round_number in range(rounds):
        for step in range(len(programs)):
            index = (round_number + step) % len(programs)
            best[index] = min(best[index], timed(programs[index]))
    return best


def peak_rss_kb(argv):
    """Peak resident kilobytes of one run, as GNU time reports it (%M, the
    run's ru_maxrss). Linux counts in a program's peak the pages of the
    process it was started from, up to its exec: a run started from this
    Python would count Python's. GNU time is a small process of its own."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stdout"] + argv,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return int(result.stdout.split()[-1])


def high_water_kb(pid):
    """The peak resident kilobytes of a running process so far (VmHWM), or
    None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def load():
    """The machine's load averages and processor count, for the reader to
    judge the noise by."""
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} processors"


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    for index, row in enumerate([header] + rows):
        print("  ".join(str(cell).ljust(width) if column == 0 else str(cell).rjust(width)
                        for column, (cell, width) in enumerate(zip(row, widths))))
        if index == 0:
            print("  ".join("-" * width for width in widths))


def verdict(value, goal):
    return "met" if value <= goal else "NOT MET"
