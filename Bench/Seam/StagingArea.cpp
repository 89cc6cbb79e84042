#include "Bench/Seam/StagingArea.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace bench {

StagingArea::StagingArea(PhysicalMemory& memory, uint32_t base, uint32_t size)
    : memory_(memory), base_(base), size_(size), next_(base) {}

uint32_t StagingArea::Stage(const void* object, uint32_t length) {
  const uint64_t address = (uint64_t{next_} + kAlignment - 1) & ~uint64_t{kAlignment - 1};
  if (address + length > uint64_t{base_} + size_) {
    std::fprintf(stderr,
                 "bench: staging area 0x%08" PRIX32 "-0x%08" PRIX32
                 " cannot hold %" PRIu32 " more bytes (%zu objects staged)\n",
                 base_, base_ + size_ - 1, length, slots_.size());
    std::abort();
  }
  const auto slotAddress = static_cast<uint32_t>(address);
  memory_.WriteBytes(slotAddress, std::span(static_cast<const uint8_t*>(object), length));
  slots_.push_back({object, slotAddress, length});
  next_ = slotAddress + length;
  return slotAddress;
}

void StagingArea::Refresh() {
  for (const Slot& slot : slots_) {
    memory_.WriteBytes(slot.address, std::span(static_cast<const uint8_t*>(slot.object), slot.length));
  }
}

void StagingArea::Release() {
  std::vector<uint8_t> staged;
  for (const Slot& slot : slots_) {
    staged.resize(slot.length);
    memory_.ReadBytes(slot.address, staged);
    // The module hands its objects over as const pointers; only bytes that
    // the called code changed are written, so an object the code did not
    // touch (possibly truly read-only) is never stored to.
    const auto* current = static_cast<const uint8_t*>(slot.object);
    for (uint32_t i = 0; i < slot.length; ++i) {
      if (current[i] != staged[i]) const_cast<uint8_t*>(current)[i] = staged[i];
    }
  }
  slots_.clear();
  next_ = base_;
}

}  // namespace bench
