#include "Bench/Pci/PciFunction.h"

#include "Bench/Memory/PhysicalMemory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

// Common header.
constexpr uint8_t kVendorId = 0x00;
constexpr uint8_t kCommand = 0x04;
constexpr uint8_t kStatus = 0x06;
constexpr uint8_t kRevision = 0x08;
constexpr uint8_t kClassCode = 0x09;
constexpr uint8_t kClassWord = 0x0A;
constexpr uint8_t kHeaderType = 0x0E;
constexpr uint8_t kBar0 = 0x10;
constexpr uint8_t kInterruptLine = 0x3C;
// Type 0 header.
constexpr uint8_t kSubsystemVendorId = 0x2C;
constexpr uint8_t kSubsystemId = 0x2E;
constexpr uint8_t kExpansionRomType0 = 0x30;
// Type 1 header.
constexpr uint8_t kPrimaryBus = 0x18;
constexpr uint8_t kSecondaryBus = 0x19;
constexpr uint8_t kSubordinateBus = 0x1A;
constexpr uint8_t kSecondaryLatencyTimer = 0x1B;
constexpr uint8_t kIoBase = 0x1C;
constexpr uint8_t kIoLimit = 0x1D;
constexpr uint8_t kSecondaryStatus = 0x1E;
constexpr uint8_t kMemoryBase = 0x20;
constexpr uint8_t kMemoryLimit = 0x22;
constexpr uint8_t kPrefetchableBase = 0x24;
constexpr uint8_t kPrefetchableLimit = 0x26;
constexpr uint8_t kPrefetchableBaseUpper = 0x28;
constexpr uint8_t kPrefetchableLimitUpper = 0x2C;
constexpr uint8_t kIoBaseUpper = 0x30;
constexpr uint8_t kIoLimitUpper = 0x32;
constexpr uint8_t kExpansionRomType1 = 0x38;
constexpr uint8_t kBridgeControl = 0x3E;

// I/O space, memory space, bus master, parity error response, SERR# enable,
// interrupt disable.
constexpr uint16_t kCommandWritable = 0x0547;
// Master data parity error, signaled/received target abort, received master
// abort, signaled/received system error, detected parity error.
constexpr uint16_t kStatusClearOnOne = 0xF900;
// Parity error response through secondary bus reset (bits 0-7) and discard
// timer SERR# enable (bit 11).
constexpr uint16_t kBridgeControlWritable = 0x08FF;
constexpr uint16_t kBridgeControlVgaEnable = 0x0008;
// Base/limit registers: the address bits are 15:4 (7:4 for I/O); the low
// nibble of the I/O and prefetchable registers names the decoder width.
constexpr uint16_t kWindowAddressBits = 0xFFF0;
constexpr uint8_t kIoWindowAddressBits = 0xF0;
constexpr uint8_t kCapability32BitIo = 0x1;
constexpr uint16_t kCapability64BitMemory = 0x1;

constexpr uint32_t kIoBarFlag = 0x1;
constexpr uint32_t kIoBarAddressBits = 0xFFFFFFFC;
constexpr uint32_t kIo16BarAddressBits = 0x0000FFFC;
constexpr uint32_t kMemoryBarAddressBits = 0xFFFFFFF0;
constexpr uint32_t kMemoryBarPrefetchable = 0x8;
constexpr uint8_t kMemoryType32 = 0;
constexpr uint8_t kMemoryType64 = 2;
constexpr uint32_t kRomAddressBits = 0xFFFFF800;
constexpr uint32_t kRomEnable = 0x1;

constexpr uint64_t kMaximumMemory32Bar = 1ull << 31;
constexpr uint64_t kMaximumIoBar = 0x10000;  // the whole port space

[[noreturn, gnu::cold, gnu::noinline]] void ThrowBadAccess(uint8_t reg, unsigned size) {
  throw std::out_of_range("PCI configuration access of " + std::to_string(size) +
                          " bytes at register " + std::to_string(reg));
}

inline void CheckAccess(uint8_t reg, unsigned size) {
  const bool validSize = size == 1 || size == 2 || size == 4;
  if (!validSize || (reg & 3u) + size > 4) [[unlikely]] {
    ThrowBadAccess(reg, size);
  }
}

// Little-endian register bytes as one value.
uint32_t Assemble(const uint8_t* bytes, unsigned size) {
  switch (size) {
    case 1: return bytes[0];
    case 2: return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8;
    case 4:
      return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
             uint32_t{bytes[3]} << 24;
    default: {
      uint32_t value = 0;
      for (unsigned i = 0; i < size; ++i) value |= uint32_t{bytes[i]} << (8 * i);
      return value;
    }
  }
}

