// The physical address space of the simulated machine, 4 GiB, with the routing
// of a real AMD machine:
//   DRAM below TOP_MEM, sparse (1 MiB chunks that exist once touched);
//   0xA0000-0xBFFFF, the legacy VGA window, offered to the MMIO devices (the
//     PCI tree forwards it only along VGA Enable routing), else open bus;
//   0xC0000-0xFFFFF, the legacy region, DRAM for reads and writes only where
//     the processor's fixed-range MTRRs say so (LegacyRouting), otherwise
//     offered to the MMIO devices, else open bus (reads all ones, writes
//     dropped);
//   everything else not DRAM: the MMIO devices in the order attached (PCI
//     BARs and windows, flash, platform registers), else open bus.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Bench/Trace/Trace.h"

namespace bench {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // Return true when the device claims the access; size is 1, 2, 4 or 8 and
  // the access does not cross a 4 KiB page.
  virtual bool MmioRead(uint32_t address, unsigned size, uint64_t& value) = 0;
  virtual bool MmioWrite(uint32_t address, unsigned size, uint64_t value) = 0;
};

// Which pages of 0xC0000-0xFFFFF read and write DRAM (the processor answers).
class LegacyRouting {
 public:
  virtual ~LegacyRouting() = default;
  virtual bool ReadsDram(uint32_t address) const = 0;
  virtual bool WritesDram(uint32_t address) const = 0;
};

class PhysicalMemory {
 public:
  static constexpr uint32_t kChunkSize = 1u << 20;
  static constexpr uint32_t kVgaWindowBase = 0xA0000;
  static constexpr uint32_t kLegacyRegionBase = 0xC0000;
  static constexpr uint32_t kLowMemoryEnd = 0x100000;

  explicit PhysicalMemory(Trace& trace);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // DRAM exists in [0, topOfMemory).
  void SetTopOfMemory(uint64_t topOfMemory);
  uint64_t TopOfMemory() const { return topOfMemory_; }
  void SetLegacyRouting(const LegacyRouting* routing) { legacyRouting_ = routing; }
  void Attach(MmioDevice* device);  // not owned; consulted in order

  // Routed accesses. Module accesses (actor Module) are traced as MemRead /
  // MemWrite; others are not (emulated code touches memory too often).
  uint64_t Read(uint32_t address, unsigned size, Actor actor = Actor::Bench);
  void Write(uint32_t address, unsigned size, uint64_t value, Actor actor = Actor::Bench);
  void ReadBytes(uint32_t address, std::span<uint8_t> out, Actor actor = Actor::Bench);
  void WriteBytes(uint32_t address, std::span<const uint8_t> bytes, Actor actor = Actor::Bench);
  // Routed bulk operations, traced once as MemFill / MemCopy (copy is
  // overlap-safe in either direction).
  void Fill(uint32_t address, uint32_t length, uint8_t value, Actor actor = Actor::Bench);
  void Copy(uint32_t destination, uint32_t source, uint32_t length, Actor actor = Actor::Bench);

  // DRAM itself, bypassing routing and the trace: for bench setup, tests and
  // the emulator's direct mappings. The chunk holding address is created on
  // first use and stays at one host address for the life of this object.
  uint8_t* DramChunk(uint32_t address);
  uint8_t PeekDram(uint32_t address) const;  // 0 where never written
  void PokeDram(uint32_t address, std::span<const uint8_t> bytes);

  // True where an access at address reaches DRAM (reads, or writes).
  bool ReadsDram(uint32_t address) const;
  bool WritesDram(uint32_t address) const;

  // The 4 KiB DRAM pages that anyone but the emulator wrote since the last
  // call (page base addresses, each once). The emulator drops code it
  // translated from these pages before it runs again.
  std::vector<uint32_t> TakeHostWrittenPages();

 private:
  uint64_t ReadOne(uint32_t address, unsigned size);
  void WriteOne(uint32_t address, unsigned size, uint64_t value);

  Trace& trace_;
  uint64_t topOfMemory_ = 0x80000000ull;
  const LegacyRouting* legacyRouting_ = nullptr;
  std::vector<MmioDevice*> devices_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;  // 4096 slots, one per MiB
  std::vector<uint32_t> hostWrittenPages_;
};

}  // namespace bench
