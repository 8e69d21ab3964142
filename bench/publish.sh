#!/usr/bin/env bash
# The studio's publisher, timed against the machine's floor and its peers,
# on two builds the script makes once:
#   packs  PACK_MIB of stored packs (random bytes, as an engine's packs are,
#          in 256 MiB files; default 4096) and 2,000 small text files;
#   text   TEXT_MIB of compressible files (default 1024): text (400 files
#          and one big one) and uncompressed assets (raw 16-bit sound and
#          24-bit pictures), about half each.
# For each build:
#   - quellvar-publish, a first publication;
#   - the floor: openssl dgst -sha256 over the build's files (one read, one
#     hash), plus cp of the finished archive; both are reported, and the sum;
#   - peers writing one plain ZIP of it: zip -r -6 (packs stored: -n .pak),
#     7-Zip (-tzip -mx=5 -mmt=2), bsdtar --format zip, and the Python
#     publisher this one replaced (tools/publish.py as it stood before it
#     went, kept out of the tree; run once, it is slow);
#   - a republish with 20 small files changed, with the publisher's record
#     (against 1.2 x (cp + openssl dgst of the new archive) + 1.5 x the
#     changed files' own floor), and with --rehash (against the floor);
#   - the publisher's peak memory, and the index's size against the
#     chunked bytes;
#   - the same three publications (first, republish, --rehash) by the
#     publisher as it was at BEFORE (a commit of this clone's history,
#     default a53609f, before a publication became one transaction), built
#     once outside the clone (${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-bench-publish-before/<key>),
#     and whether any is more than 5 % slower now.
# Each time is the median of RUNS rounds (default 3), the page cache dropped
# before each where the machine lets us: the first line says whether it
# could, and names the CPU. The rounds of a publication now and before are
# taken in turns. A republication keeps only the last one's copies
# (--keep 1 --keep-for 0): every one's would fill the disk.
#   bench/publish.sh [work folder, default /tmp/quellvar-bench-publish]
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-/tmp/quellvar-bench-publish}
runs=${RUNS:-3}
pack_mib=${PACK_MIB:-4096}
text_mib=${TEXT_MIB:-1024}

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target quellvar-publish >/dev/null
publish=$PWD/build-release/quellvar-publish
mkdir -p "$work"

# The publisher as it was at BEFORE, built once from this clone's history
# into a scratch folder that takes the cache's name once whole.
before_commit=${BEFORE:-a53609f}
before=
if full=$(git rev-parse --verify --quiet "$before_commit^{commit}"); then
  key=$( (echo "$full"; g++ --version | head -1) | sha256sum | cut -c1-16)
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-bench-publish-before
  if [ ! -x "$cache/$key/quellvar-publish" ]; then
    echo "Building the publisher of $before_commit for the comparison (once)..."
    mkdir -p "$cache"
    scratch=$(mktemp -d "$cache/.building-XXXXXX")
    mkdir -p "$scratch/src"
    git archive "$full" | tar -x -C "$scratch/src"
    cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF >/dev/null
    cmake --build "$scratch/build" -j "$(nproc)" --target quellvar-publish >/dev/null
    mkdir -p "$scratch/out" && cp "$scratch/build/quellvar-publish" "$scratch/out/"
    rm -rf "$cache/$key" && mv "$scratch/out" "$cache/$key" && rm -rf "$scratch"
  fi
  before=$cache/$key/quellvar-publish
else
  echo "BEFORE=$before_commit is not in this clone's history: no comparison with the publisher before"
fi
# Every publication a version of its own: a version already live with
# other bytes is refused.
# (From the clock: the timings run in command substitutions, whose shells
# forget a count.)
next_version() { version=1.0.$(date +%s%N); }
# Each republication keeps the last one only: the copies of every one
# within a day (the default) would fill the disk with archives.
keep="--keep 1 --keep-for 0"
# The Python publisher as it stood in the last commit that had it.
git show "$(git log -n1 --diff-filter=D --format=%H -- tools/publish.py)^:tools/publish.py" > "$work/publish.py"

make_packs() {
  local b=$work/packs
  [ -f "$b/.made-$pack_mib" ] && return
  rm -rf "$b"
  mkdir -p "$b/data" "$b/text"
  printf '#!/bin/sh\n' > "$b/Drovle.x86_64"
  chmod 755 "$b/Drovle.x86_64"
  local left=$pack_mib i=0
  while [ "$left" -gt 0 ]; do
    local mib=$(( left < 256 ? left : 256 ))
    head -c $((mib << 20)) /dev/urandom > "$b/data/pack$i.pak"
    left=$((left - mib)); i=$((i + 1))
  done
  for i in $(seq 2000); do seq "$i" 7 $((i * 9 + 4000)) > "$b/text/file$i.txt"; done
  touch "$b/.made-$pack_mib"
}

