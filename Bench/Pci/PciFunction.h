// One PCI function: a 256-byte configuration space with real register
// semantics, as the PCI Local Bus and PCI-to-PCI Bridge specifications define
// them:
//   vendor/device ID, revision, class code and header type read-only;
//   Command bits 0-2, 6, 8 and 10 read-write; Status bits 8 and 11-15
//     write-one-to-clear, the rest read-only;
//   BARs with size masks: the low bits below the size read back as 0 (the
//     type bits read as the BAR's kind), 64-bit BARs span two registers,
//     an absent BAR reads 0 and ignores writes;
//   Expansion ROM BAR: address bits above the ROM size plus the enable bit;
//   Interrupt Line read-write; type 0 subsystem IDs and CardBus CIS read-only;
//   type 1 headers: bus numbers and secondary latency timer read-write;
//     Secondary Status write-one-to-clear like Status; I/O Base/Limit with
//     the read-only capability nibble (1 = 32-bit I/O); Memory Base/Limit
//     with the low nibble 0; Prefetchable Base/Limit with the read-only
//     capability nibble (1 = 64-bit); upper-32 registers read-write; Bridge
//     Control bits 0-7 and 11 read-write; the bridge's own two BARs and its
//     expansion ROM BAR at 0x38.
// Everything else reads as set at construction and ignores writes.
// A configuration read returns the register bytes as they stand: every rule
// above is kept as a per-bit write mask and a per-bit write-one-to-clear mask,
// so a read never has to interpret anything.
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

// A VGA-compatible display controller by its class code (base class 0x03
// sub-class 0x00, or the pre-class-code VGA device 0x00/0x01).
constexpr bool IsDisplayClassCode(uint32_t classCode) {
  const uint32_t classWord = classCode >> 8;
  return classWord == 0x0300 || classWord == 0x0001;
}

enum class BarKind : uint8_t { None, Memory32, Memory64, Io };

struct BarSpec {
  BarKind kind = BarKind::None;
  bool prefetchable = false;
  uint64_t size = 0;  // a power of two; memory >= 16 (32-bit <= 2 GiB), I/O 4-64 KiB
  // Memory BAR type field override (bits 2:1) for odd devices: 1 or 3 gives a
  // BAR of reserved type that the module must leave alone.
  std::optional<uint8_t> memoryTypeBits;
  // I/O BARs: a 16-bit decoder, whose upper 16 address bits are hardwired to
  // 0 (an all-ones write reads back 0x0000FFxx); smaller than 64 KiB.
  bool io16 = false;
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
  // The default memory BAR behaves as RAM over at most this many bytes from
  // its base; beyond that it reads 0 and drops writes (a 256 MiB frame buffer
  // needs no 256 MiB of host memory).
  static constexpr uint64_t kBarBackingLimit = 1u << 20;
  static constexpr uint32_t kMinimumRomDecode = 2048;
  static constexpr uint32_t kMaximumRomDecode = 1u << 24;

  explicit PciFunction(const PciIdentity& identity);
  virtual ~PciFunction();
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  // Generations that let the tree and the write guard keep what they derive
  // from a hierarchy until it changes, counted over all hierarchies.
  // Topology: a function was added to a bus, or a register was preset
  // (identity, class, header type and the rest of what a search goes by).
  // Bus numbers: a bridge's secondary or subordinate bus number (0x19,
  // 0x1A) took a new value; each such change is logged (BusNumberChangeTo).
  // Routing: the topology or the bus numbers.
  // Decode: the topology, or any register byte but a bridge's bus numbers
  // (0x18-0x1A, which memory and I/O decode do not go by) took a new value
  // (command decode enables, BARs, the expansion ROM BAR, bridge windows and
  // bridge control, a northbridge address pair ...), or a BAR or ROM was set
  // up: everything memory and I/O decode goes by but a device model's own
  // state behind LegacyMemoryRange.
  static uint64_t TopologyGeneration() { return topologyGeneration_; }
  static uint64_t BusNumberGeneration() { return busNumberGeneration_; }
  static uint64_t RoutingGeneration() { return topologyGeneration_ + busNumberGeneration_; }
  static uint64_t DecodeGeneration() { return topologyGeneration_ + registerGeneration_; }

  // The buses a bridge's range forwards configuration cycles for: first to
  // last, none when first is 0 (secondary bus 0 forwards nothing) or above
  // last.
  struct BusRange {
    uint8_t first;
    uint8_t last;
    bool Empty() const { return first == 0 || first > last; }
  };
  // One bus-number change: the range the bridge forwarded before it and the
  // range it forwards after it. Only the routes of buses in one of the two
  // can have changed.
  struct BusNumberChange {
    const PciFunction* bridge;
    BusRange before;
    BusRange after;
  };
  static constexpr unsigned kBusNumberChangesKept = 64;
  // The change that took BusNumberGeneration() from generation - 1 to
  // generation, while it is among the last kBusNumberChangesKept (older
  // changes: std::nullopt).
  static std::optional<BusNumberChange> BusNumberChangeTo(uint64_t generation);

