#!/usr/bin/env bash
# Sets up, builds and runs every test: the default preset, then the whole
# suite again built with AddressSanitizer and UndefinedBehaviorSanitizer (the
# sanitize preset), then the fuzz harnesses. A failing test, a sanitizer
# report or a fuzz finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The Linux guest of the capture tests on QEMU (Debian's kernel, busybox,
# lspci); without it (no network for the kernel) those tests skip and say why.
bash scripts/guest.sh || echo "test.sh: scripts/guest.sh failed: the Linux guest tests will skip" >&2
bash scripts/build.sh default
logs=$(mktemp -d)
ctest --preset default | tee "$logs/default.log"

# --- Sanitizers: every test program of the default preset, built with
# --- -fsanitize=address,undefined -fno-sanitize-recover=all. A report aborts
# --- the test process, which ctest counts as a failure.
#   ASAN_OPTIONS   leaks checked at exit; abort (not exit) on a report so the
#                  run stops where it went wrong; static initialisers checked
#                  for order dependence; stack use after return detected.
#   UBSAN_OPTIONS  stop at the first report, with a stack trace.
#   LSAN_OPTIONS   scripts/lsan.supp: one leak inside the uninstrumented CPU
#                  emulator library (see the file); nothing of ours.
sanitizer_env=(
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
)
bash scripts/build.sh sanitize
env "${sanitizer_env[@]}" ctest --preset sanitize | tee "$logs/sanitize.log"

# --- Fuzzing: each libFuzzer harness of Fuzz/ for a bounded time on its seed
# --- corpus (fuzz preset, clang with ASan/UBSan); fails on any finding.
bash scripts/fuzz.sh 60

# One closing line for both test runs (ctest's own summaries are above).
passed=0
failed=0
for log in "$logs"/default.log "$logs"/sanitize.log; do
  read -r p f < <(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+)$/\2 \1/p' "$log" |
    awk '{print $1 - $2, $2}') || true
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  unset p f
done
echo "tests: $passed passed, $failed failed"
