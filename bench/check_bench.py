#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times check mode (atomtrace --check) with --jobs 1 and with its default
jobs, warm, on two sets of files:

  real movies  MOVIES copies (10,000 by default) of the real movies and
               photos tests/real_movies.sh makes with ffmpeg, GStreamer,
               heif-enc and avifenc, or of samples/sample.mov without them
  tiny files   TINY copies (a million by default) of a movie of one track,
               531 bytes

Both programs run in turn, RUNS rounds on the real movies and TINY_RUNS on
the tiny files (--jobs 1 takes tens of seconds on a million); a figure is
the fastest run. It prints files a second for each, their ratio, and the
parent's peak memory (and its workers') at 10,000, 100,000 and all the tiny
files, then the goals and whether each is met. Times only report; it fails
(status 1) only when a check does not end with status 0, every file ok.

    check_bench.py ATOMTRACE WORKDIR [RUNS [MOVIES [TINY [TINY_RUNS]]]]

The files stand 100 (real movies) or 1,000 (tiny files) to a folder.
"""
import os
import shutil
import subprocess
import sys
import threading
import time

# The modules beside this script, imported without leaving compiled copies
# in the source tree.
sys.dont_write_bytecode = True
import inputs  # noqa: E402
from measure import fastest, high_water_kb, load, print_table  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_MOVIES_SPEED_UP = 4.0  # default jobs against --jobs 1, 10,000 real movies
GOAL_MILLION_SECONDS = 5.0  # a million tiny files, default jobs
GOAL_MEMORY_GROWTH_KB = 512  # the parent's peak, from the fewest files to the most
TINY_PER_FOLDER = 1000


def real_movies(workdir):
    """The real movies, made once into WORKDIR/real, or the sample alone."""
    folder = os.path.join(workdir, "real")
    if not os.path.isdir(folder):
        subprocess.run(["bash", os.path.join(ROOT, "tests", "real_movies.sh"), "make", folder],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    movies = sorted(os.path.join(folder, name) for name in os.listdir(folder)) if os.path.isdir(folder) else []
    return movies or [os.path.join(ROOT, "samples", "sample.mov")]


def copy_movies(movies, count, folder):
    """COUNT copies of the movies, round robin, 100 to a folder."""
    for i in range(count):
        movie = movies[i % len(movies)]
        sub = os.path.join(folder, f"{i // 100:05}")
        if i % 100 == 0:
            os.makedirs(sub)
        shutil.copyfile(movie, os.path.join(sub, f"{i:07}-{os.path.basename(movie)}"))


def write_tiny_files(count, folder):
    """COUNT copies of the tiny movie, 1,000 to a folder; the folders."""
    movie = inputs.one_track_movie()
    folders = []
    for i in range(count):
        if i % TINY_PER_FOLDER == 0:
            folders.append(os.path.join(folder, f"{i // TINY_PER_FOLDER:04}"))
            os.makedirs(folders[-1])
        with open(os.path.join(folders[-1], f"{i:07}.mp4"), "wb") as out:
            out.write(movie)
    return folders


def checked(argv, count):
    """Runs a check once and exits unless it ends with status 0, a line for
    each of COUNT files."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = result.stdout.count(b"\n")
    if result.returncode != 0 or lines != count:
        failing = [line for line in result.stdout.decode(errors="replace").splitlines() if not line.endswith(": ok")]
        sys.exit(f"{' '.join(argv[:3])} ...: status {result.returncode}, {lines} lines for {count} files; "
                 f"{failing[:3]} {result.stderr.decode(errors='replace').strip()[-300:]}")


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(child) for child in listed.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return found


