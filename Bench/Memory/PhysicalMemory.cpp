#include "Bench/Memory/PhysicalMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Bench/Memory/WriteGuard.h"

namespace bench {

namespace {

constexpr uint64_t kAddressSpaceSize = uint64_t{1} << 32;

constexpr bool IsNaturalSize(unsigned size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

constexpr uint64_t AllOnes(unsigned size) {
  return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}

uint64_t LoadLittle(const uint8_t* bytes, unsigned size) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, size);  // the host is little-endian like the target
  return value;
}

void StoreLittle(uint8_t* bytes, unsigned size, uint64_t value) { std::memcpy(bytes, &value, size); }

constexpr uint8_t kOpenBus = 0xFF;

}  // namespace

std::size_t MmioDevice::MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed) {
  const unsigned size = AlignedPiece(address, out.size());
  uint64_t value = 0;
  if (!MmioRead(address, size, value)) {
    unclaimed = size;
    return 0;
  }
  StoreLittle(out.data(), size, value);
  return size;
}

std::size_t MmioDevice::MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                                     std::size_t& unclaimed) {
  const unsigned size = AlignedPiece(address, bytes.size());
  if (!MmioWrite(address, size, LoadLittle(bytes.data(), size))) {
    unclaimed = size;
    return 0;
  }
  return size;
}

void PhysicalMemory::ChunkUnmapper::operator()(uint8_t* chunk) const {
  if (chunk != nullptr) munmap(chunk, kChunkSize);
}

PhysicalMemory::PhysicalMemory(Trace& trace)
    : trace_(trace),
      chunks_(kChunkCount),
      hostWrittenBits_(kChunkCount),
      writtenBits_(kChunkCount),
      lent_(kChunkCount) {}

PhysicalMemory::~PhysicalMemory() = default;

void PhysicalMemory::SetTopOfMemory(uint64_t topOfMemory) {
  if (topOfMemory > kAddressSpaceSize || (topOfMemory % kPageSize) != 0) {
    throw std::invalid_argument("top of memory must be a multiple of 4 KiB, at most 4 GiB");
  }
  topOfMemory_ = topOfMemory;
  ++dramLayoutChanges_;
}

void PhysicalMemory::Attach(MmioDevice* device) { devices_.push_back(device); }

// ---------------------------------------------------------------------------
// Routing.

PhysicalMemory::Route PhysicalMemory::RouteOf(uint32_t address, bool write) const {
  if (address < kVgaWindowBase || address >= kLowMemoryEnd) {
    return address < topOfMemory_ && NodeDram(address, write) ? Route::Dram : Route::Mmio;
  }
  if (address < kLegacyRegionBase) return Route::Mmio;  // the VGA window is never DRAM
  if (legacyRouting_ != nullptr &&
      (write ? legacyRouting_->WritesDram(address) : legacyRouting_->ReadsDram(address)) &&
      NodeDram(address, write)) {
    return Route::Dram;
  }
  return address >= kBiosAliasBase ? Route::MmioBiosAlias : Route::Mmio;
}

bool PhysicalMemory::ReadsDram(uint32_t address) const {
  return RouteOf(address, false) == Route::Dram;
}

bool PhysicalMemory::WritesDram(uint32_t address) const {
  return RouteOf(address, true) == Route::Dram;
}

bool PhysicalMemory::DevicesRead(uint32_t address, unsigned size, uint64_t& value) {
  for (MmioDevice* device : devices_) {
    uint64_t answer = 0;
    if (device->MmioRead(address, size, answer)) {
      value = answer & AllOnes(size);
      return true;
    }
  }
  return false;
}

bool PhysicalMemory::DevicesWrite(uint32_t address, unsigned size, uint64_t value) {
  for (MmioDevice* device : devices_) {
    if (device->MmioWrite(address, size, value)) return true;
  }
  return false;
}

namespace {

// Offers [0, length) from address to the devices run by run. A device that
// leaves the start of a run alone may still claim what follows it, so the
// devices after it are offered only the part it leaves alone. offer(device,
// done, limit, unclaimed) is one device's run method on the bytes from done;
// nobody(done, limit) handles a run that no device claims.
template <typename Offer, typename Nobody>
void OfferRuns(const std::vector<MmioDevice*>& devices, std::size_t length, Offer offer, Nobody nobody) {
  std::size_t done = 0;
  while (done < length) {
    std::size_t limit = length - done;
    std::size_t taken = 0;
    for (MmioDevice* device : devices) {
      std::size_t unclaimed = limit;
      taken = offer(*device, done, limit, unclaimed);
      if (taken != 0) break;
      limit = std::min(limit, unclaimed);
    }
    if (taken == 0) {
      nobody(done, limit);
      taken = limit;
    }
    done += taken;
  }
}

}  // namespace

