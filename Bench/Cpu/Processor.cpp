#include "Bench/Cpu/Processor.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "Bench/HexText.h"

namespace bench {

namespace {

constexpr uint32_t kLegacyBase = 0xC0000;
constexpr uint32_t kLegacyEnd = 0x100000;
constexpr uint32_t kFixed4kFirst = 0x268;
constexpr uint32_t kFixed4kLast = 0x26F;
// RdDram (bit 4) and WrDram (bit 3) of each of the eight type fields.
constexpr uint64_t kFixedDramBits = 0x1818181818181818ull;
constexpr uint8_t kRdDram = 0x10;
constexpr uint8_t kWrDram = 0x08;
constexpr uint64_t kMtrrDefTypeFixedEnable = 1ull << 10;
constexpr uint64_t kMtrrDefTypeEnable = 1ull << 11;
// AMD's own MSRs (SYSCFG, TOP_MEM, the northbridge and power registers, ...).
constexpr uint32_t kAmdMsrFirst = 0xC0010000;
constexpr uint32_t kAmdMsrLast = 0xC001FFFF;
// The memory types an Intel fixed-range MTRR byte may hold: UC, WC, WT, WP, WB.
constexpr bool IsIntelMemoryType(uint8_t type) {
  return type == 0 || type == 1 || type == 4 || type == 5 || type == 6;
}

struct ModelInfo {
  bool amd;
  uint32_t maxStandardLeaf;
  uint32_t maxExtendedLeaf;
  // Leaf 1 EAX: extended family 27:20, extended model 19:16, base family
  // 11:8, model 7:4, stepping 3:0.
  uint32_t signature;
  std::string_view brand;  // at most 47 characters
};

constexpr ModelInfo Info(CpuModel model) {
  switch (model) {
    case CpuModel::AmdFamily15h:
      return {true, 0x0D, 0x8000001E, 0x00630F01, "AMD Family 15h Processor (bench)"};
    case CpuModel::AmdFamily17h:
      return {true, 0x0D, 0x8000001F, 0x00800F11, "AMD Family 17h Processor (bench)"};
    case CpuModel::AmdFamily19h:
      return {true, 0x10, 0x80000023, 0x00A20F10, "AMD Family 19h Processor (bench)"};
    case CpuModel::AmdFamily10h:
      return {true, 0x06, 0x8000001B, 0x00100F42, "AMD Family 10h Processor (bench)"};
    case CpuModel::IntelCore:
      return {false, 0x16, 0x80000008, 0x000906EA, "Intel Core Processor (bench)"};
  }
  return {true, 0, 0, 0, ""};
}

constexpr uint32_t Chars(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// Vendor strings as CPUID spells them: EBX, EDX, ECX.
constexpr CpuidResult kAmdVendor{0, Chars("Auth"), Chars("cAMD"), Chars("enti")};
constexpr CpuidResult kIntelVendor{0, Chars("Genu"), Chars("ntel"), Chars("ineI")};

}  // namespace

std::string Describe(const MsrFault& fault) {
  std::string text = fault.access == MsrAccess::Read ? "rdmsr " + Hex(fault.index, 8)
                                                     : "wrmsr " + Hex(fault.index, 8) + " value " +
                                                           Hex(fault.value, 16);
  return text + " raised #GP: " + fault.reason;
}

std::string Describe(std::span<const MsrFault> faults) {
  std::string text;
  for (const MsrFault& fault : faults) text += Describe(fault) + "\n";
  return text;
}

Processor::Processor(Trace& trace, CpuModel model) : trace_(trace), model_(model) {
  UpdateLegacyRouting();
}

void Processor::SetModel(CpuModel model) {
  model_ = model;
  UpdateLegacyRouting();
}

void Processor::SetCpuid(uint32_t leaf, CpuidResult result) {
  cpuidOverrides_[leaf] = result;
  UpdateLegacyRouting();
}

bool Processor::IsAmd() const {
  const CpuidResult leaf0 = PeekCpuid(0);
  return leaf0.ebx == kAmdVendor.ebx && leaf0.edx == kAmdVendor.edx && leaf0.ecx == kAmdVendor.ecx;
}

CpuidResult Processor::DefaultCpuid(uint32_t leaf) const {
  const ModelInfo info = Info(model_);
  const CpuidResult& vendor = info.amd ? kAmdVendor : kIntelVendor;
  CpuidResult result;
  switch (leaf) {
    case 0:
      result = vendor;
      result.eax = info.maxStandardLeaf;
      break;
    case 1:
      result.eax = info.signature;
      result.ebx = 0x00010800;  // one logical processor, 64-byte CLFLUSH line, APIC ID 0
      result.ecx = 0x00000001;  // SSE3
      result.edx = info.amd ? 0x178BFBFF : 0xBFEBFBFF;
      break;
    case 0x80000000:
      if (info.amd) result = vendor;
      result.eax = info.maxExtendedLeaf;
      break;
    case 0x80000001:
      result.eax = info.signature;
      result.ecx = info.amd ? 0x00000001 : 0x00000121;  // LAHF/SAHF in 64-bit mode, ...
      result.edx = info.amd ? 0x2FD3FBFF : 0x2C100800;  // long mode, NX, SYSCALL, ...
      break;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
      std::array<char, 48> brand{};
      info.brand.copy(brand.data(), brand.size() - 1);
      const std::size_t offset = (leaf - 0x80000002) * 16;
      std::memcpy(&result.eax, brand.data() + offset, 4);
      std::memcpy(&result.ebx, brand.data() + offset + 4, 4);
      std::memcpy(&result.ecx, brand.data() + offset + 8, 4);
      std::memcpy(&result.edx, brand.data() + offset + 12, 4);
      break;
    }
    default:
      break;
  }
  return result;
}

CpuidResult Processor::PeekCpuid(uint32_t leaf) const {
  const auto found = cpuidOverrides_.find(leaf);
  return found != cpuidOverrides_.end() ? found->second : DefaultCpuid(leaf);
}

CpuidResult Processor::Cpuid(uint32_t leaf, uint32_t subLeaf, Actor actor) {
  const CpuidResult result = PeekCpuid(leaf);
  trace_.Record(
      {.kind = EventKind::Cpuid, .actor = actor, .address = leaf, .value = result.eax, .extra = subLeaf});
  return result;
}

// ---------------------------------------------------------------------------
// MSRs.

bool Processor::IsFixedRangeMtrr(uint32_t index) {
  return index == 0x250 || index == 0x258 || index == 0x259 ||
         (index >= kFixed4kFirst && index <= kFixed4kLast);
}

uint64_t Processor::PeekMsr(uint32_t index) const {
  const auto found = msrs_.find(index);
  return found == msrs_.end() ? 0 : found->second;
}

void Processor::PokeMsr(uint32_t index, uint64_t value) {
  msrs_[index] = value;
  UpdateLegacyRouting();
}

std::optional<std::string> Processor::GeneralProtection(MsrAccess access, uint32_t index,
                                                        uint64_t value) const {
  if (IsAmd()) return std::nullopt;
  if (index >= kAmdMsrFirst && index <= kAmdMsrLast) {
    return "the MSR does not exist on this processor (AMD's range 0xC0010000-0xC001FFFF)";
  }
  if (access == MsrAccess::Write && IsFixedRangeMtrr(index)) {
    for (unsigned byte = 0; byte < 8; ++byte) {
      const auto type = static_cast<uint8_t>(value >> (8 * byte));
      if (!IsIntelMemoryType(type)) {
        return "byte " + std::to_string(byte) + " holds " + Hex(type, 2) +
               ", a reserved memory type on this processor (0, 1, 4, 5 and 6 only; RdDram and "
               "WrDram are AMD's)";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Processor::RecordFault(MsrAccess access, uint32_t index,
                                                  uint64_t value, Actor actor) {
  std::optional<std::string> reason = GeneralProtection(access, index, value);
  if (reason) {
    trace_.Record({.kind = EventKind::MsrFault,
                   .actor = actor,
                   .address = index,
                   .value = value,
                   .extra = static_cast<uint64_t>(access)});
  }
  return reason;
}

uint64_t Processor::ReadPermitted(uint32_t index, Actor actor) {
  uint64_t value = PeekMsr(index);
  if (IsAmd() && IsFixedRangeMtrr(index) && (PeekMsr(kMsrSyscfg) & kSyscfgMtrrFixDramModEn) == 0) {
    value &= ~kFixedDramBits;
  }
  trace_.Record({.kind = EventKind::MsrRead, .actor = actor, .address = index, .value = value});
  return value;
}

void Processor::WritePermitted(uint32_t index, uint64_t value, Actor actor) {
  trace_.Record({.kind = EventKind::MsrWrite, .actor = actor, .address = index, .value = value});
  if (index == kMsrTopMem) return;  // set by the board, read-only to software
  uint64_t stored = value;
  if (IsAmd() && IsFixedRangeMtrr(index) && (PeekMsr(kMsrSyscfg) & kSyscfgMtrrFixDramModEn) == 0) {
    stored = (value & ~kFixedDramBits) | (PeekMsr(index) & kFixedDramBits);
  }
  PokeMsr(index, stored);
}

std::optional<uint64_t> Processor::TryReadMsr(uint32_t index, Actor actor) {
  if (RecordFault(MsrAccess::Read, index, 0, actor)) return std::nullopt;
  return ReadPermitted(index, actor);
}

bool Processor::TryWriteMsr(uint32_t index, uint64_t value, Actor actor) {
  if (RecordFault(MsrAccess::Write, index, value, actor)) return false;
  WritePermitted(index, value, actor);
  return true;
}

uint64_t Processor::ReadMsr(uint32_t index, Actor actor) {
  if (std::optional<std::string> reason = RecordFault(MsrAccess::Read, index, 0, actor)) {
    msrFaults_.push_back({MsrAccess::Read, index, 0, std::move(*reason)});
    return 0;
  }
  return ReadPermitted(index, actor);
}

void Processor::WriteMsr(uint32_t index, uint64_t value, Actor actor) {
  if (std::optional<std::string> reason = RecordFault(MsrAccess::Write, index, value, actor)) {
    msrFaults_.push_back({MsrAccess::Write, index, value, std::move(*reason)});
    return;
  }
  WritePermitted(index, value, actor);
}

std::vector<MsrFault> Processor::TakeMsrFaults() { return std::exchange(msrFaults_, {}); }

void Processor::UpdateLegacyRouting() {
  readsDramPages_ = 0;
  writesDramPages_ = 0;
  const uint64_t defType = PeekMsr(kMsrMtrrDefType);
  const bool enabled = IsAmd() && (PeekMsr(kMsrSyscfg) & kSyscfgMtrrFixDramEn) != 0 &&
                       (defType & kMtrrDefTypeEnable) != 0 &&
                       (defType & kMtrrDefTypeFixedEnable) != 0;
  if (!enabled) return;
  for (uint32_t page = 0; page < kLegacyPages; ++page) {
    const uint8_t type = static_cast<uint8_t>(PeekMsr(kFixed4kFirst + page / 8) >> (8 * (page % 8)));
    if ((type & kRdDram) != 0) readsDramPages_ |= uint64_t{1} << page;
    if ((type & kWrDram) != 0) writesDramPages_ |= uint64_t{1} << page;
  }
}

bool Processor::ReadsDram(uint32_t address) const {
  if (address < kLegacyBase || address >= kLegacyEnd) return false;
  return ((readsDramPages_ >> ((address - kLegacyBase) >> 12)) & 1) != 0;
}

bool Processor::WritesDram(uint32_t address) const {
  if (address < kLegacyBase || address >= kLegacyEnd) return false;
  return ((writesDramPages_ >> ((address - kLegacyBase) >> 12)) & 1) != 0;
}

// ---------------------------------------------------------------------------
// Control registers and cache.

uint32_t Processor::ReadCr0(Actor actor) {
  trace_.Record({.kind = EventKind::Cr0Read, .actor = actor, .value = cr0_});
  return cr0_;
}

void Processor::WriteCr0(uint32_t value, Actor actor) {
  trace_.Record({.kind = EventKind::Cr0Write, .actor = actor, .value = value});
  cr0_ = value;
}

void Processor::Wbinvd(Actor actor) {
  trace_.Record({.kind = EventKind::Wbinvd, .actor = actor});
  ++wbinvdCount_;
}

uint32_t Processor::ReadIdtrBase(Actor actor) {
  trace_.Record({.kind = EventKind::ReadIdtr, .actor = actor, .value = idtrBase_});
  return idtrBase_;
}

void Processor::SetIdtr(uint32_t base, uint16_t limit) {
  idtrBase_ = base;
  idtrLimit_ = limit;
}

}  // namespace bench
