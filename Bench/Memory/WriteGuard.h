// The write guard: checks the module's writes to the machine, and the memory
// writes of the code it runs on the emulator, against the map of what they
// may write, and records every write outside it. Firmware in PEI runs before
// anything protects memory: a stray write corrupts what later phases trust,
// and on the bench nothing else would notice it.
//
// Off unless enabled. While off, PhysicalMemory and PciTree test one null
// pointer on their write paths and the emulator has no write hook; enabling
// it changes nothing the machine does, it only watches.
//
// What is checked:
//   - the module's physical memory writes through the seam (HwPhysWrite*,
//     HwPhysWriteBuffer, HwPhysFill, HwPhysCopy; Actor::Module), by
//     PhysicalMemory;
//   - every memory write of code on the emulator (thunk, helper, option ROM,
//     INT 10h; Actor::Emulator), to DRAM and MMIO alike, with the CS:EIP of
//     the writing instruction, by the emulator's write hook;
//   - the module's configuration writes through EFI_PEI_PCI_CFG2_PPI (Write
//     and Modify), by PciTree. Code on the emulator programs its own device
//     through 0xCF8/0xCFC; those cycles are not the module's and are not
//     checked.
// The bench's own writes (setup, the PEI Foundation, staging) are not checked.
//
// Memory that may be written:
//   0x00000-0x9FFFF  conventional memory: the real-mode IVT, BDA and EBDA,
//                    the thunk and its control block at 0x70000, the helper
//                    at 0x80000 and what the video BIOS keeps there
//   0xA0000-0xBFFFF  the legacy VGA window
//   0xC0000-0xFFFFF  the legacy region: the shadowed option ROM at 0xC0000
//                    and 0xF0000 (the end of PEI zeroes 0x00000-0xFFFFF)
//   memory_map::kStackBottom - kStackTop: the stack of the emulator's caller
//   memory_map::kStagingBase, kStagingSize bytes: module objects lent to
//     emulated code (HwPhysAddressOf)
//   the pages AllocatePages handed out (PeiFoundation::Allocations())
//   the HOBs that CreateHob made, behind their 8-byte generic header: the
//     header (type and length) steers the walk of the HOB list and stays as
//     CreateHob wrote it
//   the display controller's memory BARs where they decode MMIO (a base at or
//     above the top of memory) and memory cycles reach them (the controller's
//     memory decoding on, and within the memory or prefetchable window of
//     every bridge above it, each with its memory decoding on): option ROMs
//     program their hardware. A BAR the module could not place is parked
//     where no cycle reaches it, and is no part of the map.
// Everything else is outside the map: the GDT, IDT, trap stubs and return
// sentinel of the PEI environment and the PEI Services pointer below the
// IDT, the PHIT and the end of the HOB list, PEI memory not handed out, all
// other DRAM, flash, the platform registers, other devices' BARs. (The
// bench's GDT descriptors carry their Accessed bit, so code loading a
// selector writes nothing into the GDT, as with a firmware GDT.)
//
// Configuration registers the module may write.
//   The display controller: the first VGA-class function (class word 0x0300
//   or 0x0001; a function whose identification reads 0xFFFFFFFF counts as
//   absent) in the order the device search meets functions: depth first
//   from root bus 0, devices and functions in ascending order, the functions
//   behind a PCI-to-PCI bridge (class word 0x0604) before the next function
//   of its bus, 0:1.0 passed over while the platform byte at 0xFED81682 reads
//   0. The module reads the byte as the bus routes it: a BAR that decodes
//   over it (one being sized, or one the device will not move) hides the
//   register. Where the register and the routed read disagree, writes that
//   either search would make are in the map. The path: the bridges above
//   it. A bridge the search meets: one that comes before the controller in
//   that order (all of them without one).
//   The family: what CPUID 0x80000001 reports (extended family 6 is 15h, 8
//   is 17h).
//
//   a bridge the search meets: 0x18-0x1A
//       bus numbers given while the search looks behind it, and the zeros of
//       the reset when nothing is found there;
//   a bridge on the path: 0x04-0x05, 0x18-0x1A, 0x1C-0x1D, 0x20-0x2F, 0x3E-0x3F
//       Command, bus numbers, I/O, memory and prefetchable windows with their
//       upper halves, Bridge Control (VGA Enable); the teardown clears the
//       same registers;
//   the display controller: 0x04-0x05, 0x10-0x33
//       Command, BAR sizing and bases, expansion ROM BAR and its enable; the
//       teardown clears 0x10-0x30, CardBus CIS and subsystem IDs included;
//   the family's root port (17h: 0:1.3, 15h: 0:2.4): 0x24-0x27
//       closing its prefetchable window;
//   (B, 0-4, 0) on families 15h and 17h, B being the Secondary Bus Number of
//   (S, 0, 2) and S that of the family's root port: 0x04-0x07
//       root port preparation clears Command with a dword of zeros (the zeros
//       leave the write-one-to-clear Status alone);
//   0:18.1 on family 15h: the dwords at 0x40, 0x44, 0x80, 0x84, 0x88, 0x8C,
//   0xC0 and 0xC4
//       the northbridge address map.
// Every byte of an access must be allowed. The first three rows name the
// function a configuration cycle reaches at the moment of the write, before
// the write takes effect; the last three name locations, which root port
// preparation and the northbridge routing write whether or not anything
// answers there (a bus number reads 0xFF where nothing answers, as the
// module sees it). A write that reaches no function and no listed location
// is outside the map.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Bench/Trace/Trace.h"

