// DRAM shadowing of the legacy region: the fixed-MTRR page table, the range
// that EnableShadowRam accepts, the order of its register accesses and the
// state it leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Bench/Machine.h"
#include "RecoveryVideoPei/Platform/Platform.h"

namespace {

using bench::Event;
using bench::EventKind;
using bench::Machine;
using bench::Processor;

constexpr uint32_t kFirstFixedMtrr = 0x268;
constexpr uint32_t kFixedMtrrCount = 8;
constexpr uint64_t kDramBits = 0x18;
constexpr uint32_t kCr0Flat = 0x00000033;  // PE, MP, ET, NE

// ---------------------------------------------------------------------------
// The table.

struct TableRow {
  unsigned row;
  uint16_t msrOffset;
  uint16_t bitShift;
  uint32_t pageBase;
};

class FixedMtrrPageTableRows : public testing::TestWithParam<TableRow> {};

TEST_P(FixedMtrrPageTableRows, HoldsThePageAndItsTypeField) {
  const TableRow& expected = GetParam();
  const FIXED_MTRR_PAGE& page = mFixedMtrrPageTable[expected.row];
  EXPECT_EQ(page.MsrOffset, expected.msrOffset);
  EXPECT_EQ(page.BitShift, expected.bitShift);
  EXPECT_EQ(page.PageBase, expected.pageBase);
  EXPECT_EQ(page.PageLength, 0x1000u);
}

INSTANTIATE_TEST_SUITE_P(Rows, FixedMtrrPageTableRows,
                         testing::Values(TableRow{0, 0x68, 0, 0xC0000}, TableRow{1, 0x68, 8, 0xC1000},
                                         TableRow{7, 0x68, 56, 0xC7000}, TableRow{8, 0x69, 0, 0xC8000},
                                         TableRow{16, 0x6A, 0, 0xD0000}, TableRow{37, 0x6C, 40, 0xE5000},
                                         TableRow{48, 0x6E, 0, 0xF0000}, TableRow{63, 0x6F, 56, 0xFF000}));

TEST(FixedMtrrPageTable, CoversTheLegacyRegionInAscendingPagesEightToAnMsr) {
  ASSERT_EQ(FIXED_MTRR_PAGE_COUNT, 64u);
  uint32_t nextBase = 0xC0000;
  for (unsigned row = 0; row < FIXED_MTRR_PAGE_COUNT; ++row) {
    const FIXED_MTRR_PAGE& page = mFixedMtrrPageTable[row];
    SCOPED_TRACE(row);
    EXPECT_EQ(page.PageBase, nextBase);
    EXPECT_EQ(page.MsrOffset, 0x68 + row / 8);
    EXPECT_EQ(page.BitShift, 8 * (row % 8));
    nextBase = page.PageBase + page.PageLength;
  }
  EXPECT_EQ(nextBase, 0x100000u);
}

// ---------------------------------------------------------------------------
// A machine whose fixed-range MTRRs, SYSCFG, MTRRdefType and CR0 hold known
// values; the trace starts empty at the call.

class ShadowRamTest : public testing::Test {
 protected:
  void SetFixedMtrr(uint32_t msr, uint64_t value) { machine.cpu.PokeMsr(msr, value); }
  uint64_t FixedMtrr(uint32_t msr) const { return machine.cpu.PeekMsr(msr); }
  uint8_t TypeField(unsigned page) const {
    return static_cast<uint8_t>(FixedMtrr(kFirstFixedMtrr + page / 8) >> (8 * (page % 8)));
  }

  EFI_STATUS Enable(uint32_t address) {
    machine.trace.Clear();
    return EnableShadowRam(address);
  }

  // The processor events of the call, in order.
  std::vector<Event> ProcessorEvents() const {
    std::vector<Event> events;
    for (const Event& event : machine.trace.Events()) {
      switch (event.kind) {
        case EventKind::MsrRead:
        case EventKind::MsrWrite:
        case EventKind::Cr0Read:
        case EventKind::Cr0Write:
        case EventKind::Wbinvd:
          events.push_back(event);
          break;
        default:
          break;
      }
    }
    return events;
  }

