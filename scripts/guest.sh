#!/usr/bin/env bash
# Makes the Linux guest the capture tests boot on QEMU: Debian's kernel
# (downloaded with apt-get download and unpacked, never installed as this
# machine's kernel), the static busybox, lspci with its libraries and an init
# that runs scripts/capture-board.sh and `lspci -vvnn -xxx`, prints both on the
# serial console between markers and powers off. The guest is a test fixture
# only. Safe to run again: what is already in the cache is kept.
#   bash scripts/guest.sh [CACHE]   (default: build/guest)
# Leaves CACHE/vmlinuz and CACHE/initramfs.cpio.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$(mkdir -p "${1:-build/guest}" && cd "${1:-build/guest}" && pwd)

for tool in busybox lspci dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || { echo "guest.sh: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

# --- The kernel: linux-image-amd64 names the versioned package that holds it.
if [ ! -s "$cache/vmlinuz" ]; then
  image=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n1)
  [ -n "$image" ] || { echo "guest.sh: apt-cache names no kernel package for linux-image-amd64" >&2; exit 1; }
  download=$(mktemp -d)
  chmod 755 "$download"  # apt-get download fetches as the _apt user
  trap 'rm -rf "$download"' EXIT
  (cd "$download" && apt-get download -q "$image" >/dev/null)
  dpkg-deb -x "$download"/"$image"_*.deb "$download/root"
  kernel=$(ls "$download"/root/boot/vmlinuz-* | head -n1)
  cp "$kernel" "$cache/vmlinuz.part" && mv "$cache/vmlinuz.part" "$cache/vmlinuz"
  rm -rf "$download"
  trap - EXIT
fi

# --- The initramfs, made again whenever one of its inputs is newer.
initramfs="$cache/initramfs.cpio"
inputs=("$root/scripts/capture-board.sh" "$root/scripts/guest.sh" "$(command -v busybox)" "$(command -v lspci)")
fresh=1
[ -s "$initramfs" ] || fresh=0
for input in "${inputs[@]}"; do
  [ "$fresh" = 1 ] && [ "$input" -nt "$initramfs" ] && fresh=0
done
[ "$fresh" = 1 ] && exit 0

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{bin,sbin,dev,proc,sys,tmp,etc,usr/share/misc}
cp "$(command -v busybox)" "$tree/bin/busybox"
for applet in sh mount mkdir cat echo tar base64 poweroff ls dd od sed head tr cut grep readlink basename dirname \
  printf rm cp wc sleep sync uname tail; do
  ln -s busybox "$tree/bin/$applet"
done
cp "$(command -v lspci)" "$tree/bin/lspci"
# lspci's shared libraries and the loader, at the paths ldd names.
ldd "$(command -v lspci)" | awk '/=> \// {print $3} /^\t\// {print $1}' | while read -r lib; do
  mkdir -p "$tree$(dirname "$lib")"
  cp -L "$lib" "$tree$lib"
done
[ -f /usr/share/misc/pci.ids ] && cp /usr/share/misc/pci.ids "$tree/usr/share/misc/pci.ids"
cp "$root/scripts/capture-board.sh" "$tree/bin/capture-board.sh"
cat >"$tree/init" <<'EOF'
#!/bin/sh
# The guest's whole life: capture, list, print, power off.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "rvp-guest: up"
sh /bin/capture-board.sh /tmp/capture 2>/tmp/capture.err
echo "rvp-guest: capture exit $?"
lspci -vvnn -xxx >/tmp/capture/lspci-vvnn-xxx.txt 2>/tmp/lspci.err
cat /tmp/capture.err /tmp/lspci.err >/tmp/capture/guest-errors.txt
echo "rvp-guest: begin capture"
(cd /tmp && tar -cf - capture | base64)
echo "rvp-guest: end capture"
sync
poweroff -f
EOF
chmod +x "$tree/init" "$tree/bin/capture-board.sh"
(cd "$tree" && find . | busybox cpio -o -H newc >"$initramfs.part" 2>/dev/null)
mv "$initramfs.part" "$initramfs"
echo "guest.sh: $cache/vmlinuz and $initramfs"
