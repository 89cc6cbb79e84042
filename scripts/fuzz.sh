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

# The CPU emulator library leaks a small bitmap per closed engine; nothing else
# is suppressed.
export LSAN_OPTIONS="suppressions=$PWD/Fuzz/lsan.supp:print_suppressions=0"
# strict_memcmp=0: memcmp is checked over the bytes it compares, not the
# whole length; the emulator library calls it for every block it translates.
export ASAN_OPTIONS="strict_memcmp=0"

declare -A max_len=([fuzz_board]=4096 [fuzz_firmware_volume]=131084 [fuzz_option_rom]=130562 [fuzz_lspci]=16384 [fuzz_capture]=16384 [fuzz_pi_reader]=131073)
# Seconds before a run counts as a hang. Boards with a chain of more than 255
# bridges take a few seconds on the sanitized bench (it routes every
# configuration cycle down the chain), so fuzz_board gets more room.
declare -A timeout=([fuzz_board]=30 [fuzz_firmware_volume]=10 [fuzz_option_rom]=10 [fuzz_lspci]=10 [fuzz_capture]=10 [fuzz_pi_reader]=10)
# Leak checks after each input: the harnesses that run real-mode code on every
# input close an emulator engine each time, and the library leaks a bitmap per
# closed engine (suppressed above); libFuzzer sees the allocations outlive the
# input and runs a full leak check after nearly every one, at a few inputs a
# second. Leaks of ours are left to the sanitizer test suite there
# (LeakSanitizer at the exit of every test program).
declare -A leaks=([fuzz_board]=1 [fuzz_firmware_volume]=0 [fuzz_option_rom]=0 [fuzz_lspci]=1 [fuzz_capture]=1 [fuzz_pi_reader]=1)
status=0
for harness in fuzz_board fuzz_firmware_volume fuzz_option_rom fuzz_lspci fuzz_capture fuzz_pi_reader; do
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
