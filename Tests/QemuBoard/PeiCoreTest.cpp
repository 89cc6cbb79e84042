// The QEMU board's PEI Foundation (QemuBoard/PeiCore.cpp) on the host: the
// services that are not hardware, run at the board's own addresses. The
// fixture maps host memory where the board has it (PEI memory from 4 MiB to
// 16 MiB, the flash map's page below 4 GiB, a flash area for volumes) and
// skips where the host cannot map them there. Each case is a services call
// on crafted input and the status the board answers, with what it left in
// the HOB list.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "QemuBoard/Exceptions.h"
#include "QemuBoard/PeiCore.h"

// The IDT is never loaded on the host: the board's exception gates (IA-32
// assembly) are not part of this build.
void qemu_board::FillExceptionGates(UINT64*) {}

namespace {

constexpr EFI_STATUS kSuccess = 0x00000000;
constexpr EFI_STATUS kInvalidParameter = 0x80000002;
constexpr EFI_STATUS kOutOfResources = 0x80000009;
constexpr EFI_STATUS kNotFound = 0x8000000E;

// The board's layout, written out.
constexpr uintptr_t kPeiMemoryBase = 0x00400000;  // the PHIT HOB
constexpr uintptr_t kPeiMemoryEnd = 0x01000000;
constexpr uintptr_t kFlashMapPage = 0xFFFFF000;
constexpr uintptr_t kFlashMap = 0xFFFFFFE0;
constexpr uintptr_t kVolumes = 0x02000000;  // a test flash area of two 64 KiB blocks
constexpr size_t kVolumesSize = 0x20000;
constexpr uint32_t kPhitSize = 56, kEndHobSize = 8;
// Offsets in the PHIT HOB.
constexpr uint32_t kPhitBootMode = 12, kPhitFreeTop = 32, kPhitFreeBottom = 40, kPhitEndOfList = 48;

constexpr EFI_GUID kPeimName = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kRawName = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

uint64_t Read(uintptr_t address, unsigned bytes) {
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const void*>(address), bytes);
  return value;
}

// Host memory at one fixed address, unmapped again at the end.
class FixedMapping {
 public:
  FixedMapping(uintptr_t address, size_t length) : wanted_(address), length_(length) {
    void* at = mmap(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == MAP_FAILED) return;
    if (reinterpret_cast<uintptr_t>(at) != address) {
      munmap(at, length);  // an older kernel took the address as a hint
      return;
    }
    address_ = at;
  }
  ~FixedMapping() {
    if (address_ != nullptr) munmap(address_, length_);
  }
  FixedMapping(const FixedMapping&) = delete;
  FixedMapping& operator=(const FixedMapping&) = delete;
  bool Mapped() const { return address_ != nullptr; }
  uintptr_t Address() const { return wanted_; }

 private:
  uintptr_t wanted_;
  void* address_ = nullptr;
  size_t length_;
};

