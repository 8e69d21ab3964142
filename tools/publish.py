#!/usr/bin/env python3
"""Turns a game build into the static tree the launcher reads, ready for any
static web server or CDN:

    OUT/api/launcher/version     {"data": {version, exe_name, serial, archives, noticias, ...}}
    OUT/api/launcher/version.sig the studio's signatures of it, one a line (with --signing-key)
    OUT/linux/drovle.zip         the Linux build
    OUT/linux/drovle.zip.index   the index of its members
    OUT/windows/drovle.zip       the Windows build, and its index beside it
    OUT/launcher/OS/quellvar.zip the launcher's own files for OS, and their index
                                 (with --launcher OS=FOLDER --launcher-version X.Y.Z)

Usage:
    publish.py --out OUT --version 1.4.0 --exe-name Drovle.exe \\
               --texts texts.json --build linux=builds/linux --build windows=builds/win \\
               [--serial N] [--signing-key studio.pem [--signing-key new.pem]]
               [--expires-in DAYS]

"archives" gives each archive's size and SHA-256, so a launcher installs only
the archive this manifest names, and what it unpacks to (the bytes of all
its members and how many there are), so that a launcher unpacking it while
it downloads never writes more than that before the hash has vouched for
the bytes. Beside each archive goes its index (drovle.zip.index: each
member's name, data offset, sizes, method, CRC-32 and the SHA-256 of its
bytes), named in "archives" by its size and SHA-256: a launcher reads it
first and fetches only the members it needs, by byte ranges, each held to
its hash. "serial" rises with every publication: one
more than the manifest already in OUT, or --serial. --signing-key is an
Ed25519 private key in PEM (tools/make_signing_key.py makes one, or
"openssl genpkey -algorithm ed25519"); launchers built with its public key
accept only manifests it signed, and never one with a lower serial than they
have seen. Given twice, each key signs (one line each): that is how a studio
moves to a new key (see the README). --expires-in writes "expires", a UTC
time that many days ahead, into the signed manifest: signed launchers refuse
it after that, so publish again before then.

texts.json may hold "noticias", "patch_notes" and "proximas_caracteristicas",
each a list of strings; any may be left out. Each build folder must hold the
game's executable at its top: the name without ".exe" plus ".x86_64" on Linux,
plus ".exe" on Windows. Unix permission bits are kept in the archive, so the
Linux executable stays executable. Files are written to temporary names and
renamed into place, so a server reading the tree never sees half a file.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import sys
import zipfile
import zlib
from datetime import datetime, timedelta, timezone
from pathlib import Path

LISTS = ("noticias", "patch_notes", "proximas_caracteristicas")
SUFFIX = {"linux": ".x86_64", "windows": ".exe"}
LAUNCHER_PROGRAM = {"linux": "quellvar", "windows": "quellvar.exe"}
# Big stored members are cut into chunks by content: CHUNK_MIN to CHUNK_MAX
# bytes, 2**GEAR_BITS bytes on average past CHUNK_MIN. The launcher cuts a
# file with the same numbers, and uses a published member's chunks only
# where the index states these.
CHUNKED_FROM = 4 << 20
CHUNK_MIN = 16 << 10
CHUNK_MAX = 256 << 10
GEAR_BITS = 16
# A member that deflate shrinks by less than this is stored.
STORE_BELOW = 0.02
# Written for one installed place, never part of the launcher's build.
# (The Windows install log is the build's: it names the files the build has.)
LAUNCHER_PER_INSTALL = {"quellvar.desktop", "uninstall.exe"}
# Written into each launcher build: the serial it is published under, below
# which a signed launcher takes no launcher build, even freshly installed.
LAUNCHER_SERIAL = "quellvar-serial.txt"
INSTALL_LOG = "quellvar-install.log"
# How a launcher program says its version inside its own bytes.
VERSION_STAMP = b"\nquellvar-launcher-version "


def fail(message):
    sys.exit(f"publish: {message}")


def executable_name(exe_name, system):
    base = exe_name.replace(".exe", "")
    if "/" in base or "\\" in base or base == ".." or (len(base) > 1 and base[1] == ":"):
        fail(f'--exe-name "{exe_name}" must be a plain file name')
    return base + SUFFIX.get(system, ".exe")


def per_install(rel):
    """A file of an installed launcher's folder that is not the launcher's
    build: what the installer or the bundle writes for one place (the menu
    entry, the uninstaller and its log), and the state a launcher that ran
    there keeps. The launcher refuses a build that brings the state's names."""
    top = rel.split("/")[0]
    return (top in LAUNCHER_PER_INSTALL or rel == LAUNCHER_SERIAL
            or top.lower().startswith((".quellvar.", ".game_data", "update.zip")))


def carried_versions(program):
    """The versions the launcher program says it is, in its own bytes."""
    data = program.read_bytes()
    return set(v.decode() for v in re.findall(re.escape(VERSION_STAMP) + rb"([0-9A-Za-z.+-]{1,80})\n", data))


