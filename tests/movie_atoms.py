#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the atoms of a movie file and makes the copies of real movies that
tests/real_movies.sh needs, with atoms no muxer writes for a small file.

    movie_atoms.py mdat-64-bit FROM NAME     a 64-bit "mdat" in place of the
                                             8-byte "free" or "wide" and the
                                             32-bit "mdat" header after it
    movie_atoms.py mdat-size-0 FROM NAME     a last "mdat" of size 0
    movie_atoms.py quicktime-meta FROM NAME  moov/udta/meta in the QuickTime
                                             form, with no version and flags
    movie_atoms.py shrink FILE...            each top-level "mdat" cut to its
                                             first 256 bytes of data

A copy is made as NAME beside FROM. Exit status 0 when it is made; 77, the
reason on standard output, when FROM was not made; 1, the reason on standard
output, when FROM does not hold what the copy is made from.
"""

import os
import struct
import sys

SKIPPED = 77


class Header:
    """The header of the atom at `offset`: its 32-bit size field, its type,
    and, for a field of 1, the 64-bit size after it (0 where fewer than 16
    bytes are left)."""

    def __init__(self, data, offset):
        self.offset = offset
        self.field = struct.unpack_from(">I", data, offset)[0]
        self.type = data[offset + 4:offset + 8]
        self.size64 = 0
        if self.field == 1 and len(data) - offset >= 16:
            self.size64 = struct.unpack_from(">Q", data, offset + 8)[0]

    def size(self):
        """The size the header gives, 64-bit when the field is 1."""
        return self.size64 if self.field == 1 else self.field


def read_header(data, offset):
    """The header at `offset`, or None where fewer than 8 bytes are left."""
    return Header(data, offset) if offset + 8 <= len(data) else None


def find_atom(data, wanted, parent=None):
    """The offset of the first top-level atom of type `wanted`, or with a
    `parent` offset, of the first child of that type of the container there;
    None when there is none before an atom whose size frames nothing."""
    offset, end = 0, len(data)
    if parent is not None:
        offset, end = parent + 8, parent + Header(data, parent).field
    while offset + 8 <= end:
        header = Header(data, offset)
        if header.type == wanted:
            return offset
        if header.size() < 8:
            return None
        offset += header.size()
    return None


class TopLevel:
    """A file's top-level atoms: the offset after each (`ends`), the offset
    and size of its first "moov" and "mdat" (None where there is none), and
    the offset of an atom of size 0 (`open`), which runs to the end of the
    file and ends the list."""

    def __init__(self, data):
        self.ends, self.moov, self.mdat, self.open = [], None, None, None
        offset = 0
        while offset < len(data):
            header = read_header(data, offset)
            if header is None:
                return
            size = header.size()
            if header.field == 0:
                self.open = offset
                size = len(data) - offset
            if size < 8:
                return
            if header.type == b"moov" and self.moov is None:
                self.moov = (offset, size)
            if header.type == b"mdat" and self.mdat is None:
                self.mdat = (offset, size)
            if self.open is not None:
                return
            offset += size
            self.ends.append(offset)


class NotMade(Exception):
    """The copy cannot be made; `status` says whether it is skipped."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status


def source(path):
    """The bytes of the movie a copy is made from."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        raise NotMade(SKIPPED, f"no {os.path.basename(path)} to make it from")
    with open(path, "rb") as movie:
        return bytearray(movie.read())


def mdat_64_bit(data, origin):
    """ffmpeg writes an 8-byte "free" or "wide" atom before the "mdat" of a
    movie that is not made faststart, so that the two headers can become one
    16-byte header should the data outgrow 32 bits. Doing that to a small
    movie moves no sample, and no chunk offset changes. The sizes in the
    headers are checked first."""
    mdat = find_atom(data, b"mdat")
    if mdat is None or mdat < 8:
        raise NotMade(SKIPPED, f"{origin} has no mdat after another atom")
    placeholder = Header(data, mdat - 8)
    if placeholder.field != 8 or placeholder.type not in (b"free", b"wide"):
        raise NotMade(1, f"{origin} has no 8-byte free or wide atom before its mdat")
    data[mdat - 8:mdat + 8] = struct.pack(">I4sQ", 1, b"mdat", Header(data, mdat).field + 8)
    return data


def mdat_size_0(data, origin):
    """A last top-level "mdat" of size 0: it runs to the end of the file."""
    mdat = find_atom(data, b"mdat")
    if mdat is None or mdat + Header(data, mdat).field != len(data):
        raise NotMade(1, f"the mdat of {origin} is not its last atom")
    data[mdat:mdat + 4] = struct.pack(">I", 0)
    return data


def quicktime_meta(data, origin):
    """A "meta" of the QuickTime form, its "hdlr" right after its header, as
    cameras and phones write it: made from one whose moov/udta/meta is an ISO
    full box by dropping the 4 bytes of version and flags. Its moov is last,
    so no chunk offset changes."""
    moov = find_atom(data, b"moov")
    udta = meta = None
    if moov is not None and moov + Header(data, moov).field == len(data):
        udta = find_atom(data, b"udta", moov)
    if udta is not None:
        meta = find_atom(data, b"meta", udta)
    if meta is None or data[meta + 8:meta + 12] != bytes(4):
        raise NotMade(1, f"{origin} has no ISO moov/udta/meta in a moov that ends the file")
    copy = data[:meta + 8] + data[meta + 12:]
    for at in (moov, udta, meta):
        struct.pack_into(">I", copy, at, Header(data, at).field - 4)
    return copy


COPIES = {"mdat-64-bit": mdat_64_bit, "mdat-size-0": mdat_size_0, "quicktime-meta": quicktime_meta}

KEPT_MEDIA_BYTES = 256


def shrink(path):
    """Shrinks each top-level "mdat" of the file at `path` to its first 256
    bytes of data, in place, its header kept in the form it has (32-bit,
    64-bit, or size 0). The sample tables then point past the data, which the
    walk does not read. A file whose atoms do not frame it is left as it is."""
    with open(path, "rb") as movie:
        data = movie.read()
    copy = bytearray()
    offset = 0
    while offset < len(data):
        header = read_header(data, offset)
        if header is None:
            break
        size, header_bytes = header.field, 8
        if header.field == 1:
            size, header_bytes = header.size64, 16
        if size == 0:
            size = len(data) - offset
        if size < header_bytes or offset + size > len(data):
            break
        if header.type == b"mdat" and size > header_bytes + KEPT_MEDIA_BYTES:
            kept = header_bytes + KEPT_MEDIA_BYTES
            if header.field == 0:
                copy += struct.pack(">I4s", 0, b"mdat")
            elif header.field == 1:
                copy += struct.pack(">I4sQ", 1, b"mdat", kept)
            else:
                copy += struct.pack(">I4s", kept, b"mdat")
            copy += data[offset + header_bytes:offset + kept]
        else:
            copy += data[offset:offset + size]
        offset += size
    if offset == len(data):
        with open(path, "wb") as movie:
            movie.write(copy)


def main(argv):
    if len(argv) >= 2 and argv[0] == "shrink":
        for path in argv[1:]:
            shrink(path)
        return 0
    if len(argv) != 3 or argv[0] not in COPIES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    make, origin, name = COPIES[argv[0]], argv[1], argv[2]
    try:
        copy = make(source(origin), os.path.basename(origin))
    except NotMade as not_made:
        print(not_made)
        return not_made.status
    with open(os.path.join(os.path.dirname(origin), name), "wb") as movie:
        movie.write(copy)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
