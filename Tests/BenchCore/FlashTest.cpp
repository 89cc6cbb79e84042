#include "Bench/Memory/Flash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench/MemoryMap.h"

namespace bench {
namespace {

TEST(FlashTest, ErasedFlashReadsAllOnes) {
  Flash flash(memory_map::kFlashBase, memory_map::kFlashSize);
  for (unsigned size : {1u, 2u, 4u, 8u}) {
    for (uint32_t address : {memory_map::kFlashBase, 0xFFFFFFFFu - size + 1}) {
      uint64_t value = 0;
      ASSERT_TRUE(flash.MmioRead(address, size, value)) << std::hex << address;
      EXPECT_EQ(value, size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1);
    }
  }
}

TEST(FlashTest, ProgramTakesAbsoluteAddressesAndReadsAreLittleEndian) {
  Flash flash(0xFFF00000, 0x100000);
  flash.Program(0xFFF00010, std::array<uint8_t, 4>{0x5F, 0x46, 0x56, 0x48});  // "_FVH"
  uint64_t value = 0;
  ASSERT_TRUE(flash.MmioRead(0xFFF00010, 4, value));
  EXPECT_EQ(value, 0x4856465Fu);
  ASSERT_TRUE(flash.MmioRead(0xFFF0000E, 4, value));
  EXPECT_EQ(value, 0x465FFFFFu);
  EXPECT_EQ(flash.Peek(0xFFF00010), 0x5F);
  EXPECT_EQ(flash.Base(), 0xFFF00000u);
}

TEST(FlashTest, ProgrammingAcrossBlocksKeepsEveryByteAndTheRestErased) {
  Flash flash(0xFFF00000, 0x100000);
  std::vector<uint8_t> bytes(0x20003);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint32_t start = 0xFFF0FFFE;  // two bytes before a 64 KiB boundary
  flash.Program(start, bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(flash.Peek(start + static_cast<uint32_t>(i)), bytes[i]) << i;
  }
  EXPECT_EQ(flash.Peek(start - 1), 0xFF);
  EXPECT_EQ(flash.Peek(start + static_cast<uint32_t>(bytes.size())), 0xFF);
  uint64_t value = 0;
  ASSERT_TRUE(flash.MmioRead(start - 2, 8, value)) << "straddles erased and programmed blocks";
  EXPECT_EQ(value, 0x241D'160F'0801'FFFFull);
  EXPECT_THROW(flash.Peek(0xFFEFFFFF), std::out_of_range);
}

// Erased bytes programmed over programmed ones overwrite them; programmed
// into erased blocks they read as erased, and the bytes around them in a
// block that holds data stay as they were.
TEST(FlashTest, ErasedBytesProgrammedReadBackErasedOverDataToo) {
  Flash flash(0xFFF00000, 0x100000);
  flash.Program(0xFFF10000, std::vector<uint8_t>(0x20, 0x5A));
  // The end of an erased block, then over half the data.
  flash.Program(0xFFF0FFF8, std::vector<uint8_t>(0x18, 0xFF));
  // Erased blocks only.
  flash.Program(0xFFF40000, std::vector<uint8_t>(0x10010, 0xFF));
  for (uint32_t address : {0xFFF0FFF8u, 0xFFF10000u, 0xFFF1000Fu, 0xFFF40000u, 0xFFF5000Fu}) {
    EXPECT_EQ(flash.Peek(address), 0xFF) << std::hex << address;
  }
  EXPECT_EQ(flash.Peek(0xFFF10010), 0x5A) << "past the erased bytes the data stays";
  EXPECT_EQ(flash.Peek(0xFFF1001F), 0x5A);
}

// Erasing returns a range to 0xFF in a block partly (the bytes around stay),
// whole blocks, and blocks never programmed; the bytes on either side of the
// range keep what they held.
struct EraseCase {
  const char* name;
  uint32_t address;
  uint32_t length;
};

class FlashErase : public ::testing::TestWithParam<EraseCase> {};

TEST_P(FlashErase, LeavesTheRangeErasedAndTheRestAsProgrammed) {
  constexpr uint32_t kBase = 0xFFF00000;
  Flash flash(kBase, 0x100000);
  std::vector<uint8_t> data(0x30000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);  // never 0xFF
  flash.Program(kBase + 0x10000, data);
  const EraseCase& erase = GetParam();
  flash.Erase(erase.address, erase.length);
  for (uint32_t address = kBase; address < kBase + 0x50000; ++address) {
    const bool erased = address >= erase.address && address - erase.address < erase.length;
    const bool programmed = address >= kBase + 0x10000 && address < kBase + 0x40000;
    const uint8_t expected = erased || !programmed ? 0xFF : data[address - kBase - 0x10000];
    ASSERT_EQ(flash.Peek(address), expected) << std::hex << address;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flash, FlashErase,
    ::testing::Values(EraseCase{"InsideOneBlock", 0xFFF10010, 0x20},
                      EraseCase{"ToTheEndOfABlock", 0xFFF1FFF0, 0x10},
                      EraseCase{"AcrossAWholeBlockIntoTheNext", 0xFFF1FFF0, 0x10020},
                      EraseCase{"ExactlyOneBlock", 0xFFF20000, 0x10000},
                      EraseCase{"FromAnErasedBlockIntoData", 0xFFF0FF00, 0x200},
                      EraseCase{"NothingAtAll", 0xFFF10010, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FlashTest, ErasingOutsideTheFlashIsRefusedAsProgrammingIs) {
  Flash flash(0x10000, 0x100);
  EXPECT_THROW(flash.Erase(0xFFFF, 2), std::out_of_range);
  EXPECT_THROW(flash.Erase(0x100FD, 4), std::out_of_range);
  EXPECT_NO_THROW(flash.Erase(0x100FC, 4));
  EXPECT_NO_THROW(flash.Erase(0x10100, 0));
}

// Erased as a new part would be, twice over: blocks programmed before and
// after the first erase, and one programmed only before it.
TEST(FlashTest, EraseLeavesEveryByteAllOnesAndProgrammingWorksAgain) {
  Flash flash(0xFFF00000, 0x100000);
  std::vector<uint8_t> bytes(0x10004, 0x00);
  flash.Program(0xFFF0FFFE, bytes);     // blocks 0, 1 and 2
  flash.Program(0xFFFF0000, {bytes.data(), 16});  // the last block
  for (int round = 0; round < 2; ++round) {
    flash.Erase();
    for (uint32_t offset = 0; offset < 0x100000; offset += 0xFFF) {
      ASSERT_EQ(flash.Peek(0xFFF00000 + offset), 0xFF) << std::hex << offset << " round " << round;
    }
    std::array<uint8_t, 0x30> run{};
    std::size_t unclaimed = 0;
    ASSERT_EQ(flash.MmioReadRun(0xFFF0FFF0, run, unclaimed), run.size());
    EXPECT_THAT(run, ::testing::Each(0xFF));
    flash.Program(0xFFF10000, std::array<uint8_t, 2>{0x12, 0x34});
    EXPECT_EQ(flash.Peek(0xFFF10001), 0x34);
    EXPECT_EQ(flash.Peek(0xFFF10002), 0xFF);
    EXPECT_EQ(flash.Peek(0xFFF0FFFF), 0xFF);
  }
}

TEST(FlashTest, ProgrammingOutsideTheFlashIsRefused) {
  Flash flash(0x10000, 0x100);
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  EXPECT_THROW(flash.Program(0xFFFF, bytes), std::out_of_range);
  EXPECT_THROW(flash.Program(0x100FD, bytes), std::out_of_range);
  EXPECT_NO_THROW(flash.Program(0x100FC, bytes));
  EXPECT_THROW(Flash(0xFFFFF000, 0x2000), std::invalid_argument);
}

TEST(FlashTest, ClaimsOnlyAccessesInsideAndIgnoresWrites) {
  Flash flash(0x10000, 0x100);
  uint64_t value = 0;
  EXPECT_FALSE(flash.MmioRead(0xFFFF, 1, value));
  EXPECT_FALSE(flash.MmioRead(0x100FC, 8, value)) << "straddles the end";
  EXPECT_FALSE(flash.MmioWrite(0x10100, 1, 0));
  EXPECT_TRUE(flash.MmioWrite(0x10000, 4, 0));
  ASSERT_TRUE(flash.MmioRead(0x10000, 4, value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

// A run read at once is the bytes one by one, across a programmed block into
// an erased one (64 KiB blocks counted from a base that is not aligned), and
// stops at the end of the part.
TEST(FlashTest, ARunReadsWhatTheBytesHoldAcrossBlocks) {
  Flash flash(0xFF000800, 0x20000);
  std::vector<uint8_t> bytes(0x30);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  flash.Program(0xFF0107D0, bytes);  // up to the end of block 0 at 0xFF010800
  std::vector<uint8_t> run(0x1000, 0x00);
  std::size_t unclaimed = 0;
  ASSERT_EQ(flash.MmioReadRun(0xFF010000, run, unclaimed), 0x1000u);
  for (uint32_t i = 0; i < run.size(); ++i) {
    const uint32_t address = 0xFF010000 + i;
    const uint8_t expected = address >= 0xFF0107D0 && address < 0xFF010800 ? bytes[address - 0xFF0107D0] : 0xFF;
    ASSERT_EQ(run[i], expected) << std::hex << address;
  }
  ASSERT_EQ(flash.MmioReadRun(0xFF0207F8, std::span(run).first(0x10), unclaimed), 8u)
      << "the run ends with the part";
  EXPECT_EQ(run[0], 0xFF);
  EXPECT_EQ(flash.MmioReadRun(0xFF0007F8, std::span(run).first(0x10), unclaimed), 0u);
  EXPECT_EQ(unclaimed, 8u) << "unclaimed up to the base";
}

TEST(PlatformRegistersTest, InsideThePageUnsetRegistersReadZero) {
  PlatformRegisters platform;
  uint64_t value = 1;
  ASSERT_TRUE(platform.MmioRead(0xFED80000, 8, value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(platform.MmioRead(0xFED81FFF, 1, value));
  EXPECT_EQ(value, 0u);
}

TEST(PlatformRegistersTest, SetBytesReadBackAndWritesStore) {
  PlatformRegisters platform;
  platform.Set(memory_map::kPlatformIgpuByte, 0x01);
  uint64_t value = 0;
  ASSERT_TRUE(platform.MmioRead(memory_map::kPlatformIgpuByte, 1, value));
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(platform.MmioRead(memory_map::kPlatformIgpuByte - 2, 4, value));
  EXPECT_EQ(value, 0x00010000u);

  ASSERT_TRUE(platform.MmioWrite(0xFED81680, 4, 0xAABBCCDD));
  EXPECT_EQ(platform.Get(0xFED81680), 0xDD);
  EXPECT_EQ(platform.Get(memory_map::kPlatformIgpuByte), 0xBB);
  EXPECT_EQ(platform.Get(0xFED81683), 0xAA);
  EXPECT_EQ(platform.Get(0xFED81684), 0x00);
}

TEST(PlatformRegistersTest, NothingOutsideThePageIsClaimed) {
  PlatformRegisters platform;
  uint64_t value = 0;
  EXPECT_FALSE(platform.MmioRead(0xFED7FFFF, 1, value));
  EXPECT_FALSE(platform.MmioRead(0xFED82000, 1, value));
  EXPECT_FALSE(platform.MmioRead(0xFED81FFE, 4, value)) << "straddles the end";
  EXPECT_FALSE(platform.MmioWrite(0xFED82000, 1, 5));
  EXPECT_THROW(platform.Set(0xFED82000, 1), std::out_of_range);
  EXPECT_THROW(platform.Set(0xFED7FFFF, 1), std::out_of_range);
}

}  // namespace
}  // namespace bench