  // Board construction. Both throw std::invalid_argument / std::out_of_range
  // for a description no device could have (a size that is no power of two,
  // a 64-bit BAR without a register for its upper half, ...). Setting a BAR
  // or the ROM clears its register and the BAR's RAM.
  void SetBar(unsigned index, const BarSpec& spec);  // index 0-5 (type 0), 0-1 (type 1)
  // decodeSize 0: the image size rounded up to a power of two, at least
  // 2 KiB. An empty image with decodeSize 0 removes the ROM. The ROM reads
  // the image, then 0xFF up to the decode size.
  void SetExpansionRom(std::vector<uint8_t> image, uint32_t decodeSize = 0);
  // Sets register bytes at construction time, bypassing write semantics (e.g.
  // bus numbers that earlier firmware left behind). The masks stay as they
  // are: a preset read-only bit stays read-only.
  void Preset(uint8_t reg, unsigned size, uint32_t value);
  // A bridge owns the bus behind it.
  PciBus& SecondaryBus();
  // The segment this function sits on (nullptr until it is added to one).
  const PciBus* Segment() const { return segment_; }
  bool IsBridge() const { return (identity_.headerType & 0x7F) == 1; }
  // Class word (config 0x0A-0x0B) 0x0300 (VGA-compatible display controller)
  // or 0x0001 (VGA-compatible device built before class codes): the
  // functions that answer the legacy VGA ranges.
  bool IsVgaClass() const;
  unsigned BarCount() const { return IsBridge() ? 2 : 6; }
  // 0x30 for type 0, 0x38 for type 1.
  uint8_t ExpansionRomRegister() const;

  // Configuration cycles with register semantics; size is 1, 2 or 4 and
  // reg + size stays within the same dword (std::out_of_range otherwise).
  uint32_t ConfigRead(uint8_t reg, unsigned size) const;
  void ConfigWrite(uint8_t reg, unsigned size, uint32_t value);
  // Raw register bytes for tests.
  uint32_t Peek(uint8_t reg, unsigned size) const;

  const PciIdentity& Identity() const { return identity_; }
  const BarSpec& Bar(unsigned index) const;
  // Decoded state.
  uint16_t Command() const {  // register 0x04
    return static_cast<uint16_t>(config_[0x04] | config_[0x05] << 8);
  }
  bool MemoryDecode() const { return (Command() & 0x2) != 0; }
  bool IoDecode() const { return (Command() & 0x1) != 0; }
  // The address a BAR currently decodes (64-bit BARs combine both halves);
  // 0 for an absent BAR and for the upper half of a 64-bit one.
  uint64_t BarAddress(unsigned index) const;
  std::optional<uint32_t> RomAddressIfEnabled() const;  // enable bit set
  const std::vector<uint8_t>& ExpansionRomImage() const { return romImage_; }
  uint32_t ExpansionRomSize() const { return romSize_; }
  // Bridge windows (type 1), as the registers decode them; empty windows are
  // std::nullopt (base above limit).
  struct Window {
    uint64_t base;
    uint64_t limit;  // inclusive
    bool operator==(const Window&) const = default;
  };
  std::optional<Window> IoWindow() const;
  std::optional<Window> MemoryWindow() const;
  std::optional<Window> PrefetchableWindow() const;
  // Bus number registers of a bridge (0 for other functions).
  uint8_t PrimaryBus() const { return IsBridge() ? config_[0x18] : 0; }
  uint8_t SecondaryBusNumber() const { return IsBridge() ? config_[0x19] : 0; }
  uint8_t SubordinateBusNumber() const { return IsBridge() ? config_[0x1A] : 0; }
  bool VgaEnable() const;  // Bridge Control bit 3

