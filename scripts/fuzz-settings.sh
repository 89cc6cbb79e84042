# The libFuzzer harnesses and the settings they run with, for scripts/fuzz.sh
# and scripts/fuzz-bench.sh (sourced by both, from the top of the tree).

fuzz_harnesses=(fuzz_board fuzz_firmware_volume fuzz_option_rom fuzz_lspci fuzz_capture fuzz_pi_reader)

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
