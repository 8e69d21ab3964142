#!/usr/bin/env bash
# What the player steers, measured:
#   limit   one budget shared by 4 and by 8 transfers at 1 MB/s and at
#           20 MB/s (bench/limit_hold.cpp, SECONDS each, default 20): the
#           worst 10 s window from the third second on of the bytes read, and
#           the whole run as nginx counts what it sent, each as a ratio of
#           the limit (within 5 % is the goal);
#   verify  the check of every file of a 2 GiB build (VERIFY_MIB) against
#           sha256sum of the same files, each from a cold cache
#           (posix_fadvise), RUNS interleaved rounds (default 3), medians
#           and their ratio (within 1.2 is the goal); openssl dgst -sha256,
#           one thread on the fast SHA-256 the launcher uses, beside them.
#   bench/steering.sh [work folder, default /tmp/quellvar-bench-steering] [limit|verify...]
# A road with no limit is timed against an earlier launcher by
# bench/update_road.sh ranges (BEFORE=<commit>).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
work=${1:-/tmp/quellvar-bench-steering}
shift || true
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(limit verify)

source bench/common.sh
scripts/deps.sh
mkdir -p "$work/www"
[ -f "$work/pki/ca.pem" ] || scripts/make_pki.sh "$work/pki" >/dev/null
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target limit_hold verify_time >/dev/null
bin=$top/build-release/bench
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

if printf '%s\n' "${what[@]}" | grep -qx limit; then
  size=$((64 << 20))
  [ -f "$work/www/limit.bin" ] || head -c $size /dev/urandom > "$work/www/limit.bin"
  start_nginx "$work"
  trap stop_nginx EXIT
  log=$NGINX_DIR/access.log
  seconds=${SECONDS_EACH:-20}
  echo "limit  transfers  worst 10 s window  host's whole count  (ratios of the limit, ${seconds} s each)"
  for rate in 1000000 20000000; do
    for n in 4 8; do
      from=$(wc -l < "$log")
      read -r took _ worst < <("$bin/limit_hold" "https://127.0.0.1:$NGINX_PORT/limit.bin" "$work/pki/ca.pem" $size $rate $n "$seconds")
      # nginx writes a request's line once its answer has gone.
      sleep 0.5
      host=$(tail -n +$((from + 1)) "$log" | awk '$7 == "/limit.bin" { s += $10 } END { print s + 0 }')
      printf '%2d MB/s  %d          %.4f             %.4f\n' $((rate / 1000000)) $n "$worst" \
        "$(awk -v h="$host" -v r=$rate -v t="$took" 'BEGIN { print h / (r * t) }')"
    done
  done
  stop_nginx
fi

if printf '%s\n' "${what[@]}" | grep -qx verify; then
  game=$work/verify/.game_data
  mib=${VERIFY_MIB:-2048}
  if [ ! -f "$work/verify/.complete-$mib" ]; then
    echo "Making a build of $mib MiB in $game (once)..."
    rm -rf "$work/verify"
    mkdir -p "$game/packs" "$game/small"
    # Packs of 256 MiB, and a tenth of the build in small files.
    packs=$((mib * 9 / 10 / 256))
    for i in $(seq $packs); do head -c $((256 << 20)) /dev/urandom > "$game/packs/pack$i.pak"; done
    small=$(((mib - packs * 256) * 10))
    for i in $(seq "$small"); do head -c $((100 << 10)) /dev/urandom > "$game/small/file$i.dat"; done
    (cd "$work/verify" && "$bin/verify_time" record)
    touch "$work/verify/.complete-$mib"
  fi
  cd "$work/verify"
  ours=() peer=() floor=()
  timed() {
    local began
    "$bin/verify_time" drop
    began=$(date +%s.%N)
    find .game_data -type f -print0 | xargs -0 "$@" > /dev/null
    echo "$(date +%s.%N) - $began" | bc
  }
  for _ in $(seq "${RUNS:-3}"); do
    "$bin/verify_time" drop
    ours+=("$("$bin/verify_time" check | cut -d' ' -f1)")
    peer+=("$(timed sha256sum)")
    floor+=("$(timed openssl dgst -sha256)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${peer[@]}" | median)
  f=$(printf '%s\n' "${floor[@]}" | median)
  echo "verify $mib MiB, cold: launcher ${o} s (rounds ${ours[*]})"
  echo "  sha256sum ${p} s (rounds ${peer[*]}): ratio $(echo "scale=3; $o / $p" | bc)"
  echo "  openssl dgst -sha256 ${f} s (rounds ${floor[*]}): ratio $(echo "scale=3; $o / $f" | bc)"
fi
