#!/usr/bin/env bash
# Builds the launcher for Linux and for Windows, the Windows installer and the
# Linux bundle, and runs every test: the Linux suite with the Windows
# program's and installer's tests under wine and the bundle's in a bare
# Debian 11 root, each fuzz target for a bounded time (FUZZ_SECONDS, default
# 60), and the Linux suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/check-layers.sh
scripts/deps.sh
scripts/build-windows.sh
scripts/build-linux.sh
roots=$(scripts/linux-roots.sh)
old_launcher=$(scripts/old-launcher.sh)

jobs=$(nproc)
for variant in build build-asan; do
  flags=()
  [ "$variant" = build ] && flags=(-DQUELLVAR_WINDOWS_BUILD="$PWD/build-windows"
                                   -DQUELLVAR_LINUX_BUNDLE="$PWD/build-linux" -DQUELLVAR_LINUX_ROOTS="$roots"
                                   -DQUELLVAR_OLD_LAUNCHER="$old_launcher")
  [ "$variant" = build-asan ] && flags=(-DQUELLVAR_SANITIZE=ON)
  echo "== $variant"
  cmake -S . -B "$variant" "${flags[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  (cd "$variant" && ctest -j "$jobs" --output-on-failure)
  if [ "$variant" = build ]; then scripts/fuzz.sh; fi
done
