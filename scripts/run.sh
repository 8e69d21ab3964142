#!/usr/bin/env bash
# The whole road on this machine: builds the launcher for a local server,
# makes a certificate authority and a certificate for 127.0.0.1, publishes a
# demo game (Linux and Windows builds) with sample texts, serves it with
# nginx on 127.0.0.1:47380, and starts the launcher in a fresh player folder
# (build-demo/player). The launcher downloads and installs the game; press
# GAME START to play. nginx stops when the launcher ends.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
work=$top/build-demo
port=47380

scripts/deps.sh
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: run this from a desktop session (or set DISPLAY)." >&2
  exit 1
fi

[ -f "$work/pki/ca.pem" ] || scripts/make_pki.sh "$work/pki"
cmake -S . -B "$work" -DQUELLVAR_API_BASE_URL="https://127.0.0.1:$port" \
  -DQUELLVAR_CA_FILE="$work/pki/ca.pem" -DQUELLVAR_TESTS=OFF >/dev/null
cmake --build "$work" -j "$(nproc)" --target quellvar quellvar-publish

echo "Publishing the demo game..."
rm -rf "$work/game" "$work/www"
mkdir -p "$work/game/linux/data" "$work/game/windows/data"
cp demo/game/linux/Drovle.x86_64 "$work/game/linux/"
x86_64-w64-mingw32-gcc -O2 -mwindows demo/game/windows/drovle_demo.c -o "$work/game/windows/Drovle.exe"
# Some bulk, so the progress bar has something to show.
head -c $((24 << 20)) /dev/urandom > "$work/game/linux/data/world.pak"
cp "$work/game/linux/data/world.pak" "$work/game/windows/data/world.pak"
"$work/quellvar-publish" --out "$work/www" --version 1.4.0 --exe-name Drovle.exe \
  --texts demo/texts.json --build linux="$work/game/linux" --build windows="$work/game/windows"

echo "Serving it on https://127.0.0.1:$port ..."
mkdir -p "$work/nginx/tmp"
# The studio's site configuration, pointed at this machine; the archive is
# sent at 10 MB/s so the bar visibly rises.
sed -e "s|listen 443 ssl;|listen 127.0.0.1:$port ssl;|" \
    -e "s|server_name launcher.quellvar.com;|server_name 127.0.0.1;|" \
    -e "s|/etc/ssl/quellvar/fullchain.pem|$work/pki/server.pem|" \
    -e "s|/etc/ssl/quellvar/privkey.pem|$work/pki/server.key|" \
    -e "s|/srv/quellvar/www|$work/www|" \
    -e "s|    tcp_nopush on;|    tcp_nopush on;\n    limit_rate 10m;|" \
    deploy/quellvar-site.conf > "$work/nginx/site.conf"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  include $work/nginx/site.conf;
}
CONF
/usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 $nginx_pid 2>/dev/null || { cat "$work/nginx/error.log" >&2; exit 1; }
  sleep 0.05
done

rm -rf "$work/player"
mkdir -p "$work/player"
cp -r assets "$work/player/assets"
cd "$work/player"
echo "Starting the launcher in $work/player"
"$work/quellvar"
