// Small devices for the bench-core tests: an MMIO range backed by bytes that
// logs every access it is offered, and a mockable I/O device.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <vector>

#include "Bench/Io/IoPorts.h"
#include "Bench/Memory/PhysicalMemory.h"

namespace bench::testing {

struct MmioAccess {
  bool write;
  uint32_t address;
  unsigned size;
  uint64_t value;
};

// Claims [base, base + size). Byte i reads as its seed (address ^ 0x5A, low
// byte) until written.
class RecordingMmio final : public MmioDevice {
 public:
  RecordingMmio(uint32_t base, uint32_t size) : base_(base), bytes_(size) {
    for (uint32_t i = 0; i < size; ++i) bytes_[i] = Seed(base + i);
  }

  static uint8_t Seed(uint32_t address) { return static_cast<uint8_t>(address ^ 0x5A); }

  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override {
    if (!Covers(address, size)) return false;
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint64_t{bytes_[address - base_ + i]} << (8 * i);
    log_.push_back({false, address, size, value});
    return true;
  }

  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override {
    if (!Covers(address, size)) return false;
    for (unsigned i = 0; i < size; ++i) bytes_[address - base_ + i] = static_cast<uint8_t>(value >> (8 * i));
    log_.push_back({true, address, size, value});
    return true;
  }

  uint8_t Byte(uint32_t address) const { return bytes_.at(address - base_); }
  const std::vector<MmioAccess>& Log() const { return log_; }

 private:
  bool Covers(uint32_t address, unsigned size) const {
    return address >= base_ && uint64_t{address} - base_ + size <= bytes_.size();
  }

  uint32_t base_;
  std::vector<uint8_t> bytes_;
  std::vector<MmioAccess> log_;
};

class MockIoDevice : public IoDevice {
 public:
  MOCK_METHOD(bool, IoRead, (uint16_t port, unsigned size, uint32_t& value), (override));
  MOCK_METHOD(bool, IoWrite, (uint16_t port, unsigned size, uint32_t value), (override));
};

}  // namespace bench::testing
