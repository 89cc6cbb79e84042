// Finding companion files by name across the firmware volumes and handing out
// (and copying) the data of their first section.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace {

using bench::EventKind;
using bench::FfsFile;
using bench::Machine;
using bench::PeiServiceId;

constexpr uint32_t kVolume0 = 0xFF800000;
constexpr uint32_t kVolume1 = 0xFF900000;
constexpr uint32_t kFirstFile = bench::kFvHeaderLength;  // offset of the first file
constexpr uint32_t kUntouched = 0xFF000000;
constexpr uint8_t kGuard = 0xEE;

constexpr EFI_GUID kWanted = {0x1C0FFEE0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}};
// Differs from kWanted in the last byte only.
constexpr EFI_GUID kNearMiss = {0x1C0FFEE0, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x45}};
constexpr EFI_GUID kOther = {0xABCDEF01, 0x2345, 0x6789, {0, 1, 2, 3, 4, 5, 6, 7}};

std::vector<uint8_t> Pattern(std::size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

FfsFile File(const EFI_GUID& name, std::vector<uint8_t> data, uint8_t sectionType = EFI_SECTION_RAW) {
  FfsFile file;
  file.name = name;
  file.sections.push_back({sectionType, std::move(data)});
  return file;
}

class FileLookupTest : public testing::Test {
 protected:
  const EFI_PEI_SERVICES** Services() { return machine.pei.Services(); }

  std::vector<uint8_t> Volume(std::vector<FfsFile> files) { return bench::BuildFirmwareVolume(files); }
  void AddVolume(uint32_t address, std::vector<FfsFile> files) {
    machine.AddFirmwareVolume(address, Volume(std::move(files)));
  }

  // Guard bytes around a destination, so a copy that runs long shows.
  void Guard(uint32_t address, uint32_t length) {
    machine.memory.PokeDram(address, std::vector<uint8_t>(length, kGuard));
  }
  std::vector<uint8_t> Dram(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = machine.memory.PeekDram(address + i);
    return bytes;
  }

  EFI_STATUS Load(EFI_PHYSICAL_ADDRESS destination, uint32_t room, uint32_t* data,
                  const EFI_GUID& name = kWanted) {
    machine.trace.Clear();
    return LoadFileSection(Services(), &name, destination, room, data);
  }

  std::size_t Calls(PeiServiceId service) const {
    std::size_t count = 0;
    for (const auto& event : machine.trace.Of(EventKind::PeiService)) count += event.service == service;
    return count;
  }
  std::size_t Copies() const { return machine.trace.Count(EventKind::MemCopy); }

  Machine machine;
};

// ---------------------------------------------------------------------------
// Search.

TEST_F(FileLookupTest, NullDataIsRefusedBeforeAnyVolumeIsAsked) {
  AddVolume(kVolume0, {File(kWanted, Pattern(16, 1))});
  Guard(0x70000, 32);
  EXPECT_EQ(Load(0x70000, 0x10000, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Calls(PeiServiceId::FfsFindNextVolume), 0u);
  EXPECT_EQ(Dram(0x70000, 32), std::vector<uint8_t>(32, kGuard));
}

TEST_F(FileLookupTest, WithoutAnyVolumeTheFileIsNotFoundAndDataKeepsItsValue) {
  uint32_t data = kUntouched;
  EXPECT_EQ(Load(0, 0, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, kUntouched);
  EXPECT_EQ(Calls(PeiServiceId::FfsFindNextVolume), 1u);
  EXPECT_EQ(FindFfsFileByName(Services(), &kWanted), nullptr);
}

TEST_F(FileLookupTest, AbsentNameIsNotFoundAfterEveryVolumeWasSearched) {
  AddVolume(kVolume0, {File(kNearMiss, Pattern(16, 1)), File(kOther, Pattern(16, 2))});
  AddVolume(kVolume1, {File(kOther, Pattern(16, 3))});
  uint32_t data = kUntouched;
  EXPECT_EQ(Load(0x70000, 0x10000, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, kUntouched);
  EXPECT_EQ(Calls(PeiServiceId::FfsFindNextVolume), 3u);  // instances 0, 1 and the failing 2
  EXPECT_EQ(Copies(), 0u);
}

TEST_F(FileLookupTest, TheSameNameInTwoVolumesIsTakenFromVolumeZero) {
  AddVolume(kVolume0, {File(kOther, Pattern(40, 9)), File(kWanted, Pattern(16, 1))});
  AddVolume(kVolume1, {File(kWanted, Pattern(16, 2))});

  const EFI_PEI_FILE_HANDLE handle = FindFfsFileByName(Services(), &kWanted);
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  ASSERT_GT(address, kVolume0);
  ASSERT_LT(address, kVolume1);

  uint32_t data = 0;
  ASSERT_EQ(Load(0, 0, &data), EFI_SUCCESS);
  EXPECT_EQ(data, address + 28);
  // The volume-0 file's data, not the other one's.
  std::vector<uint8_t> read(16);
  machine.memory.ReadBytes(data, read);
  EXPECT_EQ(read, Pattern(16, 1));
}

TEST_F(FileLookupTest, AFileOnlyInALaterVolumeIsFound) {
  AddVolume(kVolume0, {File(kNearMiss, Pattern(16, 1))});
  AddVolume(kVolume1, {File(kWanted, Pattern(16, 2))});
  uint32_t data = 0;
  ASSERT_EQ(Load(0, 0, &data), EFI_SUCCESS);
  EXPECT_EQ(data, kVolume1 + kFirstFile + 28);
}

// ---------------------------------------------------------------------------
// Data and copy.

TEST_F(FileLookupTest, DestinationZeroCopiesNothingAndPointsIntoTheVolume) {
  AddVolume(kVolume0, {File(kWanted, Pattern(0x100, 5))});
  uint32_t data = 0;
  ASSERT_EQ(Load(0, 0, &data), EFI_SUCCESS);
  EXPECT_EQ(data, kVolume0 + kFirstFile + 28);
  EXPECT_EQ(Copies(), 0u);
  EXPECT_EQ(machine.trace.Count(EventKind::MemWrite), 0u);
}

TEST_F(FileLookupTest, ASectionOfSize0x1004CopiesExactly0x1000BytesFromFilePlus28) {
  const std::vector<uint8_t> payload = Pattern(0x1000, 3);
  AddVolume(kVolume0, {File(kWanted, payload)});
  Guard(0x6FFF0, 0x1020);

  uint32_t data = 0;
  ASSERT_EQ(Load(0x70000, 0x10000, &data), EFI_SUCCESS);

  EXPECT_EQ(data, kVolume0 + kFirstFile + 28);  // still in the volume
  EXPECT_EQ(Dram(0x70000, 0x1000), payload);
  EXPECT_EQ(Dram(0x6FFF0, 0x10), std::vector<uint8_t>(0x10, kGuard));
  EXPECT_EQ(Dram(0x71000, 0x10), std::vector<uint8_t>(0x10, kGuard));
  const auto copies = machine.trace.Of(EventKind::MemCopy);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].address, 0x70000u);
  EXPECT_EQ(copies[0].value, kVolume0 + kFirstFile + 28);
  EXPECT_EQ(copies[0].extra, 0x1000u);
}

TEST_F(FileLookupTest, ASectionOfSizeFourSucceedsAndCopiesNothing) {
  AddVolume(kVolume0, {File(kWanted, {})});
  Guard(0x70000, 16);
  uint32_t data = 0;
  ASSERT_EQ(Load(0x70000, 0x10000, &data), EFI_SUCCESS);
  EXPECT_EQ(data, kVolume0 + kFirstFile + 28);
  EXPECT_EQ(Dram(0x70000, 16), std::vector<uint8_t>(16, kGuard));
}

class FileLookupSectionType : public FileLookupTest, public testing::WithParamInterface<uint8_t> {};

TEST_P(FileLookupSectionType, IsNotLookedAt) {
  AddVolume(kVolume0, {File(kWanted, Pattern(0x20, 4), GetParam())});
  uint32_t data = 0;
  ASSERT_EQ(Load(0x80000, 0x20000, &data), EFI_SUCCESS);
  EXPECT_EQ(data, kVolume0 + kFirstFile + 28);
  EXPECT_EQ(Dram(0x80000, 0x20), Pattern(0x20, 4));
}

INSTANTIATE_TEST_SUITE_P(Types, FileLookupSectionType,
                         testing::Values(EFI_SECTION_RAW, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE,
                                         EFI_SECTION_FREEFORM_SUBTYPE_GUID, uint8_t{0x00},
                                         uint8_t{0xF0}));

// ---------------------------------------------------------------------------
// Refusals: nothing is written, *Data keeps its value.

TEST_F(FileLookupTest, DataThatExactlyFillsTheRoomIsCopied) {
  AddVolume(kVolume0, {File(kWanted, Pattern(0x1000, 8))});
  Guard(0x71000, 4);
  uint32_t data = 0;
  ASSERT_EQ(Load(0x70000, 0x1000, &data), EFI_SUCCESS);
  EXPECT_EQ(Dram(0x70000, 0x1000), Pattern(0x1000, 8));
  EXPECT_EQ(Dram(0x71000, 4), std::vector<uint8_t>(4, kGuard));
}

TEST_F(FileLookupTest, DataLargerThanTheRoomIsRefusedBeforeAnythingIsWritten) {
  AddVolume(kVolume0, {File(kWanted, Pattern(0x1001, 8))});
  Guard(0x70000, 0x1010);
  uint32_t data = kUntouched;
  EXPECT_EQ(Load(0x70000, 0x1000, &data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(data, kUntouched);
  EXPECT_EQ(Copies(), 0u);
  EXPECT_EQ(machine.trace.Count(EventKind::MemWrite), 0u);
  EXPECT_EQ(Dram(0x70000, 0x1010), std::vector<uint8_t>(0x1010, kGuard));
}

TEST_F(FileLookupTest, ADestinationAbove4GiBIsRefusedInsteadOfBeingTruncated) {
  AddVolume(kVolume0, {File(kWanted, Pattern(0x20, 8))});
  Guard(0x70000, 0x20);
  uint32_t data = kUntouched;
  EXPECT_EQ(Load(0x100070000ull, 0x10000, &data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(data, kUntouched);
  EXPECT_EQ(Copies(), 0u);
  EXPECT_EQ(Dram(0x70000, 0x20), std::vector<uint8_t>(0x20, kGuard));
}

// First-section sizes that give no data length, or more than the file holds.
struct MalformedSection {
  uint64_t sectionSize;  // written over the 24-bit Size
  EFI_PHYSICAL_ADDRESS destination;
};

class FileLookupMalformedSection : public FileLookupTest,
                                   public testing::WithParamInterface<MalformedSection> {};

TEST_P(FileLookupMalformedSection, IsALoadErrorWithNothingCopied) {
  std::vector<uint8_t> volume = Volume({File(kWanted, Pattern(0x40, 6))});
  const uint32_t section = kFirstFile + 24;
  volume[section + 0] = static_cast<uint8_t>(GetParam().sectionSize);
  volume[section + 1] = static_cast<uint8_t>(GetParam().sectionSize >> 8);
  volume[section + 2] = static_cast<uint8_t>(GetParam().sectionSize >> 16);
  machine.AddFirmwareVolume(kVolume0, volume);
  Guard(0x70000, 0x50);

  uint32_t data = kUntouched;
  EXPECT_EQ(Load(GetParam().destination, 0x10000, &data), EFI_LOAD_ERROR);
  EXPECT_EQ(data, kUntouched);
  EXPECT_EQ(Copies(), 0u);
  EXPECT_EQ(Dram(0x70000, 0x50), std::vector<uint8_t>(0x50, kGuard));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileLookupMalformedSection,
                         testing::Values(MalformedSection{0, 0x70000}, MalformedSection{1, 0x70000},
                                         MalformedSection{3, 0x70000}, MalformedSection{3, 0},
                                         // beyond the file's own 24 + 4 + 0x40 bytes
                                         MalformedSection{0x45, 0x70000},
                                         MalformedSection{0xFFFFFF, 0}));

TEST_F(FileLookupTest, FileSectionDataLengthReadsTheHeaderBeforeTheData) {
  AddVolume(kVolume0, {File(kWanted, Pattern(0x123, 1))});
  uint32_t data = 0;
  ASSERT_EQ(Load(0, 0, &data), EFI_SUCCESS);
  EXPECT_EQ(FileSectionDataLength(data), 0x123u);
}

}  // namespace
