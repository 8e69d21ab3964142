#!/usr/bin/env bash
# Installs the Debian packages the launcher, its tests and its demo need,
# when any is missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  tk8.6-dev tk8.6 libx11-dev fonts-liberation
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libsodium-dev libssl-dev
  libgtest-dev
  nginx openssl
  xvfb xdotool util-linux
  libarchive-tools unzip zip 7zip time bc zsync curl git
  python3 python3-cryptography python3-requests
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 tcl8.6 dpkg-dev autoconf automake libtool
  nsis osslsigncode
  mmdebstrap debian-archive-keyring
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
