// The boot processor: CPUID answers for a chosen family, an MSR file with the
// semantics the module relies on, CR0, IDTR and a count of WBINVD.
//
// MSR semantics modelled:
//   fixed-range MTRRs (0x250, 0x258, 0x259, 0x268-0x26F): the RdDram/WrDram
//     bits (0x18 of every byte) read as 0 and keep their value on writes
//     unless SYSCFG.MtrrFixDramModEn (bit 19) is set;
//   the legacy region reads/writes DRAM for a 4 KiB page where its type
//     field has RdDram/WrDram, SYSCFG.MtrrFixDramEn (bit 18) is set and
//     MTRRdefType has E (bit 11) and FE (bit 10) set;
//   TOP_MEM (0xC001001A) is read-only to software.
// Every other MSR is a plain 64-bit register that reads 0 until written.
//
// CPUID answers (unless overridden with SetCpuid): leaf 0 gives the highest
// standard leaf and the vendor string; leaves 1 and 0x80000001 give the same
// family/model/stepping signature in EAX; leaf 0x80000000 the highest
// extended leaf (and, on AMD, the vendor string); 0x80000002-0x80000004 a
// brand string. Every other leaf answers zeros.
#pragma once

#include <cstdint>
#include <map>

#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Trace/Trace.h"

namespace bench {

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

enum class CpuModel : uint8_t {
  AmdFamily15h,  // extended family 6 (family 0xF + 6)
  AmdFamily17h,  // extended family 8
  AmdFamily19h,  // extended family 0xA
  AmdFamily10h,  // extended family 1
  IntelCore,     // extended family 0
};

class Processor final : public LegacyRouting {
 public:
  static constexpr uint32_t kMsrTopMem = 0xC001001A;
  static constexpr uint32_t kMsrSyscfg = 0xC0010010;
  static constexpr uint32_t kMsrMtrrDefType = 0x2FF;
  static constexpr uint64_t kSyscfgMtrrFixDramEn = 1ull << 18;
  static constexpr uint64_t kSyscfgMtrrFixDramModEn = 1ull << 19;

  explicit Processor(Trace& trace, CpuModel model = CpuModel::AmdFamily17h);

  void SetModel(CpuModel model);
  CpuModel Model() const { return model_; }
  // Overrides the answer for one leaf (all sub-leaves).
  void SetCpuid(uint32_t leaf, CpuidResult result);

  // Traced accesses with architectural semantics.
  CpuidResult Cpuid(uint32_t leaf, uint32_t subLeaf, Actor actor = Actor::Module);
  uint64_t ReadMsr(uint32_t index, Actor actor = Actor::Module);
  void WriteMsr(uint32_t index, uint64_t value, Actor actor = Actor::Module);
  uint32_t ReadCr0(Actor actor = Actor::Module);
  void WriteCr0(uint32_t value, Actor actor = Actor::Module);
  void Wbinvd(Actor actor = Actor::Module);
  uint32_t ReadIdtrBase(Actor actor = Actor::Module);

  // Raw state for bench setup and tests: no semantics, no trace.
  CpuidResult PeekCpuid(uint32_t leaf) const;  // what Cpuid answers for the leaf
  uint64_t PeekMsr(uint32_t index) const;
  void PokeMsr(uint32_t index, uint64_t value);
  uint32_t Cr0() const { return cr0_; }
  void SetCr0(uint32_t value) { cr0_ = value; }
  uint32_t IdtrBase() const { return idtrBase_; }
  uint16_t IdtrLimit() const { return idtrLimit_; }
  void SetIdtr(uint32_t base, uint16_t limit);
  unsigned WbinvdCount() const { return wbinvdCount_; }

  // LegacyRouting.
  bool ReadsDram(uint32_t address) const override;
  bool WritesDram(uint32_t address) const override;

 private:
  static constexpr uint32_t kLegacyPages = 64;  // 0xC0000-0xFFFFF in 4 KiB pages

  static bool IsFixedRangeMtrr(uint32_t index);
  CpuidResult DefaultCpuid(uint32_t leaf) const;
  // Recomputes the page masks below from SYSCFG, MTRRdefType and 0x268-0x26F.
  void UpdateLegacyRouting();

  Trace& trace_;
  CpuModel model_;
  std::map<uint32_t, CpuidResult> cpuidOverrides_;
  std::map<uint32_t, uint64_t> msrs_;
  uint32_t cr0_ = 0x00000033;  // PE, MP, ET, NE: flat protected mode, caches on
  uint32_t idtrBase_ = 0;
  uint16_t idtrLimit_ = 0;
  unsigned wbinvdCount_ = 0;
  // Bit i: the legacy page at 0xC0000 + i * 4 KiB reads (writes) DRAM.
  uint64_t readsDramPages_ = 0;
  uint64_t writesDramPages_ = 0;
};

}  // namespace bench