  Machine machine;
};

struct AcceptedStretch {
  uint32_t address;
  unsigned firstPage;  // 0 = 0xC0000
  unsigned lastPage;
};

class ShadowRamAcceptedStretch : public ShadowRamTest,
                                 public testing::WithParamInterface<AcceptedStretch> {};

TEST_P(ShadowRamAcceptedStretch, SetsDramBitsOfExactlyThePagesTouched) {
  const AcceptedStretch& stretch = GetParam();
  ASSERT_EQ(Enable(stretch.address), EFI_SUCCESS);
  for (unsigned page = 0; page < 64; ++page) {
    SCOPED_TRACE(page);
    const bool inside = page >= stretch.firstPage && page <= stretch.lastPage;
    EXPECT_EQ(TypeField(page), inside ? kDramBits : 0u);
    const uint32_t address = 0xC0000 + page * 0x1000;
    EXPECT_EQ(machine.memory.ReadsDram(address), inside);
    EXPECT_EQ(machine.memory.WritesDram(address), inside);
  }
}

INSTANTIATE_TEST_SUITE_P(Stretches, ShadowRamAcceptedStretch,
                         testing::Values(AcceptedStretch{0xC0000, 0, 15},     // 0x268, 0x269
                                         AcceptedStretch{0xC0800, 0, 16},     // and 0x26A byte 0
                                         AcceptedStretch{0xD0000, 16, 31},
                                         AcceptedStretch{0xE1234, 33, 49},
                                         AcceptedStretch{0xEFFFF, 47, 63},
                                         AcceptedStretch{0xF0000, 48, 63}));  // 0x26E, 0x26F

class ShadowRamRejectedStretch : public ShadowRamTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(ShadowRamRejectedStretch, ReturnsInvalidParameterWithoutTouchingAnyRegister) {
  for (uint32_t msr = kFirstFixedMtrr; msr < kFirstFixedMtrr + kFixedMtrrCount; ++msr) {
    SetFixedMtrr(msr, 0x0606060606060606ull);
  }
  machine.cpu.PokeMsr(Processor::kMsrMtrrDefType, 0xC06);
  machine.cpu.SetCr0(kCr0Flat);
  const uint64_t syscfg = machine.cpu.PeekMsr(Processor::kMsrSyscfg);
  const unsigned wbinvd = machine.cpu.WbinvdCount();

  EXPECT_EQ(Enable(GetParam()), EFI_INVALID_PARAMETER);

  EXPECT_TRUE(ProcessorEvents().empty());
  EXPECT_EQ(machine.cpu.WbinvdCount(), wbinvd);
  EXPECT_EQ(machine.cpu.Cr0(), kCr0Flat);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrMtrrDefType), 0xC06u);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrSyscfg), syscfg);
  for (uint32_t msr = kFirstFixedMtrr; msr < kFirstFixedMtrr + kFixedMtrrCount; ++msr) {
    EXPECT_EQ(FixedMtrr(msr), 0x0606060606060606ull) << std::hex << msr;
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ShadowRamRejectedStretch,
                         testing::Values(0xF0001u, 0xF1000u, 0xFF000u, 0xFFFFFu, 0x100000u,
                                         0xFFFFFFFFu, 0xBFFFFu, 0xB0000u, 0x0u));

// ---------------------------------------------------------------------------
// Another vendor's processor has no RdDram/WrDram bits and raises #GP on
// SYSCFG (the bench's does, and an untaken fault fails the test): the call
// touches neither the caches nor any MSR and says the ROM cannot be loaded.

struct OtherVendor {
  const char* name;
  bench::CpuModel model;
  std::optional<bench::CpuidResult> leaf0;  // an override of the model's vendor
};

class ShadowRamOnAnotherVendor : public testing::TestWithParam<OtherVendor> {
 protected:
  static bench::MachineConfig Config() {
    bench::MachineConfig config;
    config.cpu = GetParam().model;
    return config;
  }
  Machine machine{Config()};
};

