// The HOB list and the page allocator of the bench's PEI Foundation, read
// back from the simulated DRAM they live in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/MemoryMap.h"
#include "Bench/Pei/PeiFoundation.h"
#include "Bench/Trace/Trace.h"

namespace {

using bench::PeiServiceId;
namespace memory_map = bench::memory_map;

constexpr uint32_t kBase = memory_map::kHobListBase;
constexpr uint32_t kPhitSize = 56;
constexpr uint32_t kFirstHob = kBase + kPhitSize;  // where the end HOB starts out

// Offsets in the PHIT HOB.
constexpr uint32_t kVersion = 8, kBootMode = 12, kMemoryTop = 16, kMemoryBottom = 24, kFreeTop = 32,
                   kFreeBottom = 40, kEndOfList = 48;

class HobsAndPages : public ::testing::Test {
 protected:
  const EFI_PEI_SERVICES** Services() const { return pei.Services(); }
  uint64_t Dram(uint32_t address, unsigned bytes) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{memory.PeekDram(address + i)} << (8 * i);
    return value;
  }
  uint64_t Phit(uint32_t offset, unsigned bytes = 8) const { return Dram(kBase + offset, bytes); }
  EFI_STATUS CreateHob(uint16_t type, uint16_t length, uint32_t* address = nullptr) {
    void* hob = nullptr;
    const EFI_STATUS status = (*Services())->CreateHob(Services(), type, length, &hob);
    if (address != nullptr) *address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hob));
    return status;
  }
  EFI_STATUS Allocate(uint64_t pages, EFI_PHYSICAL_ADDRESS* base, EFI_MEMORY_TYPE type = EfiBootServicesCode) {
    return (*Services())->AllocatePages(Services(), type, static_cast<UINTN>(pages), base);
  }
  // The end-of-list HOB at an address, and the PHIT pointing at it.
  void ExpectListEndsAt(uint32_t end) const {
    EXPECT_EQ(Dram(end, 2), EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(Dram(end + 2, 2), 8u);
    EXPECT_EQ(Dram(end + 4, 4), 0u);
    EXPECT_EQ(Phit(kEndOfList), end);
    EXPECT_EQ(Phit(kFreeBottom), end + 8u);
  }

  bench::Trace trace;
  bench::Processor cpu{trace};
  bench::PhysicalMemory memory{trace};
  bench::PeiFoundation pei{memory, cpu, nullptr, trace};
};

TEST_F(HobsAndPages, ListStartsWithThePhitAndTheEnd) {
  pei.SetBootMode(BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(pei.HobListAddress(), kBase);
  EXPECT_EQ(Phit(0, 2), EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Phit(2, 2), kPhitSize);
  EXPECT_EQ(Phit(4, 4), 0u);
  EXPECT_EQ(Phit(kVersion, 4), EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(Phit(kBootMode, 4), BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ(Phit(kMemoryTop), memory_map::kPeiMemoryEnd);
  EXPECT_EQ(Phit(kMemoryBottom), kBase);
  EXPECT_EQ(Phit(kFreeTop), memory_map::kPeiMemoryEnd);
  ExpectListEndsAt(kFirstHob);

  const std::vector<bench::HobRecord> hobs = pei.Hobs();
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].address, kBase);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs[1].address, kFirstHob);
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_END_OF_HOB_LIST);

  void* list = nullptr;
  EXPECT_EQ((*Services())->GetHobList(Services(), &list), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list), kBase);
  EXPECT_EQ((*Services())->GetHobList(Services(), nullptr), EFI_INVALID_PARAMETER);
}

struct LengthCase {
  uint16_t requested;
  EFI_STATUS status;
  uint16_t stored;
};

