#!/usr/bin/env bash
# Benchmarks the launcher's whole update road against its peers, on the same
# archives served by nginx on 127.0.0.1 over TLS:
#   - the real program, from its start until the version is recorded;
#   - curl -o then bsdtar -xf, curl | bsdtar -xf -, Python requests (8 KiB
#     chunks) then zipfile, and curl -o then unzip, each as a ratio of the
#     launcher's time to it;
#   - the launcher's peak memory, and the longest gap between two runs of a
#     10 ms Tk timer in the in-process harness (quellvar_road);
#   - HTTP/1.1 against HTTP/2 for the 1 GiB archive;
#   - how soon the window is on screen, against plain wish drawing the same
#     layout and picture (bench/layout.tcl).
#   - the road by ranges (bench/ranges.py): first installs, patches, a
#     repair and the start-up look, signed and unsigned.
#   bench/update_road.sh [work folder, default /tmp/quellvar-bench] [road|http2|window|ranges...]
# Each time is the median of RUNS rounds (default 3). The first installs by
# ranges are also timed with the launcher as it was at BEFORE (a commit,
# default f90439b, before a big member came in parts and from several
# hosts), round by round beside today's.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
work=${1:-/tmp/quellvar-bench}
shift || true

source bench/common.sh
bench_setup quellvar_road quellvar_bench_program map_time quellvar_bench_signed intact_time
h1_pid=$NGINX_PID
build_before "${BEFORE:-f90439b}"
mkdir -p "$work/www/api/launcher" "$work/www/linux"
echo '{"data":{"version":"bench","exe_name":"Drovle.exe","noticias":["benchmark"]}}' \
  > "$work/www/api/launcher/version"
start_nginx "$work" "" http2
h2_url=https://127.0.0.1:$NGINX_PORT

Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$work/display" 2>/dev/null &
xvfb=$!
trap 'stop_nginx; kill $h1_pid $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/display")

export WORK=$work URL=$url URL_H2=$h2_url CA=$ca PROGRAM=$top/build-release/bench/quellvar_bench_program \
  SIGNED_PROGRAM=$top/build-release/bench/signed/quellvar_bench_signed \
  INTACT_TIME=$top/build-release/bench/intact_time SIGNING_KEY=$work/studio.pem \
  ACCESS_LOG=$work/nginx-$BENCH_PORT/access.log \
  HARNESS=$tool MAP_TIME=$top/build-release/bench/map_time RUNS=${RUNS:-3} \
  BEFORE_PROGRAM=$BEFORE_PROGRAM BEFORE_SIGNED_PROGRAM=$BEFORE_SIGNED_PROGRAM
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(road http2 window ranges)
rest=()
for w in "${what[@]}"; do [ "$w" = ranges ] || rest+=("$w"); done
[ ${#rest[@]} -eq 0 ] || python3 bench/road.py "${rest[@]}"
if printf '%s\n' "${what[@]}" | grep -qx ranges; then python3 bench/ranges.py; fi
