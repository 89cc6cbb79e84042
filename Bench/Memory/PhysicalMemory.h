// The physical address space of the simulated machine, 4 GiB, with the routing
// of a real AMD machine:
//   DRAM below TOP_MEM, sparse (1 MiB chunks that exist once touched); on a
//     machine whose northbridge routes DRAM by its address map (DramRouting),
//     only where that map sends reads (or writes) to the node's DRAM;
//   0xA0000-0xBFFFF, the legacy VGA window, offered to the MMIO devices (the
//     PCI tree forwards it only along VGA Enable routing), else open bus;
//   0xC0000-0xFFFFF, the legacy region, DRAM for reads and writes only where
//     the processor's fixed-range MTRRs say so (LegacyRouting), otherwise
//     offered to the MMIO devices, else open bus (reads all ones, writes
//     dropped);
//   everything else not DRAM: the MMIO devices in the order attached (PCI
//     BARs and windows, flash, platform registers), else open bus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Bench/Trace/Trace.h"

namespace bench {

class WriteGuard;  // Bench/Memory/WriteGuard.h

// The largest access of 8, 4, 2 or 1 bytes that is naturally aligned at
// address and fits in length: how ranges are cut into MMIO accesses.
constexpr unsigned AlignedPiece(uint32_t address, uint64_t length) {
  for (unsigned size : {8u, 4u, 2u}) {
    if (length >= size && (address & (size - 1)) == 0) return size;
  }
  return 1;
}

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // Return true when the device claims the access; size is 1, 2, 4 or 8 and
  // the access does not cross a 4 KiB page.
  virtual bool MmioRead(uint32_t address, unsigned size, uint64_t& value) = 0;
  virtual bool MmioWrite(uint32_t address, unsigned size, uint64_t value) = 0;

  // Ranges (fills and copies), inside one 4 KiB page. The device takes the
  // longest run from address on that it decodes to one target, carried out
  // as the AlignedPiece accesses MmioRead/MmioWrite would see, and returns
  // its length; or it returns 0 when it does not claim address and sets
  // `unclaimed` to the length of the run from address on that it leaves
  // alone. The defaults go one access at a time.
  virtual std::size_t MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed);
  virtual std::size_t MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                                   std::size_t& unclaimed);
};

// Which pages of 0xC0000-0xFFFFF read and write DRAM (the processor answers).
class LegacyRouting {
 public:
  virtual ~LegacyRouting() = default;
  virtual bool ReadsDram(uint32_t address) const = 0;
  virtual bool WritesDram(uint32_t address) const = 0;
};

// Where the northbridge sends memory cycles to the node's DRAM (the family
// 15h address map). Generation() changes whenever an answer may change.
class DramRouting {
 public:
  virtual ~DramRouting() = default;
  virtual bool ReadsDram(uint32_t address) const = 0;
  virtual bool WritesDram(uint32_t address) const = 0;
  virtual uint64_t Generation() const = 0;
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

  // Back to the state of a new PhysicalMemory on the same trace: DRAM all
  // zero, the default top of memory, no devices, no legacy routing, no write
  // guard, no host-written pages. The chunks stay mapped at their host
  // addresses; only the pages written since they were made are cleared, in
  // place (after more than kResidentLimit of writes, long runs are given
  // back to the host instead, to read as fresh zero pages), and every page
  // of a chunk lent out by DramChunk that does not hold zeros, at this reset
  // and every later one (it stays lent). Pointers from DramChunk stay valid
  // and see the zeros.
  void Reset();

