#!/usr/bin/env python3
"""Writes ZIP archives of one small tree, made the ways other tools make
them, into folder $1:

  descriptors.zip  written to a pipe: sizes and CRCs follow each member's
                   data, for a deflated member and a stored one whose data
                   holds the descriptor's own signature
  zip64.zip        every member with ZIP64 headers
  prepended.zip    a stub program before the archive, offsets left as they
                   were (as "cat stub archive" makes it)
  renamed.zip      a local header naming another file than the directory
  beyond_ascii.zip a member named in UTF-8 beyond ASCII
"""
import io
import sys
import zipfile
from pathlib import Path

TREE = [
    ("game/Drovle.x86_64", b"#!/bin/sh\necho game\n" * 3, zipfile.ZIP_DEFLATED),
    ("game/data/", b"", zipfile.ZIP_STORED),
    ("game/data/level.dat", bytes(range(256)) * 300, zipfile.ZIP_DEFLATED),
    ("game/data/raw.bin", b"PK\x07\x08" + b"stored bytes " * 5000, zipfile.ZIP_STORED),
]


class Pipe(io.RawIOBase):
    """A file that cannot seek, as a pipe: zipfile then writes descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def write_tree(out, force_zip64=False, tree=TREE):
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in tree:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
            with z.open(info, "w", force_zip64=force_zip64) as f:
                f.write(data)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "descriptors.zip", "wb") as f:
        write_tree(Pipe(f))
    write_tree(out / "zip64.zip", force_zip64=True)

    plain = io.BytesIO()
    write_tree(plain)
    (out / "prepended.zip").write_bytes(b"MZ stub program " * 64 + plain.getvalue())

    # The directory says game/Drovle.x86_64, the local header game/Drovle.x86_32.
    data = bytearray(plain.getvalue())
    at = data.index(b"game/Drovle.x86_64")
    data[at:at + 18] = b"game/Drovle.x86_32"
    (out / "renamed.zip").write_bytes(bytes(data))

    write_tree(out / "beyond_ascii.zip",
               tree=TREE + [("game/música/canción.ogg", b"la la la" * 100, zipfile.ZIP_DEFLATED)])


if __name__ == "__main__":
    main()
