// The companion images as bytes: the headers and control blocks that their
// loaders and callers rely on, before any of the code runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "Firmware/Images.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"

namespace {

constexpr uint8_t kShortJump = 0xEB;
constexpr uint8_t kNearJump = 0xE9;

uint16_t Word(std::span<const uint8_t> image, std::size_t offset) {
  return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
}

uint32_t Dword(std::span<const uint8_t> image, std::size_t offset) {
  return Word(image, offset) | (uint32_t{Word(image, offset + 2)} << 16);
}

// Where the jump instruction at `offset` goes (short or near), or nothing.
std::optional<std::size_t> JumpTarget(std::span<const uint8_t> image, std::size_t offset) {
  if (image[offset] == kShortJump) {
    return offset + 2 + static_cast<int8_t>(image[offset + 1]);
  }
  if (image[offset] == kNearJump) {
    return static_cast<uint16_t>(offset + 3 + Word(image, offset + 1));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Entry jumps: each image is entered at a fixed offset and must get past the
// data that follows.

struct EntryCase {
  std::string name;
  std::span<const uint8_t> (*image)();
  std::size_t entry;
  std::size_t firstCodeByte;  // the jump must land at or after this offset

  friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
};

class EntryJumpTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryJumpTest, LandsPastTheHeaderInsideTheImage) {
  const EntryCase& c = GetParam();
  const std::span<const uint8_t> image = c.image();
  ASSERT_GT(image.size(), c.firstCodeByte);

  const std::optional<std::size_t> target = JumpTarget(image, c.entry);
  ASSERT_TRUE(target.has_value()) << "no jump at offset " << c.entry;
  EXPECT_GE(*target, c.firstCodeByte);
  EXPECT_LT(*target, image.size());
}

INSTANTIATE_TEST_SUITE_P(Images, EntryJumpTest,
                         ::testing::Values(
                             // The call entry is the block's first two bytes; the block ends with
                             // Vector at offset 61.
                             EntryCase{"RealModeThunkCallEntry", &firmware::RealModeThunk, 0,
                                       offsetof(REAL_MODE_THUNK, Vector) + 1},
                             // The helper header is 8 bytes; 2-7 are overwritten by the loader.
                             EntryCase{"OpromCallHelperEntry", &firmware::OpromCallHelper, 0,
                                       sizeof(OPROM_CALL_HELPER_HEADER)},
                             // The option ROM's initialization entry at offset 3 must clear the
                             // header fields up to the PCIR pointer at 0x18.
                             EntryCase{"SampleVgaBiosInitEntry", &firmware::SampleVgaBios, 3,
                                       0x1A}),
                         [](const auto& testCase) { return testCase.param.name; });

// ---------------------------------------------------------------------------
// The real-mode thunk's control block.

constexpr uint32_t kThunkBase = 0x70000;
constexpr uint32_t kHelperBase = 0x80000;
// The thunk's own area: its image, then its real-mode stack up to this offset.
constexpr uint32_t kThunkSpan = 0x2000;
constexpr uint32_t kThunkStackBase = 0x800;

TEST(RealModeThunkImage, InitEntryLiesInTheCodeAfterTheBlock) {
  const auto image = firmware::RealModeThunk();
  const uint16_t initEntry = Word(image, offsetof(REAL_MODE_THUNK, InitEntryOffset));
  EXPECT_GT(initEntry, offsetof(REAL_MODE_THUNK, Vector));
  EXPECT_LT(initEntry, image.size());
  EXPECT_NE(initEntry, *JumpTarget(image, 0)) << "the two entries are different code";
}

TEST(RealModeThunkImage, RequestFieldsOfAFreshImageAreZero) {
  const auto image = firmware::RealModeThunk();
  for (std::size_t offset = offsetof(REAL_MODE_THUNK, TargetOffset);
       offset <= offsetof(REAL_MODE_THUNK, Vector); ++offset) {
    EXPECT_EQ(image[offset], 0) << "control block byte " << offset;
  }
}

TEST(RealModeThunkImage, ImageAndStackStayBelowTheHelper) {
  const auto image = firmware::RealModeThunk();
  EXPECT_LE(image.size(), kThunkStackBase) << "the image runs into its stack";
  EXPECT_LE(kThunkBase + kThunkSpan, kHelperBase);
}

// ---------------------------------------------------------------------------
// The helper's header.

TEST(OpromCallHelperImage, HeaderFieldsAreLeftForTheLoader) {
  const auto image = firmware::OpromCallHelper();
  EXPECT_EQ(Word(image, offsetof(OPROM_CALL_HELPER_HEADER, PciLocation)), 0);
  EXPECT_EQ(Dword(image, offsetof(OPROM_CALL_HELPER_HEADER, VendorDeviceId)), 0u);
  EXPECT_LE(image.size(), 0x10000u) << "the helper must fit its one segment";
}

// ---------------------------------------------------------------------------
// The sample VGA BIOS as a legacy PCI option ROM image.

class SampleVgaBiosImage : public ::testing::Test {
 protected:
  std::span<const uint8_t> rom = firmware::SampleVgaBios();
  uint16_t Pcir() const { return Word(rom, 0x18); }
};

TEST_F(SampleVgaBiosImage, HeaderHasTheSignatureAndTheSizeOfTheImage) {
  ASSERT_GE(rom.size(), 512u);
  EXPECT_EQ(Word(rom, 0), 0xAA55);
  EXPECT_EQ(rom.size() % 512, 0u);
  EXPECT_EQ(rom[2] * 512u, rom.size());
}

TEST_F(SampleVgaBiosImage, BytesSumToZero) {
  const unsigned sum = std::accumulate(rom.begin(), rom.end(), 0u);
  EXPECT_EQ(sum % 256, 0u);
}

TEST_F(SampleVgaBiosImage, PciDataStructureDescribesAVgaControllerImage) {
  const uint16_t pcir = Pcir();
  ASSERT_LE(pcir + 0x18u, rom.size());
  EXPECT_EQ(pcir % 4, 0) << "the PCIR structure is dword aligned";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rom.data()) + pcir, 4), "PCIR");

  EXPECT_EQ(Word(rom, pcir + 0x04), 0x1002) << "vendor";
  EXPECT_EQ(Word(rom, pcir + 0x06), 0x6798) << "device";
  EXPECT_EQ(Word(rom, pcir + 0x0A), 0x18) << "structure length";
  EXPECT_EQ(rom[pcir + 0x0C], 0) << "structure revision";
  EXPECT_EQ(rom[pcir + 0x0D], 0x00) << "programming interface";
  EXPECT_EQ(rom[pcir + 0x0E], 0x00) << "sub-class: VGA";
  EXPECT_EQ(rom[pcir + 0x0F], 0x03) << "base class: display";
  EXPECT_EQ(Word(rom, pcir + 0x10), rom[2]) << "image length in blocks";
  EXPECT_EQ(rom[pcir + 0x14], 0) << "code type x86";
  EXPECT_EQ(rom[pcir + 0x15], 0x80) << "last image";
}

}  // namespace
