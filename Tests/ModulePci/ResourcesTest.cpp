// BAR sizing and assignment: where each BAR of the display controller goes,
// how the pools advance, and the order of the accesses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/Pci/PciAccess.h"
#include "RecoveryVideoPei/Pci/PciEnumeration.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"
#include "Support/PciCfgDoubles.h"

namespace {

using bench::EventKind;
using support::BarAt;
using support::IoBar;
using support::Loc;
using support::MemBar32;
using support::MemBar64;
using support::W32;
using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr uint32_t kSizing = 0xFFFFFFFF;
constexpr bench::PciLocation kAt{0, 4, 0};
constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t KiB = 1u << 10;

struct BaseWrite {
  uint8_t reg;
  uint32_t value;
};

struct AssignCase {
  const char* name;
  std::vector<BarAt> bars;
  uint32_t romSize;  // 0: the function has no expansion ROM
  uint8_t useExpansionRom;
  std::vector<BaseWrite> baseWrites;  // every write but the sizing ones, in order
  uint32_t memNext, pmemNext, ioNext;
  // Command bits 2:0 afterwards: a kind of decoding stays off when a BAR left
  // unplaced could still answer there (the controller sits on the root bus).
  uint16_t decode = 0x7;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignDeviceResourcesTable
    : public support::RecoveryModuleFixture<testing::TestWithParam<AssignCase>> {};

TEST_P(AssignDeviceResourcesTable, PlacesEachBarFromItsPool) {
  const AssignCase& c = GetParam();
  auto& fn = support::AddVga(Root(), kAt.device, kAt.function);
  for (const BarAt& bar : c.bars) fn.SetBar(bar.index, bar.spec);
  if (c.romSize != 0) fn.SetExpansionRom(std::vector<uint8_t>(512, 0x55), c.romSize);
  ClearTrace();
  VIDEO_DEVICE_INFO record{kAt.bus, kAt.device, kAt.function, 0x67DF1002, c.useExpansionRom, 0};

  EXPECT_EQ(AssignDeviceResources(Services(), &record), EFI_SUCCESS);

  std::vector<support::ConfigAccess> expected;
  for (const BaseWrite& w : c.baseWrites) expected.push_back(W32(kAt, w.reg, w.value));
  expected.push_back(support::M16(kAt, 0x04, c.decode, 0x7 & ~c.decode));
  std::vector<support::ConfigAccess> actual;
  for (const auto& w : support::ModuleConfigWritesAt(machine.trace, kAt)) {
    if (!(w.kind == EventKind::PciConfigWrite && w.value == kSizing)) actual.push_back(w);
  }
  EXPECT_THAT(actual, ElementsAreArray(expected));
  EXPECT_EQ(mMemNext, c.memNext);
  EXPECT_EQ(mPMemNext, c.pmemNext);
  EXPECT_EQ(mIoNext, c.ioNext);
  EXPECT_EQ(fn.Command() & 0x7, c.decode);
}

INSTANTIATE_TEST_SUITE_P(
    Bars, AssignDeviceResourcesTable,
    testing::Values(
        AssignCase{"PrefetchableIoMemoryAndRom",
                   {{0, MemBar32(64 * MiB, true)}, {1, IoBar(256)}, {2, MemBar32(256 * KiB)}},
                   128 * KiB,
                   1,
                   {{0x10, 0xE8000000}, {0x14, 0xE000}, {0x18, 0xF6000000}, {0x30, 0xF6100000}},
                   0xF6200000,
                   0xEC000000,
                   0xE100},
        AssignCase{"TwoPrefetchable64BitBars",
                   {{0, MemBar64(128 * MiB)}, {2, MemBar64(8 * MiB)}},
                   0,
                   0,
                   {{0x10, 0xE8000000}, {0x14, 0}, {0x18, 0xF0000000}, {0x1C, 0}},
                   MEM_POOL_BASE,
                   0xF0800000,
                   IO_POOL_BASE},
        // A 4 KiB BAR takes 1 MiB; a 4-byte I/O BAR takes 16 bytes.
        AssignCase{"SmallMemoryBar",
                   {{0, MemBar32(4 * KiB)}},
                   0,
                   0,
                   {{0x10, 0xF6000000}},
                   0xF6100000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE},
        AssignCase{"SmallIoBar",
                   {{0, IoBar(4)}, {1, IoBar(8)}},
                   0,
                   0,
                   {{0x10, 0xE000}, {0x14, 0xE010}},
                   MEM_POOL_BASE,
                   PMEM_POOL_BASE,
                   0xE020},
        AssignCase{"NoBars", {}, 0, 0, {}, MEM_POOL_BASE, PMEM_POOL_BASE, IO_POOL_BASE},
        // Reserved memory types are not placed: they keep their sizing
        // read-back, which reaches the top of 4 GiB, so on the root bus the
        // controller's memory decoding stays off. A gap between BARs is left
        // alone.
        AssignCase{"ReservedTypesAndGap",
                   {{0, support::ReservedTypeBar(1 * MiB, 1)},
                    {2, MemBar32(1 * MiB)},
                    {3, support::ReservedTypeBar(16, 3)},
                    {5, IoBar(16)}},
                   0,
                   0,
                   {{0x18, 0xF6000000}, {0x24, 0xE000}},
                   0xF6100000,
                   PMEM_POOL_BASE,
                   0xE010,
                   0x5},
        // UseExpansionRom 1 with no ROM: the ROM BAR still gets the pool's
        // value, and the pool stays.
        AssignCase{"RomBarThatSizesToZero",
                   {{0, MemBar32(1 * MiB)}},
                   0,
                   1,
                   {{0x10, 0xF6000000}, {0x30, 0xF6100000}},
                   0xF6100000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE},
        // Only exactly 1 asks for the expansion ROM.
        AssignCase{
            "UseExpansionRomTwo", {}, 64 * KiB, 2, {}, MEM_POOL_BASE, PMEM_POOL_BASE, IO_POOL_BASE},
        AssignCase{"IntegratedControllerRomNotPlaced",
                   {{0, MemBar32(1 * MiB)}},
                   64 * KiB,
                   0,
                   {{0x10, 0xF6000000}},
                   0xF6100000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE},
        // The first BAR of the prefetchable pool takes the pool's base even
        // when that is not a multiple of its size: it then decodes from the
        // aligned address below the pool, where nothing is assigned, and the
        // pool goes on where its decoding ends (0xF0000000, not 0xF8000000
        // past the memory pool's base).
        AssignCase{
            "FirstLargeBarKeepsThePoolBase",
            {{0, MemBar64(256 * MiB)}, {2, MemBar64(8 * MiB)}, {5, MemBar32(256 * KiB)}},
            0,
            0,
            {{0x10, 0xE8000000}, {0x14, 0}, {0x18, 0xF0000000}, {0x1C, 0}, {0x24, 0xF6000000}},
            0xF6100000,
            0xF0800000,
            IO_POOL_BASE},
        // Later BARs are aligned to their size: from an unaligned base they
        // would decode over the BARs handed out before.
        AssignCase{"LargerBarAfterSmallerIsAligned",
                   {{0, MemBar32(1 * MiB)}, {1, MemBar32(16 * MiB)}},
                   0,
                   0,
                   {{0x10, 0xF6000000}, {0x14, 0xF7000000}},
                   0xF8000000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE},
        AssignCase{"LargerIoBarAfterSmallerIsAligned",
                   {{0, IoBar(16)}, {1, IoBar(256)}},
                   0,
                   0,
                   {{0x10, 0xE000}, {0x14, 0xE100}},
                   MEM_POOL_BASE,
                   PMEM_POOL_BASE,
                   0xE200},
        AssignCase{"LargerRomAfterBarIsAligned",
                   {{0, MemBar32(1 * MiB)}},
                   2 * MiB,
                   1,
                   {{0x10, 0xF6000000}, {0x30, 0xF6200000}},
                   0xF6400000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE},
        // A BAR that no longer fits below the platform's MMIO is not placed
        // and its pool stays: placed, it would cover the chipset and the
        // flash, or wrap the pool. A 64-bit one is parked above 4 GiB (all
        // ones in both halves, the sizing pattern), out of every cycle's
        // reach, and the controller decodes as usual.
        AssignCase{"BarPastFourGiBIsParkedAboveIt",
                   {{0, MemBar64(8 * MiB)}, {2, MemBar64(256 * MiB)}, {4, MemBar32(1 * MiB)}},
                   0,
                   0,
                   {{0x10, 0xE8000000}, {0x14, 0}, {0x20, 0xF6000000}},
                   0xF6100000,
                   0xE8800000,
                   IO_POOL_BASE},
        // The platform's own MMIO (0xFEC00000 up: I/O APIC, HPET, the
        // chipset registers with the platform byte, the flash) is no pool's.
        // A 32-bit BAR parked at its read-back reaches up there: on the root
        // bus nothing stands in front of it, so memory decoding stays off.
        // (The 128 MiB BAR at the pool's base decodes 0xF0000000-0xF7FFFFFF:
        // the pool goes on at 0xF8000000.)
        AssignCase{"BarOverThePlatformMmioLeavesMemoryDecodingOff",
                   {{0, MemBar32(128 * MiB)},
                    {1, MemBar32(64 * MiB)},
                    {2, MemBar32(32 * MiB)},
                    {3, MemBar32(16 * MiB)},
                    {4, MemBar32(1 * MiB)}},
                   0,
                   0,
                   {{0x10, 0xF6000000}, {0x14, 0xF8000000}, {0x18, 0xFC000000}, {0x20, 0xFE000000}},
                   0xFE100000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE,
                   0x5},
        // The memory pools end at 0xFEC00000, where the I/O APIC, the HPET,
        // the chipset's registers and the flash begin: a BAR that ends there
        // exactly is placed, the next one is parked.
        AssignCase{"MemoryPoolEndsExactlyAt0xFEC00000",
                   {{0, MemBar32(128 * MiB)},
                    {1, MemBar32(64 * MiB)},
                    {2, MemBar32(32 * MiB)},
                    {3, MemBar32(8 * MiB)},
                    {4, MemBar32(4 * MiB)},
                    {5, MemBar32(1 * MiB)}},
                   0,
                   0,
                   {{0x10, 0xF6000000}, {0x14, 0xF8000000}, {0x18, 0xFC000000}, {0x1C, 0xFE000000},
                    {0x20, 0xFE800000}},
                   0xFEC00000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE,
                   0x5},
        // The I/O pool ends with the port space: a BAR that ends at 0xFFFF is
        // placed, the next one (a 32-bit decoder) parks above it.
        AssignCase{"IoPoolEndsExactlyWithThePortSpace",
                   {{0, IoBar(0x1000)}, {1, IoBar(0x800)}, {2, IoBar(0x400)}, {3, IoBar(0x200)},
                    {4, IoBar(0x200)}, {5, IoBar(16)}},
                   0,
                   0,
                   {{0x10, 0xE000}, {0x14, 0xF000}, {0x18, 0xF800}, {0x1C, 0xFC00}, {0x20, 0xFE00}},
                   MEM_POOL_BASE,
                   PMEM_POOL_BASE,
                   0x10000},
        // A 32-bit I/O decoder parks above port 0xFFFF: I/O decoding stays on.
        AssignCase{"IoBarPastThePortSpaceIsParkedAboveIt",
                   {{0, IoBar(0x2000)}, {1, IoBar(16)}},
                   0,
                   0,
                   {{0x10, 0xE000}},
                   MEM_POOL_BASE,
                   PMEM_POOL_BASE,
                   0x10000},
        // A 16-bit decoder parks at the top of the port space, over what
        // this assignment handed out: I/O decoding stays off.
        AssignCase{"SixteenBitIoBarPastThePortSpaceLeavesIoDecodingOff",
                   {{0, IoBar(0x2000)}, {1, support::IoBar16(256)}},
                   0,
                   0,
                   {{0x10, 0xE000}},
                   MEM_POOL_BASE,
                   PMEM_POOL_BASE,
                   0x10000,
                   0x6},
        AssignCase{"FirstBarPastFourGiBLeavesMemoryDecodingOff",
                   {{0, MemBar32(256 * MiB)}},
                   0,
                   0,
                   {},
                   MEM_POOL_BASE,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE,
                   0x5},
        // A 16-bit I/O decoder is sized over its 16 address bits and placed
        // like any other I/O BAR.
        AssignCase{"SixteenBitIoBarsArePlaced",
                   {{0, support::IoBar16(256)}, {1, MemBar32(1 * MiB)}, {2, support::IoBar16(4)}},
                   0,
                   0,
                   {{0x10, 0xE000}, {0x14, 0xF6000000}, {0x18, 0xE100}},
                   0xF6100000,
                   PMEM_POOL_BASE,
                   0xE110},
        // An expansion ROM that does not fit is left at 0 with its enable
        // bit clear: it decodes nothing.
        AssignCase{"RomPastThePlatformMmioIsLeftAtZero",
                   {{0, MemBar32(128 * MiB)}, {1, MemBar32(64 * MiB)}, {2, MemBar32(32 * MiB)}},
                   16 * MiB,
                   1,
                   {{0x10, 0xF6000000}, {0x14, 0xF8000000}, {0x18, 0xFC000000}, {0x30, 0}},
                   0xFE000000,
                   PMEM_POOL_BASE,
                   IO_POOL_BASE}),
    [](const testing::TestParamInfo<AssignCase>& p) { return p.param.name; });

class ResourcesTest : public support::RecoveryModuleTest {
 protected:
  bench::PciFunction& Controller() { return support::AddVga(Root(), kAt.device, kAt.function); }
  EFI_STATUS Assign(uint8_t useExpansionRom = 1) {
    ClearTrace();
    VIDEO_DEVICE_INFO record{kAt.bus, kAt.device, kAt.function, 0x67DF1002, useExpansionRom, 0};
    return AssignDeviceResources(Services(), &record);
  }
  static support::ConfigAccess R32(uint16_t reg, uint64_t value) {
    return {EventKind::PciConfigRead, kAt, reg, 4, value, 0};
  }
};

TEST_F(ResourcesTest, EachBarIsReadSizedAndPlacedInThatOrder) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar64(8 * MiB));
  fn.SetBar(2, IoBar(32));
  fn.SetExpansionRom(std::vector<uint8_t>(512, 0), 64 * KiB);

