#!/usr/bin/env bash
# Benchmarks the launcher's download and extraction against curl, bsdtar and
# unzip on the same archives, served by nginx on 127.0.0.1, and reports
# times, peak memory and ratios side by side.
#   bench/update_client.sh [work folder, default /tmp/quellvar-bench]
# Each figure is the median of RUNS runs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
work=${1:-/tmp/quellvar-bench}
runs=${RUNS:-3}

source bench/common.sh
bench_setup quellvar_bench
bench=$tool

# One run of a tool, timed; appends "seconds peak_kb" to $work/times.<tool>.
run_tool() {  # tool archive
  rm -rf "$work/out"; mkdir -p "$work/out"; sync
  local cmd
  case $1 in
    curl)    cmd=(curl -s --cacert "$ca" -o update.zip "$url/$2") ;;
    devnull) cmd=(curl -s --cacert "$ca" -o /dev/null "$url/$2") ;;
    fetch)   cmd=("$bench" download "$url/$2" "$ca" update.zip) ;;
    bsdtar)  cmd=(bsdtar -xf "$work/www/$2") ;;
    unzip)   cmd=(unzip -o -q "$work/www/$2") ;;
    extract) cmd=("$bench" extract "$work/www/$2" .) ;;
  esac
  (cd "$work/out" && /usr/bin/time -f "%e %M" -o "$work/time.txt" "${cmd[@]}" >/dev/null 2>"$work/err.txt") ||
    { echo "failed: ${cmd[*]}" >&2; cat "$work/err.txt" >&2; exit 1; }
  cat "$work/time.txt" >> "$work/times.$1"
}

# Runs the tools in turn, $runs rounds, so drift in the machine's speed
# falls on all of them alike; leaves each tool's median in median_<tool>.
compare() {  # archive tool...
  local archive=$1; shift
  for t in "$@"; do rm -f "$work/times.$t"; done
  for _ in $(seq "$runs"); do
    for t in "$@"; do run_tool "$t" "$archive"; done
  done
  for t in "$@"; do
    printf -v "median_$t" '%s' "$(sort -n "$work/times.$t" | sed -n "$(( (runs + 1) / 2 ))p")"
  done
}

row() {  # label "secs kb" reference-secs
  local secs=${2% *} kb=${2#* }
  printf '%-34s %7.2f s %8d KB %7.2fx\n' "$1" "$secs" "$kb" "$(echo "$secs / $3" | bc -l)"
}

echo
printf '%-34s %9s %11s %8s\n' "" time "peak mem" "vs ref"
for a in many big; do
  size=$(stat -c %s "$work/www/$a.zip")
  echo "== download of $a.zip ($((size / 1048576)) MiB); reference: curl -o"
  compare "$a.zip" curl devnull fetch
  ref=${median_curl% *}
  row "curl -o (reference)" "$median_curl" "$ref"
  row "curl -o /dev/null (ceiling)" "$median_devnull" "$ref"
  row "launcher download" "$median_fetch" "$ref"
done
for a in many big; do
  echo "== extraction of $a.zip; reference: bsdtar -xf"
  compare "$a.zip" bsdtar unzip extract
  ref=${median_bsdtar% *}
  row "bsdtar -xf (reference)" "$median_bsdtar" "$ref"
  row "unzip -o -q" "$median_unzip" "$ref"
  row "launcher extraction" "$median_extract" "$ref"
done
echo "== peak memory of the launcher's code as the archive grows"
for a in mid big; do
  compare "$a.zip" fetch extract
  printf '%-34s download %8d KB, extraction %8d KB\n' "$a.zip ($(( $(stat -c %s "$work/www/$a.zip") / 1048576 )) MiB)" \
    "${median_fetch#* }" "${median_extract#* }"
done
rm -rf "$work/out" "$work"/times.*
