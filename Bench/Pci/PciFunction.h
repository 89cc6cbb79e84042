// One PCI function: a 256-byte configuration space with real register
// semantics, as the PCI Local Bus and PCI-to-PCI Bridge specifications define
// them:
//   vendor/device ID, revision, class code and header type read-only;
//   Command read-write (bits 0-10 as implemented), Status write-one-to-clear;
//   BARs with size masks: the low bits below the size read back as 0 (the
//     type bits read as the BAR's kind), 64-bit BARs span two registers,
//     an absent BAR reads 0 and ignores writes;
//   Expansion ROM BAR: address bits above the ROM size plus the enable bit;
//   type 1 headers: bus numbers and latency timer read-write; I/O Base/Limit
//     with the read-only capability nibble (1 = 32-bit I/O); Memory
//     Base/Limit with the low nibble 0; Prefetchable Base/Limit with the
//     read-only capability nibble (1 = 64-bit); upper-32 registers
//     read-write; Bridge Control read-write; the bridge's own two BARs.
// Everything else reads as set at construction and ignores writes.
// Device models (the VGA controller) derive from it and answer the memory and
// I/O cycles that the PCI tree routes to them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bench {

class PciBus;

enum class BarKind : uint8_t { None, Memory32, Memory64, Io };

struct BarSpec {
  BarKind kind = BarKind::None;
  bool prefetchable = false;
  uint64_t size = 0;  // a power of two; memory >= 16, I/O >= 4
  // Memory BAR type field override (bits 2:1) for odd devices: 1 or 3 gives a
  // BAR of reserved type that the module must leave alone.
  std::optional<uint8_t> memoryTypeBits;
};

struct PciIdentity {
  uint16_t vendorId = 0xFFFF;
  uint16_t deviceId = 0xFFFF;
  uint32_t classCode = 0;  // base class << 16 | sub-class << 8 | programming interface
  uint8_t revision = 0;
  uint8_t headerType = 0;  // 0 endpoint, 1 PCI-to-PCI bridge (bit 7 multi-function)
  uint16_t subsystemVendorId = 0;
  uint16_t subsystemId = 0;
};

class PciFunction {
 public:
  static constexpr unsigned kConfigSize = 256;

  explicit PciFunction(const PciIdentity& identity);
  virtual ~PciFunction();
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  // Board construction.
  void SetBar(unsigned index, const BarSpec& spec);  // index 0-5 (type 0), 0-1 (type 1)
  void SetExpansionRom(std::vector<uint8_t> image, uint32_t decodeSize = 0);  // 0: image size rounded up to a power of two, at least 2 KiB
  // Sets register bytes at construction time, bypassing write semantics (e.g.
  // bus numbers that earlier firmware left behind).
  void Preset(uint8_t reg, unsigned size, uint32_t value);
  // A bridge owns the bus behind it.
  PciBus& SecondaryBus();
  bool IsBridge() const;

  // Configuration cycles with register semantics; reg + size stays within the
  // same dword.
  uint32_t ConfigRead(uint8_t reg, unsigned size) const;
  void ConfigWrite(uint8_t reg, unsigned size, uint32_t value);
  // Raw register bytes for tests.
  uint32_t Peek(uint8_t reg, unsigned size) const;

  const PciIdentity& Identity() const { return identity_; }
  const BarSpec& Bar(unsigned index) const;
  // Decoded state.
  uint16_t Command() const;
  bool MemoryDecode() const { return (Command() & 0x2) != 0; }
  bool IoDecode() const { return (Command() & 0x1) != 0; }
  // The address a BAR currently decodes (64-bit BARs combine both halves).
  uint64_t BarAddress(unsigned index) const;
  std::optional<uint32_t> RomAddressIfEnabled() const;  // enable bit set
  const std::vector<uint8_t>& ExpansionRomImage() const { return romImage_; }
  uint32_t ExpansionRomSize() const { return romSize_; }
  // Bridge windows (type 1), as the registers decode them; empty windows are
  // std::nullopt (base above limit).
  struct Window {
    uint64_t base;
    uint64_t limit;  // inclusive
  };
  std::optional<Window> IoWindow() const;
  std::optional<Window> MemoryWindow() const;
  std::optional<Window> PrefetchableWindow() const;
  uint8_t PrimaryBus() const;
  uint8_t SecondaryBusNumber() const;
  uint8_t SubordinateBusNumber() const;
  bool VgaEnable() const;  // Bridge Control bit 3

  // Cycles the PCI tree routes to this function (device models override).
  // bar is the BAR index, offset the offset into it. The default: memory BARs
  // behave as RAM of the BAR's size, I/O BARs read all ones and drop writes.
  virtual uint64_t BarRead(unsigned bar, uint64_t offset, unsigned size);
  virtual void BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value);
  // Legacy VGA cycles (0xA0000-0xBFFFF, ports 0x3B0-0x3BB and 0x3C0-0x3DF);
  // only VGA-class functions are offered them. Default: not claimed.
  virtual bool LegacyMemoryRead(uint32_t address, unsigned size, uint64_t& value);
  virtual bool LegacyMemoryWrite(uint32_t address, unsigned size, uint64_t value);
  virtual bool LegacyIoRead(uint16_t port, unsigned size, uint32_t& value);
  virtual bool LegacyIoWrite(uint16_t port, unsigned size, uint32_t value);

 private:
  uint8_t WriteMask(uint8_t reg) const;
  void ApplyWrite(uint8_t reg, uint8_t value);

  PciIdentity identity_;
  std::array<uint8_t, kConfigSize> config_{};
  std::array<uint8_t, kConfigSize> writable_{};  // per-bit write mask
  std::array<uint8_t, kConfigSize> clearOnOne_{};  // per-bit write-one-to-clear
  std::array<BarSpec, 6> bars_{};
  std::vector<std::vector<uint8_t>> barMemory_;  // default BAR RAM, allocated on touch
  std::vector<uint8_t> romImage_;
  uint32_t romSize_ = 0;
  std::unique_ptr<PciBus> secondary_;
};

// The functions on one physical bus segment, by device and function number.
// Bus numbers are not a property of the segment: bridges are programmed with
// them at run time.
class PciBus {
 public:
  PciFunction& Add(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> fn);
  PciFunction* At(uint8_t device, uint8_t function) const;
  struct Slot {
    uint8_t device;
    uint8_t function;
    std::unique_ptr<PciFunction> fn;
  };
  std::span<const Slot> Slots() const { return slots_; }

 private:
  std::vector<Slot> slots_;  // sorted by device, then function
};

}  // namespace bench
