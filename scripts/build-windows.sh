#!/usr/bin/env bash
# Cross-builds the Windows program from the same sources, with Debian's
# mingw-w64, and lays out what a studio ships:
#   scripts/build-windows.sh [CMake arguments...]
# e.g. -DQUELLVAR_API_BASE_URL=https://launcher.example.com, as on Linux.
#
#   build-windows/dist/                 quellvar-app.exe, the launcher (icon and
#                                       manifest inside), and quellvar.exe, its
#                                       starter, which the shortcuts name,
#                                       assets/, lib/tcl8.6 and lib/tk8.6
#   build-windows/quellvar-windows.zip  the same folder, zipped
#   build-windows/quellvar-publish.exe  the studio's publisher
#   build-windows/quellvar-setup.exe    the installer players run (packaging/quellvar.nsi),
#                                       signed when QUELLVAR_SIGN_PFX is set
#                                       (scripts/windows-installer.sh)
#   build-windows/e2e/                  the test build of the program, and the
#                                       same a version on (tests only)
#
# The libraries (Tcl/Tk, libcurl on Schannel, libzip, libarchive, zlib) are built once
# from Debian's source packages and cached outside the clone
# (scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
out=$top/build-windows

scripts/deps.sh
deps=$(scripts/windows-deps.sh)

cmake -S . -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DQUELLVAR_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$out/cmake" -j "$(nproc)"

# Tcl's and Tk's script libraries, without what the launcher never loads:
# time zones and their messages, Tk's demos and sample images.
dist=$out/dist
rm -rf "$dist"
mkdir -p "$dist/assets" "$dist/lib"
x86_64-w64-mingw32-strip -o "$dist/quellvar-app.exe" "$out/cmake/quellvar.exe"
x86_64-w64-mingw32-strip -o "$dist/quellvar.exe" "$out/cmake/quellvar_starter.exe"
# The studio's publisher, for studios that publish from Windows.
x86_64-w64-mingw32-strip -o "$out/quellvar-publish.exe" "$out/cmake/quellvar-publish.exe"
cp assets/img.png assets/icon.ico "$dist/assets/"
cp -r "$deps/lib/tcl8.6" "$deps/lib/tk8.6" "$dist/lib/"
rm -rf "$dist/lib/tcl8.6/tzdata" "$dist/lib/tcl8.6/msgs" "$dist/lib/tk8.6/demos" "$dist/lib/tk8.6/images"

rm -f "$out/quellvar-windows.zip"
python3 - "$dist" "$out/quellvar-windows.zip" <<'PY'
import os, sys, zipfile
dist, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for folder, _, files in sorted(os.walk(dist)):
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.join("Quellvar", os.path.relpath(path, dist)))
os.replace(target + ".part", target)
PY

scripts/windows-installer.sh "$dist" "$out/quellvar-setup.exe"

if [ -f "$out/cmake/tests/quellvar_e2e.exe" ]; then
  rm -rf "$out/e2e"
  mkdir -p "$out/e2e"
  cp "$out/cmake/tests/quellvar_e2e.exe" "$out/cmake/tests/quellvar_e2e_starter.exe" "$out/e2e/"
  ln -s ../dist/lib "$out/e2e/lib"
  x86_64-w64-mingw32-strip -o "$out/e2e/quellvar_e2e_next.exe" "$out/cmake/tests/next/quellvar_e2e_next.exe"
  x86_64-w64-mingw32-strip -o "$out/e2e/quellvar_e2e_next_starter.exe" \
    "$out/cmake/tests/next/quellvar_e2e_next_starter.exe"
fi

echo "Windows program: $dist ($(du -sh "$dist" | cut -f1)), $out/quellvar-windows.zip, $out/quellvar-setup.exe"
