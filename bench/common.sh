# Sourced by the benchmarks.

# The real launcher built for the benchmark talks to this port.
BENCH_PORT=47394

# bench_setup TARGET...: installs what is missing, builds the targets in
# release (sets $tool to the first one's path; the benchmark's build of the
# real program trusts $work/pki and talks to 127.0.0.1:$BENCH_PORT), makes
# the archives and the certificates in $work once, and starts nginx serving
# $work/www on that port (stopped on exit).
bench_setup() {
  scripts/deps.sh
  mkdir -p "$work"
  [ -f "$work/pki/ca.pem" ] || scripts/make_pki.sh "$work/pki" >/dev/null
  # The studio's key, for the program that takes only signed manifests.
  [ -f "$work/studio.pem" ] || python3 tools/make_signing_key.py "$work/studio.pem" >/dev/null
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF \
    -DQUELLVAR_BENCH_PORT=$BENCH_PORT -DQUELLVAR_BENCH_CA="$work/pki/ca.pem" \
    -DQUELLVAR_BENCH_PUBLIC_KEY="$(python3 tools/make_signing_key.py --public "$work/studio.pem")" >/dev/null
  cmake --build build-release -j "$(nproc)" --target quellvar-publish "$@" >/dev/null
  tool=$top/build-release/bench/$1
  echo "Making archives in $work/www (once)..."
  python3 bench/make_archives.py "$work/www" "$top/build-release/quellvar-publish"
  start_nginx "$work" "$BENCH_PORT"
  trap stop_nginx EXIT
  url=https://127.0.0.1:$NGINX_PORT
  ca=$work/pki/ca.pem
}

# start_nginx DIR [PORT] [PARAMETERS]: an nginx on 127.0.0.1 (PORT, or one
# free) serving DIR/www over TLS with the certificate in DIR/pki; PARAMETERS
# are added to its listen line ("http2"). Sets NGINX_PORT, NGINX_DIR and
# NGINX_PID; stop_nginx stops the last one started.
start_nginx() {
  NGINX_DIR=$1/nginx${2:+-$2}
  mkdir -p "$NGINX_DIR/tmp"
  NGINX_PORT=${2:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
  cat > "$NGINX_DIR/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $NGINX_DIR/error.log;
pid $NGINX_DIR/nginx.pid;
events { worker_connections 64; }
http {
  log_format c '\$remote_addr - - [\$time_local] "\$request" \$status \$body_bytes_sent "-" "-" \$connection';
  access_log $NGINX_DIR/access.log c;
  client_body_temp_path $NGINX_DIR/tmp;
  proxy_temp_path $NGINX_DIR/tmp;
  fastcgi_temp_path $NGINX_DIR/tmp;
  uwsgi_temp_path $NGINX_DIR/tmp;
  scgi_temp_path $NGINX_DIR/tmp;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl ${3:-};
    ssl_certificate $1/pki/server.pem;
    ssl_certificate_key $1/pki/server.key;
    root $1/www;
    # While www/linux/.noranges exists, the archive is served as a host
    # without ranges serves it (its index as ever).
    location /linux/ {
      if (-f \$document_root/linux/.noranges) { rewrite ^/linux/drovle\.zip\$ /noranges/drovle.zip last; }
      # While www/linux/.slow exists, each connection gets 100 Mbit/s;
      # while www/linux/.limited does, 4 MB/s, as over a long path.
      if (-f \$document_root/linux/.slow) { limit_rate 12500k; }
      if (-f \$document_root/linux/.limited) { limit_rate 4m; }
    }
    location /noranges/ { internal; max_ranges 0; alias $1/www/linux/; }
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

# build_before COMMIT: the benchmark's two programs (unsigned, signed) as the
# launcher was at COMMIT, built from this clone's history with the same
# settings as today's, cached outside the clone
# (${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-bench-before/<key>). Sets
# BEFORE_PROGRAM and BEFORE_SIGNED_PROGRAM, both empty where the clone lacks
# the commit.
build_before() {
  BEFORE_PROGRAM= BEFORE_SIGNED_PROGRAM=
  local full key dir public
  full=$(git rev-parse --verify --quiet "$1^{commit}") || {
    echo "build_before: $1 is not in this clone's history: no comparison with it" >&2
    return 0
  }
  public=$(python3 tools/make_signing_key.py --public "$work/studio.pem")
  key=$( (echo "$full $BENCH_PORT $work $public"; g++ --version | head -1) | sha256sum | cut -c1-16)
  dir=${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-bench-before/$key
  if [ ! -f "$dir/.complete" ]; then
    echo "Building the launcher of $1 for the comparison (once)..."
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git archive "$full" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQUELLVAR_TESTS=OFF \
      -DQUELLVAR_BENCH_PORT=$BENCH_PORT -DQUELLVAR_BENCH_CA="$work/pki/ca.pem" \
      -DQUELLVAR_BENCH_PUBLIC_KEY="$public" >/dev/null
    cmake --build "$dir/build" -j "$(nproc)" --target quellvar_bench_program quellvar_bench_signed >/dev/null
    touch "$dir/.complete"
  fi
  BEFORE_PROGRAM=$dir/build/bench/quellvar_bench_program
  BEFORE_SIGNED_PROGRAM=$dir/build/bench/signed/quellvar_bench_signed
}