  Assign();

  std::vector<support::ConfigAccess> accesses;
  for (const auto& a : support::ModuleConfigAccesses(machine.trace)) {
    if (a.reg == 0x10 || a.reg == 0x14 || a.reg == 0x18 || a.reg == 0x30) accesses.push_back(a);
  }
  EXPECT_THAT(
      accesses,
      ElementsAre(
          // 64-bit BAR: read, size, place, upper half 0; the upper half
          // is not sized.
          R32(0x10, 0x0000000C), W32(kAt, 0x10, kSizing), R32(0x10, 0xFF80000C),
          W32(kAt, 0x10, 0xE8000000), W32(kAt, 0x14, 0),
          // I/O BAR.
          R32(0x18, 0x1), W32(kAt, 0x18, kSizing), R32(0x18, 0xFFFFFFE1), W32(kAt, 0x18, 0xE000),
          // Expansion ROM: no first read.
          W32(kAt, 0x30, kSizing), R32(0x30, 0xFFFF0001), W32(kAt, 0x30, 0xF6000000)));
  EXPECT_EQ(fn.BarAddress(0), 0xE8000000u);
  EXPECT_EQ(fn.BarAddress(2), 0xE000u);
  EXPECT_FALSE(fn.RomAddressIfEnabled().has_value());
}