class BoardPeiCore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const FixedMapping* mapping : {&peiMemory_, &flashMap_, &volumes_}) {
      if (!mapping->Mapped()) {
        GTEST_SKIP() << "this host cannot map memory at the board's address " << std::hex << "0x"
                     << mapping->Address() << " (taken already, or the sanitizer's shadow memory)";
      }
    }
    std::memset(reinterpret_cast<void*>(kVolumes), 0xFF, kVolumesSize);
    const std::vector<bench::FfsFile> files = {
        {kPeimName, EFI_FV_FILETYPE_PEIM, 0, {{EFI_SECTION_RAW, {1, 2, 3, 4, 5}}, {EFI_SECTION_PE32, {0xAB}}}},
        {kRawName, EFI_FV_FILETYPE_RAW, 0, {{EFI_SECTION_RAW, {9}}}},
    };
    bench::FirmwareVolumeOptions options;
    options.size = 0x10000;
    const std::vector<uint8_t> volume = bench::BuildFirmwareVolume(files, options);
    std::memcpy(reinterpret_cast<void*>(kVolumes), volume.data(), volume.size());
    const uint32_t map[4] = {0x46505652, 0x48534C41, static_cast<uint32_t>(kVolumes),
                             static_cast<uint32_t>(kVolumesSize)};  // "RVPFLASH", base, size
    std::memcpy(reinterpret_cast<void*>(kFlashMap), map, sizeof map);
    qemu_board::PeiCoreInitialize(BOOT_IN_RECOVERY_MODE);
  }

  const EFI_PEI_SERVICES* S() const { return *qemu_board::PeiServicesPointer(); }
  CONST EFI_PEI_SERVICES** P() const { return qemu_board::PeiServicesPointer(); }
  uint64_t Phit(uint32_t offset, unsigned bytes = 8) const { return Read(kPeiMemoryBase + offset, bytes); }
  uint32_t EndOfList() const { return static_cast<uint32_t>(Phit(kPhitEndOfList)); }
  // The HOBs from the PHIT to the end of the list: {type, length}.
  std::vector<std::pair<uint16_t, uint16_t>> Hobs() const {
    std::vector<std::pair<uint16_t, uint16_t>> hobs;
    for (uintptr_t at = kPeiMemoryBase; hobs.size() < 64;) {
      const auto type = static_cast<uint16_t>(Read(at, 2)), length = static_cast<uint16_t>(Read(at + 2, 2));
      hobs.emplace_back(type, length);
      if (type == 0xFFFF || length == 0) break;
      at += length;
    }
    return hobs;
  }
  EFI_PEI_FILE_HANDLE File(EFI_FV_FILETYPE type, EFI_PEI_FILE_HANDLE after = nullptr) const {
    EFI_PEI_FV_HANDLE volume = nullptr;
    EXPECT_EQ(S()->FfsFindNextVolume(P(), 0, &volume), kSuccess);
    EFI_PEI_FILE_HANDLE file = after;
    return S()->FfsFindNextFile(P(), type, volume, &file) == kSuccess ? file : nullptr;
  }

  FixedMapping peiMemory_{kPeiMemoryBase, kPeiMemoryEnd - kPeiMemoryBase};
  FixedMapping flashMap_{kFlashMapPage, 0x1000};
  FixedMapping volumes_{kVolumes, kVolumesSize};
};

TEST_F(BoardPeiCore, TheHobListStartsWithThePhitAndTheBootMode) {
  EXPECT_EQ(Hobs(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x0001, kPhitSize}, {0xFFFF, kEndHobSize}}));
  EXPECT_EQ(Phit(kPhitBootMode, 4), 0x20u);  // BOOT_IN_RECOVERY_MODE
  EXPECT_EQ(Phit(kPhitFreeTop), kPeiMemoryEnd);
  EXPECT_EQ(EndOfList(), kPeiMemoryBase + kPhitSize);
  EXPECT_EQ(Phit(kPhitFreeBottom), kPeiMemoryBase + kPhitSize + kEndHobSize);
  VOID* list = nullptr;
  ASSERT_EQ(S()->GetHobList(P(), &list), kSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list), kPeiMemoryBase);

  ASSERT_EQ(S()->SetBootMode(P(), 0x11), kSuccess);  // BOOT_ON_S3_RESUME
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ(S()->GetBootMode(P(), &mode), kSuccess);
  EXPECT_EQ(mode, 0x11u);
  EXPECT_EQ(Phit(kPhitBootMode, 4), 0x11u);
}

struct ServiceCase {
  const char* name;
  std::function<EFI_STATUS(const EFI_PEI_SERVICES*, CONST EFI_PEI_SERVICES**)> call;
  EFI_STATUS status;
  std::vector<std::pair<uint16_t, uint16_t>> addedHobs;  // behind the PHIT, before the end
  uint64_t freeTop;                                      // the PHIT's EfiFreeMemoryTop after
};