  // DRAM exists in [0, topOfMemory). The value is a multiple of 4 KiB and at
  // most 4 GiB (std::invalid_argument otherwise), so that no 4 KiB page is
  // split between DRAM and MMIO.
  void SetTopOfMemory(uint64_t topOfMemory);
  uint64_t TopOfMemory() const { return topOfMemory_; }
  void SetLegacyRouting(const LegacyRouting* routing) { legacyRouting_ = routing; }
  // nullptr (the default): every address below TOP_MEM is DRAM.
  void SetDramRouting(const DramRouting* routing) {
    // The generation only grows: what the old routing counted is kept.
    dramLayoutChanges_ += 1 + (dramRouting_ != nullptr ? dramRouting_->Generation() : 0);
    dramRouting_ = routing;
  }
  // Changes whenever the set of addresses that reach DRAM may have changed
  // (top of memory, DRAM routing): what the emulator maps straight follows it.
  uint64_t DramLayoutGeneration() const {
    return dramLayoutChanges_ + (dramRouting_ != nullptr ? dramRouting_->Generation() : 0);
  }
  void Attach(MmioDevice* device);  // not owned; consulted in order

  // Routed accesses. Module accesses (actor Module) are traced as MemRead /
  // MemWrite; others are not (emulated code touches memory too often). size
  // is 1 to 8 (std::invalid_argument otherwise); an access that crosses a
  // 4 KiB page is carried out byte by byte, each byte routed on its own.
  // ReadBytes / WriteBytes by the module are traced as one event with width
  // 0, extra = length and value = the first (up to 8) bytes, little-endian.
  uint64_t Read(uint32_t address, unsigned size, Actor actor = Actor::Bench);
  void Write(uint32_t address, unsigned size, uint64_t value, Actor actor = Actor::Bench);
  void ReadBytes(uint32_t address, std::span<uint8_t> out, Actor actor = Actor::Bench);
  void WriteBytes(uint32_t address, std::span<const uint8_t> bytes, Actor actor = Actor::Bench);
  // Routed bulk operations, traced once as MemFill / MemCopy with the
  // caller's actor (copy is overlap-safe in either direction). Addresses wrap
  // at 4 GiB.
  void Fill(uint32_t address, uint32_t length, uint8_t value, Actor actor = Actor::Bench);
  void Copy(uint32_t destination, uint32_t source, uint32_t length, Actor actor = Actor::Bench);

  // DRAM itself, bypassing routing and the trace: for bench setup, tests and
  // the emulator's direct mappings. The chunk holding address is created on
  // first use (zeroed) and stays at one host address for the life of this
  // object; DramChunk returns its first byte, the host address of
  // address & ~(kChunkSize - 1).
  uint8_t* DramChunk(uint32_t address);
  uint8_t PeekDram(uint32_t address) const;  // 0 where never written
  // The chunk holding address as DramChunk would return it, read-only and
  // without creating it or lending it out: nullptr where it does not exist
  // (all of it reads as zero).
  const uint8_t* PeekDramChunk(uint32_t address) const { return ChunkIfPresent(address); }
  void PokeDram(uint32_t address, std::span<const uint8_t> bytes);

  // True where an access at address reaches DRAM (reads, or writes).
  bool ReadsDram(uint32_t address) const;
  bool WritesDram(uint32_t address) const;

  // The 4 KiB DRAM pages that anyone but the emulator wrote since the last
  // call (page base addresses, each once). The emulator drops code it
  // translated from these pages before it runs again.
  std::vector<uint32_t> TakeHostWrittenPages();

  // False only where the 4 KiB DRAM page holding address cannot have been
  // written since this object was made or last reset, so that it holds
  // zeros: no write of any actor reached it and its chunk was never lent out
  // by DramChunk (whoever holds the pointer may have written any page of it).
  bool DramPageMayBeWritten(uint32_t address) const;

  // The write guard while it is enabled, else nullptr (WriteGuard::Enable
  // sets it). Write, WriteBytes, Fill and Copy by the module (Actor::Module)
  // are checked before they take effect; the emulator checks its own writes
  // and finds the guard here.
  void SetWriteGuard(WriteGuard* guard) { guard_ = guard; }
  WriteGuard* Guard() const { return guard_; }

