# SPDX-License-Identifier: MIT
"""The benchmark's inputs: movies built atom by atom, each of which both
modes walk to the end with status 0, and a real fragmented movie made with
ffmpeg, which only modern mode knows.

A file walked in modern mode must hold a "moov", "moof" or "meta": the flat
inputs (small atoms, hex dumps, deep trees) stand beside a movie of one
track, whose atoms both modes know.
"""
import os
import shutil
import struct
import subprocess


def atom(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I", 8 + len(body)) + kind + body


def pattern(length, seed):
    """Deterministic payload bytes, varied so that a hex dump is real work."""
    return bytes((seed + i * 7) & 0xFF for i in range(length))


def counted(count, flags=0):
    """Version and flags, then a count: the start of every table and list."""
    return struct.pack(">II", flags, count)


def movie_header(next_track_id):
    """An "mvhd" of version 0 (100 bytes): times, a timescale of 1000, rate
    1.0, full volume, the unit matrix, and the next free track ID."""
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    return atom(b"mvhd", counted(0), struct.pack(">IIIIH", 0, 1000, 0, 0x10000, 0x100), bytes(10), matrix,
                bytes(24), struct.pack(">I", next_track_id))


def track_header(track_id, seed):
    """A "tkhd" of version 0 (84 bytes) whose track_ID field, at offset 12,
    holds TRACK_ID; the other fields vary with SEED."""
    return atom(b"tkhd", counted(0), pattern(4, seed), struct.pack(">I", track_id), pattern(68, seed))


def track_tree(track_id):
    """A video track of 17 atoms with every child its containers require,
    one sample description, its tables empty."""
    return atom(
        b"trak",
        track_header(track_id, track_id),
        atom(b"mdia",
             atom(b"mdhd", counted(0), pattern(16, track_id)),
             atom(b"hdlr", counted(0), b"vide", bytes(13)),
             atom(b"minf",
                  atom(b"vmhd", pattern(12, track_id)),
                  atom(b"dinf", atom(b"dref", counted(1), atom(b"url ", struct.pack(">I", 1)))),
                  atom(b"stbl",
                       atom(b"stsd", counted(1), atom(b"mp4v", bytes(78))),
                       atom(b"stts", counted(0)),
                       atom(b"stsc", counted(0)),
                       atom(b"stsz", counted(0), bytes(4)),
                       atom(b"stco", counted(0))))))


def one_track_movie():
    return atom(b"moov", movie_header(2), track_tree(1))


def stts_table(length):
    """An "stts" of LENGTH bytes whose entry count fills it exactly."""
    entries = (length - 16) // 8
    return atom(b"stts", pattern(4, 3), struct.pack(">I", entries), pattern(length - 16, 11))


def small_atoms():
    return one_track_movie() + b"".join(atom(b"free", pattern(8, i)) for i in range(1_000_000))


def hex_dumps():
    return one_track_movie() + stts_table(2000) * 100_000


TRACKS = 50_000


def track_trees():
    """A "moov" of 50,000 tracks, their IDs 1 to 50,000."""
    return atom(b"moov", movie_header(TRACKS + 1), *(track_tree(i + 1) for i in range(TRACKS)))


DEPTH = 1000  # atomtrace's nesting limit: depths 0 to 999 are walked
DEEP_CHAINS = 200


def deep_tree():
    """200 chains of "udta" nested 1000 deep beside the movie: user data
    may hold user data at any depth in both modes."""
    chain = b""
    for _ in range(DEPTH):
        chain = atom(b"udta", chain)
    return one_track_movie() + chain * DEEP_CHAINS


BUILT = (
    ("small atoms, 1,000,000 x 16 B", "small-atoms", small_atoms),
    ("hex dumps, 100,000 x 2,000 B stts", "hex-dumps", hex_dumps),
    (f"track trees, {TRACKS:,} x 17 atoms", "track-trees", track_trees),
    (f"deep tree, {DEEP_CHAINS} x {DEPTH} levels", "deep-tree", deep_tree),
)


def fragmented_movie(workdir):
    """A real fragmented movie of 1,200 "moof", one a frame (40 s of 320x240
    at 30 frames a second, each a key frame), or None and the reason when
    ffmpeg cannot make it."""
    if shutil.which("ffmpeg") is None:
        return None, "ffmpeg is missing (Debian package ffmpeg)"
    path = os.path.join(workdir, "fragmented.mp4")
    made = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=30", "-t", "40", "-c:v", "libx264", "-g", "1", "-movflags",
         "frag_keyframe+empty_moov", "-fflags", "+bitexact", path],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        return None, f"ffmpeg failed: {made.stderr.strip()[-200:]}"
    return path, None


def top_level_count(path, kind):
    """How many atoms of type KIND stand at the top level of the file."""
    count, offset, size = 0, 0, os.path.getsize(path)
    with open(path, "rb") as movie:
        while offset + 8 <= size:
            movie.seek(offset)
            length, found = struct.unpack(">I4s", movie.read(8))
            if length == 1:
                length = struct.unpack(">Q", movie.read(8))[0]
            elif length == 0:
                length = size - offset
            if length < 8:
                break
            count += found == kind
            offset += length
    return count


def tiny_movie(workdir):
    """The movie of one track alone: the base of the memory figures."""
    path = os.path.join(workdir, "tiny.mov")
    with open(path, "wb") as out:
        out.write(one_track_movie())
    return path