class BoardPeiCoreService : public BoardPeiCore, public ::testing::WithParamInterface<ServiceCase> {};

// A refused call leaves the list and free memory as they were; an accepted
// one adds exactly its HOB and takes exactly its pages.
TEST_P(BoardPeiCoreService, AnswersAndLeavesTheHobList) {
  EXPECT_EQ(GetParam().call(S(), P()), GetParam().status);
  std::vector<std::pair<uint16_t, uint16_t>> expected = {{0x0001, kPhitSize}};
  for (const auto& hob : GetParam().addedHobs) expected.push_back(hob);
  expected.emplace_back(0xFFFF, kEndHobSize);
  EXPECT_EQ(Hobs(), expected);
  EXPECT_EQ(Phit(kPhitFreeTop), GetParam().freeTop);
  EXPECT_EQ(Phit(kPhitFreeBottom), EndOfList() + kEndHobSize);
}

VOID* gOut;
EFI_PHYSICAL_ADDRESS gPages;

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardPeiCoreService,
    ::testing::Values(
        ServiceCase{"GetBootModeWithoutOutPointer", [](auto s, auto p) { return s->GetBootMode(p, nullptr); },
                    kInvalidParameter, {}, kPeiMemoryEnd},
        ServiceCase{"GetHobListWithoutOutPointer", [](auto s, auto p) { return s->GetHobList(p, nullptr); },
                    kInvalidParameter, {}, kPeiMemoryEnd},
        ServiceCase{"CreateHobShorterThanItsHeader",
                    [](auto s, auto p) { return s->CreateHob(p, 0x0004, 7, &gOut); }, kInvalidParameter, {},
                    kPeiMemoryEnd},
        ServiceCase{"CreateHobLongerThanARoundedLengthCanSay",
                    [](auto s, auto p) { return s->CreateHob(p, 0x0004, 0xFFF9, &gOut); }, kInvalidParameter, {},
                    kPeiMemoryEnd},
        ServiceCase{"CreateHobWithoutOutPointer",
                    [](auto s, auto p) { return s->CreateHob(p, 0x0004, 16, nullptr); }, kInvalidParameter, {},
                    kPeiMemoryEnd},
        ServiceCase{"CreateHobRoundsItsLengthUpToEight",
                    [](auto s, auto p) { return s->CreateHob(p, 0x0004, 9, &gOut); }, kSuccess, {{0x0004, 16}},
                    kPeiMemoryEnd},
        ServiceCase{"CreateHobOfTheLargestLength",
                    [](auto s, auto p) { return s->CreateHob(p, 0x0004, 0xFFF8, &gOut); }, kSuccess,
                    {{0x0004, 0xFFF8}}, kPeiMemoryEnd},
        ServiceCase{"AllocatePagesOfNone",
                    [](auto s, auto p) { return s->AllocatePages(p, EfiBootServicesData, 0, &gPages); },
                    kInvalidParameter, {}, kPeiMemoryEnd},
        ServiceCase{"AllocatePagesOfConventionalMemory",
                    [](auto s, auto p) { return s->AllocatePages(p, EfiConventionalMemory, 1, &gPages); },
                    kInvalidParameter, {}, kPeiMemoryEnd},
        ServiceCase{"AllocatePagesWithoutOutPointer",
                    [](auto s, auto p) { return s->AllocatePages(p, EfiBootServicesData, 1, nullptr); },
                    kInvalidParameter, {}, kPeiMemoryEnd},
        // 3072 pages are the whole 12 MiB: no room is left for the HOB list.
        ServiceCase{"AllocatePagesOfAllPeiMemory",
                    [](auto s, auto p) { return s->AllocatePages(p, EfiBootServicesData, 3072, &gPages); },
                    kOutOfResources, {}, kPeiMemoryEnd},
        ServiceCase{"AllocatePagesTakesPagesFromTheTopWithTheirHob",
                    [](auto s, auto p) { return s->AllocatePages(p, EfiBootServicesCode, 3, &gPages); }, kSuccess,
                    {{0x0002, 48}}, kPeiMemoryEnd - 0x3000},
        ServiceCase{"AllocatePagesOfAllButTheHobList",
                    [](auto s, auto p) { return s->AllocatePages(p, EfiBootServicesData, 3071, &gPages); },
                    kSuccess, {{0x0002, 48}}, kPeiMemoryBase + 0x1000},
        ServiceCase{"AllocatePoolWithoutOutPointer", [](auto s, auto p) { return s->AllocatePool(p, 16, nullptr); },
                    kInvalidParameter, {}, kPeiMemoryEnd},
        ServiceCase{"AllocatePoolLargerThanAHobHolds",
                    [](auto s, auto p) { return s->AllocatePool(p, 0xFFF1, &gOut); }, kOutOfResources, {},
                    kPeiMemoryEnd},
        ServiceCase{"AllocatePoolIsAMemoryPoolHob", [](auto s, auto p) { return s->AllocatePool(p, 20, &gOut); },
                    kSuccess, {{0x0007, 32}}, kPeiMemoryEnd}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(BoardPeiCore, AllocatePagesDescribesThePagesAndPoolLiesInItsHob) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(S()->AllocatePages(P(), EfiBootServicesCode, 3, &pages), kSuccess);
  EXPECT_EQ(pages, kPeiMemoryEnd - 0x3000);
  const uintptr_t hob = kPeiMemoryBase + kPhitSize;
  EXPECT_EQ(Read(hob + 8, 8) | Read(hob + 16, 8), 0u) << "Name is all zero";
  EXPECT_EQ(Read(hob + 24, 8), pages);   // MemoryBaseAddress
  EXPECT_EQ(Read(hob + 32, 8), 0x3000u);  // MemoryLength
  EXPECT_EQ(Read(hob + 40, 4), 3u);       // EfiBootServicesCode

  VOID* buffer = nullptr;
  ASSERT_EQ(S()->AllocatePool(P(), 20, &buffer), kSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer), hob + 48 + 8) << "the pool is the HOB's data";
}