make_text() {
  local b=$work/text
  [ -f "$b/.made-$text_mib" ] && return
  rm -rf "$b"
  mkdir -p "$b/text"
  printf '#!/bin/sh\n' > "$b/Drovle.x86_64"
  chmod 755 "$b/Drovle.x86_64"
  # Words from a small vocabulary in random order: text that deflates to
  # about a third, as game text does; and uncompressed assets: sound (a
  # tone with noise, 16-bit) and pictures (a gradient with noise, 24-bit),
  # which deflate by a half or less.
  python3 - "$b" "$text_mib" <<'EOF'
import math, random, sys
from pathlib import Path
b, mib = Path(sys.argv[1]), int(sys.argv[2])
rng = random.Random(5)
words = ["".join(rng.choice("etaoinshrdlucmfwyp") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        out.append(line); size += len(line)
    return "".join(out)[:n]
half = (mib << 20) // 2
(b / "text" / "big.txt").write_text(text(half // 4))
each = half * 3 // 4 // 400
for i in range(400):
    (b / "text" / f"file{i}.txt").write_text(text(each))
(b / "assets").mkdir(exist_ok=True)
noise = bytes(rng.getrandbits(4) for _ in range(1 << 17))
tone = b"".join((int(8000 * math.sin(2 * math.pi * k / 64)) & 0xffff).to_bytes(2, "little") for k in range(64)) * 1024
sound = bytes(a ^ n for a, n in zip(tone, noise))
row = bytes(x * 255 // 1023 for x in range(1024)) * 3
picture = bytes(a ^ n for a, n in zip((row * 43)[: len(noise)], noise))
for i in range(half // (16 << 20)):
    with open(b / "assets" / f"asset{i}.raw", "wb") as f:
        for j in range((16 << 20) // len(noise)):
            f.write((sound, picture)[(i + j) % 2])
EOF
  touch "$b/.made-$text_mib"
}

cold=no
drop() { sync; if echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then cold=yes; fi; }

# The median of the seconds each of RUNS runs of "$@" takes, the cache
# dropped before each.
time_of() {
  local times=() t0 t1
  for _ in $(seq "$runs"); do
    drop
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/last.err" || { echo "$* failed: $(cat "$work/last.err")" >&2; exit 1; }
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

# The medians of RUNS rounds each of "$1" and "$2", taken in turns (one of
# each a round, so that the machine's load falls on both alike), the cache
# dropped before each run: "MEDIAN1 MEDIAN2".
time_in_turns() {
  local first=() second=() t0 t1 f
  for _ in $(seq "$runs"); do
    for f in "$1" "$2"; do
      drop
      t0=$(date +%s.%N)
      "$f" >/dev/null 2>"$work/last.err" || { echo "$f failed: $(cat "$work/last.err")" >&2; exit 1; }
      t1=$(date +%s.%N)
      if [ "$f" = "$1" ]; then first+=("$(echo "$t1 - $t0" | bc)"); else second+=("$(echo "$t1 - $t0" | bc)"); fi
    done
  done
  echo "$(printf '%s\n' "${first[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")" \
       "$(printf '%s\n' "${second[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")"
}

ratio() { echo "scale=2; $1 / $2" | bc; }

drop
echo "page cache dropped before each run: $cold; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs), $(nproc) cores"

for name in packs text; do
  "make_$name"
  b=$work/$name
  out=$work/www-$name
  first() { rm -rf "$out" "$out.publish-cache"; "$publish" --out "$out" --version 1.0.0 --exe-name Drovle.exe --build linux="$b"; }
  hash_floor() { find "$b" -type f ! -name '.made-*' -print0 | sort -z | xargs -0 cat | openssl dgst -sha256; }
  copy_floor() { cp "$out/linux/drovle.zip" "$work/copy.zip"; rm -f "$work/copy.zip"; }
  zip6() { rm -f "$work/peer.zip"; (cd "$b" && zip -qr -6 -n .pak "$work/peer.zip" .); }
  sevenzip() { rm -f "$work/peer.zip"; (cd "$b" && 7zz a -tzip -mx=5 -mmt=2 -bd -bso0 "$work/peer.zip" .); }
  bsdtarzip() { rm -f "$work/peer.zip"; bsdtar --format zip -cf "$work/peer.zip" -C "$b" .; }
  change20() { for i in $(seq 20); do echo "$RANDOM$RANDOM" >> "$b/text/file$((i * 17)).txt"; done; }
  again() { change20; next_version; "$publish" --out "$out" --version "$version" --exe-name Drovle.exe --build linux="$b" $keep; }
  again_rehash() { change20; next_version; "$publish" --out "$out" --version "$version" --exe-name Drovle.exe --build linux="$b" --rehash $keep; }
  before_out=$work/www-$name-before
  first_before() { rm -rf "$before_out" "$before_out.publish-cache"; "$before" --out "$before_out" --version 1.0.0 --exe-name Drovle.exe --build linux="$b"; }
  again_before() { change20; next_version; "$before" --out "$before_out" --version "$version" --exe-name Drovle.exe --build linux="$b" $keep; }
  again_rehash_before() { change20; next_version; "$before" --out "$before_out" --version "$version" --exe-name Drovle.exe --build linux="$b" --rehash $keep; }
  new_floor() { cp "$out/linux/drovle.zip" "$work/copy.zip"; rm -f "$work/copy.zip"; openssl dgst -sha256 "$out/linux/drovle.zip"; }
  changed_floor() { for i in $(seq 20); do cat "$b/text/file$((i * 17)).txt"; done | openssl dgst -sha256; }
  python_publisher() { rm -rf "$work/www-python"; python3 "$work/publish.py" --out "$work/www-python" --version 1.0.0 --exe-name Drovle.exe --build linux="$b"; }

  first >/dev/null
  t_first=$(time_of first)
  t_hash=$(time_of hash_floor)
  t_copy=$(time_of copy_floor)
  t_floor=$(echo "$t_hash + $t_copy" | bc)
  t_zip=$(time_of zip6); s_zip=$(stat -c %s "$work/peer.zip")
  t_7z=$(time_of sevenzip)
  t_bsdtar=$(time_of bsdtarzip)
  rm -f "$work/peer.zip"
  s_ours=$(stat -c %s "$out/linux/drovle.zip")
  t_again=$(time_of again)
  t_rehash=$(time_of again_rehash)
  t_new=$(time_of new_floor)
  t_changed=$(time_of changed_floor)
  t_python=$(runs=1 time_of python_publisher)
  rm -rf "$work/www-python"
  next_version
  peak=$( { /usr/bin/time -f '%M' "$publish" --out "$out" --version "$version" --exe-name Drovle.exe \
              --build linux="$b" --rehash $keep >/dev/null; } 2>&1 | tail -n1)
  index=$(stat -c %s "$out/linux/drovle.zip.index")
  chunked=$(python3 -c "import json,sys; i=json.load(open(sys.argv[1])); print(sum(m['size'] for m in i['members'] if 'chunks' in m))" "$out/linux/drovle.zip.index")

  echo "== $name ($(du -sm --exclude='.made-*' "$b" | cut -f1) MiB)"
  echo "floor: openssl dgst ${t_hash} s + cp ${t_copy} s = ${t_floor} s"
  echo "first publication ${t_first} s: $(ratio "$t_first" "$t_floor")x the floor," \
       "$(ratio "$t_first" "$t_zip")x zip -6, $(ratio "$t_first" "$t_7z")x 7-Zip, $(ratio "$t_first" "$t_bsdtar")x bsdtar," \
       "$(ratio "$t_first" "$t_python")x the Python publisher (${t_python} s);" \
       "archive $(ratio "$s_ours" "$s_zip")x zip -6's size"
  t_target=$(echo "1.2 * $t_new + 1.5 * $t_changed" | bc)
  echo "republish, 20 files changed: ${t_again} s with the record ($(ratio "$t_again" "$t_target")x its target," \
       "1.2 x cp + dgst of the new archive (${t_new} s) + 1.5 x the changed files' floor (${t_changed} s))," \
       "${t_rehash} s with --rehash ($(ratio "$t_rehash" "$t_floor")x the floor)"
  echo "peak memory ${peak} KiB; index ${index} bytes for ${chunked} chunked bytes"

  if [ -n "$before" ]; then
    # Each publication against the same by the publisher before, their
    # rounds taken in turns over the same build.
    first_before >/dev/null 2>&1
    slower=()
    for kind in first again again_rehash; do
      turns=$(time_in_turns "$kind" "${kind}_before")
      t_now=${turns% *} t_was=${turns#* }
      r=$(ratio "$t_now" "$t_was")
      echo "$kind: ${t_now} s now, ${t_was} s before ($before_commit): ${r}x"
      if [ "$(echo "$t_now > 1.05 * $t_was" | bc)" = 1 ]; then slower+=("$kind"); fi
    done
    if [ ${#slower[@]} -eq 0 ]; then
      echo "no publication more than 5 % slower than before"
    else
      echo "more than 5 % slower than before: ${slower[*]}"
    fi
  fi
done
