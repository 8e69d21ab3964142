#!/usr/bin/env bash
# Benchmarks the launcher's whole road (start to recorded version) against
# curl -o followed by bsdtar -xf, and by unzip -o -q, on the same archives
# served by nginx on 127.0.0.1, and reports the longest gap between two runs
# of a 10 ms Tk timer while the launcher downloads.
#   bench/update_road.sh [work folder, default /tmp/quellvar-bench]
# Each figure is the median of RUNS rounds (default 3), tools taken in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
work=${1:-/tmp/quellvar-bench}
runs=${RUNS:-3}

source bench/common.sh
bench_setup quellvar_road
road=$tool
mkdir -p "$work/www/api/launcher" "$work/www/linux"
echo '{"data":{"version":"bench","exe_name":"Drovle.exe","noticias":["benchmark"]}}' \
  > "$work/www/api/launcher/version"

Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$work/display" 2>/dev/null &
xvfb=$!
trap 'stop_nginx; kill $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/display")

one() {  # tool archive -> "seconds" on stdout, gaps appended to $work/gaps
  rm -rf "$work/out"; mkdir -p "$work/out"; sync
  local t0 t1
  t0=$(date +%s.%N)
  case $1 in
    launcher)
      (cd "$work/out" && "$road" "$url" "$ca") > "$work/road.txt"
      grep -q "status ¡Listo para jugar!" "$work/road.txt" || { cat "$work/road.txt" >&2; exit 1; }
      awk '{print $4, $6}' "$work/road.txt" >> "$work/gaps" ;;
    curl+bsdtar)
      (cd "$work/out" && curl -s --cacert "$ca" -o update.zip "$url/linux/drovle.zip" &&
        mkdir g && bsdtar -xf update.zip -C g) ;;
    curl+unzip)
      (cd "$work/out" && curl -s --cacert "$ca" -o update.zip "$url/linux/drovle.zip" &&
        unzip -o -q update.zip -d g) ;;
  esac
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

printf '%-28s %9s %8s\n' "" time "vs ref"
for a in many big; do
  ln -f "$work/www/$a.zip" "$work/www/linux/drovle.zip"
  echo "== whole road for $a.zip; reference: curl -o then bsdtar -xf"
  rm -f "$work/gaps" "$work"/road.times.*
  for _ in $(seq "$runs"); do
    for t in launcher curl+bsdtar curl+unzip; do one "$t" "$a" >> "$work/road.times.$t"; done
  done
  med() { sort -n "$work/road.times.$1" | sed -n "$(( (runs + 1) / 2 ))p"; }
  ref=$(med curl+bsdtar)
  for t in curl+bsdtar curl+unzip launcher; do
    printf '%-28s %7.2f s %7.2fx\n' "$t" "$(med "$t")" "$(echo "$(med "$t") / $ref" | bc -l)"
  done
  printf '%-28s download %s ms, whole road %s ms (worst of %d runs)\n' "longest 10 ms timer gap" \
    "$(sort -n -k1 "$work/gaps" | tail -n1 | cut -d' ' -f1)" \
    "$(sort -n -k2 "$work/gaps" | tail -n1 | cut -d' ' -f2)" "$runs"
done
rm -rf "$work/out" "$work"/road.times.* "$work/gaps"
