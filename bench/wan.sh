#!/usr/bin/env bash
# A first install over a long, lossy path, the real launcher from its start
# until .game_data/version.txt holds the version, beside `curl -o` (one
# connection), `aria2c -x8 -s8` and the link's floor (the archive's bytes at
# the link's rate), in interleaved rounds, and the launcher as it was at
# BEFORE (a commit of the clone's history, default 6d30455, before each
# connection streamed a run of parts) round by round beside today's.
#
# The path: two network namespaces, the server's and the player's, whose only
# wire is a vde hub and vde's wirefilter (delay, loss, rate and a queue of
# QUEUE_MS at the rate; no netem needed), BBR on both ends (SRV_CC=reno sets
# the server's); nginx over TLS through the shipped site,
# deploy/quellvar-site.conf, in the server's; the launcher, built for that
# server and its authority, under an Xvfb of its own in the player's.
#
#   bench/wan.sh [work folder, default /tmp/quellvar-bench-wan] [clean]
#
# Links (LINKS, default "p500 p50 p100"):
#   p500  500 Mbit/s, 80 ms round trip, 0.1 % loss each way
#   p50    50 Mbit/s, 150 ms, 1 % loss each way
#   p100  100 Mbit/s, 40 ms, no loss
# Builds (BUILDS, default "a b"): a, one 1 GiB stored pack and a few small
# files; b, 4,000 files of 150 KiB, half text, half random (427 MiB).
# Tools (TOOLS, default "launcher before curl aria2c"). RUNS rounds (3);
# each run is ended after RUN_CAP s (600) and no run starts after BUDGET s
# (7200). Reports each median as a ratio of the floor and of aria2c's, the
# goal (within GOAL x the floor plus 15 round trips: 1.15, and 1.05 on a
# clean line), the connections the launcher opened and its peak memory.
# Needs root (or sudo) for the namespaces; removes everything it made but
# results.md (the table it prints), also
# after a failure ("clean" removes what a killed run left); KEEP=1 keeps the
# builds, their archives and the programs for a next run.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."
top=$(pwd)
work=${1:-/tmp/quellvar-bench-wan}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ "$(id -u)" -eq 0 ] || exec sudo -E "$self" "$@"

prefix=${NS_PREFIX:-qvwan}
srv=$prefix-s cli=$prefix-c
srv_ip=10.41.0.1 cli_ip=10.41.0.2 port=8443
state=$work/state
mkdir -p "$state"

