#include "Bench/Seam/StagingArea.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace bench {
namespace {

class StagingAreaTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> At(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    memory.ReadBytes(address, bytes);
    return bytes;
  }
  Trace trace;
  PhysicalMemory memory{trace};
  StagingArea staging{memory};
};

struct Registers {
  uint32_t eax, ebx, ecx;
  uint8_t flags;
};

TEST_F(StagingAreaTest, ObjectsGetConsecutiveAlignedSlots) {
  const std::array<uint8_t, 5> first{1, 2, 3, 4, 5};
  const std::array<uint8_t, 3> second{6, 7, 8};
  const uint32_t a = staging.Stage(first.data(), first.size());
  const uint32_t b = staging.Stage(second.data(), second.size());
  EXPECT_EQ(a, memory_map::kStagingBase);
  EXPECT_EQ(b, memory_map::kStagingBase + 16);
  EXPECT_THAT(At(a, 5), ::testing::ElementsAreArray(first));
  EXPECT_THAT(At(b, 3), ::testing::ElementsAreArray(second));
  EXPECT_EQ(staging.Count(), 2u);
}

TEST_F(StagingAreaTest, ReleaseCopiesChangesBackAndFreesTheSlots) {
  Registers regs{0x1111, 0x2222, 0x3333, 0};
  const uint32_t address = staging.Stage(&regs, sizeof regs);
  memory.Write(address + 4, 4, 0xBEEF, Actor::Emulator);  // the called code's answer
  staging.Release();
  EXPECT_EQ(regs.eax, 0x1111u);
  EXPECT_EQ(regs.ebx, 0xBEEFu);
  EXPECT_EQ(regs.ecx, 0x3333u);
  EXPECT_EQ(staging.Count(), 0u);
  const uint8_t other = 0;
  EXPECT_EQ(staging.Stage(&other, 1), memory_map::kStagingBase);
}

TEST_F(StagingAreaTest, RefreshPicksUpWhatTheModuleStoredAfterStaging) {
  Registers regs{};
  const uint32_t address = staging.Stage(&regs, sizeof regs);
  regs.ecx = 0xC0DE;
  staging.Refresh();
  EXPECT_EQ(memory.Read(address + 8, 4), 0xC0DEu);
}

TEST_F(StagingAreaTest, UntouchedObjectsAreNeverWritten) {
  // In read-only storage: any store to it ends the test with a fault.
  static const std::array<uint8_t, 8> kReadOnly{9, 8, 7, 6, 5, 4, 3, 2};
  staging.Stage(kReadOnly.data(), kReadOnly.size());
  staging.Release();
  EXPECT_EQ(kReadOnly[0], 9);
}

TEST_F(StagingAreaTest, FillsExactlyToTheEnd) {
  std::vector<uint8_t> big(memory_map::kStagingSize - 16, 0xAB);
  const uint8_t last[16] = {};
  staging.Stage(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(staging.Stage(last, sizeof last), memory_map::kStagingBase + memory_map::kStagingSize - 16);
}

TEST_F(StagingAreaTest, OverflowEndsTheProcess) {
  std::vector<uint8_t> big(memory_map::kStagingSize - 8);
  const uint8_t more[9] = {};
  staging.Stage(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_DEATH(staging.Stage(more, sizeof more), "staging area");
}

}  // namespace
}  // namespace bench
