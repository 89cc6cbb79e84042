// The QEMU board's PE32 loader on the module's own image: relocated to
// another base it matches what the linker makes at that base, and a damaged
// image is refused without a byte written outside its room.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "PiReader/PeLoader.h"

namespace {

using pi_reader::PE32_IMAGE_FACTS;
using pi_reader::Pe32Inspect;
using pi_reader::Pe32Load;

// Status codes as the board's peers read them.
constexpr EFI_STATUS kSuccess = 0x00000000u;
constexpr EFI_STATUS kLoadError = 0x80000001u;
constexpr EFI_STATUS kUnsupported = 0x80000003u;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets of the PE32 layout, written out.
size_t Coff(const std::vector<uint8_t>& b) { return Get32(b, 0x3C) + 4; }
size_t Optional(const std::vector<uint8_t>& b) { return Coff(b) + 20; }

// The file offset of the first relocation entry (behind the first block's
// 8-byte header), found through the section that holds the directory.
size_t FirstRelocationEntry(const std::vector<uint8_t>& b) {
  const uint32_t rva = Get32(b, Optional(b) + 96 + 8 * 5);
  const uint16_t sections = static_cast<uint16_t>(b[Coff(b) + 2] | (b[Coff(b) + 3] << 8));
  const uint16_t optionalSize = static_cast<uint16_t>(b[Coff(b) + 16] | (b[Coff(b) + 17] << 8));
  for (uint16_t s = 0; s < sections; ++s) {
    const size_t header = Optional(b) + optionalSize + 40 * s;
    const uint32_t va = Get32(b, header + 12), raw = Get32(b, header + 16), pointer = Get32(b, header + 20);
    if (rva >= va && rva < va + raw) return pointer + (rva - va) + 8;
  }
  return 0;
}

class ModuleImage : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ReadFile(RVP_PEIM_IMAGE);
    ASSERT_GT(image_.size(), 0x400u) << RVP_PEIM_IMAGE;
    ASSERT_EQ(Pe32Inspect(image_.data(), static_cast<UINT32>(image_.size()), &facts_), kSuccess);
  }
  std::vector<uint8_t> image_;
  PE32_IMAGE_FACTS facts_{};
};

TEST_F(ModuleImage, RelocatedToAnotherBaseItIsWhatTheLinkerMakesThere) {
  const std::vector<uint8_t> rebased = ReadFile(RVP_PEIM_REBASED_IMAGE);
  PE32_IMAGE_FACTS rebasedFacts{};
  ASSERT_EQ(Pe32Inspect(rebased.data(), static_cast<UINT32>(rebased.size()), &rebasedFacts), kSuccess);
  ASSERT_EQ(rebasedFacts.SizeOfImage, facts_.SizeOfImage);
  EXPECT_EQ(rebasedFacts.AddressOfEntryPoint, facts_.AddressOfEntryPoint);

  std::vector<uint8_t> moved(facts_.SizeOfImage), linked(facts_.SizeOfImage);
  ASSERT_EQ(Pe32Load(image_.data(), static_cast<UINT32>(image_.size()), moved.data(), RVP_PEIM_REBASED_BASE), kSuccess);
  ASSERT_EQ(Pe32Load(rebased.data(), static_cast<UINT32>(rebased.size()), linked.data(), RVP_PEIM_REBASED_BASE),
            kSuccess);
  // Headers apart (the linker's may differ in fields a loader never reads),
  // every byte of the loaded image is the same.
  const uint32_t headers = Get32(image_, Optional(image_) + 60);
  size_t differing = 0, first = 0;
  for (size_t i = headers; i < moved.size(); ++i) {
    if (moved[i] != linked[i] && differing++ == 0) first = i;
  }
  EXPECT_EQ(differing, 0u) << "first difference at image offset 0x" << std::hex << first;
  // The loaded headers name the base the image now runs at.
  EXPECT_EQ(Get32(moved, Optional(image_) + 28), static_cast<uint32_t>(RVP_PEIM_REBASED_BASE));
}

TEST_F(ModuleImage, LoadedAtItsLinkBaseNothingMoves) {
  std::vector<uint8_t> loaded(facts_.SizeOfImage);
  ASSERT_EQ(Pe32Load(image_.data(), static_cast<UINT32>(image_.size()), loaded.data(), 0), kSuccess);
  const uint32_t headers = Get32(image_, Optional(image_) + 60);
  EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + headers, loaded.begin()));
}

// Without a relocation directory the image still loads where it was linked.
TEST_F(ModuleImage, WithoutRelocationsItLoadsAtItsLinkBaseOnly) {
  std::vector<uint8_t> file = image_;
  Put32(file, Optional(file) + 96 + 8 * 5 + 4, 0);
  std::vector<uint8_t> loaded(facts_.SizeOfImage);
  pi_reader::Pe32Refusal refusal = pi_reader::Pe32Refusal::Malformed;
  EXPECT_EQ(Pe32Load(file.data(), static_cast<UINT32>(file.size()), loaded.data(), 0, &refusal), kSuccess);
  EXPECT_EQ(refusal, pi_reader::Pe32Refusal::None);
  EXPECT_EQ(Pe32Load(file.data(), static_cast<UINT32>(file.size()), loaded.data(), 0x1000, &refusal), kUnsupported);
  EXPECT_EQ(refusal, pi_reader::Pe32Refusal::NotRelocatable);
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&, uint32_t& length)> apply;
  EFI_STATUS status;
  const char* reason;  // as the board reports it
};