 private:
  static constexpr uint32_t kPageSize = 0x1000;
  // Runs of written pages at least this long are given back to the host by
  // a Reset that clears more than kResidentLimit, rather than cleared.
  static constexpr std::size_t kDropRunLength = 16 * kPageSize;
  static constexpr std::size_t kResidentLimit = std::size_t{64} << 20;
  static bool PageIsZero(const uint8_t* page);
  static constexpr uint32_t kBiosAliasBase = 0xE0000;
  // Where 0xE0000-0xFFFFF reads when neither DRAM nor a device answers: the
  // top 128 KiB below 4 GiB, the boot flash.
  static constexpr uint32_t kBiosAliasTarget = 0xFFFE0000;
  static constexpr std::size_t kChunkCount = std::size_t{1} << 12;  // 4 GiB / 1 MiB
  static constexpr std::size_t kPageCount = std::size_t{1} << 20;   // 4 GiB / 4 KiB

  // Where one access that stays inside a 4 KiB page goes.
  enum class Route : uint8_t {
    Dram,
    Mmio,           // the devices, else open bus
    MmioBiosAlias,  // the devices, else (reads) the flash alias, else open bus
  };

  struct ChunkUnmapper {
    void operator()(uint8_t* chunk) const;
  };
  using ChunkPtr = std::unique_ptr<uint8_t[], ChunkUnmapper>;

  Route RouteOf(uint32_t address, bool write) const;
  bool NodeDram(uint32_t address, bool write) const {
    return dramRouting_ == nullptr ||
           (write ? dramRouting_->WritesDram(address) : dramRouting_->ReadsDram(address));
  }
  uint8_t* ChunkFor(uint32_t address);  // created on first use
  const uint8_t* ChunkIfPresent(uint32_t address) const { return chunks_[address >> 20].get(); }
  void NoteHostWrite(uint32_t address, uint32_t length, Actor actor);
  // Every DRAM write, whoever makes it: what Reset drops and what
  // DramPageMayBeWritten answers from.
  void NoteDramWrite(uint32_t address, uint32_t length);

  // One access inside one page; size is 1, 2, 4 or 8.
  uint64_t ReadOne(uint32_t address, unsigned size);
  void WriteOne(uint32_t address, unsigned size, uint64_t value, Actor actor);
  bool DevicesRead(uint32_t address, unsigned size, uint64_t& value);
  bool DevicesWrite(uint32_t address, unsigned size, uint64_t value);
  // A range inside one page, offered run by run (open bus where unclaimed).
  void DevicesReadRange(uint32_t address, std::span<uint8_t> out);
  void DevicesWriteRange(uint32_t address, std::span<const uint8_t> bytes);
  // Untraced ranges, split at pages (MMIO in naturally aligned accesses).
  void ReadRange(uint32_t address, std::span<uint8_t> out);
  void WriteRange(uint32_t address, std::span<const uint8_t> bytes, Actor actor);
  void FillRange(uint32_t address, uint32_t length, uint8_t value, Actor actor);

  Trace& trace_;
  static constexpr uint64_t kDefaultTopOfMemory = 0x80000000ull;
  uint64_t topOfMemory_ = kDefaultTopOfMemory;
  const LegacyRouting* legacyRouting_ = nullptr;
  const DramRouting* dramRouting_ = nullptr;
  uint64_t dramLayoutChanges_ = 0;
  std::vector<MmioDevice*> devices_;
  std::vector<ChunkPtr> chunks_;  // kChunkCount slots, one per MiB
  // One bit per 4 KiB page, in sets per chunk made at the chunk's first
  // host write.
  static constexpr std::size_t kPagesPerChunk = kChunkSize / kPageSize;
  using ChunkPageBits = std::array<uint64_t, kPagesPerChunk / 64>;
  std::vector<std::unique_ptr<ChunkPageBits>> hostWrittenBits_;
  std::vector<uint32_t> hostWrittenPages_;
  // Pages written since the chunks were made or reset, per chunk; and the
  // chunks lent out whole, in the order they were (first) lent.
  std::vector<std::unique_ptr<ChunkPageBits>> writtenBits_;
  std::vector<uint32_t> writtenChunks_;  // chunk indices with a set in writtenBits_
  std::vector<bool> lent_;
  std::vector<uint32_t> lentChunks_;
  WriteGuard* guard_ = nullptr;
};

}  // namespace bench
