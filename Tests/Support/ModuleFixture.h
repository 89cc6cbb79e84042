// A bench machine booting in recovery mode with the module dispatched and
// PEI_RECOVERY_VIDEO_PPI located: the starting point of most module tests.
//
//   class MyTest : public support::RecoveryModuleTest {};
//   TEST_F(MyTest, ...) { support::AddVga(Root(), 2, 0); EXPECT_EQ(InitVideo(), ...); }
//
// A fixture for another processor or platform byte passes a config:
//   class Family15hTest : public support::RecoveryModuleTest {
//    protected:
//     Family15hTest() : RecoveryModuleTest(support::RecoveryConfig(bench::CpuModel::AmdFamily15h))
//     {}
//   };
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Bench/Machine.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace support {

inline bench::MachineConfig RecoveryConfig(bench::CpuModel cpu = bench::CpuModel::AmdFamily17h,
                                           uint8_t platformIgpuByte = 0) {
  bench::MachineConfig config;
  config.cpu = cpu;
  config.bootMode = BOOT_IN_RECOVERY_MODE;
  config.platformIgpuByte = platformIgpuByte;
  return config;
}

template <class Base = ::testing::Test>
class RecoveryModuleFixture : public Base {
 protected:
  RecoveryModuleFixture() : RecoveryModuleFixture(RecoveryConfig()) {}
  explicit RecoveryModuleFixture(const bench::MachineConfig& config) : machine(config) {}

  void SetUp() override {
    ASSERT_EQ(machine.DispatchModule(), EFI_SUCCESS);
    ppi = machine.RecoveryVideoPpi();
    ASSERT_NE(ppi, nullptr) << "the module did not install PEI_RECOVERY_VIDEO_PPI";
  }

  const EFI_PEI_SERVICES** Services() const { return machine.pei.Services(); }
  bench::PciBus& Root() { return machine.pci.Root(); }
  EFI_STATUS InitVideo() { return ppi->InitVideo(Services()); }
  EFI_STATUS PrintString(const char* text) { return ppi->PrintString(Services(), text); }
  EFI_STATUS SignalEndOfPei() { return machine.pei.SignalEndOfPei(); }
  // Forget everything traced so far (the dispatch, the tree's setup).
  void ClearTrace() { machine.trace.Clear(); }

  bench::Machine machine;
  const PEI_RECOVERY_VIDEO_PPI* ppi = nullptr;
};

class RecoveryModuleTest : public RecoveryModuleFixture<> {
 protected:
  using RecoveryModuleFixture::RecoveryModuleFixture;
};

}  // namespace support