def peak_memory_kb(argv):
    """The peak resident kilobytes of the parent and the most of any one
    worker, from their VmHWM read every millisecond until they end (the
    last reading of each stands for its peak). Run straight from this
    Python, the parent's VmHWM is its own: a fresh address space starts a
    fresh mark."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    parent_peak, worker_peaks = 0, {}
    done = threading.Event()

    def sample():
        nonlocal parent_peak
        while not done.is_set():
            parent_peak = max(parent_peak, high_water_kb(child.pid) or 0)
            for worker in children(child.pid):
                worker_peaks[worker] = max(worker_peaks.get(worker, 0), high_water_kb(worker) or 0)
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    child.wait()
    done.set()
    sampler.join()
    return parent_peak, max(worker_peaks.values(), default=0)


def speed_row(label, atomtrace, paths, count, rounds, warm):
    """Files a second with --jobs 1 and with the default jobs, and their
    ratio."""
    one_job = [atomtrace, "--check", "--jobs", "1", *paths]
    default_jobs = [atomtrace, "--check", *paths]
    checked(default_jobs, count)  # also warms: every file in the page cache
    if warm:
        checked(one_job, count)
    one, default = fastest([one_job, default_jobs], rounds)
    return [label, f"{count:,}", f"{count / one:,.0f}", f"{one:.2f}", f"{count / default:,.0f}", f"{default:.2f}",
            f"{one / default:.2f}"], one, default


def main():
    atomtrace, workdir = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    movie_count = int(sys.argv[4]) if len(sys.argv) > 4 else 10_000
    tiny_count = int(sys.argv[5]) if len(sys.argv) > 5 else 1_000_000
    tiny_runs = int(sys.argv[6]) if len(sys.argv) > 6 else 2
    usable = len(os.sched_getaffinity(0))
    print(f"check mode, --jobs 1 against the default jobs (this machine: {os.cpu_count()} processors online, "
          f"{usable} this process may use); {load()}", flush=True)

    movies = real_movies(workdir)
    folder = os.path.join(workdir, "movies")
    copy_movies(movies, movie_count, folder)
    movie_row, one, default = speed_row(f"copies of {len(movies)} real movies", atomtrace, [folder], movie_count,
                                        runs, True)
    movies_speed_up = one / default
    shutil.rmtree(folder)

    folder = os.path.join(workdir, "tiny")
    folders = write_tiny_files(tiny_count, folder)
    tiny_row, _, tiny_default = speed_row(f"tiny files, {len(inputs.one_track_movie())} B", atomtrace, [folder],
                                          tiny_count, tiny_runs, False)
    memory_rows, parent_peaks = [], []
    for count in sorted({min(10_000, tiny_count), min(100_000, tiny_count), tiny_count}):
        parent, worker = peak_memory_kb([atomtrace, "--check", *folders[:-(-count // TINY_PER_FOLDER)]])
        memory_rows.append([f"{count:,}", f"{parent / 1024:.2f}", f"{worker / 1024:.2f}"])
        parent_peaks.append(parent)
    shutil.rmtree(folder)

    print_table(("files", "count", "--jobs 1 files/s", "s", "default files/s", "s", "speed-up"),
                [movie_row, tiny_row])
    print(f"fastest of {runs} rounds on the movies and {tiny_runs} on the tiny files, warm, lines to /dev/null")
    print_table(("tiny files", "parent peak MB", "largest worker peak MB"), memory_rows)
    print("peak: VmHWM of each process, read every millisecond while it runs, default jobs")
    growth = parent_peaks[-1] - parent_peaks[0]
    print("goals:")
    scale = "" if movie_count == 10_000 else f" (measured on {movie_count:,})"
    print(f"  10,000 real movies at least {GOAL_MOVIES_SPEED_UP:g} times faster with the default jobs than with "
          f"--jobs 1{scale}: {movies_speed_up:.2f}: {'met' if movies_speed_up >= GOAL_MOVIES_SPEED_UP else 'NOT MET'}")
    million = tiny_default * 1_000_000 / tiny_count
    scale = "" if tiny_count == 1_000_000 else f" (scaled from {tiny_count:,})"
    print(f"  a million tiny files in under {GOAL_MILLION_SECONDS:g} s with the default jobs{scale}: "
          f"{million:.2f} s: {'met' if million < GOAL_MILLION_SECONDS else 'NOT MET'}")
    print(f"  the parent's memory constant in the number of files (at most {GOAL_MEMORY_GROWTH_KB} KiB more from "
          f"{memory_rows[0][0]} to {memory_rows[-1][0]} files): {growth:+.0f} KiB: "
          f"{'met' if growth <= GOAL_MEMORY_GROWTH_KB else 'NOT MET'}")
    print(f"at the end: {load()}")


if __name__ == "__main__":
    main()
