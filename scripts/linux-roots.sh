#!/usr/bin/env bash
# Makes the Debian 11 roots the Linux bundle is built against and tested in,
# with mmdebstrap, once, cached outside the clone in
#   ${QUELLVAR_LINUX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-linux}/<key>
# where <key> covers this script. Prints that folder, which holds:
#   build/  headers and link libraries: the sysroot the host's clang builds
#           the bundle against, so that it needs no glibc newer than 2.31
#   libs/   the same libraries' run-time packages, with Debian's security
#           updates: what the bundle ships
#   run/    a minimal system with glibc, the X client libraries and fonts, and
#           nothing of Tk, curl or sodium: where the tests start
#           the bundle
# The build root takes Debian 11's point release only: the security archive
# keeps the run-time packages of its updates, not always their -dev
# packages, and an update keeps the library's interface, so the bundle links
# against the release and ships the update.
# A root is a few minutes' download once; delete the folder to take newer
# security updates. Test commands of several clones may run at once: one
# makes the roots, under the cache's lock, in a scratch folder that takes
# the cache's name once whole, and the others wait.
set -euo pipefail
script=$(realpath "$0")
. "$(dirname "$script")/cache.sh"
cache=${QUELLVAR_LINUX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellvar-linux}
key=$(sha256sum "$script" | cut -c1-16)
final=$cache/$key
if [ -f "$final/.complete" ]; then
  cache_used "$final"
  echo "$final"
  exit 0
fi
cache_lock "$cache"
if [ -f "$final/.complete" ]; then
  cache_used "$final"
  echo "$final"
  exit 0
fi
# The roots hold no link by an absolute path (made relative below), so the
# whole can take its name once made.
roots=$cache/.work-$key

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
main="deb http://deb.debian.org/debian bullseye main"
security="deb http://deb.debian.org/debian-security bullseye-security main"
log() { printf '%s\n' "$*" >&2; }

make_root() {  # NAME PACKAGES SOURCES...
  local name=$1 packages=$2
  shift 2
  log "Making the Debian 11 root $name"
  "${sudo[@]}" rm -rf "$roots/$name"
  "${sudo[@]}" mmdebstrap --quiet --variant=minbase --include="$packages" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    bullseye "$roots/$name" "$@" >&2
}

"${sudo[@]}" rm -rf "$roots"
mkdir -p "$roots"
make_root build libc6-dev,libstdc++-10-dev,libgcc-10-dev,tcl-dev,tcl8.6-dev,tk8.6-dev,libcurl4-openssl-dev,libsodium-dev,libssl-dev,nlohmann-json3-dev,zlib1g-dev "$main"
make_root libs libtcl8.6,tcl8.6,libtk8.6,tk8.6,libcurl4,libsodium23,libssl1.1,libstdc++6 "$main" "$security"
make_root run libx11-6,libxext6,libxrender1,libxft2,libfontconfig1,libfreetype6,fonts-dejavu-core "$main" "$security"

# Links that name a file by its absolute path would reach the build machine's
# own libraries through a sysroot: made relative.
"${sudo[@]}" python3 - "$roots/build" <<'PY'
import os, sys
root = sys.argv[1]
for folder, dirs, files in os.walk(root):
    for name in dirs + files:
        path = os.path.join(folder, name)
        if os.path.islink(path):
            target = os.readlink(path)
            if target.startswith("/"):
                os.unlink(path)
                os.symlink(os.path.relpath(root + target, folder), path)
PY
touch "$roots/.complete" "$roots/.used"
mv -T "$roots" "$final"
cache_prune "$cache" "$key"
echo "$final"
