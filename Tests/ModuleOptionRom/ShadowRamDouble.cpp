// This program links its own EnableShadowRam in place of the module's (the
// module's own is tested on its own and end to end): the option ROM stage is
// shown against a legacy region switch that records every request, can be
// made to fail per address, and can be told to report success without
// switching anything.
#include "ShadowRamDouble.h"

#include "Bench/Machine.h"
#include "RecoveryVideoPei/Platform/Platform.h"

namespace shadow_double {

std::vector<uint32_t> requests;
std::map<uint32_t, EFI_STATUS> failures;
bool switchesDram = true;

void Reset() {
  requests.clear();
  failures.clear();
  switchesDram = true;
}

}  // namespace shadow_double

EFI_STATUS EnableShadowRam(UINT32 Address) {
  shadow_double::requests.push_back(Address);
  if (auto failure = shadow_double::failures.find(Address); failure != shadow_double::failures.end()) {
    return failure->second;
  }
  if (!shadow_double::switchesDram) return EFI_SUCCESS;
  // RdDram and WrDram for the 16 pages, set as raw MSR state: the machine then
  // routes them to DRAM (SYSCFG.MtrrFixDramEn and MTRRdefType come from the
  // machine's configuration).
  bench::Processor& cpu = bench::Machine::Current().cpu;
  for (uint32_t page = (Address - 0xC0000) / 0x1000; page < (Address - 0xC0000) / 0x1000 + 16; ++page) {
    const uint32_t msr = 0x268 + page / 8;
    cpu.PokeMsr(msr, cpu.PeekMsr(msr) | (uint64_t{0x18} << (8 * (page % 8))));
  }
  return EFI_SUCCESS;
}
