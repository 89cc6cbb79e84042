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

class Flash final : public MmioDevice {
 public:
  Flash(uint32_t base, uint32_t size);  // erased: all bytes 0xFF
  void Program(uint32_t address, std::span<const uint8_t> bytes);  // absolute address
  std::span<const uint8_t> Contents() const { return bytes_; }
  uint32_t Base() const { return base_; }
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;  // claimed, ignored

 private:
  uint32_t base_;
  std::vector<uint8_t> bytes_;
};

class PlatformRegisters final : public MmioDevice {
 public:
  void Set(uint32_t address, uint8_t value) { bytes_[address] = value; }
  uint8_t Get(uint32_t address) const;
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;

 private:
  std::map<uint32_t, uint8_t> bytes_;
};

}  // namespace bench