void PhysicalMemory::DevicesReadRange(uint32_t address, std::span<uint8_t> out) {
  OfferRuns(
      devices_, out.size(),
      [&](MmioDevice& device, std::size_t done, std::size_t limit, std::size_t& unclaimed) {
        return device.MmioReadRun(address + static_cast<uint32_t>(done), out.subspan(done, limit),
                                  unclaimed);
      },
      [&](std::size_t done, std::size_t limit) {
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), limit, kOpenBus);
      });
}

void PhysicalMemory::DevicesWriteRange(uint32_t address, std::span<const uint8_t> bytes) {
  OfferRuns(
      devices_, bytes.size(),
      [&](MmioDevice& device, std::size_t done, std::size_t limit, std::size_t& unclaimed) {
        return device.MmioWriteRun(address + static_cast<uint32_t>(done), bytes.subspan(done, limit),
                                   unclaimed);
      },
      [](std::size_t, std::size_t) {});  // unclaimed writes are dropped
}

// ---------------------------------------------------------------------------
// DRAM chunks and the record of pages written from the host side.

uint8_t* PhysicalMemory::ChunkFor(uint32_t address) {
  ChunkPtr& slot = chunks_[address >> 20];
  if (!slot) {
    // Anonymous mappings are zero and take host memory only where touched.
    void* mapping = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    slot.reset(static_cast<uint8_t*>(mapping));
  }
  return slot.get();
}

uint8_t* PhysicalMemory::DramChunk(uint32_t address) {
  uint8_t* chunk = ChunkFor(address);
  const uint32_t index = address >> 20;
  if (!lent_[index]) {
    lent_[index] = true;
    lentChunks_.push_back(index);
  }
  return chunk;
}

uint8_t PhysicalMemory::PeekDram(uint32_t address) const {
  const uint8_t* chunk = ChunkIfPresent(address);
  return chunk == nullptr ? 0 : chunk[address & (kChunkSize - 1)];
}

void PhysicalMemory::PokeDram(uint32_t address, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t offset = at & (kChunkSize - 1);
    const std::size_t piece = std::min<std::size_t>(bytes.size() - done, kChunkSize - offset);
    std::memcpy(ChunkFor(at) + offset, bytes.data() + done, piece);
    NoteDramWrite(at, static_cast<uint32_t>(piece));
    NoteHostWrite(at, static_cast<uint32_t>(piece), Actor::Bench);
    done += piece;
  }
}

void PhysicalMemory::NoteHostWrite(uint32_t address, uint32_t length, Actor actor) {
  if (actor == Actor::Emulator || length == 0) return;
  const uint32_t first = address / kPageSize;
  const uint32_t last = static_cast<uint32_t>((uint64_t{address} + length - 1) / kPageSize);
  for (uint64_t page = first; page <= last; ++page) {
    const uint32_t index = static_cast<uint32_t>(page % kPageCount);
    std::unique_ptr<ChunkPageBits>& bits = hostWrittenBits_[index / kPagesPerChunk];
    if (!bits) bits = std::make_unique<ChunkPageBits>();
    uint64_t& word = (*bits)[(index % kPagesPerChunk) / 64];
    const uint64_t bit = uint64_t{1} << (index % 64);
    if ((word & bit) == 0) {
      word |= bit;
      hostWrittenPages_.push_back(index * kPageSize);
    }
  }
}

void PhysicalMemory::NoteDramWrite(uint32_t address, uint32_t length) {
  if (length == 0) return;
  const uint32_t first = address / kPageSize;
  const uint32_t last = static_cast<uint32_t>((uint64_t{address} + length - 1) / kPageSize);
  for (uint64_t page = first; page <= last; ++page) {
    const uint32_t index = static_cast<uint32_t>(page % kPageCount);
    const uint32_t chunk = index / kPagesPerChunk;
    std::unique_ptr<ChunkPageBits>& bits = writtenBits_[chunk];
    if (!bits) {
      bits = std::make_unique<ChunkPageBits>();
      writtenChunks_.push_back(chunk);
    }
    (*bits)[(index % kPagesPerChunk) / 64] |= uint64_t{1} << (index % 64);
  }
}

