#!/usr/bin/env bash
# Makes the Windows installer from a program folder laid out as dist/:
#   scripts/windows-installer.sh DIST OUT [PROGRAM STARTER]
# DIST holds quellvar.exe (the starter), quellvar-app.exe (the launcher's
# program), assets/ and lib/; PROGRAM and STARTER, when given, are packed in
# their places (the tests pack their own build). The two programs, the
# uninstaller and the installer are signed when QUELLVAR_SIGN_PFX names a
# certificate (scripts/sign-windows.sh); otherwise the build says, once,
# that they are not.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
dist=$(realpath "$1")
out=$(realpath -m "$2")
program=$(realpath "${3:-$dist/quellvar-app.exe}")
starter=$(realpath "${4:-$dist/quellvar.exe}")
version=$(sed -n 's/^project(quellvar VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt's project()" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stage="$scratch/Quellvar"
scripts/windows-layout.sh "$dist" "$stage" "$program" "$starter"

mkdir -p "$(dirname "$out")"
rm -f "$out"
makensis -V2 -DSTAGE="$stage" -DOUTFILE="$out" -DVERSION="$version" \
  -DSIGN="$top/scripts/sign-windows.sh" packaging/quellvar.nsi
if [ -z "${QUELLVAR_SIGN_PFX:-}" ]; then
  echo "$out: quellvar.exe, quellvar-app.exe, the uninstaller and the installer are unsigned (QUELLVAR_SIGN_PFX is not set)"
fi