TEST_F(ResourcesTest, CommandBitsAreSetAndOtherBitsKept) {
  auto& fn = Controller();
  fn.Preset(0x04, 2, 0x0400);  // interrupt disable

  Assign(0);

  EXPECT_EQ(fn.Command(), 0x0407);
  EXPECT_EQ(mSetBits, 0x7u);
  EXPECT_EQ(mClearBits, 0u);
}

// 8 GiB: no address bit of the lower half is writable. Nothing that large is
// placed below 4 GiB: the BAR is parked whole, its upper half at all ones
// (above every address the processor makes), and the walk goes on behind it.
TEST_F(ResourcesTest, SixtyFourBitBarOfFourGiBOrMoreIsParkedWholeAboveFourGiB) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar64(8ull << 30));
  fn.SetBar(2, MemBar32(1 * MiB));

  Assign(0);

  std::vector<support::ConfigAccess> writes;
  for (const auto& w : support::ModuleConfigWritesAt(machine.trace, kAt)) {
    if (w.reg == 0x10 || w.reg == 0x14) writes.push_back(w);
  }
  EXPECT_THAT(writes, ElementsAre(W32(kAt, 0x10, kSizing), W32(kAt, 0x14, kSizing)));
  EXPECT_EQ(fn.Peek(0x14, 4), 0xFFFFFFFEu);
  EXPECT_GE(fn.BarAddress(0), 1ull << 32);
  EXPECT_EQ(fn.BarAddress(2), 0xF6000000u);
  EXPECT_EQ(mMemNext, 0xF6100000u);
  EXPECT_EQ(mPMemNext, 0xE8000000u) << "nothing taken from the prefetchable pool";
  EXPECT_EQ(fn.Command() & 0x7, 0x7);
}