bool PhysicalMemory::DramPageMayBeWritten(uint32_t address) const {
  const uint32_t chunk = address >> 20;
  if (chunks_[chunk] == nullptr) return false;
  if (lent_[chunk]) return true;
  const std::unique_ptr<ChunkPageBits>& bits = writtenBits_[chunk];
  const uint32_t page = (address & (kChunkSize - 1)) / kPageSize;
  return bits != nullptr && ((*bits)[page / 64] >> (page % 64) & 1) != 0;
}

// A loop rather than memcmp: a fuzzer records every memcmp call of the
// process for its comparisons, at many times the compare's cost. The pages
// are the bench's own mapping, which the address sanitizer has nothing to
// check in.
__attribute__((no_sanitize("address"))) bool PhysicalMemory::PageIsZero(const uint8_t* page) {
  uint64_t any = 0;
  for (std::size_t at = 0; at < kPageSize; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, page + at, sizeof(word));
    any |= word;
  }
  return any == 0;
}

void PhysicalMemory::Reset() {
  // Written pages are cleared in place and stay mapped: a next run is
  // likely to write them again, and a page given back to the host costs a
  // fault and the host's own clearing when it is touched again, some forty
  // times what clearing it in place costs. Only a reset
  // after more than kResidentLimit of writes gives its long runs back.
  std::size_t written = 0;
  for (const uint32_t chunk : writtenChunks_) {
    for (const uint64_t word : *writtenBits_[chunk]) written += static_cast<std::size_t>(std::popcount(word));
  }
  const bool giveBack = written * kPageSize > kResidentLimit;
  const auto drop = [giveBack](uint8_t* at, std::size_t length) {
    if (!giveBack || length < kDropRunLength || madvise(at, length, MADV_DONTNEED) != 0) {
      std::memset(at, 0, length);
    }
  };
  for (const uint32_t chunk : writtenChunks_) {
    ChunkPageBits& bits = *writtenBits_[chunk];
    // A chunk lent out is cleared whole below; elsewhere each run of written
    // pages is cleared with one call.
    if (!lent_[chunk]) {
      uint8_t* const base = chunks_[chunk].get();
      std::size_t runStart = 0;
      std::size_t runEnd = 0;  // [runStart, runEnd): the run being gathered
      for (std::size_t word = 0; word < bits.size(); ++word) {
        for (uint64_t left = bits[word]; left != 0; left &= left - 1) {
          const std::size_t page = word * 64 + static_cast<std::size_t>(std::countr_zero(left));
          if (page != runEnd) {
            if (runEnd != runStart) drop(base + runStart * kPageSize, (runEnd - runStart) * kPageSize);
            runStart = page;
          }
          runEnd = page + 1;
        }
      }
      if (runEnd != runStart) drop(base + runStart * kPageSize, (runEnd - runStart) * kPageSize);
    }
    bits.fill(0);
  }
  // A chunk once lent stays lent: whoever holds its pointer may write
  // through it after the reset too, unseen by the page record. Which of its
  // pages were written is not known, so each is looked at: reading a page
  // costs what clearing it would, without making a page the host never
  // gave out its own.
  for (const uint32_t chunk : lentChunks_) {
    uint8_t* const base = chunks_[chunk].get();
    for (std::size_t page = 0; page < kPagesPerChunk; ++page) {
      uint8_t* const at = base + page * kPageSize;
      if (!PageIsZero(at)) std::memset(at, 0, kPageSize);
    }
  }
  for (const uint32_t base : hostWrittenPages_) {
    const uint32_t index = base / kPageSize;
    ChunkPageBits& bits = *hostWrittenBits_[index / kPagesPerChunk];
    bits[(index % kPagesPerChunk) / 64] &= ~(uint64_t{1} << (index % 64));
  }
  hostWrittenPages_.clear();
  topOfMemory_ = kDefaultTopOfMemory;
  legacyRouting_ = nullptr;
  // The routing's owner (the PCI tree's address map) may be gone already:
  // it is let go without being asked anything.
  dramRouting_ = nullptr;
  ++dramLayoutChanges_;
  devices_.clear();
  guard_ = nullptr;
}