class CreateHobLength : public HobsAndPages, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(CreateHobLength, IsRoundedUpToEightOrRefused) {
  uint32_t address = 0;
  EXPECT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, GetParam().requested, &address), GetParam().status);
  if (GetParam().status != EFI_SUCCESS) {
    EXPECT_EQ(pei.Hobs().size(), 2u);
    ExpectListEndsAt(kFirstHob);
    return;
  }
  EXPECT_EQ(address, kFirstHob);
  EXPECT_EQ(Dram(address + 2, 2), GetParam().stored);
  ExpectListEndsAt(kFirstHob + GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateHobLength,
                         ::testing::Values(LengthCase{0, EFI_INVALID_PARAMETER, 0},
                                           LengthCase{7, EFI_INVALID_PARAMETER, 0},
                                           LengthCase{8, EFI_SUCCESS, 8},
                                           LengthCase{9, EFI_SUCCESS, 16},
                                           LengthCase{48, EFI_SUCCESS, 48},
                                           LengthCase{0xFFF8, EFI_SUCCESS, 0xFFF8},
                                           LengthCase{0xFFF9, EFI_INVALID_PARAMETER, 0},
                                           LengthCase{0xFFFF, EFI_INVALID_PARAMETER, 0}));

TEST_F(HobsAndPages, CreatedHobsAreZeroedAndChainedInOrder) {
  // Whatever the memory held before, a new HOB starts out zero.
  memory.PokeDram(kFirstHob, std::vector<uint8_t>(256, 0xCC));
  uint32_t first = 0, second = 0;
  ASSERT_EQ(CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48, &first), EFI_SUCCESS);
  ASSERT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 20, &second), EFI_SUCCESS);
  EXPECT_EQ(first, kFirstHob);
  EXPECT_EQ(second, kFirstHob + 48);
  EXPECT_EQ(Dram(first, 2), EFI_HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(Dram(first + 2, 2), 48u);
  for (uint32_t offset = 4; offset < 48; ++offset) EXPECT_EQ(memory.PeekDram(first + offset), 0) << offset;
  for (uint32_t offset = 4; offset < 24; ++offset) EXPECT_EQ(memory.PeekDram(second + offset), 0) << offset;
  ExpectListEndsAt(second + 24);

  const std::vector<bench::HobRecord> hobs = pei.Hobs();
  ASSERT_EQ(hobs.size(), 4u);
  EXPECT_EQ(hobs[1].address, first);
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(hobs[1].length, 48u);
  EXPECT_EQ(hobs[2].address, second);
  EXPECT_EQ(hobs[2].length, 24u);
  EXPECT_EQ(hobs[3].type, EFI_HOB_TYPE_END_OF_HOB_LIST);

  const auto events = trace.Of(bench::EventKind::PeiService);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].service, PeiServiceId::CreateHob);
  EXPECT_EQ(events[0].address, first);
  EXPECT_EQ(events[0].extra, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(events[1].address, second);
}

TEST_F(HobsAndPages, CreateHobNeedsAnOutPointer) {
  EXPECT_EQ((*Services())->CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pei.Hobs().size(), 2u);
}