// The upper half of a 128 GiB BAR whose stale content reads as a 64-bit
// memory BAR: taken for a BAR of its own it would be placed, and the write
// of 0 to "its upper half" would leave the controller's next BAR at 0, over
// the first MiB of DRAM, with memory decoding on.
TEST_F(ResourcesTest, TheUpperHalfOfALargeBarNeverSwallowsTheNextBar) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar64(128ull << 30));
  fn.Preset(0x14, 4, 0x000061FC);  // reads as a prefetchable 64-bit BAR
  fn.SetBar(2, MemBar32(1 * MiB));

  Assign(0);

  EXPECT_EQ(fn.BarAddress(2), 0xF6000000u);
  EXPECT_GE(fn.BarAddress(0), 1ull << 32);
  EXPECT_EQ(mPMemNext, 0xE8000000u);
  uint64_t value = 0;
  EXPECT_FALSE(machine.pci.MmioRead(0x00000000, 4, value)) << "nothing decodes at 0";
}

TEST_F(ResourcesTest, PoolsContinueFromTheirLastValue) {
  mMemNext = 0xF6300000;
  mPMemNext = 0xEC000000;
  mIoNext = 0xE100;
  auto& fn = Controller();
  fn.SetBar(0, MemBar32(1 * MiB));
  fn.SetBar(1, MemBar32(2 * MiB, true));
  fn.SetBar(2, IoBar(64));

  Assign(0);

  EXPECT_EQ(fn.BarAddress(0), 0xF6300000u);
  EXPECT_EQ(fn.BarAddress(1), 0xEC000000u);
  EXPECT_EQ(fn.BarAddress(2), 0xE100u);
  EXPECT_EQ(mMemNext, 0xF6400000u);
  EXPECT_EQ(mPMemNext, 0xEC200000u);
  EXPECT_EQ(mIoNext, 0xE140u);
}