say() { printf '[wan %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

stop_pid() {  # pidfile: ends that process, and only it
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

clean() {
  set +e
  for f in "$state"/*.pid; do [ -e "$f" ] && stop_pid "$f"; done
  for ns in $srv $cli; do
    [ -f "$state/ns.$ns" ] && ip netns del "$ns" 2>/dev/null
    rm -f "$state/ns.$ns"
  done
  rm -rf "$work/run" "$work/net"
  # What it built for the run goes too, unless kept for the next (KEEP=1:
  # the builds, their trees, the programs and the earlier launcher).
  if [ "${KEEP:-0}" != 1 ]; then
    rm -rf "$work/trees" "$work"/www-? "$work"/publish-cache-? "$work"/publish-?.log "$work"/www-?.publish-lock "$work/www" "$work/pki" \
      "$work/nginx" "$work/display" "$work/state" "$top/build-wan" \
      "${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-bench-wan-before"
    rmdir "$work" 2>/dev/null
  fi
}
if [ "${2:-}" = clean ]; then clean; exit 0; fi
trap clean EXIT
trap 'exit 130' INT TERM

scripts/deps.sh

# ------------------------------------------------------------ the programs
[ -f "$work/pki/ca.pem" ] || scripts/make_pki.sh "$work/pki" >/dev/null
# The test authority's certificate names 127.0.0.1; the path's server needs
# its own, for its address.
if [ ! -f "$work/pki/wan.pem" ]; then
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$srv_ip" \
    -keyout "$work/pki/wan.key" -out "$work/pki/wan.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$srv_ip" > "$work/pki/wan.ext"
  openssl x509 -req -in "$work/pki/wan.csr" -CA "$work/pki/ca.pem" -CAkey "$work/pki/ca.key" \
    -CAcreateserial -days 3650 -sha256 -extfile "$work/pki/wan.ext" -out "$work/pki/wan.pem" 2>/dev/null
fi
ca=$work/pki/ca.pem
wan_cmake=(-DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF "-DQUELLVAR_API_BASE_URL=https://$srv_ip:$port"
           "-DQUELLVAR_CA_FILE=$ca")
say "building the launcher for https://$srv_ip:$port"
cmake -S . -B build-wan "${wan_cmake[@]}" >/dev/null
cmake --build build-wan -j "$(nproc)" --target quellvar quellvar-publish >/dev/null
program=$top/build-wan/quellvar
before_program=
before=${BEFORE:-6d30455}
if full=$(git rev-parse --verify --quiet "$before^{commit}"); then
  key=$( (echo "$full $srv_ip $port $ca"; g++ --version | head -1) | sha256sum | cut -c1-16)
  dir=${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-bench-wan-before/$key
  if [ ! -f "$dir/.complete" ]; then
    say "building the launcher of $before (once)"
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git archive "$full" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" "${wan_cmake[@]}" >/dev/null
    cmake --build "$dir/build" -j "$(nproc)" --target quellvar >/dev/null
    touch "$dir/.complete"
  fi
  before_program=$dir/build/quellvar
else
  echo "$before is not in this clone's history: no comparison with it" >&2
fi

# ------------------------------------------------------------ the builds
python3 - "$work/trees" <<'PY'
import os, random, sys
from pathlib import Path
root = Path(sys.argv[1])
def program(tree):
    (tree / "Drovle.x86_64").write_text("#!/bin/sh\necho drovle\n")
    (tree / "Drovle.x86_64").chmod(0o755)
a, b = root / "a", root / "b"
if not (root / "a.complete").exists():
    (a / "data").mkdir(parents=True, exist_ok=True)
    program(a)
    with open(a / "data/world.pak", "wb") as f:
        for _ in range(1024):
            f.write(os.urandom(1 << 20))
    for i in range(6):
        (a / f"data/settings{i}.cfg").write_text(f"option{i} = {i}\n" * 800)
    (root / "a.complete").write_text("")
if not (root / "b.complete").exists():
    rng = random.Random(41)
    words = ["".join(rng.choice("aeioulnrstdmpcb") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    text = " ".join(rng.choice(words) for _ in range(1_600_000)).encode()
    b.mkdir(parents=True, exist_ok=True)
    program(b)
    for i in range(4000):
        d = b / f"data/set{i % 40:02d}"
        d.mkdir(parents=True, exist_ok=True)
        if i % 2:
            (d / f"item{i:04d}.bin").write_bytes(os.urandom(150 << 10))
        else:
            at = rng.randrange(0, len(text) - (150 << 10))
            (d / f"item{i:04d}.txt").write_bytes(text[at:at + (150 << 10)])
    (root / "b.complete").write_text("")
PY
for t in a b; do
  if [ ! -f "$work/www-$t/linux/drovle.zip" ]; then
    say "publishing build $t"
    rm -rf "$work/www-$t" "$work/publish-cache-$t"
    build-wan/quellvar-publish --out "$work/www-$t" --cache "$work/publish-cache-$t" --version wan \
      --exe-name Drovle.exe --build "linux=$work/trees/$t" >"$work/publish-$t.log"
  fi
done

# ------------------------------------------------------------ the path
for ns in $srv $cli; do
  if ip netns list | grep -qw "$ns"; then echo "$ns exists: run '$0 $work clean' first" >&2; exit 1; fi
  ip netns add "$ns"
  touch "$state/ns.$ns"
  ip netns exec "$ns" ip link set lo up
done
net=$work/net
rm -rf "$net"
mkdir -p "$net"
ip netns exec $srv vde_switch --daemon --pidfile "$state/hub.pid" --hub --tap qvs0 --sock "$net/hub" \
  </dev/null >"$net/hub.log" 2>&1
for _ in $(seq 100); do [ -S "$net/hub/ctl" ] && [ -s "$state/hub.pid" ] && break; sleep 0.05; done
ip netns exec $cli wirefilter --daemon --pidfile "$state/filter.pid" -v "$net/hub:tap://qvc0" -M "$net/filter" \
  </dev/null >"$net/filter.log" 2>&1
for _ in $(seq 100); do
  [ -S "$net/filter" ] && ip netns exec $cli ip link show qvc0 >/dev/null 2>&1 && break
  sleep 0.05
done
ip netns exec $srv ip addr add $srv_ip/24 dev qvs0
ip netns exec $srv ip link set qvs0 up
ip netns exec $cli ip addr add $cli_ip/24 dev qvc0
ip netns exec $cli ip link set qvc0 up
for ns in $srv $cli; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=bbr; done
[ -z "${SRV_CC:-}" ] || ip netns exec $srv sysctl -qw net.ipv4.tcp_congestion_control="$SRV_CC"

# nginx through the shipped site: its listen line, name and paths changed.
mkdir -p "$work/nginx/tmp"
ln -sfn "$work/www-a" "$work/www"
sed -e "s|listen 443 ssl;|listen $srv_ip:$port ssl;|" -e "s|server_name launcher.quellvar.com;|server_name $srv_ip;|" \
    -e "s|/etc/ssl/quellvar/fullchain.pem|$work/pki/wan.pem|" -e "s|/etc/ssl/quellvar/privkey.pem|$work/pki/wan.key|" \
    -e "s|root /srv/quellvar/www;|root $work/www;|" deploy/quellvar-site.conf > "$work/nginx/site.conf"
grep -q "listen $srv_ip:$port ssl;" "$work/nginx/site.conf" || { echo "the site's listen line changed" >&2; exit 1; }
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  log_format wan '\$msec \$connection \$status \$body_bytes_sent "\$request" "\$http_range"';
  access_log $work/nginx/access.log wan;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  types { application/zip zip; }
  default_type application/octet-stream;
  ssl_protocols TLSv1.2 TLSv1.3;
  include $work/nginx/site.conf;
}
CONF
ip netns exec $srv /usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  </dev/null >/dev/null 2>&1 &
echo $! > "$state/nginx.pid"
display=$work/display
rm -f "$display"
ip netns exec $cli Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$display" 2>/dev/null &
echo $! > "$state/xvfb.pid"
for _ in $(seq 100); do [ -s "$display" ] && break; sleep 0.05; done
for _ in $(seq 100); do
  ip netns exec $cli curl -s -o /dev/null --cacert "$ca" "https://$srv_ip:$port/api/launcher/version" && break
  sleep 0.1
done
say "path up: $srv ($srv_ip) - wirefilter - $cli ($cli_ip)"

export WORK=$work SRV=$srv CLI=$cli URL=https://$srv_ip:$port CA=$ca PROGRAM=$program BEFORE_PROGRAM=$before_program \
  FILTER=$net/filter DISPLAY=:$(head -n1 "$display") STATE=$state RUNS=${RUNS:-3} RUN_CAP=${RUN_CAP:-600} \
  DEADLINE=$(( $(date +%s) + ${BUDGET:-7200} )) LINKS=${LINKS:-"p500 p50 p100"} BUILDS=${BUILDS:-"a b"} \
  TOOLS=${TOOLS:-"launcher before curl aria2c"} QUEUE_MS=${QUEUE_MS:-50}
python3 bench/wan.py
