#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes a zip archive whose bytes depend on its files' contents alone: the
# entries in the order given, under one top folder, each with the same time
# (SOURCE_DATE_EPOCH, in UTC, no earlier than 1980, where zip times begin),
# Unix modes 0644, or 0755 for a program, and the best deflate level. A
# program (.exe) gets that time as its link time too: the linker writes the
# time of the link into its PE header, and Zig's gives no way to fix it.
#   windows_zip.py ARCHIVE TOP_FOLDER FILE...
import os
import struct
import sys
import time
import zipfile

archive, top, files = sys.argv[1], sys.argv[2], sys.argv[3:]
epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
stamp = time.gmtime(epoch)[:6]


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=stamp)
    info.create_system = 3  # Unix, so that the mode below is read
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def with_link_time(image):
    # The PE header's place is at 0x3c; its time stamp follows the "PE\0\0"
    # signature, the machine and the count of sections.
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[header : header + 4] != b"PE\0\0":
        sys.exit("windows_zip.py: not a Windows program")
    return image[: header + 8] + struct.pack("<I", epoch & 0xFFFFFFFF) + image[header + 12 :]


with zipfile.ZipFile(archive, "w") as out:
    folder = entry(top + "/", 0o40755)
    folder.compress_type = zipfile.ZIP_STORED
    out.writestr(folder, b"")
    for path in files:
        name = os.path.basename(path)
        mode = 0o100755 if name.endswith(".exe") else 0o100644
        with open(path, "rb") as source:
            data = source.read()
        if name.endswith(".exe"):
            data = with_link_time(data)
        out.writestr(entry(top + "/" + name, mode), data, compresslevel=9)