TEST_P(ShadowRamOnAnotherVendor, ReturnsLoadErrorWithoutTouchingAnyRegister) {
  if (GetParam().leaf0) machine.cpu.SetCpuid(0, *GetParam().leaf0);
  for (uint32_t msr = kFirstFixedMtrr; msr < kFirstFixedMtrr + kFixedMtrrCount; ++msr) {
    machine.cpu.PokeMsr(msr, 0x0606060606060606ull);
  }
  machine.cpu.SetCr0(kCr0Flat);
  for (const uint32_t address : {0xC0000u, 0xF0000u}) {
    SCOPED_TRACE(address);
    machine.trace.Clear();
    EXPECT_EQ(EnableShadowRam(address), 0x80000001u) << "EFI_LOAD_ERROR";
    for (const Event& event : machine.trace.Events()) {
      EXPECT_EQ(event.kind, EventKind::Cpuid) << "only the vendor is asked";
      EXPECT_EQ(event.address, 0u);
    }
    EXPECT_FALSE(machine.trace.Events().empty());
  }
  EXPECT_EQ(EnableShadowRam(0xF0001), EFI_INVALID_PARAMETER) << "a bad stretch is still that";
  EXPECT_TRUE(machine.cpu.MsrFaults().empty()) << bench::Describe(machine.cpu.MsrFaults());
  EXPECT_EQ(machine.cpu.WbinvdCount(), 0u);
  EXPECT_EQ(machine.cpu.Cr0(), kCr0Flat);
  for (uint32_t msr = kFirstFixedMtrr; msr < kFirstFixedMtrr + kFixedMtrrCount; ++msr) {
    EXPECT_EQ(machine.cpu.PeekMsr(msr), 0x0606060606060606ull) << std::hex << msr;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ShadowRamOnAnotherVendor,
    testing::Values(OtherVendor{"Intel", bench::CpuModel::IntelCore, std::nullopt},
                    // "HygonGenuine" on an otherwise AMD model: only "AuthenticAMD" counts.
                    OtherVendor{"Hygon", bench::CpuModel::AmdFamily17h,
                                bench::CpuidResult{0x0D, 0x6F677948, 0x656E6975, 0x6E65476E}}),
    [](const auto& vendor) { return std::string(vendor.param.name); });

// ---------------------------------------------------------------------------
// The register sequence.

Event Msr(EventKind kind, uint32_t index, uint64_t value) {
  return Event{.kind = kind, .address = index, .value = value};
}

std::string Describe(const Event& event) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s 0x%llx = 0x%llx", std::string(ToString(event.kind)).c_str(),
                static_cast<unsigned long long>(event.address),
                static_cast<unsigned long long>(event.value));
  return text;
}

TEST_F(ShadowRamTest, UpdatesTheMtrrsWithCachesOffAndEachMsrReadOnceAndWrittenOnce) {
  constexpr uint64_t kSyscfg = 0x0000000100040000ull;  // MtrrFixDramEn and a high bit
  machine.cpu.PokeMsr(Processor::kMsrSyscfg, kSyscfg);
  machine.cpu.PokeMsr(Processor::kMsrMtrrDefType, 0xC06);
  SetFixedMtrr(0x268, 0x0000000000000006ull);
  SetFixedMtrr(0x269, 0x1E00000000000000ull);
  SetFixedMtrr(0x26A, 0x0101010101010100ull);
  machine.cpu.SetCr0(kCr0Flat);

  ASSERT_EQ(Enable(0xC0800), EFI_SUCCESS);

  const std::vector<Event> expected = {
      {.kind = EventKind::Wbinvd},
      {.kind = EventKind::Cr0Read, .value = kCr0Flat},
      {.kind = EventKind::Cr0Write, .value = kCr0Flat | 0x60000000},
      {.kind = EventKind::Wbinvd},
      Msr(EventKind::MsrWrite, 0x2FF, 0),
      Msr(EventKind::MsrRead, 0xC0010010, kSyscfg),
      Msr(EventKind::MsrWrite, 0xC0010010, kSyscfg | 0xC0000),
      Msr(EventKind::MsrRead, 0x268, 0x0000000000000006ull),
      Msr(EventKind::MsrWrite, 0x268, 0x181818181818181Eull),
      Msr(EventKind::MsrRead, 0x269, 0x1E00000000000000ull),
      Msr(EventKind::MsrWrite, 0x269, 0x1E18181818181818ull),
      Msr(EventKind::MsrRead, 0x26A, 0x0101010101010100ull),
      Msr(EventKind::MsrWrite, 0x26A, 0x0101010101010118ull),
      Msr(EventKind::MsrWrite, 0xC0010010, kSyscfg),
      Msr(EventKind::MsrWrite, 0x2FF, 0xC00),
      {.kind = EventKind::Cr0Read, .value = kCr0Flat | 0x60000000},
      {.kind = EventKind::Cr0Write, .value = kCr0Flat},
      {.kind = EventKind::Wbinvd},
  };
  const std::vector<Event> actual = ProcessorEvents();
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Describe(actual[i]), Describe(expected[i]));
  }
}

