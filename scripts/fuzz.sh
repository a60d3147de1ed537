#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# bounded time over a seed corpus. FUZZ_SECONDS sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
# The same captures as the tests' TAVRO_CORPUS_DIR.
corpus=${TAVRO_CORPUS_DIR:-../shared/corpus}
scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_FUZZ=ON \
  -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_PYTHON=OFF \
  --target fuzzers
shopt -s nullglob
for target in build/fuzz/fuzz/fuzz_*; do
  [[ -x $target ]] || continue
  name=$(basename "$target")
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  seeds=()
  [[ -d fuzz/seeds/$name ]] && seeds+=(fuzz/seeds/"$name")
  # Real captures seed every target: whole files for the readers, and their
  # bytes still reach deep into the dissector.
  [[ -d $corpus ]] && seeds+=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -artifact_prefix=build/fuzz/ -rss_limit_mb=4096 -print_final_stats=1 \
    "$work" "${seeds[@]}" 2>build/fuzz/"$name".log || { tail -50 build/fuzz/"$name".log; exit 1; }
done
