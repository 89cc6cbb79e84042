// A bare machine for the x86 emulator: trace, processor, physical memory and
// ports, with the legacy region routed by the processor's fixed-range MTRRs
// (all of it off DRAM until a test routes a page) and the guest functions of
// Guest/Functions.nasm loaded.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "Bench/Cpu/Processor.h"
#include "Bench/Emulator/X86Emulator.h"
#include "Bench/Io/IoPorts.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/MemoryMap.h"
#include "Bench/Trace/Trace.h"
#include "Guest/Functions.h"

namespace emulator_test {

using bench::CallOutcome;
using bench::CallResult;

// Fixed-range MTRR type bits that route a legacy page to DRAM.
inline constexpr uint8_t kReadDram = 0x10;
inline constexpr uint8_t kWriteDram = 0x08;

// Names a parameterized case by the name field of its parameter.
struct ByName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& test) const {
    return test.param.name;
  }
};

// mov eax, imm32 ; ret
inline std::array<uint8_t, 6> ReturnConstant(uint32_t value) {
  std::array<uint8_t, 6> code = {0xB8, 0, 0, 0, 0, 0xC3};
  std::memcpy(&code[1], &value, sizeof(value));
  return code;
}

class EmulatorTest : public ::testing::Test {
 protected:
  EmulatorTest() {
    memory.SetLegacyRouting(&cpu);
    cpu.PokeMsr(bench::Processor::kMsrSyscfg, bench::Processor::kSyscfgMtrrFixDramEn);
    cpu.PokeMsr(bench::Processor::kMsrMtrrDefType, 0xC00);
    memory.PokeDram(guest::functions::kOrigin, guest::functions::kImage);
  }

  CallResult Call(uint32_t address, uint32_t argument = 0) { return emulator.Call(address, argument); }

  // Sets the RdDram/WrDram bits of the legacy page holding address.
  void RouteLegacyPage(uint32_t address, uint8_t dramBits) {
    const uint32_t msr = 0x268 + (address - bench::PhysicalMemory::kLegacyRegionBase) / 0x8000;
    const unsigned shift = 8 * ((address >> 12) & 7);
    const uint64_t value = (cpu.PeekMsr(msr) & ~(uint64_t{0xFF} << shift)) | uint64_t{dramBits} << shift;
    cpu.PokeMsr(msr, value);
  }

  uint32_t PeekDword(uint32_t address) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) value |= uint32_t{memory.PeekDram(address + i)} << (8 * i);
    return value;
  }
  void PokeDword(uint32_t address, uint32_t value) {
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &value, sizeof(value));
    memory.PokeDram(address, bytes);
  }

  bench::Trace trace;
  bench::Processor cpu{trace};
  bench::PhysicalMemory memory{trace};
  bench::IoPorts io{trace};
  bench::X86Emulator emulator{memory, io, cpu, trace};
};

}  // namespace emulator_test
