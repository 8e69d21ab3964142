#!/usr/bin/env bash
# Builds the tests' programs of a launcher players already have, from this
# repository's history, for the tests that update such a launcher to this
# one:
#   scripts/old-launcher.sh [COMMIT]
# COMMIT defaults to the last launcher before its own update was made safe
# against cuts (6febde3), which also lays out the Windows folder as one
# program. Prints a folder holding
#   linux/quellvar_e2e, linux/quellvar_updater.so   the Linux test program, 1.0.0
#   windows/quellvar_e2e.exe                        the Windows one, 1.0.0
#   linux-pki, windows-pki                          where each looks for the
#                                                   tests' authority: made
#                                                   here, once (make_pki.sh)
#   linux-port, windows-port                        the loopback port each
#                                                   was built to talk to
# built with that commit's test settings. Prints nothing where the clone
# lacks the commit. Cached outside the clone, in
#   ${QUELLVAR_OLD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-old}/<key>
# where <key> covers the commit, the compilers and this script; the Windows
# libraries are today's (scripts/windows-deps.sh), which that commit built
# the same way. Tests only read that folder. Test commands of several clones
# may run at once: one builds, under the cache's lock, and the others wait;
# the folder counts only once it holds .complete.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/cache.sh"
commit=${1:-6febde3}
cache=${QUELLVAR_OLD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-old}
log() { printf '%s\n' "$*" >&2; }

# A clone without that history (made with --depth) cannot build it: the
# tests that need it are left out, and the run says so.
full=$(git -C "$top" rev-parse --verify --quiet "$commit^{commit}") || {
  log "old-launcher.sh: commit $commit is not in this clone's history: the tests that update a"
  log "launcher players have are LEFT OUT of this run (clone without --depth to run them)"
  exit 0
}
key=$( (echo "$full"; g++ --version | head -1; x86_64-w64-mingw32-g++-posix --version | head -1
        sha256sum "$0") | sha256sum | cut -c1-16)
out=$cache/$key
if [ -f "$out/.complete" ]; then
  cache_used "$out"
  echo "$out"
  exit 0
fi

deps=$("$top/scripts/windows-deps.sh")
cache_lock "$cache"
if [ -f "$out/.complete" ]; then
  cache_used "$out"
  echo "$out"
  exit 0
fi
# Built where it stays, not in a scratch folder: each program names its
# authority's file by its place in the build. Under the lock, a folder
# without .complete is one a cut run left.
rm -rf "$out"
mkdir -p "$out/src"
git -C "$top" archive "$full" | tar -x -C "$out/src"
jobs=$(nproc)

log "Building the launcher of $commit for Linux"
cmake -S "$out/src" -B "$out/build-linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/build-linux" -j "$jobs" --target quellvar_e2e >&2

log "Building the launcher of $commit for Windows"
cmake -S "$out/src" -B "$out/build-windows" -DCMAKE_TOOLCHAIN_FILE="$out/src/cmake/mingw-w64.cmake" \
  -DQUELLVAR_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out/build-windows" -j "$jobs" --target quellvar_e2e >&2

mkdir -p "$out/linux" "$out/windows"
cp "$out/build-linux/tests/quellvar_e2e" "$out/build-linux/tests/quellvar_updater.so" "$out/linux/"
x86_64-w64-mingw32-strip -o "$out/windows/quellvar_e2e.exe" "$out/build-windows/tests/quellvar_e2e.exe"
# The ports they talk to, as that commit's tests set them.
sed -n 's/^set(QUELLVAR_E2E_PORT \([0-9]*\)).*/\1/p' "$out/src/tests/CMakeLists.txt" > "$out/linux-port"
sed -n 's/^QUELLVAR_WINE_E2E_PORT:[A-Z]*=\([0-9]*\)$/\1/p' "$out/build-windows/CMakeCache.txt" > "$out/windows-port"
for f in linux-port windows-port; do
  [ -s "$out/$f" ] || { log "old-launcher.sh: cannot read the port of $f from $commit"; exit 1; }
done
# Where each program, as built, looks for the tests' authority; made here,
# so that tests only ever read this folder.
ln -s build-linux/tests/e2e-pki "$out/linux-pki"
ln -s build-windows/tests/e2e-pki "$out/windows-pki"
bash "$top/scripts/make_pki.sh" "$out/build-linux/tests/e2e-pki"
bash "$top/scripts/make_pki.sh" "$out/build-windows/tests/e2e-pki"
# The sources and objects are not needed again.
rm -rf "$out/src"
find "$out/build-linux" "$out/build-windows" -mindepth 1 -maxdepth 1 ! -name tests -exec rm -rf {} +
find "$out/build-linux/tests" "$out/build-windows/tests" -mindepth 1 -maxdepth 1 ! -name e2e-pki -exec rm -rf {} +
touch "$out/.complete" "$out/.used"
cache_prune "$cache" "$key"
echo "$out"
