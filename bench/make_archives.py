#!/usr/bin/env python3
"""Makes the benchmark's archives in folder $1 (skipping those already there):

  many.zip   4000 files, about 600 MB unpacked: half text-like and deflated,
             half random and stored
  big.zip    one 1 GiB random file, stored
  mid.zip    one 100 MiB random file, stored (memory at a tenth of the size)
  small.zip  40 files, about 5 MB: a small update, where start-up dominates
"""
import os
import random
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


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    jobs = [("many.zip", many), ("big.zip", lambda p: stored(p, 1 << 30)),
            ("mid.zip", lambda p: stored(p, 100 << 20)), ("small.zip", lambda p: many(p, 40))]
    for name, make in jobs:
        if not (out / name).exists():
            make(out / (name + ".part"))
            (out / (name + ".part")).rename(out / name)


if __name__ == "__main__":
    main()
