#!/usr/bin/env python3
"""Turns a game build into the static tree the launcher reads, ready for any
static web server or CDN:

    OUT/api/launcher/version     {"data": {version, exe_name, noticias, ...}}
    OUT/linux/drovle.zip         the Linux build
    OUT/windows/drovle.zip       the Windows build

Usage:
    publish.py --out OUT --version 1.4.0 --exe-name Drovle.exe \\
               --texts texts.json --build linux=builds/linux --build windows=builds/win

texts.json may hold "noticias", "patch_notes" and "proximas_caracteristicas",
each a list of strings; any may be left out. Each build folder must hold the
game's executable at its top: the name without ".exe" plus ".x86_64" on Linux,
plus ".exe" on Windows. Unix permission bits are kept in the archive, so the
Linux executable stays executable. Files are written to temporary names and
renamed into place, so a server reading the tree never sees half a file.
"""
import argparse
import json
import os
import sys
import zipfile
from pathlib import Path

LISTS = ("noticias", "patch_notes", "proximas_caracteristicas")
SUFFIX = {"linux": ".x86_64", "windows": ".exe"}


def fail(message):
    sys.exit(f"publish: {message}")


def executable_name(exe_name, system):
    base = exe_name.replace(".exe", "")
    if "/" in base or "\\" in base or base == ".." or (len(base) > 1 and base[1] == ":"):
        fail(f'--exe-name "{exe_name}" must be a plain file name')
    return base + SUFFIX.get(system, ".exe")


def write_zip(build, target):
    part = target.with_name(target.name + ".part")
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        for path in sorted(build.rglob("*")):
            rel = path.relative_to(build).as_posix()
            if path.is_symlink():
                fail(f"{path} is a symbolic link; the launcher installs plain files only")
            if path.is_dir():
                z.write(path, rel + "/")
            else:
                z.write(path, rel)
    os.replace(part, target)


def write_text(target, text):
    part = target.with_name(target.name + ".part")
    part.write_text(text, encoding="utf-8")
    os.replace(part, target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--exe-name", required=True)
    parser.add_argument("--texts", type=Path)
    parser.add_argument("--build", action="append", default=[], metavar="OS=FOLDER")
    args = parser.parse_args()
    if not args.build:
        fail("give at least one --build OS=FOLDER")

    texts = json.loads(args.texts.read_text(encoding="utf-8")) if args.texts else {}
    manifest = {"version": args.version, "exe_name": args.exe_name}
    for key in LISTS:
        entries = texts.get(key, [])
        if not isinstance(entries, list) or not all(isinstance(e, str) for e in entries):
            fail(f'"{key}" in {args.texts} must be a list of strings')
        manifest[key] = entries

    builds = []
    for spec in args.build:
        system, _, folder = spec.partition("=")
        build = Path(folder)
        if not system or not build.is_dir():
            fail(f'--build "{spec}": expected OS=FOLDER with an existing folder')
        exe = build / executable_name(args.exe_name, system)
        if not exe.is_file():
            fail(f"{build} has no {exe.name} at its top")
        builds.append((system, build))

    # Archives first, manifest last: a launcher never learns of a version
    # whose archive is not there yet.
    for system, build in builds:
        (args.out / system).mkdir(parents=True, exist_ok=True)
        write_zip(build, args.out / system / "drovle.zip")
    (args.out / "api" / "launcher").mkdir(parents=True, exist_ok=True)
    write_text(args.out / "api" / "launcher" / "version",
               json.dumps({"data": manifest}, ensure_ascii=False, indent=2) + "\n")
    print(f"published {args.version} for {', '.join(s for s, _ in builds)} in {args.out}")


if __name__ == "__main__":
    main()