namespace bench {

class PciFunction;
class PciTree;
class PeiFoundation;
class PhysicalMemory;
class PlatformRegisters;
class Processor;

// How a memory write was made.
enum class MemoryWriteKind : uint8_t {
  Store,  // an access, a buffer, an emulated instruction
  Fill,   // HwPhysFill
  Copy,   // HwPhysCopy
};

// Where emulated code stood when it wrote.
struct EmulatorLocation {
  uint16_t cs = 0;
  uint32_t eip = 0;
  bool realMode = false;
  friend bool operator==(const EmulatorLocation&, const EmulatorLocation&) = default;
};

struct WriteViolation {
  enum class Space : uint8_t { Memory, Config };
  Space space = Space::Memory;
  Actor actor = Actor::Module;
  // Memory: one stretch of a write outside the map (a write that leaves the
  // map more than once gives one violation per stretch).
  MemoryWriteKind kind = MemoryWriteKind::Store;
  uint32_t address = 0;
  uint64_t length = 0;
  // Store: the bytes written at address, little-endian (the first 8 of a
  // longer stretch); Fill: the fill byte; Copy: the source address of the
  // byte written at address. Config: the value the register receives.
  uint64_t value = 0;
  std::optional<EmulatorLocation> where;  // Actor::Emulator
  // Config.
  PciLocation pci{};
  uint8_t reg = 0;
  uint8_t size = 0;  // bytes

  friend bool operator==(const WriteViolation&, const WriteViolation&) = default;
};

// One line, for reports and test messages.
std::string Describe(const WriteViolation& violation);
std::string Describe(std::span<const WriteViolation> violations);  // one line each

class WriteGuard {
 public:
  // Asked only for a write outside the map.
  using LocationQuery = std::function<EmulatorLocation()>;

  WriteGuard(PhysicalMemory& memory, PciTree& pci, const PeiFoundation& pei, const Processor& cpu,
             const PlatformRegisters& platform);
  ~WriteGuard();  // disables itself
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

  void Enable();
  void Disable();
  bool Enabled() const { return enabled_; }

  std::span<const WriteViolation> Violations() const { return violations_; }
  void Clear() { violations_.clear(); }
  // Writes checked so far (a write call counts once, whatever its length), so
  // that a clean result can be told from one the guard never saw.
  uint64_t CheckedMemoryWrites(Actor actor) const;
  uint64_t CheckedConfigWrites() const { return checkedConfig_; }

  // The map. AllowsMemory: every byte of [address, address + length) may be
  // written (the range wraps at 4 GiB; length 0 is always allowed).
  bool AllowsMemory(uint32_t address, uint64_t length) const;
  bool AllowsConfig(PciLocation at, uint8_t reg, unsigned size) const;
  // The display controller as the map defines it; nullptr without one.
  const PciFunction* DisplayController() const;

  // Called by the write paths while the guard is enabled, before the write
  // takes effect. Store: bytes are what is written from address on, as far
  // as the caller has them (at most length).
  void CheckStore(Actor actor, uint32_t address, uint64_t length, std::span<const uint8_t> bytes,
                  const LocationQuery& where = {});
  void CheckFill(Actor actor, uint32_t address, uint64_t length, uint8_t value);
  void CheckCopy(Actor actor, uint32_t destination, uint32_t source, uint64_t length);
  void CheckConfigWrite(PciLocation at, uint8_t reg, unsigned size, uint32_t value);

 private:
  struct Range {
    uint64_t begin;
    uint64_t end;  // exclusive
  };
  struct SearchOrder {
    std::vector<const PciFunction*> bridgesMet;  // sorted by address, for look-ups
    std::vector<const PciFunction*> path;        // from bus 0 down
    std::vector<const PciFunction*> pathMembers;  // the path sorted by address
    const PciFunction* controller = nullptr;
  };

  // The stretches of a write outside the map, in ascending order of
  // address; the write may wrap at 4 GiB.
  std::vector<Range> OutsideStretches(uint32_t address, uint64_t length) const;
  std::vector<Range> AllowedRanges() const;  // sorted by begin
  static std::vector<Range> ReachedThroughPath(std::span<const PciFunction* const> path, Range range);
  // The order with 0:1.0 searched (integratedOn) or passed over.
  const SearchOrder& WalkSearchOrder(bool integratedOn) const;
  // The platform byte as a read is routed (the register: platform_).
  bool RoutedIntegratedOn() const;
  uint8_t FamilyCode() const;  // 0x15, 0x17 or 0xFF
  uint8_t SecondaryBusAt(PciLocation at) const;
  // The rows of the configuration map for fn under one reading of the
  // platform byte.
  void AllowSearchRows(const PciFunction& fn, bool integratedOn, std::bitset<256>& allowed) const;
  void Count(Actor actor);
  void RecordMemory(Actor actor, MemoryWriteKind kind, Range stretch, uint64_t value,
                    const std::optional<EmulatorLocation>& where);

  struct KeptSearchOrder {
    SearchOrder order;
    uint64_t generation;  // PciFunction::TopologyGeneration() when walked
  };
  mutable std::array<std::optional<KeptSearchOrder>, 2> searchOrders_;  // by integratedOn

  PhysicalMemory& memory_;
  PciTree& pci_;
  const PeiFoundation& pei_;
  const Processor& cpu_;
  const PlatformRegisters& platform_;
  bool enabled_ = false;
  std::vector<WriteViolation> violations_;
  uint64_t checkedModule_ = 0;
  uint64_t checkedEmulator_ = 0;
  uint64_t checkedConfig_ = 0;
};

}  // namespace bench