// A BAR of reserved memory type is not placed; it keeps its sizing read-back,
// which decodes at the top of the address space, over the boot flash and the
// platform byte at 0xFED81682. On the root bus nothing stands in front of it,
// so the controller's memory decoding stays off, even where earlier firmware
// had left it on; I/O decoding and bus mastering are enabled as usual.
TEST_F(ResourcesTest, ReservedTypeBarOnTheRootBusKeepsMemoryDecodingOff) {
  auto& fn = Controller();
  fn.SetBar(0, support::ReservedTypeBar(512 * MiB, 1));
  fn.SetBar(1, MemBar32(1 * MiB));
  fn.Preset(0x04, 2, 0x0002);

  Assign();

  EXPECT_EQ(fn.Command() & 0x7, 0x5);
  EXPECT_EQ(fn.Peek(0x10, 4), 0xE0000002u);  // the mask, type 1
  EXPECT_EQ(fn.BarAddress(1), 0xF6000000u);
  uint64_t value = 0;
  EXPECT_FALSE(machine.pci.MmioRead(0xFED81680, 4, value));
  EXPECT_FALSE(machine.pci.MmioRead(0xFFFFFFF0, 4, value));
}

// A BAR whose read-back has an address bit stuck below its writable ones (an
// odd mask: 0xE0000010 for 512 MiB) has no size; placed by the size the
// read-back gives it would decode 0xE0000000-0xFFFFFFFF. It is parked at its
// read-back, and the memory decoding of a controller on the root bus stays
// off.
TEST_F(ResourcesTest, BarWithNonContiguousMaskIsParkedAndMemoryDecodingStaysOff) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar32(512 * MiB));
  fn.Preset(0x10, 4, 0x00000010);  // bit 4 stuck at 1
  fn.SetBar(1, MemBar32(1 * MiB));

  Assign();

  EXPECT_EQ(fn.Peek(0x10, 4), 0xE0000010u);
  EXPECT_EQ(fn.BarAddress(1), 0xF6000000u);
  EXPECT_EQ(mMemNext, 0xF6100000u);
  EXPECT_EQ(fn.Command() & 0x7, 0x5);
}

// A stuck bit in the lower half of an 8 GiB 64-bit BAR: parked with all ones
// in its upper half, which is stepped over, not sized as a BAR of its own
// (it would read back as a 16-byte one).
TEST_F(ResourcesTest, SixtyFourBitBarWithNonContiguousMaskIsParkedAboveFourGiB) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar64(8ull << 30, false));
  fn.Preset(0x10, 4, 0x00000014);  // type 64-bit, bit 4 stuck at 1
  fn.SetBar(2, MemBar32(1 * MiB));

  Assign(0);

  EXPECT_EQ(fn.Peek(0x10, 4), 0x00000014u);
  EXPECT_EQ(fn.Peek(0x14, 4), 0xFFFFFFFEu);
  EXPECT_GE(fn.BarAddress(0), 1ull << 32);
  EXPECT_EQ(fn.BarAddress(2), 0xF6000000u);
  EXPECT_EQ(mMemNext, 0xF6100000u);
  std::vector<support::ConfigAccess> upperHalf;
  for (const auto& w : support::ModuleConfigWritesAt(machine.trace, kAt)) {
    if (w.reg == 0x14) upperHalf.push_back(w);
  }
  EXPECT_THAT(upperHalf, ElementsAre(W32(kAt, 0x14, kSizing)));
  EXPECT_EQ(fn.Command() & 0x7, 0x7);
}