TEST_F(HobsAndPages, PagesComeDownwardFromTheEndOfPeiMemory) {
  EFI_PHYSICAL_ADDRESS first = 0, second = 0;
  ASSERT_EQ(Allocate(17, &first), EFI_SUCCESS);
  ASSERT_EQ(Allocate(1, &second, EfiBootServicesData), EFI_SUCCESS);
  EXPECT_EQ(first, memory_map::kPeiMemoryEnd - 17 * 0x1000u);
  EXPECT_EQ(second, first - 0x1000);
  EXPECT_EQ(first % 0x1000, 0u);
  EXPECT_EQ(Phit(kFreeTop), second);
  const auto allocations = pei.Allocations();
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].base, first);
  EXPECT_EQ(allocations[0].pages, 17u);
  EXPECT_EQ(allocations[0].type, EfiBootServicesCode);
  EXPECT_EQ(allocations[1].base, second);
  EXPECT_EQ(allocations[1].type, EfiBootServicesData);
  // Each allocation is described by a memory allocation HOB, as on the QEMU
  // board: Name zero, base, length, type, Reserved zero.
  const std::vector<bench::HobRecord> hobs = pei.Hobs();
  ASSERT_EQ(hobs.size(), 4u);
  const struct {
    uint64_t base, length;
    uint32_t type;
  } described[] = {{first, 17 * 0x1000u, EfiBootServicesCode}, {second, 0x1000u, EfiBootServicesData}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint32_t hob = hobs[i + 1].address;
    EXPECT_EQ(hob, kFirstHob + 48 * i);
    EXPECT_EQ(Dram(hob, 2), 0x0002u);     // EFI_HOB_TYPE_MEMORY_ALLOCATION
    EXPECT_EQ(Dram(hob + 2, 2), 48u);     // HobLength
    EXPECT_EQ(Dram(hob + 8, 8) | Dram(hob + 16, 8), 0u) << "Name is all zero";
    EXPECT_EQ(Dram(hob + 24, 8), described[i].base);
    EXPECT_EQ(Dram(hob + 32, 8), described[i].length);
    EXPECT_EQ(Dram(hob + 40, 4), described[i].type);
    EXPECT_EQ(Dram(hob + 44, 4), 0u);
  }
  ExpectListEndsAt(kFirstHob + 96);

  const auto events = trace.Of(bench::EventKind::PeiService);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].service, PeiServiceId::AllocatePages);
  EXPECT_EQ(events[0].address, first);
  EXPECT_EQ(events[0].extra, 17u);
}

struct MemoryTypeCase {
  uint32_t type;
  EFI_STATUS status;
};

class AllocatePagesType : public HobsAndPages, public ::testing::WithParamInterface<MemoryTypeCase> {};

TEST_P(AllocatePagesType, IsCheckedBeforeAnythingIsHandedOut) {
  EFI_PHYSICAL_ADDRESS base = 0;
  EXPECT_EQ(Allocate(1, &base, static_cast<EFI_MEMORY_TYPE>(GetParam().type)), GetParam().status);
  EXPECT_EQ(pei.Allocations().size(), GetParam().status == EFI_SUCCESS ? 1u : 0u);
  EXPECT_EQ(Phit(kFreeTop), GetParam().status == EFI_SUCCESS ? memory_map::kPeiMemoryEnd - 0x1000u
                                                             : memory_map::kPeiMemoryEnd);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocatePagesType,
                         ::testing::Values(MemoryTypeCase{EfiReservedMemoryType, EFI_SUCCESS},
                                           MemoryTypeCase{EfiLoaderCode, EFI_SUCCESS},
                                           MemoryTypeCase{EfiBootServicesCode, EFI_SUCCESS},
                                           MemoryTypeCase{EfiRuntimeServicesData, EFI_SUCCESS},
                                           MemoryTypeCase{EfiConventionalMemory, EFI_INVALID_PARAMETER},
                                           MemoryTypeCase{EfiACPIMemoryNVS, EFI_SUCCESS},
                                           MemoryTypeCase{EfiPersistentMemory, EFI_SUCCESS},
                                           MemoryTypeCase{EfiMaxMemoryType, EFI_INVALID_PARAMETER},
                                           MemoryTypeCase{0x6FFFFFFF, EFI_INVALID_PARAMETER},
                                           MemoryTypeCase{0x70000000, EFI_SUCCESS},
                                           MemoryTypeCase{0x80000000, EFI_SUCCESS},
                                           MemoryTypeCase{0xFFFFFFFF, EFI_SUCCESS}));

