// A small capture directory written by a test, laid out as
// scripts/capture-board.sh writes one: functions with a configuration header,
// the kernel's resource lines, a sysfs path and optionally a ROM.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace capture::testing {

namespace fs = std::filesystem;

// The kernel's resource flags as the resource file shows them.
constexpr uint64_t kIoFlags = 0x40101;
constexpr uint64_t kMem32Flags = 0x40200;
constexpr uint64_t kMem32PrefetchFlags = 0x42208;
constexpr uint64_t kMem64PrefetchFlags = 0x14220c;
constexpr uint64_t kRomFlags = 0x46200;

struct CapturedResource {
  uint64_t start = 0, end = 0, flags = 0;
};

struct FakeFunction {
  std::string name;   // 0000:BB:DD.F
  std::string path;   // /sys/devices/pci0000:00/...
  std::vector<uint8_t> config = std::vector<uint8_t>(256, 0);
  std::vector<CapturedResource> resources = std::vector<CapturedResource>(13);
  std::optional<std::vector<uint8_t>> rom;

  void Put(unsigned reg, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i) config[reg + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // A BAR as a running machine shows it: its address in the register with
  // the type bits, the kernel's start, end and flags.
  void Bar(unsigned index, uint64_t address, uint64_t size, uint32_t typeBits, uint64_t flags) {
    Put(0x10 + 4 * index, 4, static_cast<uint32_t>(address) | typeBits);
    if ((typeBits & 6) == 4) Put(0x14 + 4 * index, 4, static_cast<uint32_t>(address >> 32));
    resources[index] = {address, address + size - 1, flags};
  }
};

class CaptureFixture {
 public:
  explicit CaptureFixture(fs::path directory) : dir_(std::move(directory)) {}

  // An endpoint (header type 0) or, with bridge set, a PCI-to-PCI bridge
  // whose secondary bus is `secondary`; parentPath is the sysfs path of the
  // bus it sits on ("/sys/devices/pci0000:00" for root bus 0).
  FakeFunction& Add(const std::string& name, const std::string& parentPath, uint16_t vendor, uint16_t device,
                    uint32_t classCode, bool bridge = false, uint8_t secondary = 0) {
    FakeFunction fn;
    fn.name = name;
    fn.path = parentPath + "/" + name;
    fn.Put(0x00, 2, vendor);
    fn.Put(0x02, 2, device);
    fn.Put(0x09, 3, classCode);
    fn.Put(0x0E, 1, bridge ? 1 : 0);
    if (bridge) {
      fn.Put(0x18, 1, std::stoul(name.substr(5, 2), nullptr, 16));
      fn.Put(0x19, 1, secondary);
      fn.Put(0x1A, 1, secondary);
    }
    functions_.push_back(fn);
    return functions_.back();
  }
  FakeFunction& Function(const std::string& name) {
    for (FakeFunction& fn : functions_) {
      if (fn.name == name) return fn;
    }
    throw std::out_of_range(name);
  }

  std::string cpuinfo = "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 1\n"
                        "model name\t: AMD EPYC Processor\n\n";
  std::map<std::string, std::vector<uint8_t>> msrs;  // "c001001a" -> 8 bytes
  std::vector<std::string> missingLines;             // extra "missing PATH: reason" lines

  void Msr(const std::string& number, uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    msrs[number] = bytes;
  }

  // Writes the whole directory; returns it.
  const fs::path& Write() {
    fs::create_directories(dir_ / "pci");
    fs::create_directories(dir_ / "msr");
    std::string manifest = "format rvp-capture 1\ncaptured cpuinfo\n";
    Text("cpuinfo", cpuinfo);
    for (const auto& [number, bytes] : msrs) {
      Bytes("msr/" + number, bytes);
      manifest += "captured msr/" + number + "\n";
    }
    for (const FakeFunction& fn : functions_) {
      const std::string dir = "pci/" + fn.name;
      fs::create_directories(dir_ / dir);
      Text(dir + "/path", fn.path + "\n");
      Bytes(dir + "/config", fn.config);
      std::string resource;
      for (const CapturedResource& r : fn.resources) {
        char line[80];
        std::snprintf(line, sizeof(line), "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(r.start),
                      static_cast<unsigned long long>(r.end), static_cast<unsigned long long>(r.flags));
        resource += line;
      }
      Text(dir + "/resource", resource);
      if (fn.rom) Bytes(dir + "/rom", *fn.rom);
      manifest += "captured " + dir + "/path\ncaptured " + dir + "/config\ncaptured " + dir + "/resource\n";
    }
    for (const std::string& line : missingLines) manifest += line + "\n";
    Text("MANIFEST", manifest);
    return dir_;
  }

  void Text(const std::string& file, const std::string& text) const {
    std::ofstream(dir_ / file, std::ios::binary | std::ios::trunc) << text;
  }
  void Bytes(const std::string& file, const std::vector<uint8_t>& bytes) const {
    std::ofstream(dir_ / file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path& Directory() const { return dir_; }

 private:
  fs::path dir_;
  std::vector<FakeFunction> functions_;
};

// A family 17h desktop as Linux leaves it: host bridge 00:00.0, root port
// 00:01.1 (bus 0x28 behind it: sparse numbering, as real boards have) with a
// display controller 28:00.0 and its audio function, and an endpoint with a
// 64-bit BAR of 8 GiB above 4 GiB at 00:08.0.
inline void AddDesktop(CaptureFixture& capture, const std::vector<uint8_t>& rom) {
  const std::string root = "/sys/devices/pci0000:00";
  capture.Add("0000:00:00.0", root, 0x1022, 0x1450, 0x060000).Put(0x0E, 1, 0x80);
  FakeFunction& port = capture.Add("0000:00:01.1", root, 0x1022, 0x1453, 0x060400, true, 0x28);
  port.Put(0x04, 2, 0x0007);  // decoding on, as the running machine has it
  port.Put(0x1C, 2, 0xF0F0);
  port.Put(0x20, 4, 0xFCFFFC00);
  port.resources[7] = {0xF000, 0xFFFF, 0x101};
  FakeFunction& gpu = capture.Add("0000:28:00.0", root + "/0000:00:01.1", 0x1002, 0x6798, 0x030000);
  gpu.Put(0x0E, 1, 0x80);
  gpu.Put(0x04, 2, 0x0007);
  gpu.Put(0x2C, 2, 0x1458);
  gpu.Put(0x2E, 2, 0x2553);
  gpu.Put(0x08, 1, 0xC1);
  gpu.Bar(0, 0xE0000000, 256ull << 20, 0xC, kMem64PrefetchFlags);
  gpu.Bar(4, 0xF000, 0x100, 0x1, kIoFlags);
  gpu.Bar(5, 0xFCE00000, 256 << 10, 0x0, kMem32Flags);
  gpu.Put(0x30, 4, 0xFCE40000);
  gpu.resources[6] = {0xFCE40000, 0xFCE5FFFF, kRomFlags};
  gpu.rom = rom;
  capture.Add("0000:28:00.1", root + "/0000:00:01.1", 0x1002, 0xAAA0, 0x040300)
      .Bar(0, 0xFCE60000, 16 << 10, 0x0, kMem32Flags);
  capture.Add("0000:00:08.0", root, 0x1B36, 0x0010, 0x010802).Bar(2, 0x400000000ull, 8ull << 30, 0xC, kMem64PrefetchFlags);
}

}  // namespace capture::testing