uint64_t AllOnes(unsigned size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

}  // namespace

PciFunction::PciFunction(const PciIdentity& identity) : identity_(identity) {
  SetRegister(kVendorId, 4, identity.vendorId | uint32_t{identity.deviceId} << 16, 0);
  SetRegister(kCommand, 2, 0, kCommandWritable);
  SetRegister(kStatus, 2, 0, 0, kStatusClearOnOne);
  SetRegister(kRevision, 1, identity.revision, 0);
  SetRegister(kClassCode, 3, identity.classCode, 0);
  SetRegister(kHeaderType, 1, identity.headerType, 0);
  SetRegister(kInterruptLine, 1, 0, 0xFF);
  if (IsBridge()) {
    for (uint8_t reg : {kPrimaryBus, kSecondaryBus, kSubordinateBus, kSecondaryLatencyTimer}) {
      SetRegister(reg, 1, 0, 0xFF);
    }
    SetRegister(kIoBase, 1, kCapability32BitIo, kIoWindowAddressBits);
    SetRegister(kIoLimit, 1, kCapability32BitIo, kIoWindowAddressBits);
    SetRegister(kSecondaryStatus, 2, 0, 0, kStatusClearOnOne);
    SetRegister(kMemoryBase, 2, 0, kWindowAddressBits);
    SetRegister(kMemoryLimit, 2, 0, kWindowAddressBits);
    SetRegister(kPrefetchableBase, 2, kCapability64BitMemory, kWindowAddressBits);
    SetRegister(kPrefetchableLimit, 2, kCapability64BitMemory, kWindowAddressBits);
    SetRegister(kPrefetchableBaseUpper, 4, 0, 0xFFFFFFFF);
    SetRegister(kPrefetchableLimitUpper, 4, 0, 0xFFFFFFFF);
    SetRegister(kIoBaseUpper, 2, 0, 0xFFFF);
    SetRegister(kIoLimitUpper, 2, 0, 0xFFFF);
    SetRegister(kBridgeControl, 2, 0, kBridgeControlWritable);
    secondary_ = std::make_unique<PciBus>();
    secondary_->bridge_ = this;
  } else {
    SetRegister(kSubsystemVendorId, 2, identity.subsystemVendorId, 0);
    SetRegister(kSubsystemId, 2, identity.subsystemId, 0);
  }
  barMemory_.resize(bars_.size());
}

PciFunction::~PciFunction() = default;

bool PciFunction::IsVgaClass() const {
  return IsDisplayClassCode(uint32_t{Peek(kClassWord, 2)} << 8);
}

uint8_t PciFunction::ExpansionRomRegister() const {
  return IsBridge() ? kExpansionRomType1 : kExpansionRomType0;
}

PciBus& PciFunction::SecondaryBus() {
  if (!secondary_) throw std::logic_error("only a PCI-to-PCI bridge has a secondary bus");
  return *secondary_;
}

void PciFunction::SetRegister(uint8_t reg, unsigned width, uint32_t value, uint32_t writable,
                              uint32_t clearOnOne) {
  ++registerGeneration_;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = 8 * i;
    config_[reg + i] = static_cast<uint8_t>(value >> shift);
    writable_[reg + i] = static_cast<uint8_t>(writable >> shift);
    clearOnOne_[reg + i] = static_cast<uint8_t>(clearOnOne >> shift);
  }
}