TEST_F(HobsAndPages, ZeroPagesAndNoOutPointerAreRefused) {
  EFI_PHYSICAL_ADDRESS base = 0x99;
  EXPECT_EQ(Allocate(0, &base), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base, 0x99u);
  EXPECT_EQ(Allocate(1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(pei.Allocations().empty());
}

TEST_F(HobsAndPages, PagesAndHobsMeetWithoutOverlapping) {
  // Free memory: from behind the end HOB (kFirstHob + 8) to kPeiMemoryEnd;
  // an allocation takes its memory allocation HOB (48 bytes) from its bottom.
  const uint64_t freeBytes = memory_map::kPeiMemoryEnd - (kFirstHob + 8);
  const uint64_t pages = (freeBytes - 48) / 0x1000;
  const uint64_t left = freeBytes - 48 - pages * 0x1000;  // below one page
  EFI_PHYSICAL_ADDRESS base = 0;
  EXPECT_EQ(Allocate(pages + 1, &base), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Allocate(UINT64_C(1) << 40, &base), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pei.Hobs().size(), 2u) << "a refused allocation adds no HOB";
  ASSERT_EQ(Allocate(pages, &base), EFI_SUCCESS);
  EXPECT_EQ(base, kFirstHob + 48 + 8 + left);
  EXPECT_EQ(Allocate(1, &base), EFI_OUT_OF_RESOURCES);

  // The HOB list may grow right up to the lowest page, not into it.
  EXPECT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(left + 8)), EFI_OUT_OF_RESOURCES);
  uint32_t hob = 0;
  ASSERT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(left), &hob), EFI_SUCCESS);
  EXPECT_EQ(hob + left + 8, Phit(kFreeTop)) << "the end HOB's last byte is just below the pages";
  EXPECT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 8), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Phit(kFreeBottom), Phit(kFreeTop));
}

// One page and its HOB need 0x1000 + 48 free bytes: with 8 fewer nothing is
// taken, neither the page nor room in the HOB list.
struct LastPageCase {
  uint64_t freeBytes;
  EFI_STATUS status;
};

class AllocatePagesLastPage : public HobsAndPages, public ::testing::WithParamInterface<LastPageCase> {};

TEST_P(AllocatePagesLastPage, TakesThePageOnlyWhenItsHobFitsToo) {
  const uint64_t freeBytes = memory_map::kPeiMemoryEnd - (kFirstHob + 8);
  const uint64_t pages = (freeBytes - 48) / 0x1000 - 2;  // leaves two pages and what is below one
  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(Allocate(pages, &base), EFI_SUCCESS);
  const uint64_t free = Phit(kFreeTop) - Phit(kFreeBottom);
  ASSERT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(free - GetParam().freeBytes)), EFI_SUCCESS);
  ASSERT_EQ(Phit(kFreeTop) - Phit(kFreeBottom), GetParam().freeBytes);
  const uint64_t top = Phit(kFreeTop);
  const std::size_t hobs = pei.Hobs().size();

  EXPECT_EQ(Allocate(1, &base), GetParam().status);
  const bool taken = GetParam().status == EFI_SUCCESS;
  EXPECT_EQ(pei.Allocations().size(), taken ? 2u : 1u);
  EXPECT_EQ(pei.Hobs().size(), taken ? hobs + 1 : hobs);
  EXPECT_EQ(Phit(kFreeTop), taken ? top - 0x1000 : top);
  if (taken) {
    EXPECT_EQ(Phit(kFreeBottom), Phit(kFreeTop)) << "the HOB's end meets the page";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocatePagesLastPage,
                         ::testing::Values(LastPageCase{0x1000 + 48, EFI_SUCCESS},
                                           LastPageCase{0x1000 + 40, EFI_OUT_OF_RESOURCES}));

TEST_F(HobsAndPages, HobListStopsAtALengthThatIsNotAMultipleOfEight) {
  uint32_t hob = 0;
  ASSERT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 16, &hob), EFI_SUCCESS);
  // A module scribbling over a HOB header must not send the walk astray.
  memory.PokeDram(hob + 2, std::vector<uint8_t>{0, 0});
  const std::vector<bench::HobRecord> hobs = pei.Hobs();
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[1].address, hob);
  EXPECT_EQ(hobs[1].length, 0u);
}

}  // namespace