// A 64-bit BAR that cannot be placed gets all ones in its upper half too:
// above every address the processor generates. The register after it is its
// upper half, not a BAR of its own.
TEST_F(ResourcesTest, SixtyFourBitBarThatDoesNotFitIsParkedAboveFourGiB) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar64(512 * MiB, false));
  fn.SetBar(2, MemBar32(1 * MiB));

  Assign(0);

  EXPECT_EQ(fn.Peek(0x10, 4), 0xE0000004u);
  EXPECT_EQ(fn.Peek(0x14, 4), 0xFFFFFFFFu);
  EXPECT_EQ(fn.BarAddress(0), 0xFFFFFFFFE0000000ull);
  EXPECT_EQ(fn.BarAddress(2), 0xF6000000u);
  EXPECT_EQ(fn.Command() & 0x7, 0x7);
}

// Whatever the order and the pools the BARs come from, no two ranges the
// module placed (BARs and the expansion ROM) decode the same address or
// port, whether or not the controller's decoding is on: placed ranges lie in
// the pools' areas (from the aligned address below the prefetchable pool's
// base to the platform's MMIO; ports from 0xE000), parked ones at their masks
// above them.
struct OverlapCase {
  const char* name;
  std::vector<BarAt> bars;
  uint32_t romSize;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class AssignedBarsNeverOverlap : public support::RecoveryModuleFixture<testing::TestWithParam<OverlapCase>> {};

TEST_P(AssignedBarsNeverOverlap, InAnyPool) {
  const OverlapCase& c = GetParam();
  auto& fn = support::AddVga(Root(), kAt.device, kAt.function);
  for (const BarAt& bar : c.bars) fn.SetBar(bar.index, bar.spec);
  if (c.romSize != 0) fn.SetExpansionRom(std::vector<uint8_t>(512, 0x55), c.romSize);
  VIDEO_DEVICE_INFO record{kAt.bus, kAt.device, kAt.function, 0x67DF1002, 1, 0};
  AssignDeviceResources(Services(), &record);

  struct Range {
    std::string what;
    bool io;
    uint64_t first, end;
  };
  const auto placed = [](bool io, uint64_t first, uint64_t end) {
    return io ? first >= 0xE000 && end <= 0x10000 : first >= 0xE0000000u && end <= 0xFEC00000u;
  };
  std::vector<Range> ranges;
  for (unsigned index = 0; index < fn.BarCount(); ++index) {
    const bench::BarSpec& bar = fn.Bar(index);
    const bool io = bar.kind == bench::BarKind::Io;
    const uint64_t first = fn.BarAddress(index);
    if (bar.kind == bench::BarKind::None || !placed(io, first, first + bar.size)) continue;
    ranges.push_back({"BAR " + std::to_string(index), io, first, first + bar.size});
  }
  // The ROM decodes from its register's address bits once enabled.
  const uint64_t rom = fn.Peek(0x30, 4) & ~uint64_t{c.romSize - 1} & 0xFFFFF800u;
  if (c.romSize != 0 && placed(false, rom, rom + c.romSize)) ranges.push_back({"ROM", false, rom, rom + c.romSize});
  ASSERT_FALSE(ranges.empty());
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      if (ranges[i].io != ranges[j].io) continue;
      const bool disjoint = ranges[i].end <= ranges[j].first || ranges[j].end <= ranges[i].first;
      EXPECT_TRUE(disjoint) << ranges[i].what << " [0x" << std::hex << ranges[i].first << ", 0x"
                            << ranges[i].end << ") and " << ranges[j].what << " [0x"
                            << ranges[j].first << ", 0x" << ranges[j].end << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AssignedBarsNeverOverlap,
    testing::Values(
        OverlapCase{"GrowingMemoryBarsAndARom",
                    {{0, MemBar32(1 * MiB)}, {1, MemBar32(16 * MiB)}, {2, MemBar32(4 * MiB)}, {3, MemBar32(32 * MiB)}},
                    8 * MiB},
        OverlapCase{"MemoryBarAfterPrefetchableOnes",
                    {{0, MemBar32(128 * MiB, true)}, {1, MemBar32(8 * MiB, true)}, {2, MemBar32(128 * MiB)}},
                    1 * MiB},
        OverlapCase{"TwoLargePrefetchableBarsAndAMemoryBar",
                    {{0, MemBar32(128 * MiB, true)}, {1, MemBar32(128 * MiB, true)}, {2, MemBar32(1 * MiB)}},
                    0},
        OverlapCase{"MemoryBarBeforePrefetchableOnes",
                    {{0, MemBar32(128 * MiB)}, {1, MemBar32(128 * MiB, true)}, {2, MemBar32(8 * MiB, true)},
                     {3, IoBar(256)}, {4, support::IoBar16(4 * KiB)}},
                    64 * KiB},
        OverlapCase{"LargeFirstPrefetchableBar",
                    {{0, MemBar64(256 * MiB)}, {2, MemBar64(8 * MiB)}, {4, IoBar(256)}, {5, MemBar32(256 * KiB)}},
                    128 * KiB},
        OverlapCase{"SixtyFourMiBMemoryBarsAndAPrefetchableOne",
                    {{0, MemBar32(64 * MiB)}, {1, MemBar32(64 * MiB)}, {2, MemBar32(64 * MiB, true)},
                     {3, IoBar(8 * KiB)}, {4, IoBar(8 * KiB)}},
                    2 * MiB}),
    [](const testing::TestParamInfo<OverlapCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// SizePciBar: AssignDeviceResources sizes the expansion ROM BAR with it, and
// its BARs through the same sizing, as the kind their content decoded to.

struct SizeCase {
  const char* name;
  std::optional<bench::BarSpec> bar;  // at BAR 0; nullopt: absent
  uint32_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizePciBarTable : public support::RecoveryModuleFixture<testing::TestWithParam<SizeCase>> {};

TEST_P(SizePciBarTable, SizeIsTheTwosComplementOfTheAddressBits) {
  auto& fn = support::AddVga(Root(), kAt.device, kAt.function);
  if (GetParam().bar) fn.SetBar(0, *GetParam().bar);
  ClearTrace();
  UINT32 size = 0x12345678;

  SizePciBar(Services(), kAt.bus, kAt.device, kAt.function, 0x10, &size);

  EXPECT_EQ(size, GetParam().size);
  // All ones written, then read back; nothing restored.
  const auto accesses = support::ModuleConfigAccesses(machine.trace);
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0], W32(kAt, 0x10, kSizing));
  EXPECT_EQ(accesses[1].kind, EventKind::PciConfigRead);
}

INSTANTIATE_TEST_SUITE_P(
    Bars, SizePciBarTable,
    testing::Values(SizeCase{"Absent", std::nullopt, 0},
                    SizeCase{"Memory4KiB", MemBar32(4 * KiB), 4 * KiB},
                    SizeCase{"Memory256MiBPrefetchable", MemBar32(256 * MiB, true), 256 * MiB},
                    SizeCase{"Memory2GiB", MemBar32(2048u * MiB), 2048u * MiB},
                    SizeCase{"Memory64Lower", MemBar64(16 * MiB), 16 * MiB},
                    SizeCase{"Memory64Beyond4GiB", MemBar64(8ull << 30), 0},
                    SizeCase{"Io256", IoBar(256), 256},
                    // The low four bits are always dropped: small I/O BARs
                    // count as 16 bytes.
                    SizeCase{"Io4", IoBar(4), 16}, SizeCase{"Io8", IoBar(8), 16},
                    // A 16-bit decoder reads back 0x0000FF01: sized over 16
                    // bits, not as 0xFFFF0100.
                    SizeCase{"Io16Bit256", support::IoBar16(256), 256},
                    SizeCase{"Io16Bit4", support::IoBar16(4), 16},
                    SizeCase{"Io16Bit4KiB", support::IoBar16(4 * KiB), 4 * KiB},
                    SizeCase{"Io16Bit32KiB", support::IoBar16(32 * KiB), 32 * KiB}),
    [](const testing::TestParamInfo<SizeCase>& p) { return p.param.name; });

// The expansion ROM BAR is sized as memory: its bit 0 is the enable, which
// reads back set after the all-ones write.
TEST_F(ResourcesTest, SizePciBarSizesTheExpansionRomBar) {
  uint8_t device = 8;
  for (const uint32_t decode : {2u * KiB, 64u * KiB, 16u * MiB}) {
    auto& fn = support::AddVga(Root(), device, 0);
    fn.SetExpansionRom(std::vector<uint8_t>(512, 0x55), decode);
    UINT32 size = 0x12345678;

    SizePciBar(Services(), 0, device++, 0, 0x30, &size);

    EXPECT_EQ(size, decode);
    EXPECT_EQ(fn.Peek(0x30, 4) & 1u, 1u) << "the enable bit read back set";
  }
}

// A register that reads back only the I/O flag after the all-ones write has
// no address bit to size, over 16 bits or 32: no BAR.
TEST_F(ResourcesTest, IoFlagWithoutAddressBitsSizesToZero) {
  auto& fn = Controller();
  fn.Preset(0x10, 4, 0x00000001);  // no writable bit
  UINT32 size = 0x12345678;

  SizePciBar(Services(), kAt.bus, kAt.device, kAt.function, 0x10, &size);

  EXPECT_EQ(size, 0u);
}

TEST_F(ResourcesTest, FailedSizingReadGivesSizeZero) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar32(1 * MiB));
  support::FailingPciCfg failing;
  support::ScopedPciCfg swap(failing.Ppi());
  UINT32 size = 0x12345678;

