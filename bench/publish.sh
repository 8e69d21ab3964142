#!/usr/bin/env bash
# The studio's publisher, timed against the machine's floor and a peer, on
# a build of one 1 GiB stored pack (random bytes, as an engine's packs are)
# and 500 small text files:
#   - quellvar-publish, a first publication of it;
#   - the floor: reading and hashing every file once (openssl dgst -sha256)
#     plus copying an archive of its size (cp);
#   - Info-ZIP (zip -r, .pak stored, the rest deflated) then the archive's
#     SHA-256 (openssl dgst): one plain ZIP and its hash, no index;
#   - republishing with one small file changed;
#   - the publisher's peak memory.
# Each time is the median of RUNS rounds (default 3), the page cache
# dropped before each where the machine lets us (as root), warm otherwise:
# the first line says which.
#   bench/publish.sh [work folder, default /tmp/quellvar-bench-publish]
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-/tmp/quellvar-bench-publish}
runs=${RUNS:-3}

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target quellvar-publish >/dev/null
publish=$PWD/build-release/quellvar-publish

build=$work/build
if [ ! -f "$build/data/world.pak" ]; then
  rm -rf "$build"
  mkdir -p "$build/data" "$build/text"
  printf '#!/bin/sh\n' > "$build/Drovle.x86_64"
  chmod 755 "$build/Drovle.x86_64"
  head -c $((1 << 30)) /dev/urandom > "$build/data/world.pak"
  for i in $(seq 500); do
    seq "$i" 3 $((i * 60 + 20000)) > "$build/text/file$i.txt"
  done
fi

cold=no
drop() { sync; if echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then cold=yes; fi; }
drop
echo "page cache dropped before each run: $cold"

# median of the seconds each run of "$@" takes, drop before each
time_of() {
  local times=()
  for _ in $(seq "$runs"); do
    drop
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

first() { rm -rf "$work/www"; "$publish" --out "$work/www" --version 1.0.0 --exe-name Drovle.exe --build linux="$build"; }
floor() {
  find "$build" -type f -print0 | xargs -0 cat | openssl dgst -sha256 >/dev/null
  cp "$work/www/linux/drovle.zip" "$work/copy.zip"
  rm -f "$work/copy.zip"
}
infozip() {
  rm -f "$work/info.zip"
  (cd "$build" && zip -qr -6 -n .pak "$work/info.zip" .)
  openssl dgst -sha256 "$work/info.zip" >/dev/null
}
again() {
  echo "$RANDOM" > "$build/text/file1.txt"
  "$publish" --out "$work/www" --version 1.0.1 --exe-name Drovle.exe --build linux="$build"
}

first >/dev/null
t_first=$(time_of first)
t_floor=$(time_of floor)
t_zip=$(time_of infozip)
t_again=$(time_of again)
peak=$( { /usr/bin/time -f '%M' "$publish" --out "$work/www" --version 1.0.2 --exe-name Drovle.exe \
            --build linux="$build" >/dev/null; } 2>&1 | tail -n1)
printf 'first publication  %7.2f s  %5.2fx the floor  %5.2fx Info-ZIP + its hash\n' \
  "$t_first" "$(echo "$t_first / $t_floor" | bc -l)" "$(echo "$t_first / $t_zip" | bc -l)"
printf 'floor              %7.2f s  (read and hash every file, copy the archive)\n' "$t_floor"
printf 'Info-ZIP + hash    %7.2f s\n' "$t_zip"
printf 'one file changed   %7.2f s  %5.2fx the first\n' "$t_again" "$(echo "$t_again / $t_first" | bc -l)"
printf 'peak memory        %7d KiB\n' "$peak"
