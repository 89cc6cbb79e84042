// Flash memory mapped at the top of 4 GiB, and the byte-wide platform
// registers of the chipset (for example the integrated-graphics enable byte
// at 0xFED81682). Both are MMIO devices of PhysicalMemory.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "Bench/Memory/PhysicalMemory.h"

namespace bench {

// Claims every access that lies entirely inside [base, base + size).
class Flash final : public MmioDevice {
 public:
  Flash(uint32_t base, uint32_t size);  // erased: all bytes 0xFF
  // Absolute address; the bytes must lie inside the flash (std::out_of_range).
  void Program(uint32_t address, std::span<const uint8_t> bytes);
  std::span<const uint8_t> Contents() const { return bytes_; }
  uint32_t Base() const { return base_; }
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;  // claimed, ignored

 private:
  bool Covers(uint32_t address, uint64_t length) const;

  uint32_t base_;
  std::vector<uint8_t> bytes_;
};

// Byte registers in the platform MMIO page 0xFED80000-0xFED81FFF. Accesses
// inside the page are claimed (registers never set read 0); accesses outside
// it, or straddling its end, are not. Set() outside the page throws
// std::out_of_range.
class PlatformRegisters final : public MmioDevice {
 public:
  static constexpr uint32_t kPageBase = 0xFED80000;
  static constexpr uint32_t kPageSize = 0x2000;

  void Set(uint32_t address, uint8_t value);
  uint8_t Get(uint32_t address) const;
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;

 private:
  static bool InPage(uint32_t address, unsigned size);

  std::map<uint32_t, uint8_t> bytes_;
};

}  // namespace bench