def deflate_saves_little(path):
    """Whether deflate shrinks the file by less than STORE_BELOW: engine
    packs come compressed already. Such a file is stored, so that its bytes
    stand in the archive as they are, and a launcher can patch it by chunks."""
    size = path.stat().st_size
    if size == 0:
        return False
    packed = 0
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            packed += len(deflate.compress(block))
    packed += len(deflate.flush())
    return packed > size * (1 - STORE_BELOW)


def write_zip(build, target, skip=lambda rel: False, extra=None):
    part = target.with_name(target.name + ".part")
    stored = []
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        for rel, data in (extra or {}).items():
            z.writestr(rel, data)
        for path in sorted(build.rglob("*")):
            rel = path.relative_to(build).as_posix()
            if skip(rel):
                continue
            if path.is_symlink():
                fail(f"{path} is a symbolic link; the launcher installs plain files only")
            if path.is_dir():
                z.write(path, rel + "/")
            elif deflate_saves_little(path):
                z.write(path, rel, compress_type=zipfile.ZIP_STORED)
                stored.append(rel)
            else:
                z.write(path, rel)
    os.replace(part, target)
    if stored:
        print(f"{target.name}: stored, not deflated, as deflate saves under {STORE_BELOW:.0%} of them: "
              f"{', '.join(stored)}")


def gear_table():
    """The rolling hash's table: the same 256 numbers in the launcher."""
    return [int.from_bytes(hashlib.sha256(b"quellvar gear " + bytes([i])).digest()[:8], "little")
            for i in range(256)]


def member_chunks(z, info, digest):
    """A big stored member's content-defined chunks: a cut where the top
    GEAR_BITS bits of a gear hash over the bytes since CHUNK_MIN are zero,
    or at CHUNK_MAX. An insertion moves the cuts of a chunk or two; the rest
    keep their bytes and their hashes. Each chunk is given by its length
    and the first 16 bytes of its SHA-256, in hex; the member's own SHA-256
    stays what vouches for its bytes, and digest takes them in the same
    read."""
    gear = gear_table()
    mask = ((1 << GEAR_BITS) - 1) << (64 - GEAR_BITS)
    full = (1 << 64) - 1
    size = info.file_size
    buffer = b""
    at = 0  # of the buffer's first byte in the member
    start = 0
    chunks = []
    with z.open(info) as member:
        while start < size:
            want = min(CHUNK_MAX, size - start)
            while len(buffer) - (start - at) < want:
                more = member.read(8 << 20)
                if not more:
                    fail(f"{info.filename} ended early while it was cut into chunks")
                buffer = buffer[start - at:] + more
                at = start
            view = memoryview(buffer)[start - at:start - at + want]
            cut = want
            if want > CHUNK_MIN:
                h = 0
                for i in range(CHUNK_MIN, want):
                    h = ((h << 1) + gear[view[i]]) & full
                    if not h & mask:
                        cut = i + 1
                        break
            digest.update(view[:cut])
            chunks.append([cut, hashlib.sha256(view[:cut]).hexdigest()[:32]])
            start += cut
    return chunks


def write_bytes(target, data):
    part = target.with_name(target.name + ".part")
    part.write_bytes(data)
    os.replace(part, target)


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_index(archive, target):
    """The index of the archive's members: where each one's data lies, how
    it is stored, and the SHA-256 of what it unpacks to. A launcher reads it
    instead of the archive's own directory, fetches only the members it
    needs by byte ranges, and holds each to its hash."""
    members = []
    with zipfile.ZipFile(archive) as z, open(archive, "rb") as raw:
        for info in z.infolist():
            raw.seek(info.header_offset)
            header = raw.read(30)
            if header[:4] != b"PK\x03\x04":
                fail(f"{archive}: no local header for {info.filename}")
            name_len = int.from_bytes(header[26:28], "little")
            extra_len = int.from_bytes(header[28:30], "little")
            digest = hashlib.sha256()
            chunks = None
            if info.compress_type == zipfile.ZIP_STORED and info.file_size >= CHUNKED_FROM:
                chunks = member_chunks(z, info, digest)
            else:
                with z.open(info) as member:
                    for block in iter(lambda: member.read(1 << 20), b""):
                        digest.update(block)
            entry = {"name": info.filename, "header": info.header_offset,
                     "data": info.header_offset + 30 + name_len + extra_len,
                     "csize": info.compress_size, "method": info.compress_type,
                     "crc": info.CRC, "size": info.file_size, "sha256": digest.hexdigest()}
            if info.create_system == 3:
                entry["unix"] = info.external_attr >> 16
            if chunks is not None:
                entry["chunks"] = chunks
            members.append(entry)
        directory = z.start_dir
    body = json.dumps({"format": "quellvar-index 1", "directory": directory,
                       "chunking": {"gear_bits": GEAR_BITS, "min": CHUNK_MIN, "max": CHUNK_MAX,
                                    "from": CHUNKED_FROM},
                       "members": members}, ensure_ascii=False, separators=(",", ":"))
    write_bytes(target, body.encode("utf-8"))
    return {"size": target.stat().st_size, "sha256": file_sha256(target)}


