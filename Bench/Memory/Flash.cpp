#include "Bench/Memory/Flash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {
constexpr uint64_t kAddressSpaceSize = uint64_t{1} << 32;
}  // namespace

// ---------------------------------------------------------------------------
// Flash.

Flash::Flash(uint32_t base, uint32_t size) : base_(base), bytes_(size, 0xFF) {
  if (uint64_t{base} + size > kAddressSpaceSize) {
    throw std::invalid_argument("flash must end at or below 4 GiB");
  }
}

bool Flash::Covers(uint32_t address, uint64_t length) const {
  return address >= base_ && uint64_t{address} - base_ + length <= bytes_.size();
}

void Flash::Program(uint32_t address, std::span<const uint8_t> bytes) {
  if (!Covers(address, bytes.size())) throw std::out_of_range("programming outside the flash");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + (address - base_));
}

bool Flash::MmioRead(uint32_t address, unsigned size, uint64_t& value) {
  if (!Covers(address, size)) return false;
  value = 0;
  std::memcpy(&value, bytes_.data() + (address - base_), size);  // little-endian host
  return true;
}

bool Flash::MmioWrite(uint32_t address, unsigned size, uint64_t /*value*/) {
  // The part is read-only to the processor: no command interface is modelled.
  return Covers(address, size);
}

// ---------------------------------------------------------------------------
// Platform registers.

bool PlatformRegisters::InPage(uint32_t address, unsigned size) {
  return address >= kPageBase && uint64_t{address} - kPageBase + size <= kPageSize;
}

void PlatformRegisters::Set(uint32_t address, uint8_t value) {
  if (!InPage(address, 1)) throw std::out_of_range("platform register outside the platform page");
  bytes_[address] = value;
}

uint8_t PlatformRegisters::Get(uint32_t address) const {
  const auto found = bytes_.find(address);
  return found == bytes_.end() ? 0 : found->second;
}

bool PlatformRegisters::MmioRead(uint32_t address, unsigned size, uint64_t& value) {
  if (!InPage(address, size)) return false;
  value = 0;
  for (unsigned i = 0; i < size; ++i) value |= uint64_t{Get(address + i)} << (8 * i);
  return true;
}

bool PlatformRegisters::MmioWrite(uint32_t address, unsigned size, uint64_t value) {
  if (!InPage(address, size)) return false;
  for (unsigned i = 0; i < size; ++i) bytes_[address + i] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

}  // namespace bench
