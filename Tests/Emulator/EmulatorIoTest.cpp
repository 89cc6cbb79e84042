// Port I/O and CPUID of emulated code reach the bench's ports and processor,
// traced as the emulator's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "EmulatorFixture.h"

namespace emulator_test {
namespace {

namespace fn = guest::functions;
using bench::Actor;
using bench::EventKind;
using ::testing::ElementsAre;

// A device on one port that answers reads with a fixed value.
class OnePort : public bench::IoDevice {
 public:
  static constexpr uint16_t kPort = 0x1F0;
  static constexpr uint32_t kValue = 0xCAFEBABE;
  bool IoRead(uint16_t port, unsigned size, uint32_t& value) override {
    if (port != kPort) return false;
    sizes.push_back(size);
    value = kValue;
    return true;
  }
  bool IoWrite(uint16_t, unsigned, uint32_t) override { return false; }
  std::vector<unsigned> sizes;
};

TEST_F(EmulatorTest, OutReachesThePostCodeAndDebugConsolePorts) {
  const CallResult result = Call(fn::kPortTraffic);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_THAT(io.PostCodes(), ElementsAre(0x5Au, 0x1234u, 0xDEADBEEFu));
  EXPECT_EQ(io.DebugConsole(), "ok!");

  std::vector<std::pair<uint64_t, uint8_t>> writes;  // port, width
  for (const bench::Event& event : trace.Of(EventKind::IoWrite)) {
    EXPECT_EQ(event.actor, Actor::Emulator);
    writes.emplace_back(event.address, event.width);
  }
  EXPECT_THAT(writes,
              ElementsAre(std::pair<uint64_t, uint8_t>{0x80, 1}, std::pair<uint64_t, uint8_t>{0x80, 2},
                          std::pair<uint64_t, uint8_t>{0x80, 4}, std::pair<uint64_t, uint8_t>{0x402, 1},
                          std::pair<uint64_t, uint8_t>{0x402, 1}, std::pair<uint64_t, uint8_t>{0x402, 1}));
}

struct InCase {
  const char* name;
  uint32_t entry;
  unsigned size;
  uint32_t eax;  // the function pre-sets the bits IN does not load
  friend std::ostream& operator<<(std::ostream& out, const InCase& c) { return out << c.name; }
};

class PortRead : public EmulatorTest, public ::testing::WithParamInterface<InCase> {};

TEST_P(PortRead, InLoadsWhatTheDeviceAnswersAtItsWidth) {
  OnePort device;
  io.Attach(&device);
  const CallResult result = Call(GetParam().entry, OnePort::kPort);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, GetParam().eax);
  EXPECT_THAT(device.sizes, ElementsAre(GetParam().size));

  const auto reads = trace.Of(EventKind::IoRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].actor, Actor::Emulator);
  EXPECT_EQ(reads[0].address, OnePort::kPort);
  EXPECT_EQ(reads[0].width, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Widths, PortRead,
                         ::testing::Values(InCase{"Byte", fn::kInByte, 1, 0xFFFFFFBE},
                                           InCase{"Word", fn::kInWord, 2, 0xFFFFBABE},
                                           InCase{"Dword", fn::kInDword, 4, 0xCAFEBABE}),
                         ByName());

TEST_F(EmulatorTest, InFromAPortNothingAnswersReadsAllOnes) {
  EXPECT_EQ(Call(fn::kInWord, 0x1F0).eax, 0xFFFFFFFFu);
}

class CpuidAnswer : public EmulatorTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  CpuidAnswer() { cpu.SetModel(bench::CpuModel::AmdFamily15h); }
};

TEST_P(CpuidAnswer, ComesFromTheProcessorWithTheSubLeafInEcx) {
  const uint32_t leaf = GetParam();
  const CallResult result = Call(fn::kCpuidOfLeaf, leaf);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;

  const bench::CpuidResult expected = cpu.Cpuid(leaf, 7, Actor::Bench);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 0), expected.eax);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 4), expected.ebx);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 8), expected.ecx);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 12), expected.edx);

  const auto events = trace.Of(EventKind::Cpuid, Actor::Emulator);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].address, leaf);
  EXPECT_EQ(events[0].extra, 7u);
}

TEST_F(EmulatorTest, CpuidOverrideReachesEmulatedCode) {
  cpu.SetCpuid(0x8000001F, {0x11111111, 0x22222222, 0x33333333, 0x44444444});
  ASSERT_EQ(Call(fn::kCpuidOfLeaf, 0x8000001F).outcome, CallOutcome::Returned);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 0), 0x11111111u);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 4), 0x22222222u);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 8), 0x33333333u);
  EXPECT_EQ(PeekDword(fn::kCpuidRecord + 12), 0x44444444u);
}

// RDMSR of protected-mode code: the processor's value, or its #GP, which
// ends the call as a fault there (nothing of the bench handles it).
TEST_F(EmulatorTest, RdmsrAnswersFromTheProcessorAndItsGeneralProtectionEndsTheCall) {
#if !defined(RVP_UNICORN_WRAPS_MSR)
  GTEST_SKIP() << "RDMSR reaches the bench's processor only with the emulator library's archive";
#endif
  cpu.PokeMsr(bench::Processor::kMsrTopMem, 0x7F800000);
  const CallResult amd = Call(fn::kRdmsrOfArgument, bench::Processor::kMsrTopMem);
  ASSERT_EQ(amd.outcome, CallOutcome::Returned) << amd.detail;
  EXPECT_EQ(amd.eax, 0x7F800000u);
  ASSERT_EQ(trace.Of(EventKind::MsrRead, Actor::Emulator).size(), 1u);

  cpu.SetModel(bench::CpuModel::IntelCore);
  const CallResult intel = Call(fn::kRdmsrOfArgument, bench::Processor::kMsrTopMem);
  EXPECT_EQ(intel.outcome, CallOutcome::Fault);
  EXPECT_NE(intel.detail.find("exception #GP (vector 0x0D) in protected mode"), std::string::npos)
      << intel.detail;
  const auto faults = trace.Of(EventKind::MsrFault, Actor::Emulator);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].address, 0xC001001Au);
  EXPECT_TRUE(cpu.MsrFaults().empty());
}

// Vendor, family signature, brand string.
INSTANTIATE_TEST_SUITE_P(Leaves, CpuidAnswer,
                         ::testing::Values(0u, 1u, 0x80000000u, 0x80000001u, 0x80000002u));

}  // namespace
}  // namespace emulator_test