void PciFunction::SetBar(unsigned index, const BarSpec& spec) {
  if (index >= BarCount()) {
    throw std::out_of_range("BAR " + std::to_string(index) + " does not exist in this header");
  }
  if (index > 0 && bars_[index - 1].kind == BarKind::Memory64) {
    throw std::invalid_argument("BAR " + std::to_string(index) +
                                " is the upper half of the 64-bit BAR before it");
  }
  const bool memory = spec.kind == BarKind::Memory32 || spec.kind == BarKind::Memory64;
  if (spec.kind != BarKind::None) {
    if (!std::has_single_bit(spec.size)) {
      throw std::invalid_argument("BAR size must be a power of two");
    }
    if (memory && spec.size < 16) throw std::invalid_argument("memory BAR smaller than 16 bytes");
    if (spec.kind == BarKind::Memory32 && spec.size > kMaximumMemory32Bar) {
      throw std::invalid_argument("32-bit memory BAR larger than 2 GiB");
    }
    if (spec.kind == BarKind::Io && (spec.size < 4 || spec.size > kMaximumIoBar)) {
      throw std::invalid_argument("I/O BAR size outside 4 bytes-64 KiB");
    }
    if (spec.kind == BarKind::Memory64) {
      if (index + 1 >= BarCount()) {
        throw std::invalid_argument("64-bit BAR " + std::to_string(index) +
                                    " has no register for its upper half");
      }
      if (bars_[index + 1].kind != BarKind::None) {
        throw std::invalid_argument("the upper half of 64-bit BAR " + std::to_string(index) +
                                    " is already a BAR");
      }
    }
  }
  if (spec.memoryTypeBits && (!memory || *spec.memoryTypeBits > 3)) {
    throw std::invalid_argument("memory type bits are 0-3 and only for memory BARs");
  }
  if (spec.io16 && spec.kind != BarKind::Io) {
    throw std::invalid_argument("only an I/O BAR can be a 16-bit decoder");
  }
  // The whole port space would leave a 16-bit decoder no address bit to write.
  if (spec.io16 && spec.size >= kMaximumIoBar) {
    throw std::invalid_argument("a 16-bit I/O BAR is smaller than 64 KiB");
  }

  // An earlier 64-bit BAR here gives its upper register back.
  if (bars_[index].kind == BarKind::Memory64) {
    SetRegister(static_cast<uint8_t>(kBar0 + 4 * (index + 1)), 4, 0, 0);
  }
  bars_[index] = spec;
  barMemory_[index].clear();
  barMemory_[index].shrink_to_fit();
  const uint8_t reg = static_cast<uint8_t>(kBar0 + 4 * index);
  const uint64_t addressMask = ~(spec.size - 1);
  switch (spec.kind) {
    case BarKind::None:
      SetRegister(reg, 4, 0, 0);
      break;
    case BarKind::Io:
      SetRegister(reg, 4, kIoBarFlag,
                  static_cast<uint32_t>(addressMask) & (spec.io16 ? kIo16BarAddressBits : kIoBarAddressBits));
      break;
    case BarKind::Memory32:
    case BarKind::Memory64: {
      const uint8_t type = spec.memoryTypeBits.value_or(
          spec.kind == BarKind::Memory64 ? kMemoryType64 : kMemoryType32);
      const uint32_t flags = uint32_t{type} << 1 | (spec.prefetchable ? kMemoryBarPrefetchable : 0);
      SetRegister(reg, 4, flags, static_cast<uint32_t>(addressMask) & kMemoryBarAddressBits);
      if (spec.kind == BarKind::Memory64) {
        SetRegister(static_cast<uint8_t>(reg + 4), 4, 0, static_cast<uint32_t>(addressMask >> 32));
      }
      break;
    }
  }
}

void PciFunction::SetExpansionRom(std::vector<uint8_t> image, uint32_t decodeSize) {
  uint32_t size = decodeSize;
  if (size == 0 && !image.empty()) {
    if (image.size() > kMaximumRomDecode) throw std::invalid_argument("expansion ROM above 16 MiB");
    size = std::max(kMinimumRomDecode, std::bit_ceil(static_cast<uint32_t>(image.size())));
  }
  if (size != 0) {
    if (!std::has_single_bit(size) || size < kMinimumRomDecode || size > kMaximumRomDecode) {
      throw std::invalid_argument("expansion ROM decode size must be a power of two, 2 KiB-16 MiB");
    }
    if (size < image.size()) {
      throw std::invalid_argument("expansion ROM image larger than its decode size");
    }
  }
  romImage_ = std::move(image);
  romSize_ = size;
  const uint32_t writable = size == 0 ? 0 : (~(size - 1) & kRomAddressBits) | kRomEnable;
  SetRegister(ExpansionRomRegister(), 4, 0, writable);
}

void PciFunction::Preset(uint8_t reg, unsigned size, uint32_t value) {
  if ((size != 1 && size != 2 && size != 4) || reg + size > kConfigSize) {
    throw std::out_of_range("register preset of " + std::to_string(size) + " bytes at " +
                            std::to_string(reg));
  }
  for (unsigned i = 0; i < size; ++i) config_[reg + i] = static_cast<uint8_t>(value >> (8 * i));
  ++registerChanges_;
  ++topologyGeneration_;
}

uint32_t PciFunction::ConfigRead(uint8_t reg, unsigned size) const {
  CheckAccess(reg, size);
  return Assemble(&config_[reg], size);
}

