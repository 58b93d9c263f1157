#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times atomtrace on eight generated inputs, and on the first of them once
more through a pipe (cat INPUT | atomtrace /dev/stdin) and once more in
modern mode (atomtrace --modern), against a limit
reference that only reads the input and moves the expected trace
(cat INPUT TRACE), and prints one row per input. It measures; it judges
nothing.

    bench.py ATOMTRACE WORKDIR [RUNS]

Needs strace (write calls) and GNU time (peak memory), Debian packages
strace and time.
"""
import os
import re
import statistics
import struct
import subprocess
import sys
import time

MAX_DEPTH = 1000  # atomtrace's nesting limit


def atom(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I", 8 + len(body)) + kind + body


def pattern(length, seed):
    """Deterministic payload bytes, varied so that the hex dump is real work."""
    return bytes((seed + i * 7) & 0xFF for i in range(length))


def many_atoms():
    return b"".join(atom(b"free", pattern(8, i)) for i in range(1_000_000))


def hex_heavy():
    payload = pattern(1992, 3)
    return atom(b"stts", payload) * 100_000


def deep_tree():
    def trak(i):
        return atom(
            b"trak",
            atom(b"tkhd", pattern(84, i)),
            atom(
                b"mdia",
                atom(b"mdhd", pattern(24, i)),
                atom(b"hdlr", pattern(25, i)),
                atom(
                    b"minf",
                    atom(b"vmhd", pattern(12, i)),
                    atom(b"dinf", atom(b"dref", pattern(8, i), atom(b"url ", pattern(4, i)))),
                    atom(
                        b"stbl",
                        atom(b"stsd", pattern(8, i)),
                        atom(b"stts", pattern(24, i)),
                        atom(b"stsc", pattern(28, i)),
                        atom(b"stsz", pattern(40, i)),
                        atom(b"stco", pattern(36, i)),
                    ),
                ),
            ),
        )

    return atom(b"moov", *(trak(i) for i in range(20_000)))


def movie_with_chunks(chunks):
    """A movie of one video track whose "stco" holds CHUNKS offsets, each
    naming the first byte of its "mdat": modern mode reads them all."""
    def counted(count, flags=0):
        return struct.pack(">II", flags, count)

    def moov(offset):
        stco = atom(b"stco", counted(chunks), struct.pack(">I", offset) * chunks)
        return atom(
            b"moov",
            atom(b"mvhd", bytes(100)),
            atom(b"trak", atom(b"tkhd", bytes(84)), atom(
                b"mdia", atom(b"mdhd", bytes(24)), atom(b"hdlr", counted(0), b"vide", bytes(13)), atom(
                    b"minf", atom(b"vmhd", bytes(12)),
                    atom(b"dinf", atom(b"dref", counted(1), atom(b"url ", struct.pack(">I", 1)))),
                    atom(b"stbl", atom(b"stsd", counted(0)), atom(b"stts", counted(0)), atom(b"stsc", counted(0)),
                         atom(b"stsz", counted(0), bytes(4)), stco)))))

    file_type = atom(b"ftyp", b"isom", bytes(4))
    index_size = len(moov(0))
    return file_type + moov(len(file_type) + index_size + 8) + atom(b"mdat", bytes(1000))


def write_inputs(workdir):
    inputs = []
    for name, make in (("many atoms", many_atoms), ("hex heavy", hex_heavy), ("deep tree", deep_tree)):
        path = os.path.join(workdir, name.replace(" ", "-"))
        with open(path, "wb") as out:
            out.write(make())
        inputs.append((name, path))

    path = os.path.join(workdir, "huge-payload")
    size = 3 << 30
    with open(path, "wb") as out:
        out.write(struct.pack(">I", size) + b"mdat")
        out.truncate(size)
    inputs.append(("huge payload", path))

    # Modern mode walks past 4 GiB: a sparse 6 GiB movie whose "mdat" has a
    # 64-bit size.
    path = os.path.join(workdir, "huge-64-bit")
    size = 6 << 30
    with open(path, "wb") as out:
        out.write(struct.pack(">I4sQ", 1, b"mdat", size))
        out.truncate(size)
    inputs.append(("6 GiB, 64-bit mdat, modern", path))

    # Modern mode reads every chunk offset of a track: a 10 MB "stco" against
    # one of no entries.
    for name, chunks in (("10 MB stco, modern", 2_500_000), ("empty stco, modern", 0)):
        path = os.path.join(workdir, name.split(",")[0].replace(" ", "-"))
        with open(path, "wb") as out:
            out.write(movie_with_chunks(chunks))
        inputs.append((name, path))

    path = os.path.join(workdir, "depth-limit")
    count = MAX_DEPTH + 2  # depths 0 to MAX_DEPTH + 1
    with open(path, "wb") as out:
        out.write(b"".join(struct.pack(">I", 8 * (count - d)) + b"moov" for d in range(count)))
    inputs.append(("depth limit", path))
    return inputs


def timed(argv, stderr):
    """Wall seconds of one run."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=stderr)
    return time.perf_counter() - start


