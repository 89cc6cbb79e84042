// ConfigureNorthbridgeVgaRouting: the family 15h address map, SYSCFG and the
// fixed-range MTRRs of 0xC0000-0xDFFFF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "RecoveryVideoPei/Platform/Platform.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"

namespace {

using bench::Actor;
using bench::CpuModel;
using bench::EventKind;
using support::W32;
using testing::ElementsAre;

constexpr bench::PciLocation kAddressMap{0, 0x18, 1};
constexpr uint64_t kWriteBackDram = 0x1E1E1E1E1E1E1E1Eull;

class NorthbridgeRoutingTest : public support::RecoveryModuleTest {
 protected:
  NorthbridgeRoutingTest() : RecoveryModuleTest(support::RecoveryConfig(CpuModel::AmdFamily15h)) {}
  void SetUp() override {
    RecoveryModuleTest::SetUp();
    support::AddFunction(Root(), 0x18, 1, support::Identity(0x1022, 0x1601, 0x060000));
    ClearTrace();
  }
  EFI_STATUS Configure() { return ConfigureNorthbridgeVgaRouting(Services()); }
};

TEST_F(NorthbridgeRoutingTest, ProgramsTheAddressMapInOrder) {
  EXPECT_EQ(Configure(), EFI_SUCCESS);

  EXPECT_THAT(support::ModuleConfigWrites(machine.trace),
              ElementsAre(W32(kAddressMap, 0x40, 0x3), W32(kAddressMap, 0x44, 0x7F0000),
                          W32(kAddressMap, 0xC0, 0x1013), W32(kAddressMap, 0xC4, 0xFFF000),
                          W32(kAddressMap, 0x80, 0x800003), W32(kAddressMap, 0x84, 0xFEF000),
                          W32(kAddressMap, 0x88, 0xA03), W32(kAddressMap, 0x8C, 0xB00)));
  // Nothing is read back from the address map.
  EXPECT_TRUE(machine.trace.Of(EventKind::PciConfigRead, Actor::Module).empty());
}

TEST_F(NorthbridgeRoutingTest, SetsMtrrFixDramModEnBeforeWritingTheMtrrsWhole) {
  const uint64_t syscfg = machine.cpu.PeekMsr(MSR_SYSCFG);

  Configure();

  std::vector<std::pair<EventKind, uint64_t>> msrs;
  for (const bench::Event& e : machine.trace.Events()) {
    if (e.actor == Actor::Module &&
        (e.kind == EventKind::MsrRead || e.kind == EventKind::MsrWrite)) {
      msrs.emplace_back(e.kind, e.address);
    }
  }
  EXPECT_THAT(msrs, ElementsAre(std::pair{EventKind::MsrRead, uint64_t{MSR_TOP_MEM}},
                                std::pair{EventKind::MsrRead, uint64_t{MSR_SYSCFG}},
                                std::pair{EventKind::MsrWrite, uint64_t{MSR_SYSCFG}},
                                std::pair{EventKind::MsrWrite, uint64_t{0x268}},
                                std::pair{EventKind::MsrWrite, uint64_t{0x269}},
                                std::pair{EventKind::MsrWrite, uint64_t{0x26A}},
                                std::pair{EventKind::MsrWrite, uint64_t{0x26B}}));
  EXPECT_EQ(machine.cpu.PeekMsr(MSR_SYSCFG), syscfg | SYSCFG_MTRR_FIX_DRAM_MOD_EN);
  for (uint32_t msr = 0x268; msr <= 0x26B; ++msr) {
    EXPECT_EQ(machine.cpu.PeekMsr(msr), kWriteBackDram) << std::hex << msr;
  }
  // 0xE0000-0xFFFFF is not this function's.
  for (uint32_t msr = 0x26C; msr <= 0x26F; ++msr) EXPECT_EQ(machine.cpu.PeekMsr(msr), 0u);
  // No cache flush or cache disable around the writes.
  EXPECT_EQ(machine.cpu.WbinvdCount(), 0u);
  EXPECT_TRUE(machine.trace.Of(EventKind::Cr0Write, Actor::Module).empty());
  // The legacy video ROM area now reads and writes DRAM.
  EXPECT_TRUE(machine.memory.ReadsDram(0xC0000));
  EXPECT_TRUE(machine.memory.WritesDram(0xDF000));
  EXPECT_FALSE(machine.memory.ReadsDram(0xE0000));
}

TEST_F(NorthbridgeRoutingTest, OnlyBitNineteenOfSyscfgChanges) {
  for (const uint64_t before :
       {0x0000000000040000ull, 0x0000000000000000ull, 0xABCD000100740601ull}) {
    machine.cpu.PokeMsr(MSR_SYSCFG, before);
    Configure();
    EXPECT_EQ(machine.cpu.PeekMsr(MSR_SYSCFG), before | (1ull << 19)) << std::hex << before;
  }
}

struct TopMemCase {
  uint64_t topMem;
  uint32_t limit;
};

void PrintTo(const TopMemCase& c, std::ostream* os) {
  *os << "TOP_MEM 0x" << std::hex << c.topMem << std::dec;
}

class DramLimitTable : public support::RecoveryModuleFixture<testing::TestWithParam<TopMemCase>> {};

TEST_P(DramLimitTable, LimitEndsTheSixteenMiBBlockBelowTopMem) {
  machine.cpu.PokeMsr(MSR_TOP_MEM, GetParam().topMem);
  ClearTrace();

  ConfigureNorthbridgeVgaRouting(Services());

  const auto writes = support::ModuleConfigWrites(machine.trace);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[1], W32(kAddressMap, 0x44, GetParam().limit));
}

INSTANTIATE_TEST_SUITE_P(TopMem, DramLimitTable,
                         testing::Values(TopMemCase{0x80000000, 0x7F0000},
                                         // An odd multiple of 8 MiB.
                                         TopMemCase{0x7F800000, 0x7F0000},
                                         // Exactly on a 16 MiB boundary: the block below.
                                         TopMemCase{0x40000000, 0x3F0000},
                                         TopMemCase{0x40000100, 0x400000},
                                         TopMemCase{0xE0000000, 0xDF0000},
                                         TopMemCase{0x02000000, 0x010000},
                                         // The high half of TOP_MEM is ignored.
                                         TopMemCase{0x0000000180000000ull, 0x7F0000},
                                         TopMemCase{0xFFFFFFFF80000000ull, 0x7F0000}));

}  // namespace