class DamagedModuleImage : public ModuleImage, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedModuleImage, IsRefusedAndNothingBeyondTheImageIsWritten) {
  std::vector<uint8_t> file = image_;
  uint32_t length = static_cast<UINT32>(file.size());
  GetParam().apply(file, length);
  constexpr size_t kGuard = 4096;
  std::vector<uint8_t> room(facts_.SizeOfImage + kGuard, 0xA5);
  PE32_IMAGE_FACTS facts{};
  const EFI_STATUS inspected = Pe32Inspect(file.data(), length, &facts);
  pi_reader::Pe32Refusal refusal = pi_reader::Pe32Refusal::None;
  const EFI_STATUS loaded = Pe32Load(file.data(), length, room.data(), 0x00FF0000, &refusal);
  EXPECT_EQ(loaded, GetParam().status);
  EXPECT_STREQ(pi_reader::Pe32RefusalName(refusal), GetParam().reason);
  if (inspected == kSuccess) {
    // Whatever the image claims, the loader stays inside SizeOfImage.
    ASSERT_LE(facts.SizeOfImage, facts_.SizeOfImage);
  } else {
    EXPECT_EQ(inspected, GetParam().status);
  }
  for (size_t i = facts_.SizeOfImage; i < room.size(); ++i) ASSERT_EQ(room[i], 0xA5) << "written at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedModuleImage,
    ::testing::Values(
        Damage{"NoMzSignature", [](auto& b, auto&) { b[0] = 'X'; }, kLoadError, "pe32-malformed"},
        Damage{"PeHeaderPastTheFile", [](auto& b, auto& n) { Put32(b, 0x3C, n - 2); }, kLoadError, "pe32-malformed"},
        Damage{"NoPeSignature", [](auto& b, auto&) { b[Coff(b) - 4] = 'Q'; }, kLoadError, "pe32-malformed"},
        Damage{"X64Machine", [](auto& b, auto&) { Put16(b, Coff(b), 0x8664); }, kLoadError, "pe32-malformed"},
        Damage{"Pe32PlusOptionalHeader", [](auto& b, auto&) { Put16(b, Optional(b), 0x020B); }, kLoadError, "pe32-malformed"},
        Damage{"ImageOverFourMiB", [](auto& b, auto&) { Put32(b, Optional(b) + 56, 0x00401000); }, kLoadError, "pe32-malformed"},
        Damage{"EntryPointOutsideTheImage",
               [](auto& b, auto&) { Put32(b, Optional(b) + 16, Get32(b, Optional(b) + 56)); }, kLoadError, "pe32-malformed"},
        Damage{"FileCutAfterTheHeaders", [](auto&, auto& n) { n = 0x400; }, kLoadError, "pe32-malformed"},
        Damage{"SectionPastSizeOfImage",
               [](auto& b, auto&) { Put32(b, Optional(b) + 56, Get32(b, Optional(b) + 60)); }, kLoadError, "pe32-malformed"},
        Damage{"RelocationOfTypeDir64",
               [](auto& b, auto&) {
                 const size_t entry = FirstRelocationEntry(b);
                 Put16(b, entry, static_cast<uint16_t>((10u << 12) | ((b[entry] | (b[entry + 1] << 8)) & 0xFFF)));
               },
               kUnsupported, "pe32-relocation-unsupported"},
        Damage{"RelocationBlockLongerThanItsDirectory",
               [](auto& b, auto&) { Put32(b, FirstRelocationEntry(b) - 4, 0x00100000); }, kLoadError, "pe32-malformed"},
        Damage{"RelocationTargetPastTheImage",
               [](auto& b, auto&) { Put32(b, FirstRelocationEntry(b) - 8, 0x7FFFF000); }, kLoadError, "pe32-malformed"},
        // Sections would land at RVAs the run address does not keep aligned
        // (0x00FF0000 is 64 KiB aligned, not 128 KiB).
        Damage{"SectionAlignmentTheRunAddressDoesNotKeep", [](auto& b, auto&) { Put32(b, Optional(b) + 32, 0x20000); },
               kUnsupported, "pe32-section-alignment"},
        Damage{"SectionAlignmentNotAPowerOfTwo", [](auto& b, auto&) { Put32(b, Optional(b) + 32, 0x3000); },
               kLoadError, "pe32-malformed"},
        Damage{"RelocsStrippedWithRelocations",
               [](auto& b, auto&) { Put16(b, Coff(b) + 18, static_cast<uint16_t>(b[Coff(b) + 18] | 0x0001)); },
               kLoadError, "pe32-relocs-stripped-with-relocations"},
        // No relocations, loaded away from its base: it would run with every
        // absolute address pointing into its link-time place.
        Damage{"NoRelocationDirectoryAwayFromItsBase", [](auto& b, auto&) { Put32(b, Optional(b) + 96 + 8 * 5 + 4, 0); },
               kUnsupported, "pe32-not-relocatable"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