  SizePciBar(Services(), kAt.bus, kAt.device, kAt.function, 0x10, &size);

  EXPECT_EQ(size, 0u);
}

// The kind of a BAR comes from one read only, the one before sizing. A
// 16-bit I/O BAR whose first read fails (it then reads as 0: a memory BAR)
// must not be sized as I/O and placed as memory: the memory base's low half
// would leave the decoder at port 0, over the DMA and interrupt controllers.
TEST_F(ResourcesTest, ABarsKindAndSizeComeFromTheSameReading) {
  auto& fn = Controller();
  fn.SetBar(0, support::IoBar16(256));
  support::ReadFailingPciCfg failing(mPciCfg, PciCfgAddress(kAt.bus, kAt.device, kAt.function, 0x10));
  {
    support::ScopedPciCfg swap(failing.Ppi());
    Assign(0);
  }
  ASSERT_TRUE(failing.Failed());
  const bool ioDecoding = (fn.Command() & 0x1) != 0;
  EXPECT_FALSE(ioDecoding && (fn.Peek(0x10, 4) & 0xFFFC) < 0x1000)
      << std::hex << "BAR 0x" << fn.Peek(0x10, 4) << " with I/O decoding on";
  EXPECT_EQ(mMemNext, 0xF6000000u) << "nothing was placed as memory";
}

