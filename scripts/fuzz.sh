#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer harness for a short, bounded
# time on its committed seed corpus. Any finding (crash, sanitizer report,
# violated property, hang past -timeout) fails the script; the input that
# caused it is left in build-fuzz/fuzz-ci/<harness>/findings/.
#
#   scripts/fuzz.sh [seconds per harness]     (default 60)
#
# Their speed, in figures to compare between builds: scripts/fuzz-bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/build.sh fuzz

source scripts/fuzz-settings.sh
status=0
for harness in "${fuzz_harnesses[@]}"; do
  work=build-fuzz/fuzz-ci/$harness
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  echo "== $harness: ${seconds}s on Fuzz/corpus/$harness"
  # New inputs go to the scratch corpus; the committed seeds are only read.
  # A fixed seed keeps the mutation sequence the same from run to run.
  if ! build-fuzz/Fuzz/$harness -seed=1 -max_total_time="$seconds" -timeout="${timeout[$harness]}" -rss_limit_mb=4096 \
      -detect_leaks="${leaks[$harness]}" \
      -max_len="${max_len[$harness]}" -artifact_prefix="$work/findings/" -print_final_stats=1 \
      "$work/corpus" "Fuzz/corpus/$harness" >"$work/fuzz.log" 2>&1; then
    echo "!! $harness: finding (log: $work/fuzz.log)"
    grep -E 'ERROR|property violated|Test unit written' "$work/fuzz.log" | head -n 20 || true
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec' "$work/fuzz.log" || true
  fi
done
exit "$status"
