#!/usr/bin/env bash
# Makes the Linux bundle: one folder that runs without root on any desktop
# distribution with glibc 2.31 or newer.
#   scripts/build-linux.sh [CMake arguments...]
# e.g. -DQUELLVAR_API_BASE_URL=https://launcher.example.com -DQUELLVAR_PUBLIC_KEY=...
#
#   build-linux/Quellvar/                    the folder players get
#   build-linux/quellvar-linux-x86_64.tar.gz the same folder, packed
#   build-linux/test-next/Quellvar/          the tests' bundle a version on, which
#                                            they publish as the launcher's update
#   build-linux/test/                        the tests' bundle and tarball: its
#                                            program talks to 127.0.0.1:8443
#                                            (in the test's own network) and
#                                            trusts the system's store
#
# The program is built with the host's clang against Debian 11
# (scripts/linux-roots.sh), and ships every library it needs beyond the
# desktop's base, found through $ORIGIN/lib. The base it assumes:
# glibc, and the X11 and font stack listed in `base` below.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=$top/build-linux

scripts/deps.sh
roots=$(scripts/linux-roots.sh)

# A build folder made against other roots (older ones, since replaced) keeps
# what it found in them: it starts afresh.
if [ "$(cat "$out/cmake/.roots" 2>/dev/null)" != "$roots" ]; then
  rm -rf "$out/cmake"
  mkdir -p "$out/cmake"
  echo "$roots" > "$out/cmake/.roots"
fi

# DT_RPATH, not DT_RUNPATH: it also serves the libraries the bundled ones
# load, and LD_LIBRARY_PATH cannot put another libcurl in front of ours.
rpath='-Wl,--disable-new-dtags -Wl,-rpath,$ORIGIN/lib'
cmake -S . -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/linux-bundle.cmake" \
  -DQUELLVAR_SYSROOT="$roots/build" -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF \
  -DQUELLVAR_BUNDLE_TEST_PORT=8443 \
  "-DCMAKE_EXE_LINKER_FLAGS=$rpath" "-DCMAKE_MODULE_LINKER_FLAGS=$rpath" "$@" >/dev/null
cmake --build "$out/cmake" -j "$(nproc)" --target quellvar quellvar_bundle_test quellvar_bundle_test_next

# bundle FOLDER PROGRAM UPDATER
bundle() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir/lib" "$dir/assets"
  strip -o "$dir/quellvar" "$2"
  strip -o "$dir/quellvar_updater.so" "$3"
  cp assets/img.png assets/icon.ico "$dir/assets/"
  python3 - "$dir" "$roots/libs" <<'PY'
import os, shutil, struct, subprocess, sys
dir, libs = sys.argv[1], sys.argv[2]
# What every desktop has: glibc, and the X11 and font stack with what it
# loads itself. Everything else the program needs comes with it.
base = {
    "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
    "librt.so.1", "libresolv.so.2", "libutil.so.1",
    "libX11.so.6", "libX11-xcb.so.1", "libxcb.so.1", "libXau.so.6", "libXdmcp.so.6",
    "libXext.so.6", "libXrender.so.1", "libXft.so.2", "libfontconfig.so.1", "libfreetype.so.6",
    "libz.so.1", "libpng16.so.16", "libexpat.so.1", "libbrotlidec.so.1", "libbrotlicommon.so.1",
    "libuuid.so.1", "libbsd.so.0", "libmd.so.0",
}
search = [libs + "/lib/x86_64-linux-gnu", libs + "/usr/lib/x86_64-linux-gnu"]

def needed(path):
    text = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    return [line.split()[1] for line in text.splitlines() if line.strip().startswith("NEEDED")]

todo = [os.path.join(dir, "quellvar"), os.path.join(dir, "quellvar_updater.so")]
done = set()
while todo:
    for name in needed(todo.pop()):
        if name in base or name in done:
            continue
        found = next((os.path.join(s, name) for s in search if os.path.exists(os.path.join(s, name))), None)
        if not found:
            sys.exit(f"{name}: not in the Debian 11 libraries")
        done.add(name)
        target = os.path.join(dir, "lib", name)
        shutil.copyfile(os.path.realpath(found), target)
        os.chmod(target, 0o644)
        todo.append(target)

# Tcl's and Tk's script libraries, without what the launcher never loads.
for lib in ("tcl8.6", "tk8.6"):
    shutil.copytree(os.path.join(libs, "usr/share/tcltk", lib), os.path.join(dir, "lib", lib),
                    symlinks=False, ignore=shutil.ignore_patterns("tzdata", "msgs", "demos", "images"))

# The menu's icon: the 256-pixel PNG inside the program's icon.
ico = open(os.path.join(dir, "assets/icon.ico"), "rb").read()
count = struct.unpack("<H", ico[4:6])[0]
entries = [struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i]) for i in range(count)]
w, _, _, _, _, _, size, offset = max(entries, key=lambda e: e[0] or 256)
open(os.path.join(dir, "quellvar.png"), "wb").write(ico[offset:offset + size])
print(f"{len(done)} libraries bundled: {' '.join(sorted(done))}", file=sys.stderr)
PY
  # Rewritten by the program at each start for the folder it is in; this one
  # names the usual place for a folder all users share.
  cat >"$dir/quellvar.desktop" <<'DESKTOP'
[Desktop Entry]
Type=Application
Name=Quellvar
Comment=Lanzador de Quellvar
Exec="/opt/Quellvar/quellvar"
Path=/opt/Quellvar
Icon=/opt/Quellvar/quellvar.png
Terminal=false
Categories=Game;
DESKTOP
}

bundle "$out/Quellvar" "$out/cmake/quellvar" "$out/cmake/quellvar_updater.so"
bundle "$out/test/Quellvar" "$out/cmake/bundle-test/quellvar_bundle_test" \
  "$out/cmake/bundle-test/quellvar_updater.so"
bundle "$out/test-next/Quellvar" "$out/cmake/bundle-test-next/quellvar_bundle_test_next" \
  "$out/cmake/bundle-test-next/quellvar_updater.so"

pack() {  # FOLDER holding Quellvar/
  rm -f "$1/quellvar-linux-x86_64.tar.gz"
  tar -C "$1" --owner=0 --group=0 --numeric-owner -czf "$1/quellvar-linux-x86_64.tar.gz.part" Quellvar
  mv "$1/quellvar-linux-x86_64.tar.gz.part" "$1/quellvar-linux-x86_64.tar.gz"
}
pack "$out"
pack "$out/test"

# The newest glibc any file of the bundle asks for.
newest=$(find "$out/Quellvar" -type f \( -name quellvar -o -name '*.so*' \) -exec objdump -T {} + |
         grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
echo "Linux bundle: $out/Quellvar ($(du -sh "$out/Quellvar" | cut -f1)), $out/quellvar-linux-x86_64.tar.gz; needs $newest"