// A sizing read-back that fails leaves the BAR at the all-ones pattern, its
// mask, which decodes at the top of the memory or port space: wherever that
// is, the controller's decoding stays off.
struct FailedReadBackCase {
  const char* name;
  bench::BarSpec bar;
};
void PrintTo(const FailedReadBackCase& c, std::ostream* os) { *os << c.name; }

class FailedSizingReadBack : public ResourcesTest, public testing::WithParamInterface<FailedReadBackCase> {};

TEST_P(FailedSizingReadBack, LeavesDecodingOff) {
  auto& fn = Controller();
  fn.SetBar(0, GetParam().bar);
  fn.Preset(0x04, 2, 0x0003);  // earlier firmware left decoding on
  support::ReadFailingPciCfg failing(mPciCfg, PciCfgAddress(kAt.bus, kAt.device, kAt.function, 0x10), 2);
  {
    support::ScopedPciCfg swap(failing.Ppi());
    Assign(0);
  }
  ASSERT_TRUE(failing.Failed());
  EXPECT_EQ(fn.Command() & 0x3, 0) << std::hex << fn.Peek(0x10, 4);
  uint64_t value = 0;
  EXPECT_FALSE(machine.pci.MmioRead(0xFFFFFFF0, 4, value)) << "the flash is not claimed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailedSizingReadBack,
                         testing::Values(FailedReadBackCase{"Memory", MemBar32(16 * MiB)},
                                         FailedReadBackCase{"Io16", support::IoBar16(256)},
                                         FailedReadBackCase{"Io32", IoBar(256)}),
                         [](const testing::TestParamInfo<FailedReadBackCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(ResourcesTest, FailedReadsAssignNothing) {
  auto& fn = Controller();
  fn.SetBar(0, MemBar32(1 * MiB));
  support::FailingPciCfg failing;
  {
    support::ScopedPciCfg swap(failing.Ppi());
    Assign();
  }
  // The ROM BAR write still happens (to the failing PPI); the pools stay.
  EXPECT_EQ(mMemNext, MEM_POOL_BASE);
  EXPECT_EQ(mPMemNext, PMEM_POOL_BASE);
  EXPECT_EQ(mIoNext, IO_POOL_BASE);
}

}  // namespace
