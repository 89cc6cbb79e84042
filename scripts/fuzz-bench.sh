#!/usr/bin/env bash
# Speed of the libFuzzer harnesses, in figures that can be compared from one
# build to the next, with the settings scripts/fuzz.sh uses:
#   fuzzing  a fixed number of inputs with a fixed seed on a scratch copy of
#            the committed seeds (the same mutation sequence every time, as
#            long as the module's coverage does not change);
#   seeds    the committed seeds alone, each run 20 times in one process
#            (the start of the process, timed on its own, taken off).
# Prints inputs, wall seconds and inputs per second for each. Builds nothing:
# run scripts/build.sh fuzz first. RVP_FUZZ_BIN=<directory> times the harnesses
# found there instead of build-fuzz/Fuzz (another build, to compare).
#
#   scripts/fuzz-bench.sh [runs per harness] [harness...]
#
# The machine is shared: run it more than once and compare the best figures.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-2000}
shift || true
harnesses=("$@")
source scripts/fuzz-settings.sh
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${fuzz_harnesses[@]}")

bin=${RVP_FUZZ_BIN:-build-fuzz/Fuzz}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for harness in "${harnesses[@]}"; do
  mkdir -p "$scratch/$harness"
  start=$(date +%s%N)
  "$bin/$harness" -seed=1 -runs="$runs" -rss_limit_mb=4096 -detect_leaks="${leaks[$harness]}" \
    -max_len="${max_len[$harness]}" -print_final_stats=1 "$scratch/$harness" "Fuzz/corpus/$harness" \
    >"$scratch/$harness.log" 2>&1 || { echo "$harness failed:"; tail -n 20 "$scratch/$harness.log"; exit 1; }
  end=$(date +%s%N)
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$harness.log")
  awk -v h="$harness" -v n="$executed" -v ns=$((end - start)) \
    'BEGIN { s = ns / 1e9; printf "%-22s fuzzing %8d inputs %8.2f s %10.0f inputs/s\n", h, n, s, n / s }'

  seeds=(Fuzz/corpus/$harness/*)
  repeats=20
  replay() {
    "$bin/$harness" -runs="$1" -rss_limit_mb=4096 -detect_leaks="${leaks[$harness]}" \
      "${seeds[@]}" >"$scratch/$harness.replay.log" 2>&1 ||
      { echo "$harness failed on its seeds:"; tail -n 20 "$scratch/$harness.replay.log"; exit 1; }
  }
  start=$(date +%s%N)
  replay 1
  middle=$(date +%s%N)
  replay $((repeats + 1))
  end=$(date +%s%N)
  awk -v h="$harness" -v n=$((repeats * ${#seeds[@]})) -v ns=$(((end - middle) - (middle - start))) \
    'BEGIN { s = ns / 1e9; printf "%-22s seeds   %8d inputs %8.2f s %10.0f inputs/s\n", h, n, s, n / s }'
done
