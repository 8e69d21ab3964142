#!/usr/bin/env bash
# Builds the launcher and runs every test, then the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
for variant in build build-asan; do
  flags=()
  [ "$variant" = build-asan ] && flags=(-DQUELLVAR_SANITIZE=ON)
  echo "== $variant"
  cmake -S . -B "$variant" "${flags[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  (cd "$variant" && ctest -j "$jobs" --output-on-failure)
done