// The pages and their HOB both fit or nothing is taken; the HOB list grows
// right up to the lowest page, not into it.
TEST_F(BoardPeiCore, PagesAndTheHobListMeetWithoutOverlapping) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(S()->AllocatePages(P(), EfiBootServicesData, 3070, &pages), kSuccess);
  EXPECT_EQ(pages, 0x00402000u);
  // Free: from behind the PHIT, the allocation's HOB and the end HOB.
  ASSERT_EQ(Phit(kPhitFreeTop) - Phit(kPhitFreeBottom), 0x2000u - (kPhitSize + 48 + kEndHobSize));
  // Leave one page and 40 bytes: a page fits, its 48-byte HOB does not.
  ASSERT_EQ(S()->CreateHob(P(), 0x0004, 0x1F90 - 0x1028, &gOut), kSuccess);
  ASSERT_EQ(Phit(kPhitFreeTop) - Phit(kPhitFreeBottom), 0x1028u);
  const size_t hobs = Hobs().size();
  EXPECT_EQ(S()->AllocatePages(P(), EfiBootServicesData, 1, &pages), kOutOfResources);
  EXPECT_EQ(Phit(kPhitFreeTop), 0x00402000u) << "no page taken";
  EXPECT_EQ(Hobs().size(), hobs) << "no HOB added";

  EXPECT_EQ(S()->CreateHob(P(), 0x0004, 0x1028 + 8, &gOut), kOutOfResources);
  ASSERT_EQ(S()->CreateHob(P(), 0x0004, 0x1028, &gOut), kSuccess);
  EXPECT_EQ(Phit(kPhitFreeBottom), Phit(kPhitFreeTop)) << "the end HOB's last byte is just below the pages";
  EXPECT_EQ(S()->CreateHob(P(), 0x0004, 8, &gOut), kOutOfResources);
}

