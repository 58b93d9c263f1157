#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times atomtrace in classic and in modern mode (--modern) on generated
inputs and on a real fragmented movie, each against its limit,

    cat INPUT TRACE > /dev/null

which reads the input and moves as many bytes as the mode's trace (written
to a file once, before the timing). Each round runs the four programs
(classic, its limit, modern, its limit) in an order that turns by one each
round, so that a drifting machine affects them all; a figure is the fastest
run of atomtrace over the fastest run of its limit. It prints one row per
input, the goals and whether each figure meets its goal, and each mode's
peak memory.

It fails (status 1) only when an input does not walk to the end with status
0, or when a run's memory, the input's pages aside, passes 4 MiB. Times
only report: a busy machine makes them noisy.

    bench.py ATOMTRACE WORKDIR [RUNS]

Needs GNU time (Debian package time); ffmpeg for the fragmented movie,
which is skipped without it.
"""
import os
import subprocess
import sys

# The modules beside this script, imported without leaving compiled copies
# in the source tree.
sys.dont_write_bytecode = True
import inputs  # noqa: E402
from measure import fastest, load, peak_rss_kb, print_table, timed, verdict  # noqa: E402

GOAL = 1.25  # atomtrace / limit, on every input in both modes
GOAL_TRACK_TREES_MODERN = 1.5
OWN_MEMORY_BOUND_KB = 4096  # a run's peak, the input's pages aside
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
MEMORY_RUNS = 3

MODES = (("classic", []), ("modern", ["--modern"]))


def write_trace(atomtrace, options, path):
    """Writes the mode's trace beside the input and returns its path, or
    exits when the walk does not end with status 0."""
    trace_path = f"{path}.{'modern' if options else 'classic'}.trace"
    with open(trace_path, "wb") as trace:
        status = subprocess.run([atomtrace, *options, path], stdout=subprocess.DEVNULL, stderr=trace).returncode
    if status != 0:
        with open(trace_path, "rb") as trace:
            last = trace.read().splitlines()[-1:] or [b"(no trace)"]
        sys.exit(f"{os.path.basename(path)} {' '.join(options) or 'classic'}: status {status}, not 0; "
                 f"the trace ends: {last[0].decode(errors='replace')}")
    return trace_path


def own_memory_kb(peak_kb, input_size):
    """A run's peak, the input's mapped pages aside: the input is counted as
    wholly resident, or as much of the peak as it can be."""
    input_kb = -(-input_size // (PAGE_KB * 1024)) * PAGE_KB
    return peak_kb - min(input_kb, peak_kb)


def measure(atomtrace, label, path, modes, runs):
    """One row: the input, then for each mode its trace's size, its figure,
    its peak memory and that memory the input aside; a line for each
    figure against its goal; whether the memory bound held."""
    size = os.path.getsize(path)
    programs, traces = [], []
    for _, options in modes:
        trace_path = write_trace(atomtrace, options, path)
        traces.append(trace_path)
        programs += [[atomtrace, *options, path], ["cat", path, trace_path]]
    for argv in programs:  # warm: the input and the traces in the page cache
        timed(argv)
    best = fastest(programs, runs)
    cells, verdicts, memory_ok = [label, f"{size / 1e6:.1f}"], [], True
    for name, _ in MODES:
        if name not in dict(modes):
            cells += ["-", "-", "-", "-"]
            continue
        index = [mode for mode, _ in modes].index(name)
        ratio = best[2 * index] / best[2 * index + 1]
        goal = GOAL_TRACK_TREES_MODERN if name == "modern" and label.startswith("track trees") else GOAL
        peak = max(peak_rss_kb(programs[2 * index]) for _ in range(MEMORY_RUNS))
        own = own_memory_kb(peak, size)
        memory_ok = memory_ok and own <= OWN_MEMORY_BOUND_KB
        cells += [f"{os.path.getsize(traces[index]) / 1e6:.1f}", f"{ratio:.2f}", f"{peak / 1024:.1f}",
                  f"{own / 1024:.2f}"]
        verdicts.append(f"{label}, {name}: {ratio:.2f} against a goal of {goal}: {verdict(ratio, goal)}")
    for trace_path in traces:
        os.remove(trace_path)
    return cells, verdicts, memory_ok


def main():
    atomtrace, workdir = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("bench.py needs GNU time at /usr/bin/time (Debian package time)")
    print(f"atomtrace / limit, {runs} interleaved rounds; {load()}", flush=True)

    tiny = inputs.tiny_movie(workdir)
    for _, options in MODES:
        os.remove(write_trace(atomtrace, options, tiny))
    base = {name: max(peak_rss_kb([atomtrace, *options, tiny]) for _ in range(MEMORY_RUNS))
            for name, options in MODES}
    os.remove(tiny)

    rows, verdicts, memory_ok = [], [], True
    for label, name, make in inputs.BUILT:
        path = os.path.join(workdir, name)
        with open(path, "wb") as out:
            out.write(make())
        row, row_verdicts, row_memory_ok = measure(atomtrace, label, path, MODES, runs)
        os.remove(path)
        rows.append(row)
        verdicts += row_verdicts
        memory_ok = memory_ok and row_memory_ok

    # Only modern mode knows a fragmented movie's atoms ("moof", "avc1"):
    # classic mode stops at the first of them with status 1.
    movie, reason = inputs.fragmented_movie(workdir)
    if movie is None:
        print(f"skipped the real fragmented movie: {reason}")
    else:
        label = f"real fragmented movie, {inputs.top_level_count(movie, b'moof'):,} moof"
        row, row_verdicts, row_memory_ok = measure(atomtrace, label, movie, MODES[1:], runs)
        os.remove(movie)
        rows.append(row)
        verdicts += row_verdicts
        memory_ok = memory_ok and row_memory_ok

    header = ("input", "in MB", "classic trace MB", "classic / limit", "classic peak MB", "classic own MB",
              "modern trace MB", "modern / limit", "modern peak MB", "modern own MB")
    print_table(header, rows)
    print(f"limit: cat INPUT TRACE > /dev/null, the mode's own trace; a figure is the fastest of {runs} runs "
          f"over the fastest of its limit's, taken in turn")
    print(f"peak: the most a run held (GNU time's %M, the most of {MEMORY_RUNS} runs); own: the peak less the "
          f"input's pages, counted as resident; on a movie of {len(inputs.one_track_movie())} bytes the peak is "
          f"{base['classic'] / 1024:.2f} MB classic and {base['modern'] / 1024:.2f} MB modern")
    print("classic mode stops at a fragmented movie's first atom that its catalogue lacks, with status 1: "
          "the movie is timed in modern mode only")
    print(f"goals: atomtrace / limit at most {GOAL} on every input in both modes, track trees in modern mode "
          f"at most {GOAL_TRACK_TREES_MODERN}")
    for line in verdicts:
        print(f"  {line}")
    print(f"bound: own memory at most {OWN_MEMORY_BOUND_KB // 1024} MiB in every run: "
          f"{'held' if memory_ok else 'BROKEN'}")
    print(f"at the end: {load()}")
    sys.exit(0 if memory_ok else 1)


if __name__ == "__main__":
    main()