std::vector<uint32_t> PhysicalMemory::TakeHostWrittenPages() {
  std::vector<uint32_t> pages;
  pages.swap(hostWrittenPages_);
  for (uint32_t base : pages) {
    const uint32_t index = base / kPageSize;
    ChunkPageBits& bits = *hostWrittenBits_[index / kPagesPerChunk];
    bits[(index % kPagesPerChunk) / 64] &= ~(uint64_t{1} << (index % 64));
  }
  return pages;
}

// ---------------------------------------------------------------------------
// Single accesses.

uint64_t PhysicalMemory::ReadOne(uint32_t address, unsigned size) {
  const Route route = RouteOf(address, false);
  if (route == Route::Dram) {
    const uint8_t* chunk = ChunkIfPresent(address);
    return chunk == nullptr ? 0 : LoadLittle(chunk + (address & (kChunkSize - 1)), size);
  }
  uint64_t value = 0;
  if (DevicesRead(address, size, value)) return value;
  if (route == Route::MmioBiosAlias &&
      DevicesRead(kBiosAliasTarget + (address - kBiosAliasBase), size, value)) {
    return value;
  }
  return AllOnes(size);  // open bus
}

void PhysicalMemory::WriteOne(uint32_t address, unsigned size, uint64_t value, Actor actor) {
  if (RouteOf(address, true) == Route::Dram) {
    StoreLittle(ChunkFor(address) + (address & (kChunkSize - 1)), size, value);
    NoteDramWrite(address, size);
    NoteHostWrite(address, size, actor);
    return;
  }
  DevicesWrite(address, size, value);  // unclaimed writes are dropped
}

uint64_t PhysicalMemory::Read(uint32_t address, unsigned size, Actor actor) {
  if (size == 0 || size > 8) throw std::invalid_argument("memory access size must be 1 to 8");
  uint64_t value = 0;
  if (IsNaturalSize(size) && (address % kPageSize) + size <= kPageSize) {
    value = ReadOne(address, size);
  } else {
    for (unsigned i = 0; i < size; ++i) value |= ReadOne(address + i, 1) << (8 * i);
  }
  if (actor == Actor::Module) {
    trace_.Record({.kind = EventKind::MemRead,
                   .actor = actor,
                   .width = static_cast<uint8_t>(size),
                   .address = address,
                   .value = value});
  }
  return value;
}

void PhysicalMemory::Write(uint32_t address, unsigned size, uint64_t value, Actor actor) {
  if (size == 0 || size > 8) throw std::invalid_argument("memory access size must be 1 to 8");
  value &= AllOnes(size);
  if (guard_ != nullptr && actor == Actor::Module) [[unlikely]] {
    std::array<uint8_t, 8> bytes{};
    StoreLittle(bytes.data(), size, value);
    guard_->CheckStore(actor, address, size, std::span(bytes.data(), size));
  }
  if (actor == Actor::Module) {
    trace_.Record({.kind = EventKind::MemWrite,
                   .actor = actor,
                   .width = static_cast<uint8_t>(size),
                   .address = address,
                   .value = value});
  }
  if (IsNaturalSize(size) && (address % kPageSize) + size <= kPageSize) {
    WriteOne(address, size, value, actor);
  } else {
    for (unsigned i = 0; i < size; ++i) WriteOne(address + i, 1, (value >> (8 * i)) & 0xFF, actor);
  }
}

// ---------------------------------------------------------------------------
// Ranges.

void PhysicalMemory::ReadRange(uint32_t address, std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const std::size_t piece = std::min<std::size_t>(out.size() - done, kPageSize - at % kPageSize);
    uint8_t* target = out.data() + done;
    const Route route = RouteOf(at, false);
    if (route == Route::Dram) {
      const uint8_t* chunk = ChunkIfPresent(at);
      if (chunk == nullptr) {
        std::memset(target, 0, piece);
      } else {
        std::memcpy(target, chunk + (at & (kChunkSize - 1)), piece);
      }
    } else if (route == Route::Mmio) {
      DevicesReadRange(at, std::span(target, piece));
    } else {  // the BIOS alias answers where no device does
      for (std::size_t offset = 0; offset < piece;) {
        const uint32_t here = at + static_cast<uint32_t>(offset);
        const unsigned size = AlignedPiece(here, piece - offset);
        StoreLittle(target + offset, size, ReadOne(here, size));
        offset += size;
      }
    }
    done += piece;
  }
}