void PciFunction::ConfigWrite(uint8_t reg, unsigned size, uint32_t value) {
  CheckAccess(reg, size);
  for (unsigned i = 0; i < size; ++i) {
    ApplyWrite(static_cast<uint8_t>(reg + i), static_cast<uint8_t>(value >> (8 * i)));
  }
  ++registerChanges_;
}

uint32_t PciFunction::Peek(uint8_t reg, unsigned size) const {
  if (size > 4 || reg + size > kConfigSize) {
    throw std::out_of_range("register peek of " + std::to_string(size) + " bytes at " +
                            std::to_string(reg));
  }
  return Assemble(&config_[reg], size);
}

uint8_t PciFunction::WriteMask(uint8_t reg) const { return writable_[reg]; }

std::optional<PciFunction::BusNumberChange> PciFunction::BusNumberChangeTo(uint64_t generation) {
  if (generation == 0 || generation > busNumberGeneration_ ||
      busNumberGeneration_ - generation >= kBusNumberChangesKept) {
    return std::nullopt;
  }
  return busNumberChanges_[generation % kBusNumberChangesKept];
}

void PciFunction::ApplyWrite(uint8_t reg, uint8_t value) {
  const uint8_t mask = WriteMask(reg);
  uint8_t next = static_cast<uint8_t>((config_[reg] & ~mask) | (value & mask));
  next = static_cast<uint8_t>(next & ~(value & clearOnOne_[reg]));
  if (next == config_[reg]) return;
  if (!IsBridge() || reg < kPrimaryBus || reg > kSubordinateBus) {
    ++registerGeneration_;
    config_[reg] = next;
    return;
  }
  // A bridge's bus numbers: routing goes by the secondary and subordinate
  // ones alone, and memory and I/O decode by none of them.
  if (reg == kPrimaryBus) {
    config_[reg] = next;
    return;
  }
  BusNumberChange change{};
  change.bridge = this;
  change.before = {config_[kSecondaryBus], config_[kSubordinateBus]};
  config_[reg] = next;
  change.after = {config_[kSecondaryBus], config_[kSubordinateBus]};
  ++busNumberGeneration_;
  busNumberChanges_[busNumberGeneration_ % kBusNumberChangesKept] = change;
}

const BarSpec& PciFunction::Bar(unsigned index) const {
  if (index >= BarCount()) throw std::out_of_range("BAR " + std::to_string(index));
  return bars_[index];
}

uint64_t PciFunction::BarAddress(unsigned index) const {
  const BarSpec& spec = Bar(index);
  const uint8_t reg = static_cast<uint8_t>(kBar0 + 4 * index);
  const uint32_t low = Peek(reg, 4);
  switch (spec.kind) {
    case BarKind::None: return 0;
    case BarKind::Io: return low & kIoBarAddressBits;
    case BarKind::Memory32: return low & kMemoryBarAddressBits;
    case BarKind::Memory64:
      return (low & kMemoryBarAddressBits) | uint64_t{Peek(static_cast<uint8_t>(reg + 4), 4)} << 32;
  }
  return 0;
}

std::optional<uint32_t> PciFunction::RomAddressIfEnabled() const {
  if (romSize_ == 0) return std::nullopt;
  const uint32_t value = Peek(ExpansionRomRegister(), 4);
  if ((value & kRomEnable) == 0) return std::nullopt;
  return value & kRomAddressBits;
}

std::optional<PciFunction::Window> PciFunction::IoWindow() const {
  if (!IsBridge()) return std::nullopt;
  const uint32_t baseRegister = config_[kIoBase];
  const uint32_t limitRegister = config_[kIoLimit];
  uint64_t base = uint64_t{baseRegister & kIoWindowAddressBits} << 8;
  uint64_t limit = uint64_t{limitRegister & kIoWindowAddressBits} << 8 | 0xFFF;
  if ((baseRegister & 0x0F) == kCapability32BitIo) base |= uint64_t{Peek(kIoBaseUpper, 2)} << 16;
  if ((limitRegister & 0x0F) == kCapability32BitIo) limit |= uint64_t{Peek(kIoLimitUpper, 2)} << 16;
  if (base > limit) return std::nullopt;
  return Window{base, limit};
}

std::optional<PciFunction::Window> PciFunction::MemoryWindow() const {
  if (!IsBridge()) return std::nullopt;
  const uint64_t base = uint64_t{Peek(kMemoryBase, 2) & kWindowAddressBits} << 16;
  const uint64_t limit = uint64_t{Peek(kMemoryLimit, 2) & kWindowAddressBits} << 16 | 0xFFFFF;
  if (base > limit) return std::nullopt;
  return Window{base, limit};
}

