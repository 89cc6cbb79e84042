// The Linux guest (scripts/guest.sh: Debian's kernel, busybox, lspci) booted
// on QEMU's q35 by QEMU's own default firmware, a fixture of these tests
// only: its init runs scripts/capture-board.sh and `lspci -vvnn -xxx` and
// prints both as a base64'd tar between two marker lines on the serial
// console. Each topology boots once: the capture is kept in the build tree
// and shared by every test (process) that asks for it, under a lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Tool/RvbenchProcess.h"

namespace capture::testing {

using rvbench::testing::ReadText;

namespace fs = std::filesystem;

struct GuestTopology {
  const char* name;
  const char* cpu;                   // QEMU's -cpu
  std::vector<std::string> devices;  // QEMU arguments that make the PCI tree
};

inline fs::path GuestFiles() { return RVP_GUEST_DIR; }
inline fs::path GuestCaptures() { return RVP_GUEST_CAPTURES; }

// Why the guest cannot boot here, or nullopt.
inline std::optional<std::string> GuestMissing() {
  if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
    return "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
  }
  for (const char* file : {"vmlinuz", "initramfs.cpio"}) {
    if (!fs::is_regular_file(GuestFiles() / file)) {
      return (GuestFiles() / file).string() + " is missing: run bash scripts/guest.sh (Debian's kernel, busybox-static, pciutils)";
    }
  }
  return std::nullopt;
}

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::vector<std::string> GuestCommand(const GuestTopology& topology) {
  std::vector<std::string> argv = {"qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-cpu", topology.cpu, "-m",
                                   "256M", "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none",
                                   "-no-reboot", "-serial", "stdio",
                                   "-kernel", (GuestFiles() / "vmlinuz").string(),
                                   "-initrd", (GuestFiles() / "initramfs.cpio").string(),
                                   // The kernel hangs in its XSAVE set-up on TCG's Opteron_G5.
                                   "-append", "console=ttyS0 quiet loglevel=1 panic=-1 noxsave"};
  argv.insert(argv.end(), topology.devices.begin(), topology.devices.end());
  return argv;
}

// What the inputs of a boot were: a kept capture is used only for the same.
inline std::string Stamp(const std::vector<std::string>& command) {
  std::string stamp;
  for (const std::string& arg : command) stamp += arg + "\n";
  for (const char* file : {"vmlinuz", "initramfs.cpio"}) {
    const fs::path path = GuestFiles() / file;
    stamp += path.string() + " " + std::to_string(fs::file_size(path)) + " " +
             std::to_string(fs::last_write_time(path).time_since_epoch().count()) + "\n";
  }
  return stamp;
}

class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

struct GuestBoot {
  fs::path capture;    // the capture directory (the guest's lspci text in it)
  double seconds = 0;  // how long the guest ran (0: an earlier process booted it)
  std::string error;   // why there is no capture
};

// The capture of one topology: booted now, or kept from an earlier boot of
// the same inputs.
inline GuestBoot BootGuest(const GuestTopology& topology) {
  GuestBoot boot;
  const fs::path home = GuestCaptures() / topology.name;
  fs::create_directories(GuestCaptures());
  const FileLock lock(GuestCaptures() / (std::string(topology.name) + ".lock"));
  const std::vector<std::string> command = GuestCommand(topology);
  const std::string stamp = Stamp(command);
  boot.capture = home / "capture";
  const fs::path script = fs::path(RVP_SOURCE_DIR) / "scripts/capture-board.sh";
  if (fs::last_write_time(script) > fs::last_write_time(GuestFiles() / "initramfs.cpio")) {
    boot.error = "the guest's initramfs is older than scripts/capture-board.sh: run bash scripts/guest.sh";
    return boot;
  }
  if (ReadText(home / "stamp") == stamp && fs::is_directory(boot.capture)) return boot;

  fs::remove_all(home);
  fs::create_directories(home);
  std::string line = "timeout 120";
  for (const std::string& arg : command) line += " " + Quote(arg);
  line += " </dev/null >" + Quote((home / "console.txt").string()) + " 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(line.c_str());
  boot.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only base64 lines between the markers: a kernel message spliced in
  // between is dropped.
  const std::string unpack = "sed -n '/^rvp-guest: begin capture/,/^rvp-guest: end capture/p' " +
                             Quote((home / "console.txt").string()) +
                             " | tr -d '\\r' | grep -E '^[A-Za-z0-9+/=]+$' | base64 -d | tar -xf - -C " +
                             Quote(home.string());
  if (status != 0 || std::system(unpack.c_str()) != 0 || !fs::is_directory(boot.capture)) {
    boot.error = "the guest gave no capture (QEMU status " + std::to_string(status) + "); its console:\n" +
                 ReadText(home / "console.txt").substr(0, 4000);
    return boot;
  }
  std::ofstream(home / "boot-seconds") << boot.seconds << "\n";
  std::ofstream(home / "stamp") << stamp;
  return boot;
}

// The guest's `lspci -vvnn -xxx` of a topology's machine, saved beside the
// capture (for comparing an lspci import with the capture's).
inline std::string GuestLspciText(const GuestTopology& topology) {
  return ReadText(BootGuest(topology).capture / "lspci-vvnn-xxx.txt");
}

}  // namespace capture::testing
