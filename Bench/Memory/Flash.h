// Flash memory mapped at the top of 4 GiB, and the byte-wide platform
// registers of the chipset (for example the integrated-graphics enable byte
// at 0xFED81682). Both are MMIO devices of PhysicalMemory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Bench/Memory/PhysicalMemory.h"

namespace bench {

// The part of [address, address + length) that a device decoding
// [base, end) claims from address on (claimed), or else leaves alone from
// address on (unclaimed): how the flash and the platform page answer runs.
struct DecodedRun {
  bool claimed;
  std::size_t length;
};
constexpr DecodedRun RunAgainst(uint32_t address, std::size_t length, uint64_t base, uint64_t end) {
  const auto upTo = [&](uint64_t limit) {
    return static_cast<std::size_t>(std::min<uint64_t>(length, limit - address));
  };
  if (address >= base && address < end) return {true, upTo(end)};
  if (address < base) return {false, upTo(base)};
  return {false, length};
}

// Claims every access that lies entirely inside [base, base + size). Only
// the blocks something was programmed into are stored; the rest reads as
// erased, so a machine with a 16 MiB part costs nothing until it is written.
class Flash final : public MmioDevice {
 public:
  Flash(uint32_t base, uint32_t size);  // erased: all bytes 0xFF
  // Every byte back to 0xFF, as a new Flash of the same base and size. The
  // storage of blocks programmed so far is kept for the next programming.
  void Erase();
  // Absolute address; the bytes must lie inside the flash (std::out_of_range).
  void Program(uint32_t address, std::span<const uint8_t> bytes);
  // Returns [address, address + length) to all 0xFF, as programming that
  // many erased bytes would; the same bounds and error (std::out_of_range).
  void Erase(uint32_t address, uint64_t length);
  // One byte at an absolute address inside the flash (std::out_of_range).
  uint8_t Peek(uint32_t address) const;
  uint32_t Base() const { return base_; }
  uint32_t Size() const { return size_; }
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override;
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override;  // claimed, ignored
  std::size_t MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed) override;
  std::size_t MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                           std::size_t& unclaimed) override;

 private:
  static constexpr uint32_t kBlockSize = 0x10000;
  static constexpr uint8_t kErased = 0xFF;
  using Block = std::array<uint8_t, kBlockSize>;

  bool Covers(uint32_t address, uint64_t length) const;
  static bool AllErased(std::span<const uint8_t> bytes);
  uint8_t ByteAt(uint32_t offset) const;  // offset from the base

  uint32_t base_;
  uint32_t size_;
  std::vector<std::unique_ptr<Block>> blocks_;  // null: erased
  std::vector<uint32_t> programmed_;  // blocks programmed since made or erased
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
  std::size_t MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed) override;
  std::size_t MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                           std::size_t& unclaimed) override;

 private:
  static bool InPage(uint32_t address, unsigned size);

  std::array<uint8_t, kPageSize> bytes_{};  // by offset in the page
};

}  // namespace bench
