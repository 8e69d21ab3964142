#!/usr/bin/env bash
# Installs the Debian packages the launcher, its tests and its demo need,
# when any is missing. Uses sudo when not run as root.
set -euo pipefail
. "$(dirname "$0")/cache.sh"

packages=(
  build-essential cmake pkg-config
  tk8.6-dev tk8.6 libx11-dev fonts-liberation
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libsodium-dev libssl-dev
  libgtest-dev
  nginx openssl
  xvfb xdotool util-linux tmux
  libarchive-tools unzip zip 7zip time bc zsync curl git
  python3 python3-cryptography python3-requests
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 tcl8.6 dpkg-dev autoconf automake libtool
  nsis osslsigncode
  mmdebstrap debian-archive-keyring
  vde2 aria2 iproute2 iputils-ping
)

missing() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
[ -z "$(missing)" ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
install_missing() {
  # Asked again under the lock: another test command may have installed them meanwhile.
  local want
  want=$(missing)
  [ -n "$want" ] || return 0
  echo "Installing: $want"
  apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q)
  apt_update "${apt[@]}"
  # shellcheck disable=SC2086
  "${apt[@]}" install -y --no-install-recommends $want
}
apt_locked install_missing