void PhysicalMemory::WriteRange(uint32_t address, std::span<const uint8_t> bytes, Actor actor) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const std::size_t piece =
        std::min<std::size_t>(bytes.size() - done, kPageSize - at % kPageSize);
    const uint8_t* source = bytes.data() + done;
    if (RouteOf(at, true) == Route::Dram) {
      std::memcpy(ChunkFor(at) + (at & (kChunkSize - 1)), source, piece);
      NoteDramWrite(at, static_cast<uint32_t>(piece));
      NoteHostWrite(at, static_cast<uint32_t>(piece), actor);
    } else {
      DevicesWriteRange(at, std::span(source, piece));
    }
    done += piece;
  }
}

void PhysicalMemory::FillRange(uint32_t address, uint32_t length, uint8_t value, Actor actor) {
  std::array<uint8_t, kPageSize> pattern;
  pattern.fill(value);
  uint64_t done = 0;
  while (done < length) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t piece =
        static_cast<uint32_t>(std::min<uint64_t>(length - done, kPageSize - at % kPageSize));
    if (RouteOf(at, true) == Route::Dram) {
      // A page nobody can have written (its chunk may not exist yet) reads
      // as zero already: zeros need not be stored, nor the page touched.
      if (value != 0 || DramPageMayBeWritten(at)) {
        std::memset(ChunkFor(at) + (at & (kChunkSize - 1)), value, piece);
        NoteDramWrite(at, piece);
      }
      NoteHostWrite(at, piece, actor);
    } else {
      DevicesWriteRange(at, std::span(pattern.data(), piece));
    }
    done += piece;
  }
}

void PhysicalMemory::ReadBytes(uint32_t address, std::span<uint8_t> out, Actor actor) {
  ReadRange(address, out);
  if (actor == Actor::Module) {
    const unsigned shown = static_cast<unsigned>(std::min<std::size_t>(out.size(), 8));
    trace_.Record({.kind = EventKind::MemRead,
                   .actor = actor,
                   .width = 0,
                   .address = address,
                   .value = LoadLittle(out.data(), shown),
                   .extra = out.size()});
  }
}

void PhysicalMemory::WriteBytes(uint32_t address, std::span<const uint8_t> bytes, Actor actor) {
  if (guard_ != nullptr && actor == Actor::Module) [[unlikely]] {
    guard_->CheckStore(actor, address, bytes.size(), bytes);
  }
  if (actor == Actor::Module) {
    const unsigned shown = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 8));
    trace_.Record({.kind = EventKind::MemWrite,
                   .actor = actor,
                   .width = 0,
                   .address = address,
                   .value = LoadLittle(bytes.data(), shown),
                   .extra = bytes.size()});
  }
  WriteRange(address, bytes, actor);
}

void PhysicalMemory::Fill(uint32_t address, uint32_t length, uint8_t value, Actor actor) {
  if (guard_ != nullptr && actor == Actor::Module) [[unlikely]] {
    guard_->CheckFill(actor, address, length, value);
  }
  trace_.Record({.kind = EventKind::MemFill,
                 .actor = actor,
                 .address = address,
                 .value = value,
                 .extra = length});
  FillRange(address, length, value, actor);
}

void PhysicalMemory::Copy(uint32_t destination, uint32_t source, uint32_t length, Actor actor) {
  if (guard_ != nullptr && actor == Actor::Module) [[unlikely]] {
    guard_->CheckCopy(actor, destination, source, length);
  }
  trace_.Record({.kind = EventKind::MemCopy,
                 .actor = actor,
                 .address = destination,
                 .value = source,
                 .extra = length});
  if (length == 0 || destination == source) return;
  // Through a bounce buffer, block by block. Moving forward is safe unless the
  // destination starts inside the source range; then move backward. Either
  // way no block reads bytes that an earlier block already overwrote.
  std::array<uint8_t, kPageSize> block;
  const uint32_t distance = destination - source;  // modulo 4 GiB
  const bool backward = distance < length;
  uint32_t remaining = length;
  while (remaining != 0) {
    const uint32_t piece = std::min<uint32_t>(remaining, kPageSize);
    const uint32_t offset = backward ? remaining - piece : length - remaining;
    const std::span<uint8_t> bytes(block.data(), piece);
    ReadRange(source + offset, bytes);
    WriteRange(destination + offset, bytes, actor);
    remaining -= piece;
  }
}

}  // namespace bench
