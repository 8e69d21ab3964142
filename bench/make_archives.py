#!/usr/bin/env python3
"""Makes the benchmark's archives in folder $1 (skipping those already there),
each published by the studio's publisher ($2) as a build folder of those
files and a Drovle.x86_64, so that the launcher and its peers take the
same archive, with its index beside it (NAME.index) and the manifest's
record of it (NAME.describe.json):

  many.zip   4000 files, about 600 MB unpacked: half text-like and deflated,
             half random and stored
  big.zip    one 1 GiB random file, stored
  mid.zip    one 100 MiB random file, stored (memory at a tenth of the size)
  small.zip  40 files, about 5 MB: a small update, where start-up dominates
  many2.zip  the next version of many.zip: 40 files changed, spread over the
             archive, deflated and stored alike, and 10 added
  bigp.zip   big.zip's 1 GiB file and 20 small ones
  bigp2.zip  its next version: the small files changed, the big one not
  pack.zip   a game's 1 GiB asset pack of random bytes, stored, and its
  pack2.zip  next version: 1 MiB overwritten in its middle
  pack100.zip, pack100b.zip  the same at 100 MiB (memory at a tenth)
"""
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

FILE_SIZE = 150 * 1024


def text_pool(size):
    rng = random.Random(1)
    words = ["".join(rng.choice("etaoinshrdlucmfwyp") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(5, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def many(path, count=4000):
    pool = text_pool(8 * 1024 * 1024)
    rng = random.Random(2)
    with zipfile.ZipFile(path, "w") as z:
        for i in range(count):
            name = f"data/pack{i % 40:02d}/file{i:04d}"
            if i % 2 == 0:
                start = rng.randrange(0, len(pool) - FILE_SIZE)
                z.writestr(name + ".txt", pool[start:start + FILE_SIZE], zipfile.ZIP_DEFLATED)
            else:
                z.writestr(name + ".bin", os.urandom(FILE_SIZE), zipfile.ZIP_STORED)


def stored(path, size):
    with zipfile.ZipFile(path, "w", allowZip64=True) as z:
        with z.open(zipfile.ZipInfo("game/content.pak"), "w", force_zip64=True) as f:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(block)


# The files of many.zip that its next version changes: one in a hundred,
# every other one odd, so that both deflated and stored members change.
CHANGED = {k * 100 + k % 2 for k in range(40)}


def many_next(path, source):
    rng = random.Random(3)
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(path, "w") as z:
        for i, info in enumerate(old.infolist()):
            data = old.read(info)
            if i in CHANGED:
                data = bytes(rng.randrange(256) for _ in range(64)) + data[64:]
            z.writestr(info.filename, data, info.compress_type)
        for i in range(10):
            z.writestr(f"data/added/file{i}.bin", os.urandom(FILE_SIZE), zipfile.ZIP_STORED)


def big_with_small(path, source, marker):
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(path, "w", allowZip64=True) as z:
        with old.open("game/content.pak") as src, \
                z.open(zipfile.ZipInfo("game/content.pak"), "w", force_zip64=True) as dst:
            for block in iter(lambda: src.read(1 << 20), b""):
                dst.write(block)
        for i in range(20):
            z.writestr(f"game/small{i:02d}.cfg", (marker + f" {i}\n").encode() * 5000,
                       zipfile.ZIP_DEFLATED)


def pack(path, size, changed=False):
    """The same size random bytes as game/data.pak each time; the next
    version has the 1 MiB in its middle overwritten."""
    rng = random.Random(size)
    middle = size // 2 >> 20 << 20
    with zipfile.ZipFile(path, "w", allowZip64=True) as z:
        with z.open(zipfile.ZipInfo("game/data.pak"), "w", force_zip64=True) as f:
            for at in range(0, size, 1 << 20):
                block = rng.randbytes(1 << 20)
                f.write(random.Random(at).randbytes(1 << 20) if changed and at == middle else block)


def republish(draft, target, publisher):
    """draft's members, as a build folder, through the publisher: its
    archive at target, the index beside it, the manifest's record of both."""
    tree = draft.with_name(draft.name + ".tree")
    www = draft.with_name(draft.name + ".www")
    cache = draft.with_name(draft.name + ".cache")
    for folder in (tree, www, cache):
        shutil.rmtree(folder, ignore_errors=True)
    with zipfile.ZipFile(draft) as z:
        z.extractall(tree)
    (tree / "Drovle.x86_64").write_text("#!/bin/sh\n")
    (tree / "Drovle.x86_64").chmod(0o755)
    subprocess.run([publisher, "--out", str(www), "--cache", str(cache), "--version", "bench", "--exe-name",
                    "Drovle.exe", "--build", f"linux={tree}"], check=True, stdout=subprocess.DEVNULL)
    record = json.loads((www / "api/launcher/version").read_text())["data"]["archives"]["linux"]
    target.with_name(target.name + ".describe.json").write_text(json.dumps(record))
    (www / "linux/drovle.zip.index").rename(target.with_name(target.name + ".index"))
    (www / "linux/drovle.zip").rename(target)
    for folder in (tree, www, cache):
        shutil.rmtree(folder)
    draft.unlink()


def main():
    out = Path(sys.argv[1])
    publisher = sys.argv[2]
    out.mkdir(parents=True, exist_ok=True)
    jobs = [("many.zip", many), ("big.zip", lambda p: stored(p, 1 << 30)),
            ("mid.zip", lambda p: stored(p, 100 << 20)), ("small.zip", lambda p: many(p, 40)),
            ("many2.zip", lambda p: many_next(p, out / "many.zip")),
            ("bigp.zip", lambda p: big_with_small(p, out / "big.zip", "v1")),
            ("bigp2.zip", lambda p: big_with_small(p, out / "big.zip", "v2")),
            ("pack.zip", lambda p: pack(p, 1 << 30)), ("pack2.zip", lambda p: pack(p, 1 << 30, True)),
            ("pack100.zip", lambda p: pack(p, 100 << 20)),
            ("pack100b.zip", lambda p: pack(p, 100 << 20, True))]
    for name, make in jobs:
        if not (out / name).exists():
            make(out / (name + ".part"))
            republish(out / (name + ".part"), out / name, publisher)


if __name__ == "__main__":
    main()
