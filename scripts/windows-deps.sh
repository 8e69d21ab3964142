#!/usr/bin/env bash
# Builds the libraries the Windows program links, from Debian's source
# packages, with the mingw-w64 posix-thread compilers: Tcl and Tk 8.6, libcurl
# on Schannel, libsodium, zlib (from libz-mingw-w64-dev), and for the tests
# built for Windows only, GoogleTest and libzip (which writes their
# archives). All static.
#
# The result is cached outside the clone, in
#   ${QUELLVAR_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-windows}/<key>
# where <key> covers the source versions, the compiler's version and this
# script with the toolchain file. Prints that prefix on standard output; a
# cached run builds nothing and needs no network. Test commands of several
# clones may run at once: one builds, under the cache's lock, into a scratch
# folder that takes the prefix's name once whole, and the others wait.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/cache.sh"
cache=${QUELLVAR_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-windows}
host=x86_64-w64-mingw32
toolchain=$top/cmake/mingw-w64.cmake
jobs=$(nproc)

log() { printf '%s\n' "$*" >&2; }

# Debian's source packages, through a private sources list and lists folder
# made from the machine's own Debian entries: the machine's apt set-up is
# left as it is.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
          -o "Dir::State::Lists=$apt_dir/lists" -o "APT::Sandbox::User=root"
          -o "DPkg::Lock::Timeout=600")
# Held to the end: the source lists and the build are the cache's.
cache_lock "$cache"
if [ ! -f "$apt_dir/lists/.ready" ]; then
  mkdir -p "$apt_dir/lists/partial"
  python3 - "$apt_dir/sources.list" <<'PY'
import glob, sys
lines = []
def add(uri, suites, comps):
    for s in suites:
        lines.append(f"deb-src {uri} {s} {' '.join(comps)}")
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        text = open(path).read()
    except OSError:
        continue
    for line in text.splitlines():
        w = line.split("#")[0].split()
        if w and w[0] == "deb":
            w = [x for x in w[1:] if not x.startswith("[")]
            if len(w) >= 3:
                add(w[0], [w[1]], w[2:])
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in open(path).read().split("\n\n"):
        f = {}
        for line in stanza.splitlines():
            if ":" in line and not line.startswith("#"):
                k, v = line.split(":", 1)
                f[k.strip().lower()] = v.split()
        if "deb" in f.get("types", []) and f.get("enabled", ["yes"])[0] != "no":
            for uri in f.get("uris", []):
                add(uri, f.get("suites", []), f.get("components", []))
# Only Debian's own archive carries the packages named below.
open(sys.argv[1], "w").write("\n".join(l for l in lines if "debian" in l) + "\n")
PY
  log "Reading Debian's source lists..."
  apt_locked apt-get -q "${apt_opts[@]}" update >&2
  touch "$apt_dir/lists/.ready"
fi

packages=(tcl8.6 tk8.6 curl libzip libsodium)
dscs=$(apt_locked apt-get "${apt_opts[@]}" source --print-uris "${packages[@]}" 2>/dev/null |
       grep -o "[^/' ]*\.dsc" | sort)
[ -n "$dscs" ] || { log "cannot find Debian's sources of ${packages[*]}"; exit 1; }
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
key=$( { echo "$dscs"; echo "gtest $gtest_version zlib $zlib_version";
         $host-g++-posix --version | head -n1; cat "$0" "$toolchain"; } | sha256sum | cut -c1-16)
final=$cache/$key
if [ -f "$final/.complete" ]; then
  cache_used "$final"
  echo "$final"
  exit 0
fi

log "Building the Windows libraries into $final (a few minutes, once)..."
# The libraries are installed into the scratch folder and keep no absolute
# path the project reads (it takes headers, archives and Tcl's scripts by
# their place below the prefix), so the whole can take the prefix's name.
work=$cache/.work-$key
rm -rf "$work"
prefix=$work/prefix
mkdir -p "$work/src" "$prefix"
trap 'log "failed: see $work/build.log"; tail -n 30 "$work/build.log" >&2' ERR
exec 3>&2 2>"$work/build.log"
cd "$work/src"
apt_locked apt-get -q "${apt_opts[@]}" source "${packages[@]}" >&2

export CC=$host-gcc-posix CXX=$host-g++-posix
cmake_common=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUELLVAR_WINDOWS_DEPS="$prefix"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)
zlib_a=/usr/$host/lib/libz.a

(cd tcl8.6-*/win &&
 ./configure --host=$host --enable-64bit --disable-shared --prefix="$prefix" >&2 &&
 make -j"$jobs" >&2 && make install TCLSH_PROG=/usr/bin/tclsh8.6 >&2)
(cd tk8.6-*/win &&
 ./configure --host=$host --enable-64bit --disable-shared --prefix="$prefix" \
   --with-tcl="$(cd ../../tcl8.6-*/win && pwd)" >&2 &&
 make -j"$jobs" >&2 && make install TCLSH_PROG=/usr/bin/tclsh8.6 >&2)
# What a program that carries Tk's resources needs to compile them.
mkdir -p "$prefix/share/tk-rc"
cp tk8.6-*/win/rc/* "$prefix/share/tk-rc/"

cmake -S curl-* -B curl-build "${cmake_common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_CRYPTO_AUTH=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_LTO=OFF >&2
cmake --build curl-build -j "$jobs" >&2
cmake --install curl-build >&2

# The tests' archive writer; no program links it.
cmake -S libzip-* -B libzip-build "${cmake_common[@]}" -DZLIB_LIBRARY="$zlib_a" \
  -DZLIB_INCLUDE_DIR=/usr/$host/include -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF >&2
cmake --build libzip-build -j "$jobs" >&2
cmake --install libzip-build >&2

# Debian's libsodium source carries no generated configure script.
(cd libsodium-*/ && autoreconf -fi >&2 &&
 ./configure --host=$host --disable-shared --enable-static --disable-pie --prefix="$prefix" >&2 &&
 make -j"$jobs" >&2 && make install >&2)

cmake -S /usr/src/googletest -B gtest-build "${cmake_common[@]}" -DINSTALL_GTEST=ON \
  -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF >&2
cmake --build gtest-build -j "$jobs" >&2
cmake --install gtest-build >&2

# Header-only, the same on every system.
cp -r /usr/include/nlohmann "$prefix/include/"
cp "$zlib_a" "$prefix/lib/libz.a"
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"

exec 2>&3
touch "$prefix/.complete" "$prefix/.used"
mv -T "$prefix" "$final"
cd "$cache"
rm -rf "$work"
cache_prune "$cache" "$key" apt
echo "$final"
