#include "Bench/Memory/Flash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {
constexpr uint64_t kAddressSpaceSize = uint64_t{1} << 32;
constexpr const char* kOutsideTheFlash = "programming outside the flash";
}  // namespace

// ---------------------------------------------------------------------------
// Flash.

Flash::Flash(uint32_t base, uint32_t size)
    : base_(base), size_(size), blocks_((uint64_t{size} + kBlockSize - 1) / kBlockSize) {
  if (uint64_t{base} + size > kAddressSpaceSize) {
    throw std::invalid_argument("flash must end at or below 4 GiB");
  }
}

bool Flash::Covers(uint32_t address, uint64_t length) const {
  return address >= base_ && uint64_t{address} - base_ + length <= size_;
}

bool Flash::AllErased(std::span<const uint8_t> bytes) {
  // Every byte equals the first exactly when the run equals itself one byte on.
  return bytes.empty() || (bytes[0] == kErased && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

uint8_t Flash::ByteAt(uint32_t offset) const {
  const std::unique_ptr<Block>& block = blocks_[offset / kBlockSize];
  return block ? (*block)[offset % kBlockSize] : kErased;
}

void Flash::Erase() {
  // A block kept but not programmed since the last erase holds 0xFF already.
  for (const uint32_t index : programmed_) {
    if (blocks_[index]) blocks_[index]->fill(kErased);  // Erase(address, length) may have let it go
  }
  programmed_.clear();
}

void Flash::Program(uint32_t address, std::span<const uint8_t> bytes) {
  if (!Covers(address, bytes.size())) throw std::out_of_range(kOutsideTheFlash);
  uint32_t offset = address - base_;
  for (std::size_t done = 0; done < bytes.size();) {
    const uint32_t index = offset / kBlockSize;
    std::unique_ptr<Block>& block = blocks_[index];
    const uint32_t within = offset % kBlockSize;
    const std::size_t piece = std::min<std::size_t>(bytes.size() - done, kBlockSize - within);
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(done);
    // Erased bytes into an erased block leave it as it is: a volume's free
    // space costs no storage.
    const bool erasedIntoErased = !block && AllErased(std::span(from, piece));
    if (!erasedIntoErased) {
      if (!block) {
        block = std::make_unique<Block>();
        block->fill(kErased);
      }
      if (std::find(programmed_.begin(), programmed_.end(), index) == programmed_.end()) {
        programmed_.push_back(index);
      }
      std::copy_n(from, piece, block->begin() + within);
    }
    done += piece;
    offset += static_cast<uint32_t>(piece);
  }
}

void Flash::Erase(uint32_t address, uint64_t length) {
  if (!Covers(address, length)) throw std::out_of_range(kOutsideTheFlash);
  uint32_t offset = address - base_;
  for (uint64_t done = 0; done < length;) {
    std::unique_ptr<Block>& block = blocks_[offset / kBlockSize];
    const uint32_t within = offset % kBlockSize;
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, kBlockSize - within));
    if (piece == kBlockSize) {
      block.reset();
    } else if (block) {
      std::fill_n(block->begin() + within, piece, kErased);
    }
    done += piece;
    offset += piece;
  }
}

uint8_t Flash::Peek(uint32_t address) const {
  if (!Covers(address, 1)) throw std::out_of_range("reading outside the flash");
  return ByteAt(address - base_);
}

bool Flash::MmioRead(uint32_t address, unsigned size, uint64_t& value) {
  if (!Covers(address, size)) return false;
  value = 0;
  const uint32_t offset = address - base_;
  for (unsigned i = 0; i < size; ++i) value |= uint64_t{ByteAt(offset + i)} << (8 * i);
  return true;
}

std::size_t Flash::MmioReadRun(uint32_t address, std::span<uint8_t> out, std::size_t& unclaimed) {
  const DecodedRun run = RunAgainst(address, out.size(), base_, uint64_t{base_} + size_);
  if (!run.claimed) {
    unclaimed = run.length;
    return 0;
  }
  // Block by block: a copy of the programmed bytes, or the erased value.
  for (std::size_t done = 0; done < run.length;) {
    const uint32_t offset = address - base_ + static_cast<uint32_t>(done);
    const uint32_t within = offset % kBlockSize;
    const std::size_t piece = std::min<std::size_t>(run.length - done, kBlockSize - within);
    const std::unique_ptr<Block>& block = blocks_[offset / kBlockSize];
    if (block) {
      std::copy_n(block->begin() + within, piece, out.begin() + static_cast<std::ptrdiff_t>(done));
    } else {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), piece, kErased);
    }
    done += piece;
  }
  return run.length;
}

std::size_t Flash::MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes, std::size_t& unclaimed) {
  const DecodedRun run = RunAgainst(address, bytes.size(), base_, uint64_t{base_} + size_);
  if (!run.claimed) unclaimed = run.length;
  return run.claimed ? run.length : 0;  // claimed, ignored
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
  bytes_[address - kPageBase] = value;
}

uint8_t PlatformRegisters::Get(uint32_t address) const {
  return InPage(address, 1) ? bytes_[address - kPageBase] : 0;
}

bool PlatformRegisters::MmioRead(uint32_t address, unsigned size, uint64_t& value) {
  if (!InPage(address, size)) return false;
  value = 0;
  for (unsigned i = 0; i < size; ++i) value |= uint64_t{Get(address + i)} << (8 * i);
  return true;
}

bool PlatformRegisters::MmioWrite(uint32_t address, unsigned size, uint64_t value) {
  if (!InPage(address, size)) return false;
  for (unsigned i = 0; i < size; ++i) bytes_[address - kPageBase + i] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

}  // namespace bench

namespace bench {

std::size_t PlatformRegisters::MmioReadRun(uint32_t address, std::span<uint8_t> out,
                                           std::size_t& unclaimed) {
  const DecodedRun run = RunAgainst(address, out.size(), kPageBase, uint64_t{kPageBase} + kPageSize);
  if (!run.claimed) {
    unclaimed = run.length;
    return 0;
  }
  for (std::size_t i = 0; i < run.length; ++i) out[i] = Get(address + static_cast<uint32_t>(i));
  return run.length;
}

std::size_t PlatformRegisters::MmioWriteRun(uint32_t address, std::span<const uint8_t> bytes,
                                            std::size_t& unclaimed) {
  const DecodedRun run = RunAgainst(address, bytes.size(), kPageBase, uint64_t{kPageBase} + kPageSize);
  if (!run.claimed) {
    unclaimed = run.length;
    return 0;
  }
  for (std::size_t i = 0; i < run.length; ++i) bytes_[address - kPageBase + i] = bytes[i];
  return run.length;
}

}  // namespace bench