TEST_F(ShadowRamTest, WritesOnlyTheTwoMsrsOfTheTopStretch) {
  ASSERT_EQ(Enable(0xF0000), EFI_SUCCESS);
  std::vector<uint64_t> fixedWrites;
  for (const Event& event : machine.trace.Of(EventKind::MsrWrite)) {
    if (event.address >= kFirstFixedMtrr && event.address < kFirstFixedMtrr + kFixedMtrrCount) {
      fixedWrites.push_back(event.address);
    }
  }
  EXPECT_EQ(fixedWrites, (std::vector<uint64_t>{0x26E, 0x26F}));
  EXPECT_EQ(FixedMtrr(0x26E), 0x1818181818181818ull);
  EXPECT_EQ(FixedMtrr(0x26F), 0x1818181818181818ull);
}

// ---------------------------------------------------------------------------
// End state.

TEST_F(ShadowRamTest, SetsBitsThreeAndFourAndKeepsEveryOtherBitOfTheTypeFields) {
  SetFixedMtrr(0x268, 0xE7061E0500040018ull);
  ASSERT_EQ(Enable(0xC0000), EFI_SUCCESS);
  // 0x00 -> 0x18, 0x1E stays, 0x05 -> 0x1D, 0xE7 -> 0xFF: types and bits 7:5 kept.
  EXPECT_EQ(FixedMtrr(0x268), 0xFF1E1E1D181C1818ull);
  EXPECT_EQ(FixedMtrr(0x269), 0x1818181818181818ull);
}

TEST_F(ShadowRamTest, LeavesMtrrDefTypeWithFixedRangesEnabledAndDefaultUncacheable) {
  machine.cpu.PokeMsr(Processor::kMsrMtrrDefType, 0xC06);
  ASSERT_EQ(Enable(0xC0000), EFI_SUCCESS);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrMtrrDefType), 0xC00u);
}

TEST_F(ShadowRamTest, ClearsCdAndNwEvenWhenSetOnEntryAndKeepsTheOtherCr0Bits) {
  machine.cpu.SetCr0(kCr0Flat | 0x60000000);
  ASSERT_EQ(Enable(0xF0000), EFI_SUCCESS);
  EXPECT_EQ(machine.cpu.Cr0(), kCr0Flat);
}

TEST_F(ShadowRamTest, ASecondCallForTheSameStretchLeavesTheSameState) {
  ASSERT_EQ(Enable(0xC0000), EFI_SUCCESS);
  std::array<uint64_t, kFixedMtrrCount> first{};
  for (uint32_t i = 0; i < kFixedMtrrCount; ++i) first[i] = FixedMtrr(kFirstFixedMtrr + i);
  const uint64_t syscfg = machine.cpu.PeekMsr(Processor::kMsrSyscfg);

  ASSERT_EQ(Enable(0xC0000), EFI_SUCCESS);
  for (uint32_t i = 0; i < kFixedMtrrCount; ++i) EXPECT_EQ(FixedMtrr(kFirstFixedMtrr + i), first[i]);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrSyscfg), syscfg);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrMtrrDefType), 0xC00u);
}

class ShadowRamSyscfg : public ShadowRamTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(ShadowRamSyscfg, IsRestoredAfterBeingOpenedForTheUpdate) {
  const uint64_t entry = GetParam();
  machine.cpu.PokeMsr(Processor::kMsrSyscfg, entry);
  ASSERT_EQ(Enable(0xC0000), EFI_SUCCESS);

  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrSyscfg), entry);
  std::vector<uint64_t> written;
  for (const Event& event : machine.trace.Of(EventKind::MsrWrite)) {
    if (event.address == Processor::kMsrSyscfg) written.push_back(event.value);
  }
  EXPECT_EQ(written, (std::vector<uint64_t>{entry | 0xC0000, entry}));
  // The DRAM bits went in although MtrrFixDramModEn may have been clear on
  // entry: they are written while it is set.
  EXPECT_EQ(FixedMtrr(0x268), 0x1818181818181818ull);
}

INSTANTIATE_TEST_SUITE_P(EntryValues, ShadowRamSyscfg,
                         testing::Values(0x0ull,                       // both clear
                                         0x40000ull,                   // MtrrFixDramEn only
                                         0xC0000ull,                   // both set
                                         0xFFFFFFFF00000700ull));      // high half and others
}  // namespace
