#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# bounded time over a seed corpus, several targets at once (FUZZ_JOBS, at most
# four by default: each may hold a few hundred MB). Each target has its share
# of the time, about four and a half minutes of fuzzing in all, near a minute
# and a half of wall time on four cores: the capture-file reader, at 1-2.5k
# inputs a second, gets the most, the fast parsers the least. FUZZ_SECONDS sets
# one time for every target instead.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A share=(
  [fuzz_capture_reader]=90
  [fuzz_dissect]=40
  [fuzz_packet_ipc]=40
  [fuzz_status_reader]=20
  [fuzz_publish_reply]=20
  [fuzz_status_line]=15
  [fuzz_cli_parse]=15
  [fuzz_agent_url]=15
  [fuzz_agent_exclusion]=15
)
# The same captures as the tests' TAVRO_CORPUS_DIR. Without them the project's
# sample capture alone seeds the readers, and the run says so; under CI=true a
# missing corpus is a failure, as in the tests.
corpus=${TAVRO_CORPUS_DIR:-../shared/corpus}
if [[ ! -d $corpus ]]; then
  why="the corpus of real captures is missing: no folder $corpus (TAVRO_CORPUS_DIR names another)"
  if [[ ${CI:-} == true ]]; then echo "fuzz: $why; under CI=true that is a failure" >&2; exit 1; fi
  echo "fuzz: $why; seeding with the sample capture only"
fi
scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_FUZZ=ON \
  -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_PYTHON=OFF \
  --target fuzzers
mkdir -p build/fuzz/sample
cp tools/sample_capture/every_label.pcapng build/fuzz/sample/
shopt -s nullglob
jobs=${FUZZ_JOBS:-$(($(nproc) < 4 ? $(nproc) : 4))}

# Runs one target for its seconds and leaves its exit status beside its log.
run_target() {
  local seconds=$1 target=$2 name work
  name=$(basename "$target")
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  local seeds=()
  [[ -d fuzz/seeds/$name ]] && seeds+=(fuzz/seeds/"$name")
  # Captures seed every target: whole files for the readers, and their bytes
  # still reach deep into the dissector. libFuzzer takes folders, and runs
  # (not fuzzes) a file given alone, so the sample goes in through one.
  seeds+=(build/fuzz/sample)
  [[ -d $corpus ]] && seeds+=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  local rc=0
  "$target" -max_total_time="$seconds" -timeout=10 -artifact_prefix=build/fuzz/ -rss_limit_mb=4096 \
    -print_final_stats=1 "$work" "${seeds[@]}" 2>build/fuzz/"$name".log || rc=$?
  echo "$rc" >build/fuzz/"$name".rc
}

# The longest shares start first, so the last to end is not a long one
# started late.
targets=() seconds=()
while read -r time target; do seconds+=("$time") targets+=("$target"); done < <(
  for target in build/fuzz/fuzz/fuzz_*; do
    [[ -x $target ]] || continue
    name=$(basename "$target")
    echo "${FUZZ_SECONDS:-${share[$name]:-30}} $target"
  done | sort -rn)
rm -f build/fuzz/*.rc
running=0
for i in "${!targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "${seconds[i]}" "${targets[i]}" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  rc=$(cat build/fuzz/"$name".rc 2>/dev/null || echo missing)
  if [[ $rc != 0 ]]; then
    echo "fuzz: $name failed ($rc)"
    tail -50 build/fuzz/"$name".log
    status=1
  fi
done
exit $status
