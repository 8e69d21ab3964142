#!/usr/bin/env bash
# Builds the launcher and runs it in a scratch working directory (demo/),
# where it keeps its game folder and finds its assets.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target quellvar

mkdir -p demo/player
rm -rf demo/player/assets
cp -r assets demo/player/assets
cd demo/player
exec "$top/build/quellvar"