def peak_rss_kb(argv):
    """Peak resident kilobytes, measured by GNU time from a small process of
    its own (a child forked from this Python would count Python's pages)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stdout"] + argv,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return int(result.stdout.split()[-1])


def write_calls(argv):
    """Writes to standard error: atomtrace's trace, not the feeding cat's."""
    result = subprocess.run(
        ["strace", "-f", "-e", "trace=write", "-e", "signal=none", "-o", "/dev/stdout"] + argv,
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    return len(re.findall(r"\bwrite\(2,", result.stdout))


def through_pipe(atomtrace, path):
    """cat INPUT | atomtrace /dev/stdin, as one command."""
    return ["sh", "-c", 'cat "$1" | exec "$0" /dev/stdin', atomtrace, path]


def main():
    atomtrace, workdir = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    devnull = open(os.devnull, "wb")

    idle = [timed(["/bin/true"], devnull) for _ in range(runs * 3)]
    startup = statistics.median(idle)

    header = ("input", "in MB", "trace MB", "ms", "limit ms", "ratio", "best ratio", "over start-up ms", "trace MB/s",
              "Matoms/s", "peak RSS MB", "writes")
    rows = []
    inputs = write_inputs(workdir)
    runs_of = [(name, path, [atomtrace, "--modern", path] if name.endswith("modern") else [atomtrace, path])
               for name, path in inputs]
    runs_of.insert(1, ("many atoms, pipe", inputs[0][1], through_pipe(atomtrace, inputs[0][1])))
    runs_of.insert(2, ("many atoms, modern", inputs[0][1], [atomtrace, "--modern", inputs[0][1]]))
    for name, path, command in runs_of:
        trace_path = path + ".trace"
        with open(trace_path, "wb") as trace:
            subprocess.run(command, stderr=trace)
        with open(trace_path, "rb") as trace:
            atoms = sum(1 for line in trace if re.match(rb"^(\d+:\t+)?.{4} \(\d+ bytes( at \d+)?\)\n$", line, re.S))
        trace_size = os.path.getsize(trace_path)
        input_size = os.path.getsize(path)

        tool, limit = [], []
        for _ in range(runs):  # alternate, so that a drifting machine affects both
            tool.append(timed(command, devnull))
            limit.append(timed(["cat", path, trace_path], devnull))
        peak = max(peak_rss_kb(command) for _ in range(3))
        t, l = statistics.median(tool), statistics.median(limit)
        rows.append((
            name, f"{input_size / 1e6:.1f}", f"{trace_size / 1e6:.1f}", f"{t * 1e3:.2f}", f"{l * 1e3:.2f}",
            f"{t / l:.2f}", f"{min(tool) / min(limit):.2f}", f"{(t - startup) * 1e3:.2f}", f"{trace_size / 1e6 / t:.0f}", f"{atoms / 1e6 / t:.2f}",
            f"{peak / 1024:.1f}", str(write_calls(command)),
        ))
        os.remove(trace_path)
        if name == "many atoms, pipe":  # the modern run comes next
            pass
        elif name == "many atoms":  # its pipe run comes next
            transfer = statistics.median(timed(["sh", "-c", 'cat "$0" | cat >/dev/null', path], devnull)
                                         for _ in range(runs))
        else:
            os.remove(path)

    print(f"process start-up (/bin/true, median of {len(idle)}): {startup * 1e3:.2f} ms; "
          f"median of {runs} runs each, trace to /dev/null; ratio = median / median of the limit, "
          f"best ratio = fastest / fastest")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(cell).rjust(width) for cell, width in zip(row, widths)))
    file_row, pipe_row, modern_row = rows[0], rows[1], rows[2]
    print(f"many atoms through a pipe against the file: ratio {float(pipe_row[5]) / float(file_row[5]):.2f} times "
          f"the file's (median), {float(pipe_row[6]) / float(file_row[6]):.2f} times (best); the pipe alone "
          f"(cat INPUT | cat >/dev/null) takes {transfer * 1e3:.2f} ms: the stream's size, the first line of its "
          f"trace, is known only once all of it has come through")
    print(f"many atoms in modern mode against classic mode: {float(modern_row[3]) / float(file_row[3]):.2f} times "
          f"the time (median)")


if __name__ == "__main__":
    main()