def describe(archive):
    with zipfile.ZipFile(archive) as z:
        members = z.infolist()
    return {"size": archive.stat().st_size, "sha256": file_sha256(archive),
            "unpacked": sum(m.file_size for m in members), "members": len(members),
            "index": write_index(archive, archive.with_name(archive.name + ".index"))}


def current_serial(manifest_path):
    try:
        return int(json.loads(manifest_path.read_text(encoding="utf-8"))["data"]["serial"])
    except (OSError, ValueError, KeyError, TypeError):
        return 0


def sign(key_files, data):
    """One signature a line, one line a key: while the studio moves to a new
    key, launchers that carry either accept the manifest."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    lines = b""
    for key_file in key_files:
        key = serialization.load_pem_private_key(key_file.read_bytes(), password=None)
        if not isinstance(key, Ed25519PrivateKey):
            fail(f"{key_file} is not an Ed25519 private key")
        lines += base64.b64encode(key.sign(data)) + b"\n"
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--exe-name", required=True)
    parser.add_argument("--texts", type=Path)
    parser.add_argument("--build", action="append", default=[], metavar="OS=FOLDER")
    parser.add_argument("--launcher", action="append", default=[], metavar="OS=FOLDER",
                        help="the launcher's own files for that system, as the installer or the bundle lays them out")
    parser.add_argument("--launcher-version", metavar="X.Y.Z", help="the version of those files (with --launcher)")
    parser.add_argument("--serial", type=int, help="default: one more than the tree's manifest")
    parser.add_argument("--signing-key", type=Path, metavar="PEM", action="append", default=[],
                        help="repeat to sign with several keys (while moving to a new one)")
    parser.add_argument("--expires-in", type=float, metavar="DAYS",
                        help="signed launchers refuse the manifest after this many days")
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

    launchers = []
    for spec in args.launcher:
        system, _, folder = spec.partition("=")
        program = Path(folder) / LAUNCHER_PROGRAM.get(system, "quellvar.exe")
        if not system or not Path(folder).is_dir() or not program.is_file():
            fail(f'--launcher "{spec}": expected OS=FOLDER, a folder with the launcher\'s {program.name} at its top')
        launchers.append((system, Path(folder)))
    if launchers and not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", args.launcher_version or ""):
        fail("--launcher needs --launcher-version, three numbers as x.y.z")
    # A program that is not the version it is published as would take
    # itself for another build at every player's start.
    for system, folder in launchers:
        program = folder / LAUNCHER_PROGRAM.get(system, "quellvar.exe")
        carried = carried_versions(program)
        if carried != {args.launcher_version}:
            says = ", ".join(sorted(carried)) if carried else "no version"
            fail(f"--launcher-version {args.launcher_version}: {program} carries {says}; build it as "
                 f"{args.launcher_version}, or publish it as the version it carries")

    api = args.out / "api" / "launcher"
    serial = args.serial if args.serial is not None else current_serial(api / "version") + 1
    if serial < 1:
        fail("--serial must be 1 or more")
    manifest["serial"] = serial
    if args.expires_in is not None:
        if args.expires_in <= 0 or not args.signing_key:
            fail("--expires-in takes a number of days above 0, and a --signing-key: "
                 "only signed launchers heed it")
        expires = datetime.now(timezone.utc) + timedelta(days=args.expires_in)
        manifest["expires"] = expires.strftime("%Y-%m-%dT%H:%M:%SZ")

    # Archives and their indexes first, then the signature, the manifest
    # last: a launcher never learns of a version whose archive, index or
    # signature is not there yet.
    manifest["archives"] = {}
    for system, build in builds:
        (args.out / system).mkdir(parents=True, exist_ok=True)
        write_zip(build, args.out / system / "drovle.zip")
        manifest["archives"][system] = describe(args.out / system / "drovle.zip")
    # The launcher's own build, beside the game's and under the same
    # signature; older launchers ignore the entry.
    if launchers:
        manifest["launcher"] = {}
    for system, folder in launchers:
        target = args.out / "launcher" / system / "quellvar.zip"
        target.parent.mkdir(parents=True, exist_ok=True)
        extra = {LAUNCHER_SERIAL: f"{serial}\n"}
        # The Windows install log names every file of the build, so that the
        # uninstaller removes them: the serial's file too.
        log = folder / INSTALL_LOG
        if log.is_file():
            extra[INSTALL_LOG] = (LAUNCHER_SERIAL + "\r\n").encode() + log.read_bytes()
        write_zip(folder, target, lambda rel: per_install(rel) or rel in extra, extra)
        manifest["launcher"][system] = {"version": args.launcher_version, **describe(target)}
    api.mkdir(parents=True, exist_ok=True)
    body = (json.dumps({"data": manifest}, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
    if args.signing_key:
        write_bytes(api / "version.sig", sign(args.signing_key, body))
    write_bytes(api / "version", body)
    print(f"published {args.version} (serial {serial}) for "
          f"{', '.join(s for s, _ in builds)} in {args.out}")


if __name__ == "__main__":
    main()
