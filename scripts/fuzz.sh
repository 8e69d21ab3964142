#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each for
# a bounded time, starting from the seed corpora in fuzz/corpus:
#   scripts/fuzz.sh            FUZZ_SECONDS (default 60) per target
# New inputs go to build-fuzz/corpus, never into the repository's seeds; a
# crash leaves its input in build-fuzz/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUELLVAR_FUZZ=ON -DQUELLVAR_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_names fuzz_manifest fuzz_archive fuzz_listing

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in names manifest archive listing; do
  corpus=build-fuzz/corpus/$target
  seeds=(fuzz/corpus/$target)
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  (cd build-fuzz && "./fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 "corpus/$target" "${seeds[@]/#/../}" \
     2>"fuzz-$target.log") || { tail -n 40 "build-fuzz/fuzz-$target.log"; exit 1; }
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "build-fuzz/fuzz-$target.log" || true
  echo "corpus: $(ls "$corpus" | wc -l) new inputs beside $(find "${seeds[@]}" -type f | wc -l) seeds"
done
