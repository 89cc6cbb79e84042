// Module objects made visible to code run on the emulator. On the target a
// module object's address is its physical address; on the bench the object
// lives in host memory, so its bytes are staged in a reserved stretch of
// physical memory for the duration of one call and copied back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/MemoryMap.h"

namespace bench {

class StagingArea {
 public:
  static constexpr uint32_t kAlignment = 16;

  explicit StagingArea(PhysicalMemory& memory, uint32_t base = memory_map::kStagingBase,
                       uint32_t size = memory_map::kStagingSize);

  // Copies length bytes of object into the next free 16-byte-aligned slot and
  // returns the slot's physical address. The area running full is a fault of
  // the bench's layout: the process ends with a message.
  uint32_t Stage(const void* object, uint32_t length);
  // Copies every staged object into its slot again, so that code run next
  // sees what the module stored after it asked for the address.
  void Refresh();
  // Copies back into each object the bytes that differ in its slot (an object
  // that the code left alone is not written at all), then frees every slot.
  void Release();

  std::size_t Count() const { return slots_.size(); }
  uint32_t Base() const { return base_; }

 private:
  struct Slot {
    const void* object;
    uint32_t address;
    uint32_t length;
  };

  PhysicalMemory& memory_;
  uint32_t base_;
  uint32_t size_;
  uint32_t next_;
  std::vector<Slot> slots_;
};

}  // namespace bench
