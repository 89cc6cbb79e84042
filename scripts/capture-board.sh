#!/bin/sh
# Captures a running Linux machine's PCI tree for the bench:
#   sh capture-board.sh DIR        (as root; DIR must not exist yet)
# then, on the bench's machine: rvbench --from-capture DIR.
#
# Runs on the target with a POSIX shell and coreutils or busybox only. Of
# the machine it only reads; it writes DIR, and each expansion ROM's sysfs
# `rom` switch, which it turns on just while the ROM is read and off again
# afterwards (also when the read fails or the script is interrupted).
#
# DIR holds:
#   MANIFEST                what was captured and what is missing, and why
#   cpuinfo                 the first processor's block of /proc/cpuinfo
#   msr/c001001a            TOP_MEM, 8 bytes little-endian (/dev/cpu/0/msr)
#   msr/c0010010            SYSCFG, 8 bytes little-endian
#   pci/DDDD:BB:DD.F/config    the function's configuration space as sysfs gives it
#   pci/DDDD:BB:DD.F/resource  the kernel's view of its BARs, ROM and windows
#   pci/DDDD:BB:DD.F/rom       its expansion ROM image, where it has one
#   pci/DDDD:BB:DD.F/path      its sysfs device path (the tree: the parent bridge
#                              is the path's element before the function's own)
# The MANIFEST's lines are "format rvp-capture 1", then "captured PATH" or
# "missing PATH: reason" for each file, in that order. The msr files and a
# ROM are optional: where they cannot be read the MANIFEST says so and the
# capture goes on. Errors go to standard error; the exit status is 1 when a
# required file (cpuinfo, a function's config, resource or path) is missing,
# 2 when DIR is not given, exists already or cannot be made.
# RVP_CAPTURE_SYSFS, RVP_CAPTURE_PROC and RVP_CAPTURE_MSR put /sys, /proc and
# /dev/cpu/0/msr elsewhere (the tests capture a made-up machine with them).
set -u

sysfs=${RVP_CAPTURE_SYSFS:-/sys}
proc=${RVP_CAPTURE_PROC:-/proc}
msrdev=${RVP_CAPTURE_MSR:-/dev/cpu/0/msr}

fail() {
  echo "capture-board.sh: $*" >&2
  exit 2
}

[ $# -eq 1 ] || fail "usage: capture-board.sh DIR"
out=$1
[ -e "$out" ] && fail "$out exists already; give a new directory"
mkdir -p "$out/pci" "$out/msr" || fail "cannot make $out"
manifest="$out/MANIFEST"
echo "format rvp-capture 1" >"$manifest" || fail "cannot write $manifest"
status=0

captured() { echo "captured $1" >>"$manifest"; }
missing() {
  echo "missing $1: $2" >>"$manifest"
  echo "capture-board.sh: $1 missing: $2" >&2
}
required_missing() {
  missing "$1" "$2"
  status=1
}
# take FILE REPORT REASON COMMAND...: COMMAND's output becomes $out/FILE,
# captured when it holds anything; otherwise the file goes and REPORT
# (missing or required_missing) gives REASON.
take() {
  take_file=$1
  take_report=$2
  take_reason=$3
  shift 3
  if "$@" >"$out/$take_file" 2>/dev/null && [ -s "$out/$take_file" ]; then
    captured "$take_file"
  else
    rm -f "$out/$take_file"
    "$take_report" "$take_file" "$take_reason"
  fi
}

# --- The processor: the first block of /proc/cpuinfo.
take cpuinfo required_missing "$proc/cpuinfo cannot be read" sed -n '1,/^$/p' "$proc/cpuinfo"

# --- The MSRs, at their numbers as offsets into the msr device.
read_msr() {  # NUMBER(hex) NAME
  file="msr/$1"
  if [ ! -r "$msrdev" ]; then
    missing "$file" "$msrdev cannot be read (no msr driver, or not root)"
    return
  fi
  if dd if="$msrdev" of="$out/$file" bs=8 count=1 skip=$((0x$1)) iflag=skip_bytes 2>/dev/null &&
    [ "$(wc -c <"$out/$file")" -eq 8 ]; then
    captured "$file"
  else
    rm -f "$out/$file"
    missing "$file" "reading $2 from $msrdev failed"
  fi
}
read_msr c001001a TOP_MEM
read_msr c0010010 SYSCFG

# --- The ROM: enabled through its rom file only while it is read.
rom_on=""
rom_off() {
  if [ -n "$rom_on" ]; then
    echo 0 >"$rom_on" 2>/dev/null || echo "capture-board.sh: could not switch $rom_on off again" >&2
    rom_on=""
  fi
}
trap 'rom_off' EXIT
trap 'rom_off; exit 130' INT TERM HUP

read_rom() {  # SYSFS-DEVICE FILE
  if [ ! -e "$1/rom" ]; then
    echo "missing $2: the function has no expansion ROM" >>"$manifest"
    return
  fi
  if ! echo 1 >"$1/rom" 2>/dev/null; then
    missing "$2" "$1/rom cannot be enabled"
    return
  fi
  rom_on="$1/rom"
  take "$2" missing "$1/rom cannot be read (no image behind the ROM BAR, or it is not decoded)" \
    cat "$1/rom"
  rom_off
}

# --- Every PCI function.
found=0
for link in "$sysfs"/bus/pci/devices/*; do
  [ -e "$link" ] || continue
  found=1
  name=$(basename "$link")
  dir="pci/$name"
  mkdir -p "$out/$dir" || fail "cannot make $out/$dir"
  device=$(readlink -f "$link")
  if [ -n "$device" ]; then
    # The path as the kernel names it, without a test root in front.
    echo "/sys${device#"$(readlink -f "$sysfs")"}" >"$out/$dir/path"
    captured "$dir/path"
  else
    required_missing "$dir/path" "$link cannot be resolved"
  fi
  for file in config resource; do
    take "$dir/$file" required_missing "$link/$file cannot be read" cat "$link/$file"
  done
  read_rom "$link" "$dir/rom"
done
[ "$found" = 1 ] || echo "capture-board.sh: $sysfs/bus/pci/devices lists no PCI function" >&2
exit $status