  // Cycles the PCI tree routes to this function (device models override).
  // bar is the BAR index, offset the offset into it, size 1, 2, 4 or 8. The
  // default: memory BARs behave as RAM of the BAR's size (see
  // kBarBackingLimit; host memory is taken at the first write), I/O BARs
  // read all ones and drop writes.
  virtual uint64_t BarRead(unsigned bar, uint64_t offset, unsigned size);
  virtual void BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value);
  // Legacy VGA cycles (0xA0000-0xBFFFF, ports 0x3B0-0x3BB and 0x3C0-0x3DF);
  // only VGA-class functions are offered them. Default: not claimed.
  // LegacyMemoryRange: the part of 0xA0000-0xBFFFF the function claims now
  // (LegacyMemoryRead/Write claim exactly the accesses that start there).
  virtual std::optional<Window> LegacyMemoryRange() const;
  virtual bool LegacyMemoryRead(uint32_t address, unsigned size, uint64_t& value);
  virtual bool LegacyMemoryWrite(uint32_t address, unsigned size, uint64_t value);
  // A run of writes inside LegacyMemoryRange (fills and copies); the
  // default makes them one aligned access at a time.
  virtual void LegacyMemoryWriteRange(uint32_t address, std::span<const uint8_t> bytes);
  virtual bool LegacyIoRead(uint16_t port, unsigned size, uint32_t& value);
  virtual bool LegacyIoWrite(uint16_t port, unsigned size, uint32_t value);

  // Configuration writes and presets this function has taken: what a model
  // derives from its registers stays valid while the count stays.
  uint64_t RegisterChanges() const { return registerChanges_; }

 protected:
  // Device-specific registers of a derived model (at construction): their
  // value, the bits software may write and the write-one-to-clear bits.
  void DefineRegister(uint8_t reg, unsigned width, uint32_t value, uint32_t writable,
                      uint32_t clearOnOne = 0) {
    SetRegister(reg, width, value, writable, clearOnOne);
  }

 private:
  friend class PciBus;
  static inline uint64_t topologyGeneration_ = 0;
  static inline uint64_t busNumberGeneration_ = 0;
  static inline uint64_t registerGeneration_ = 0;
  // By busNumberGeneration_ modulo the size.
  static inline std::array<BusNumberChange, kBusNumberChangesKept> busNumberChanges_{};

  uint8_t WriteMask(uint8_t reg) const;
  void ApplyWrite(uint8_t reg, uint8_t value);
  // Value and masks of one register of `width` bytes at construction.
  void SetRegister(uint8_t reg, unsigned width, uint32_t value, uint32_t writable,
                   uint32_t clearOnOne = 0);

  PciIdentity identity_;
  std::array<uint8_t, kConfigSize> config_{};
  std::array<uint8_t, kConfigSize> writable_{};  // per-bit write mask
  std::array<uint8_t, kConfigSize> clearOnOne_{};  // per-bit write-one-to-clear
  std::array<BarSpec, 6> bars_{};
  std::vector<std::vector<uint8_t>> barMemory_;  // default BAR RAM, allocated on touch
  std::vector<uint8_t> romImage_;
  uint32_t romSize_ = 0;
  uint64_t registerChanges_ = 0;
  std::unique_ptr<PciBus> secondary_;
  const PciBus* segment_ = nullptr;
};

// The functions on one physical bus segment, by device and function number.
// Bus numbers are not a property of the segment: bridges are programmed with
// them at run time.
class PciBus {
 public:
  // Its functions keep its address (PciFunction::Segment): it stays where it
  // was made.
  PciBus() = default;
  PciBus(const PciBus&) = delete;
  PciBus& operator=(const PciBus&) = delete;
  // Device 0-31, function 0-7. Adding to a slot that is taken, or adding no
  // function, throws std::invalid_argument.
  PciFunction& Add(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> fn);
  // nullptr where no function sits (also for device > 31 or function > 7).
  PciFunction* At(uint8_t device, uint8_t function) const {
    return device < 32 && function < 8 ? byNumber_[device << 3 | function] : nullptr;
  }
  struct Slot {
    uint8_t device;
    uint8_t function;
    std::unique_ptr<PciFunction> fn;
  };
  std::span<const Slot> Slots() const { return slots_; }
  // The PCI-to-PCI bridges among the slots, in the same order: the functions
  // that may forward configuration cycles.
  std::span<PciFunction* const> Bridges() const { return bridges_; }
  // The bridge this segment lies behind; nullptr for a root bus.
  const PciFunction* Bridge() const { return bridge_; }

  // What the PCI tree that routes configuration cycles to this segment keeps
  // here: the buses whose cycles pass through it (this segment's own number
  // included), valid while owner and epoch match the tree's.
  struct RoutedThrough {
    const void* owner = nullptr;
    uint64_t epoch = 0;
    std::array<uint64_t, 4> buses{};
  };
  mutable RoutedThrough routedThrough;

 private:
  friend class PciFunction;
  std::vector<Slot> slots_;  // sorted by device, then function; owns the functions
  std::vector<PciFunction*> bridges_;
  std::array<PciFunction*, 256> byNumber_{};  // device << 3 | function
  const PciFunction* bridge_ = nullptr;
};

}  // namespace bench