std::optional<PciFunction::Window> PciFunction::PrefetchableWindow() const {
  if (!IsBridge()) return std::nullopt;
  const uint32_t baseRegister = Peek(kPrefetchableBase, 2);
  const uint32_t limitRegister = Peek(kPrefetchableLimit, 2);
  uint64_t base = uint64_t{baseRegister & kWindowAddressBits} << 16;
  uint64_t limit = uint64_t{limitRegister & kWindowAddressBits} << 16 | 0xFFFFF;
  if ((baseRegister & 0xF) == kCapability64BitMemory) {
    base |= uint64_t{Peek(kPrefetchableBaseUpper, 4)} << 32;
  }
  if ((limitRegister & 0xF) == kCapability64BitMemory) {
    limit |= uint64_t{Peek(kPrefetchableLimitUpper, 4)} << 32;
  }
  if (base > limit) return std::nullopt;
  return Window{base, limit};
}

bool PciFunction::VgaEnable() const {
  return IsBridge() && (Peek(kBridgeControl, 2) & kBridgeControlVgaEnable) != 0;
}

uint64_t PciFunction::BarRead(unsigned bar, uint64_t offset, unsigned size) {
  if (bar >= BarCount()) return AllOnes(size);
  const BarSpec& spec = bars_[bar];
  if (spec.kind != BarKind::Memory32 && spec.kind != BarKind::Memory64) return AllOnes(size);
  const std::vector<uint8_t>& ram = barMemory_[bar];
  uint64_t value = 0;
  for (unsigned i = 0; i < size && i < 8; ++i) {
    const uint64_t at = offset + i;
    if (at < ram.size()) value |= uint64_t{ram[at]} << (8 * i);
  }
  return value;
}

void PciFunction::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  if (bar >= BarCount()) return;
  const BarSpec& spec = bars_[bar];
  if (spec.kind != BarKind::Memory32 && spec.kind != BarKind::Memory64) return;
  const uint64_t backing = std::min(spec.size, kBarBackingLimit);
  if (offset >= backing) return;
  std::vector<uint8_t>& ram = barMemory_[bar];
  if (ram.empty()) {
    // Untouched RAM reads 0: zeros need no backing (a scrub of the window
    // the BAR covers costs nothing).
    if ((value & AllOnes(size)) == 0) return;
    ram.resize(backing, 0);
  }
  for (unsigned i = 0; i < size && i < 8 && offset + i < backing; ++i) {
    ram[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

std::optional<PciFunction::Window> PciFunction::LegacyMemoryRange() const { return std::nullopt; }
bool PciFunction::LegacyMemoryRead(uint32_t, unsigned, uint64_t&) { return false; }
bool PciFunction::LegacyMemoryWrite(uint32_t, unsigned, uint64_t) { return false; }
void PciFunction::LegacyMemoryWriteRange(uint32_t address, std::span<const uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const unsigned size = AlignedPiece(at, bytes.size() - done);
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + done, size);  // little-endian host
    LegacyMemoryWrite(at, size, value);
    done += size;
  }
}
bool PciFunction::LegacyIoRead(uint16_t, unsigned, uint32_t&) { return false; }
bool PciFunction::LegacyIoWrite(uint16_t, unsigned, uint32_t) { return false; }

// --- PciBus ---

PciFunction& PciBus::Add(uint8_t device, uint8_t function, std::unique_ptr<PciFunction> fn) {
  if (!fn) throw std::invalid_argument("no PCI function to add");
  if (device > 31 || function > 7) {
    throw std::invalid_argument("PCI slot " + std::to_string(device) + "." +
                                std::to_string(function) + " is outside 0-31.0-7");
  }
  if (At(device, function) != nullptr) {
    throw std::invalid_argument("PCI slot " + std::to_string(device) + "." +
                                std::to_string(function) + " is already taken");
  }
  const auto after = [device, function](const Slot& slot) {
    return slot.device > device || (slot.device == device && slot.function > function);
  };
  PciFunction& added = *fn;
  added.segment_ = this;
  ++PciFunction::topologyGeneration_;
  slots_.insert(std::find_if(slots_.begin(), slots_.end(), after),
                Slot{device, function, std::move(fn)});
  byNumber_[device << 3 | function] = &added;
  bridges_.clear();
  for (const Slot& slot : slots_) {
    if (slot.fn->IsBridge()) bridges_.push_back(slot.fn.get());
  }
  return added;
}

}  // namespace bench
