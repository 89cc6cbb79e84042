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
// That is an AMD processor's MSR file, and every AMD model (families 10h, 15h,
// 17h and 19h all have SYSCFG with MtrrFixDramEn and MtrrFixDramModEn) keeps
// it. An Intel processor has none of AMD's extensions and raises #GP where
// they are used:
//   rdmsr and wrmsr of the AMD range 0xC0010000-0xC001FFFF (SYSCFG, TOP_MEM,
//     ...) fault;
//   each byte of a fixed-range MTRR (the same eleven MSRs) holds a memory
//     type and nothing else: a write with a reserved type in any byte (2, 3,
//     7 or above 7, so also the RdDram/WrDram bits) faults and changes
//     nothing;
//   the legacy region is never DRAM by the MTRRs (its chipset routes it,
//     which the bench does not model).
// A faulting access is recorded in the trace as an msr-fault event. An
// access through ReadMsr/WriteMsr (the module's native code, whose #GP would
// end the boot on a board) is also kept as an MsrFault, which a Machine that
// ends with it untaken reports (Bench/Machine.h); TryReadMsr/TryWriteMsr
// leave the fault to the caller (the emulator delivers it to the code that
// ran the instruction).
//
// CPUID answers (unless overridden with SetCpuid): leaf 0 gives the highest
// standard leaf and the vendor string; leaves 1 and 0x80000001 give the same
// family/model/stepping signature in EAX; leaf 0x80000000 the highest
// extended leaf (and, on AMD, the vendor string); 0x80000002-0x80000004 a
// brand string. Every other leaf answers zeros.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

enum class MsrAccess : uint8_t { Read, Write };

// An rdmsr or wrmsr that raised #GP where nothing could take it.
struct MsrFault {
  MsrAccess access = MsrAccess::Read;
  uint32_t index = 0;
  uint64_t value = 0;  // the value a wrmsr tried to write; 0 for rdmsr
  std::string reason;  // why the processor refused it
  friend bool operator==(const MsrFault&, const MsrFault&) = default;
};

// "rdmsr 0xC0010010 raised #GP: the MSR does not exist on this processor"
std::string Describe(const MsrFault& fault);
std::string Describe(std::span<const MsrFault> faults);  // one a line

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

  // Whether CPUID leaf 0 names AMD ("AuthenticAMD").
  bool IsAmd() const;

  // Traced accesses with architectural semantics.
  CpuidResult Cpuid(uint32_t leaf, uint32_t subLeaf, Actor actor = Actor::Module);
  // An access that raises #GP reads 0, writes nothing and is kept as an
  // MsrFault (see above).
  uint64_t ReadMsr(uint32_t index, Actor actor = Actor::Module);
  void WriteMsr(uint32_t index, uint64_t value, Actor actor = Actor::Module);
  // The same accesses for a caller that delivers #GP itself: nothing (or
  // false) where the processor raises it, and no MsrFault kept.
  std::optional<uint64_t> TryReadMsr(uint32_t index, Actor actor = Actor::Module);
  bool TryWriteMsr(uint32_t index, uint64_t value, Actor actor = Actor::Module);
  // Why the access raises #GP on this processor; nothing when it does not.
  std::optional<std::string> GeneralProtection(MsrAccess access, uint32_t index, uint64_t value) const;

  // Faults of ReadMsr/WriteMsr, in order; Take empties them.
  std::span<const MsrFault> MsrFaults() const { return msrFaults_; }
  std::vector<MsrFault> TakeMsrFaults();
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
  // Where the access raises #GP, traces the fault and returns GeneralProtection's reason.
  std::optional<std::string> RecordFault(MsrAccess access, uint32_t index, uint64_t value,
                                         Actor actor);
  // The access once it is known not to fault: traced, with the fixed-range
  // MTRRs' RdDram/WrDram bits hidden unless SYSCFG's MtrrFixDramModEn is set.
  uint64_t ReadPermitted(uint32_t index, Actor actor);
  void WritePermitted(uint32_t index, uint64_t value, Actor actor);
  // Recomputes the page masks below from SYSCFG, MTRRdefType and 0x268-0x26F.
  void UpdateLegacyRouting();

  Trace& trace_;
  CpuModel model_;
  std::map<uint32_t, CpuidResult> cpuidOverrides_;
  std::map<uint32_t, uint64_t> msrs_;
  std::vector<MsrFault> msrFaults_;
  uint32_t cr0_ = 0x00000033;  // PE, MP, ET, NE: flat protected mode, caches on
  uint32_t idtrBase_ = 0;
  uint16_t idtrLimit_ = 0;
  unsigned wbinvdCount_ = 0;
  // Bit i: the legacy page at 0xC0000 + i * 4 KiB reads (writes) DRAM.
  uint64_t readsDramPages_ = 0;
  uint64_t writesDramPages_ = 0;
};

}  // namespace bench
