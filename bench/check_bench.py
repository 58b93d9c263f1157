#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times check mode on many small real movies and photos against the way
to check them one process a file:

    find FILES -type f -print0 | xargs -0 -P"$(getconf _NPROCESSORS_ONLN)" -n 1 atomtrace --modern

and prints one row for each count of files: the medians of both, warm,
their ratio, and check mode's memory, the most any one of its processes
held and the most all of them held at once, their shared pages counted
once. A second table gives check mode with --jobs 1 against its default
--jobs (the processors it may use), on the same files and on TINY files of
10 bytes each, 1000 to a folder: the fastest of the runs of each, files a
second, and how many times faster the default is. It measures; it judges
nothing.

    check_bench.py ATOMTRACE WORKDIR [RUNS] [COUNT...] [--tiny TINY]

The files are copies of the real movies tests/real_movies.sh makes (with
ffmpeg, GStreamer, heif-enc and avifenc), in folders of 100; without them,
copies of samples/sample.mov. COUNT defaults to 1000 and 10000, TINY to
100000. Needs GNU time (Debian package time).
"""
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def real_movies(workdir):
    """The real movies, made once into WORKDIR/real, or the sample alone."""
    folder = os.path.join(workdir, "real")
    if not os.path.isdir(folder):
        subprocess.run(["bash", os.path.join(ROOT, "tests", "real_movies.sh"), "make", folder],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    movies = sorted(os.path.join(folder, name) for name in os.listdir(folder)) if os.path.isdir(folder) else []
    return movies or [os.path.join(ROOT, "samples", "sample.mov")]


def copies(movies, count, folder):
    """`count` copies of the movies, round robin, 100 to a folder."""
    shutil.rmtree(folder, ignore_errors=True)
    for i in range(count):
        movie = movies[i % len(movies)]
        sub = os.path.join(folder, f"{i // 100:04}")
        if i % 100 == 0:
            os.makedirs(sub)
        shutil.copyfile(movie, os.path.join(sub, f"{i:05}-{os.path.basename(movie)}"))


def tiny_files(count, folder):
    """`count` files of one 10-byte "free" atom, 1000 to a folder."""
    shutil.rmtree(folder, ignore_errors=True)
    atom = bytes.fromhex("0000000a66726565abcd")
    for i in range(count):
        sub = os.path.join(folder, f"{i // 1000:04}")
        if i % 1000 == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, f"{i % 1000:03}.mp4"), "wb") as tiny:
            tiny.write(atom)


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def tree_pss_kb(pid):
    """Proportional resident kilobytes of a process and every process below
    it now: each page shared by several of them (the binary's, the C
    library's) counted once in all."""
    total, pending = 0, [pid]
    while pending:
        current = pending.pop()
        try:
            with open(f"/proc/{current}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as children:
                    pending.extend(int(child) for child in children.read().split())
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return total


def memory(argv):
    """The peak resident kilobytes of one process (GNU time's %M: the most
    the coordinator or any one worker held), and the most all of them held
    at once (proportional), sampled every 2 ms."""
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", "/dev/stdout"] + argv,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    peak_total = 0
    done = threading.Event()

    def sample():
        nonlocal peak_total
        while not done.is_set():
            peak_total = max(peak_total, tree_pss_kb(child.pid))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out, _ = child.communicate()
    done.set()
    sampler.join()
    return int(out.split()[-1]), peak_total


def jobs_row(atomtrace, folder, count, what, runs):
    """Check mode with --jobs 1 and with its default, alternately, warm."""
    single = [atomtrace, "--check", "--quiet", "--jobs", "1", folder]
    default = [atomtrace, "--check", "--quiet", folder]
    timed(single)
    timed(default)
    singles, defaults = [], []
    for _ in range(runs):
        singles.append(timed(single))
        defaults.append(timed(default))
    one, many = min(singles), min(defaults)
    return (str(count), what, f"{one * 1e3:.1f}", f"{count / one:.0f}", f"{many * 1e3:.1f}", f"{count / many:.0f}",
            f"{one / many:.2f}")


def main():
    arguments = sys.argv[1:]
    tiny = 100000
    if "--tiny" in arguments:
        at = arguments.index("--tiny")
        tiny = int(arguments[at + 1])
        del arguments[at:at + 2]
    atomtrace, workdir = os.path.abspath(arguments[0]), arguments[1]
    runs = int(arguments[2]) if len(arguments) > 2 else 5
    counts = [int(count) for count in arguments[3:]] or [1000, 10000]
    movies = real_movies(workdir)
    processors = os.sysconf("SC_NPROCESSORS_ONLN")
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else processors
    header = ("files", "check ms", "xargs ms", "ratio", "best ratio", "peak RSS of a process MB",
              "peak PSS of all MB")
    rows, jobs_rows = [], []
    for count in counts:
        folder = os.path.join(workdir, "files")
        copies(movies, count, folder)
        jobs_rows.append(jobs_row(atomtrace, folder, count, "real", runs))
        check = [atomtrace, "--check", folder]
        recipe = ["sh", "-c", f'find "$1" -type f -print0 | xargs -0 -P{processors} -n 1 "$0" --modern',
                  atomtrace, folder]
        timed(check)  # warm: every file in the page cache
        timed(recipe)
        checked, recipes = [], []
        for _ in range(runs):  # alternate, so that a drifting machine affects both
            checked.append(timed(check))
            recipes.append(timed(recipe))
        peaks = [memory(check) for _ in range(3)]
        one, total = max(p[0] for p in peaks), max(p[1] for p in peaks)
        c, r = statistics.median(checked), statistics.median(recipes)
        rows.append((str(count), f"{c * 1e3:.1f}", f"{r * 1e3:.1f}", f"{c / r:.3f}",
                     f"{min(checked) / min(recipes):.3f}", f"{one / 1024:.1f}", f"{total / 1024:.1f}"))
        shutil.rmtree(folder)

    print(f"check mode (atomtrace --check FOLDER, {usable} jobs) against find | xargs -P{processors} -n 1 "
          f"atomtrace --modern, on copies of {len(movies)} real movies and photos, warm; median of {runs} runs "
          f"each; ratio = check / xargs")
    print_table(header, rows)

    folder = os.path.join(workdir, "tiny")
    tiny_files(tiny, folder)
    jobs_rows.append(jobs_row(atomtrace, folder, tiny, "tiny", runs))
    shutil.rmtree(folder)
    print()
    print(f"check mode with --jobs 1 against its default ({usable} processors it may use), warm; fastest of "
          f"{runs} runs each; load {os.getloadavg()[0]:.1f}")
    print_table(("files", "kind", "--jobs 1 ms", "files/s", "default ms", "files/s", "times faster"), jobs_rows)


def print_table(header, rows):
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)))


if __name__ == "__main__":
    main()
