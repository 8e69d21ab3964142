# Sourced by the benchmarks.

# bench_setup TARGET: installs what is missing, builds TARGET in release
# (sets $tool to its path), makes the archives and the certificates in $work
# once, and starts nginx serving $work/www (stopped on exit).
bench_setup() {
  scripts/deps.sh
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF >/dev/null
  cmake --build build-release -j "$(nproc)" --target "$1" >/dev/null
  tool=$top/build-release/bench/$1
  mkdir -p "$work"
  echo "Making archives in $work/www (once)..."
  python3 bench/make_archives.py "$work/www"
  [ -f "$work/pki/ca.pem" ] || scripts/make_pki.sh "$work/pki" >/dev/null
  start_nginx "$work"
  trap stop_nginx EXIT
  url=https://127.0.0.1:$NGINX_PORT
  ca=$work/pki/ca.pem
}

# start_nginx DIR: an nginx on 127.0.0.1 serving DIR/www over TLS with the
# certificate in DIR/pki. Sets NGINX_PORT and NGINX_DIR.
start_nginx() {
  NGINX_DIR=$1/nginx
  mkdir -p "$NGINX_DIR/tmp"
  NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$NGINX_DIR/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $NGINX_DIR/error.log;
pid $NGINX_DIR/nginx.pid;
events { worker_connections 64; }
http {
  access_log $NGINX_DIR/access.log;
  client_body_temp_path $NGINX_DIR/tmp;
  proxy_temp_path $NGINX_DIR/tmp;
  fastcgi_temp_path $NGINX_DIR/tmp;
  uwsgi_temp_path $NGINX_DIR/tmp;
  scgi_temp_path $NGINX_DIR/tmp;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $1/pki/server.pem;
    ssl_certificate_key $1/pki/server.key;
    root $1/www;
  }
}
CONF
  /usr/sbin/nginx -e "$NGINX_DIR/error.log" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start:" >&2; cat "$NGINX_DIR/error.log" >&2; return 1
}

stop_nginx() {
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  NGINX_PID=
}
