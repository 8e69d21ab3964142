#!/usr/bin/env bash
# Lays out the Windows program folder as players get it, from a program
# folder laid out as dist/:
#   scripts/windows-layout.sh DIST FOLDER [PROGRAM STARTER]
# FOLDER (made anew) gets quellvar.exe, the starter a player's shortcut
# names, and quellvar-app.exe, the launcher's program it starts (PROGRAM and
# STARTER when given: the tests lay out their own build), both signed when
# QUELLVAR_SIGN_PFX names a certificate; assets/, lib/ and the install log: every file laid down, then every folder,
# the deepest first, as Windows paths below the folder. The installer packs
# FOLDER; the uninstaller, and the next installer, remove what its log names
# and nothing else. quellvar-publish --launcher windows=FOLDER publishes the
# same folder as the launcher's own update, log included, so that the log
# an installed launcher keeps always names the files it has.
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(realpath "$1")
folder=$(realpath -m "$2")
program=$(realpath "${3:-$dist/quellvar-app.exe}")
starter=$(realpath "${4:-$dist/quellvar.exe}")

rm -rf "$folder"
mkdir -p "$folder"
cp "$program" "$folder/quellvar-app.exe"
cp "$starter" "$folder/quellvar.exe"
cp -rL "$dist/assets" "$dist/lib" "$folder/"
scripts/sign-windows.sh "$folder/quellvar-app.exe"
scripts/sign-windows.sh "$folder/quellvar.exe"
log=$(
  cd "$folder"
  find . -type f | sed 's|^\./||' | LC_ALL=C sort
  find . -mindepth 1 -type d | sed 's|^\./||; s|$|/|' | LC_ALL=C sort -r
)
printf '%s\n' "$log" | tr '/' '\\' | sed 's/$/\r/' > "$folder/quellvar-install.log"