TEST_F(BoardPeiCore, VolumesFilesAndSectionsAreThoseTheFlashMapsAreaHolds) {
  EFI_PEI_FV_HANDLE volume = nullptr;
  ASSERT_EQ(S()->FfsFindNextVolume(P(), 0, &volume), kSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(volume), kVolumes);
  EXPECT_EQ(S()->FfsFindNextVolume(P(), 1, &volume), kNotFound) << "the second block holds no volume";
  EXPECT_EQ(S()->FfsFindNextVolume(P(), 0, nullptr), kInvalidParameter);

  const EFI_PEI_FILE_HANDLE peim = File(EFI_FV_FILETYPE_PEIM);
  ASSERT_NE(peim, nullptr);
  EXPECT_EQ(std::memcmp(peim, &kPeimName, sizeof kPeimName), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(peim), kVolumes + 0x48);
  EXPECT_EQ(File(EFI_FV_FILETYPE_PEIM, peim), nullptr) << "one PEIM";
  const EFI_PEI_FILE_HANDLE raw = File(EFI_FV_FILETYPE_ALL, peim);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::memcmp(raw, &kRawName, sizeof kRawName), 0);
  EXPECT_EQ(File(EFI_FV_FILETYPE_ALL, raw), nullptr);

  VOID* data = nullptr;
  ASSERT_EQ(S()->FfsFindSectionData(P(), EFI_SECTION_RAW, peim, &data), kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 5),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(S()->FfsFindSectionData(P(), EFI_SECTION_PE32, peim, &data), kSuccess);
  EXPECT_EQ(*static_cast<uint8_t*>(data), 0xAB);
  EXPECT_EQ(S()->FfsFindSectionData(P(), EFI_SECTION_PEI_DEPEX, peim, &data), kNotFound);
}

struct HandleCase {
  const char* name;
  uintptr_t volume;  // 0: the announced volume
  uintptr_t after;   // the file handle passed in
  EFI_STATUS status;
};

class BoardPeiCoreHandles : public BoardPeiCore, public ::testing::WithParamInterface<HandleCase> {};

// Only what the walks hand out is taken: a volume or file the board did not
// announce is refused, not read.
TEST_P(BoardPeiCoreHandles, FfsFindNextFileAndFfsFindSectionDataTakeOnlyHandlesTheyHandOut) {
  const uintptr_t volume = GetParam().volume == 0 ? kVolumes : GetParam().volume;
  EFI_PEI_FILE_HANDLE file = reinterpret_cast<EFI_PEI_FILE_HANDLE>(GetParam().after);
  EXPECT_EQ(S()->FfsFindNextFile(P(), EFI_FV_FILETYPE_ALL, reinterpret_cast<EFI_PEI_FV_HANDLE>(volume), &file),
            GetParam().status);
  VOID* data = nullptr;
  if (GetParam().after != 0 && GetParam().status == kInvalidParameter) {
    EXPECT_EQ(S()->FfsFindSectionData(P(), EFI_SECTION_RAW, reinterpret_cast<EFI_PEI_FILE_HANDLE>(GetParam().after),
                                      &data),
              kInvalidParameter);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardPeiCoreHandles,
                         ::testing::Values(HandleCase{"FirstFile", 0, 0, kSuccess},
                                           HandleCase{"VolumeNotAnnounced", kVolumes + 0x10000, 0, kInvalidParameter},
                                           HandleCase{"VolumeInsideTheVolume", kVolumes + 8, 0, kInvalidParameter},
                                           HandleCase{"FileInsideAFileHeader", 0, kVolumes + 0x50, kInvalidParameter},
                                           HandleCase{"FileInTheFreeSpace", 0, kVolumes + 0x8000, kInvalidParameter}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
