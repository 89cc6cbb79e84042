#include "Bench/Memory/PhysicalMemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Memory/Flash.h"
#include "FakeDevices.h"

namespace bench {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::RecordingMmio;

constexpr uint32_t kFixed4kC0000 = 0x268;
constexpr uint64_t kFixDramEn = Processor::kSyscfgMtrrFixDramEn;
constexpr uint64_t kFixDramModEn = Processor::kSyscfgMtrrFixDramModEn;
constexpr uint64_t kMtrrsOn = 0xC00;  // E and FE

// A processor answering the legacy routing and a memory that asks it.
class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() { memory.SetLegacyRouting(&cpu); }

  // Routes count legacy pages (4 KiB each) from first on to DRAM for reads
  // and writes.
  void ShadowPages(uint32_t first, uint32_t count) {
    cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn);
    cpu.PokeMsr(Processor::kMsrMtrrDefType, kMtrrsOn);
    for (uint32_t page = 0; page < count; ++page) {
      const uint32_t index = (first - 0xC0000) / 0x1000 + page;
      const uint32_t msr = kFixed4kC0000 + index / 8;
      cpu.PokeMsr(msr, cpu.PeekMsr(msr) | (uint64_t{0x18} << (8 * (index % 8))));
    }
  }

  std::vector<uint8_t> Dram(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = memory.PeekDram(address + i);
    return bytes;
  }

  Trace trace;
  Processor cpu{trace};
  PhysicalMemory memory{trace};
};

// ---------------------------------------------------------------------------
// The legacy region 0xC0000-0xFFFFF and the fixed-range MTRRs.

struct LegacyCase {
  std::string name;
  uint64_t syscfg;
  uint64_t mtrrDefType;
  uint8_t typeField;  // of the page at 0xC0000 (MSR 0x268, bits 7:0)
  bool readsDram;
  bool writesDram;
  friend void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }
};

class LegacyRoutingTest : public MemoryTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyRoutingTest, PageAtC0000FollowsTheTypeFieldAndTheEnables) {
  const LegacyCase& c = GetParam();
  cpu.PokeMsr(Processor::kMsrSyscfg, c.syscfg);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, c.mtrrDefType);
  cpu.PokeMsr(kFixed4kC0000, c.typeField);
  memory.PokeDram(0xC0000, std::array<uint8_t, 1>{0x5A});

  EXPECT_EQ(memory.ReadsDram(0xC0000), c.readsDram);
  EXPECT_EQ(memory.WritesDram(0xC0FFF), c.writesDram);
  EXPECT_EQ(memory.Read(0xC0000, 1), c.readsDram ? 0x5Au : 0xFFu);
  memory.Write(0xC0000, 1, 0x77);
  EXPECT_EQ(memory.PeekDram(0xC0000), c.writesDram ? 0x77 : 0x5A);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyRoutingTest,
    ::testing::Values(
        LegacyCase{"RdWrDram", kFixDramEn, kMtrrsOn, 0x18, true, true},
        LegacyCase{"RdDramOnly", kFixDramEn, kMtrrsOn, 0x10, true, false},
        LegacyCase{"WrDramOnly", kFixDramEn, kMtrrsOn, 0x08, false, true},
        LegacyCase{"NoDramBits", kFixDramEn, kMtrrsOn, 0x00, false, false},
        LegacyCase{"WriteBackWithDram", kFixDramEn, kMtrrsOn, 0x1E, true, true},
        LegacyCase{"WriteBackWithoutDram", kFixDramEn, kMtrrsOn, 0x06, false, false},
        LegacyCase{"ModEnDoesNotMatter", kFixDramEn | kFixDramModEn, kMtrrsOn, 0x18, true, true},
        LegacyCase{"FixDramEnClear", 0, kMtrrsOn, 0x18, false, false},
        LegacyCase{"OnlyModEnSet", kFixDramModEn, kMtrrsOn, 0x18, false, false},
        LegacyCase{"FixedRangeMtrrsOff", kFixDramEn, 0x800, 0x18, false, false},
        LegacyCase{"AllMtrrsOff", kFixDramEn, 0x400, 0x18, false, false},
        LegacyCase{"DefTypeZero", kFixDramEn, 0, 0x18, false, false}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(MemoryTest, EachLegacyPageFollowsItsOwnTypeField) {
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, kMtrrsOn);
  for (uint32_t page = 0; page < 64; ++page) {
    for (uint32_t msr = 0x268; msr <= 0x26F; ++msr) cpu.PokeMsr(msr, 0);
    cpu.PokeMsr(0x268 + page / 8, uint64_t{0x18} << (8 * (page % 8)));
    std::vector<bool> routed, expected;
    for (uint32_t other = 0; other < 64; ++other) {
      routed.push_back(memory.ReadsDram(0xC0000 + other * 0x1000 + 0x800));
      expected.push_back(other == page);
    }
    EXPECT_EQ(routed, expected) << "page 0x" << std::hex << 0xC0000 + page * 0x1000;
  }
}

TEST_F(MemoryTest, LegacyPageNotInDramIsOfferedToTheDevices) {
  RecordingMmio rom(0xC0000, 0x8000);
  memory.Attach(&rom);
  EXPECT_EQ(memory.Read(0xC0010, 1), RecordingMmio::Seed(0xC0010));
  memory.Write(0xC0020, 2, 0xBEEF);
  EXPECT_EQ(rom.Byte(0xC0020), 0xEF);
  EXPECT_EQ(memory.PeekDram(0xC0020), 0);

  ShadowPages(0xC0000, 1);
  const std::size_t accesses = rom.Log().size();
  memory.Write(0xC0020, 1, 0x42);
  EXPECT_EQ(memory.Read(0xC0020, 1), 0x42u);
  EXPECT_EQ(rom.Log().size(), accesses) << "a shadowed page must not reach the device";
}

// ---------------------------------------------------------------------------
// The VGA window and the BIOS alias.

TEST_F(MemoryTest, VgaWindowWithoutADeviceIsOpenBus) {
  // Fixed-range MTRRs for 0x00000-0xBFFFF do not route anything on the bench.
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn | kFixDramModEn);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, kMtrrsOn);
  cpu.PokeMsr(0x259, 0x1E1E1E1E1E1E1E1Eull);
  cpu.PokeMsr(0x250, 0);
  memory.PokeDram(0xA0000, std::array<uint8_t, 2>{0x11, 0x22});

  EXPECT_EQ(memory.Read(0xA0000, 1), 0xFFu);
  EXPECT_EQ(memory.Read(0xB8000, 2), 0xFFFFu);
  EXPECT_EQ(memory.Read(0xBFFFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(memory.Read(0xB0000, 8), ~uint64_t{0});
  memory.Write(0xA0000, 1, 0x99);
  EXPECT_EQ(memory.PeekDram(0xA0000), 0x11);
  EXPECT_FALSE(memory.ReadsDram(0xB8000));
  EXPECT_FALSE(memory.WritesDram(0xB8000));
  // Conventional memory below it stays DRAM whatever MTRR 0x250 holds.
  memory.Write(0x50000, 4, 0x01020304);
  EXPECT_EQ(memory.Read(0x50000, 4), 0x01020304u);
}

TEST_F(MemoryTest, VgaWindowReachesAClaimingDevice) {
  RecordingMmio vga(0xA0000, 0x20000);
  memory.Attach(&vga);
  memory.Write(0xB8000, 2, 0x0741);
  EXPECT_EQ(vga.Byte(0xB8000), 0x41);
  EXPECT_EQ(vga.Byte(0xB8001), 0x07);
  EXPECT_EQ(memory.Read(0xB8000, 2), 0x0741u);
  EXPECT_EQ(memory.PeekDram(0xB8000), 0);
}

class BiosAliasTest : public MemoryTest {
 protected:
  BiosAliasTest() {
    memory.Attach(&flash);
    flash.Program(0xFFFE0000, std::array<uint8_t, 4>{'B', 'I', 'O', 'S'});
    flash.Program(0xFFFFFFF0, std::array<uint8_t, 5>{0xEA, 0x5B, 0xE0, 0x00, 0xF0});
  }
  Flash flash{0xFF000000, 0x01000000};
};

TEST_F(BiosAliasTest, TopOfFlashAnswersE0000ToFFFFF) {
  EXPECT_EQ(memory.Read(0xE0000, 4), 0x534F4942u);  // "BIOS"
  EXPECT_EQ(memory.Read(0xFFFF0, 1), 0xEAu);
  EXPECT_EQ(memory.Read(0xFFFF1, 4), 0xF000E05Bu);
  EXPECT_EQ(memory.Read(0xEFFF0, 8), ~uint64_t{0});  // erased flash
}

TEST_F(BiosAliasTest, C0000ToDFFFFHasNoAlias) {
  flash.Program(0xFFFC0000, std::array<uint8_t, 4>{1, 2, 3, 4});
  EXPECT_EQ(memory.Read(0xC0000, 4), 0xFFFFFFFFu);
  EXPECT_EQ(memory.Read(0xDFFFC, 4), 0xFFFFFFFFu);
}

TEST_F(BiosAliasTest, WritesToTheAliasAreDropped) {
  memory.Write(0xE0000, 4, 0x11223344);
  EXPECT_EQ(memory.Read(0xE0000, 4), 0x534F4942u);
  EXPECT_EQ(memory.PeekDram(0xE0000), 0);
  EXPECT_EQ(flash.Peek(0xFFFE0000), 'B');
}

TEST_F(BiosAliasTest, ShadowedPageHidesTheAlias) {
  ShadowPages(0xF0000, 16);
  memory.Write(0xFFFF0, 1, 0xCB);
  EXPECT_EQ(memory.Read(0xFFFF0, 1), 0xCBu);
  EXPECT_EQ(memory.Read(0xE0000, 4), 0x534F4942u) << "0xE0000 is not shadowed";
}

TEST_F(BiosAliasTest, DeviceClaimingTheLegacyRangeComesFirst) {
  RecordingMmio device(0xE0000, 0x1000);
  memory.Attach(&device);
  EXPECT_EQ(memory.Read(0xE0000, 1), RecordingMmio::Seed(0xE0000));
}

// ---------------------------------------------------------------------------
// DRAM, TOP_MEM and MMIO.

TEST_F(MemoryTest, DramAboveOneMiBUpToTopOfMemoryThenMmio) {
  memory.SetTopOfMemory(0x40000000);
  memory.Write(0x100000, 4, 0xCAFEF00D);
  memory.Write(0x3FFFFFF8, 8, 0x0123456789ABCDEFull);
  EXPECT_EQ(memory.Read(0x100000, 4), 0xCAFEF00Du);
  EXPECT_EQ(memory.Read(0x3FFFFFF8, 8), 0x0123456789ABCDEFull);
  EXPECT_EQ(memory.PeekDram(0x3FFFFFFF), 0x01);
  EXPECT_TRUE(memory.ReadsDram(0x3FFFF000));

  memory.Write(0x40000000, 4, 0x12345678);
  EXPECT_EQ(memory.PeekDram(0x40000000), 0) << "above TOP_MEM is not DRAM";
  EXPECT_EQ(memory.Read(0x40000000, 4), 0xFFFFFFFFu);
  EXPECT_FALSE(memory.ReadsDram(0x40000000));

  RecordingMmio bar(0x40000000, 0x1000);
  memory.Attach(&bar);
  memory.Write(0x40000008, 8, 0x1122334455667788ull);
  EXPECT_EQ(memory.Read(0x40000008, 8), 0x1122334455667788ull);
  ASSERT_EQ(bar.Log().size(), 2u);
  EXPECT_EQ(bar.Log()[0].size, 8u) << "a naturally sized access reaches the device whole";
}

TEST_F(MemoryTest, UntouchedDramReadsZero) {
  EXPECT_EQ(memory.Read(0x7654320, 8), 0u);
  EXPECT_EQ(memory.PeekDram(0x7654321), 0);
}

TEST_F(MemoryTest, TopOfMemoryMustBePageAlignedAndBelowFourGiB) {
  EXPECT_THROW(memory.SetTopOfMemory(0x40000800), std::invalid_argument);
  EXPECT_THROW(memory.SetTopOfMemory(0x100001000ull), std::invalid_argument);
  EXPECT_NO_THROW(memory.SetTopOfMemory(0x100000000ull));
  EXPECT_EQ(memory.TopOfMemory(), 0x100000000ull);
}

TEST_F(MemoryTest, DramChunkIsZeroedAndKeepsItsHostAddress) {
  uint8_t* chunk = memory.DramChunk(0x00345678);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(std::count(chunk, chunk + PhysicalMemory::kChunkSize, 0), PhysicalMemory::kChunkSize);
  memory.Write(0x00345678, 2, 0xA55A);
  EXPECT_EQ(chunk[0x45678], 0x5A);
  for (uint32_t mib = 0x10; mib < 0x40; ++mib) memory.Write(mib << 20, 1, 1);
  EXPECT_EQ(memory.DramChunk(0x00300000), chunk);
  chunk[0x45680] = 0x77;
  EXPECT_EQ(memory.Read(0x00345680, 1), 0x77u);
}

// ---------------------------------------------------------------------------
// Accesses split at pages and regions.

TEST_F(MemoryTest, AccessAcrossAPageReachesBothPages) {
  memory.Write(0x1FFE, 4, 0x44332211);
  EXPECT_THAT(Dram(0x1FFE, 4), ElementsAre(0x11, 0x22, 0x33, 0x44));
  EXPECT_EQ(memory.Read(0x1FFE, 4), 0x44332211u);
  memory.Write(0x2FFF, 8, 0x8877665544332211ull);
  EXPECT_EQ(memory.Read(0x2FFF, 8), 0x8877665544332211ull);
}

TEST_F(MemoryTest, AccessAcrossIntoTheVgaWindowSplitsAtTheBoundary) {
  memory.PokeDram(0x9FFFE, std::array<uint8_t, 2>{0x11, 0x22});
  EXPECT_EQ(memory.Read(0x9FFFE, 4), 0xFFFF2211u);
  memory.Write(0x9FFFE, 4, 0xDDCCBBAA);
  EXPECT_THAT(Dram(0x9FFFE, 4), ElementsAre(0xAA, 0xBB, 0x00, 0x00));
}

TEST_F(MemoryTest, AccessAcrossTopOfMemorySplitsIntoDramAndDevice) {
  memory.SetTopOfMemory(0x40000000);
  RecordingMmio bar(0x40000000, 0x1000);
  memory.Attach(&bar);
  memory.Write(0x3FFFFFFE, 4, 0xDDCCBBAA);
  EXPECT_THAT(Dram(0x3FFFFFFE, 2), ElementsAre(0xAA, 0xBB));
  EXPECT_EQ(bar.Byte(0x40000000), 0xCC);
  EXPECT_EQ(bar.Byte(0x40000001), 0xDD);
  for (const auto& access : bar.Log()) EXPECT_EQ(access.size, 1u);
  EXPECT_EQ(memory.Read(0x3FFFFFFE, 4), 0xDDCCBBAAu);
}

TEST_F(MemoryTest, OddSizesTouchOnlyTheirBytes) {
  memory.PokeDram(0x5000, std::array<uint8_t, 4>{9, 9, 9, 9});
  memory.Write(0x5000, 3, 0xFF332211);
  EXPECT_THAT(Dram(0x5000, 4), ElementsAre(0x11, 0x22, 0x33, 9));
  EXPECT_EQ(memory.Read(0x5000, 3), 0x332211u);
  EXPECT_THROW(memory.Read(0x5000, 0), std::invalid_argument);
  EXPECT_THROW(memory.Write(0x5000, 9, 0), std::invalid_argument);
}

TEST_F(MemoryTest, BufferAccessesGiveDevicesOnlyAlignedInPageAccesses) {
  memory.SetTopOfMemory(0x40000000);
  RecordingMmio bar(0x40000000, 0x2000);
  memory.Attach(&bar);
  std::vector<uint8_t> bytes(29);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0x30});
  const uint32_t at = 0x40000FF3;  // odd, and crossing a page
  memory.WriteBytes(at, bytes);
  std::vector<uint8_t> back(bytes.size());
  memory.ReadBytes(at, back);

  EXPECT_EQ(back, bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bar.Byte(at + i), bytes[i]);
  for (const auto& access : bar.Log()) {
    EXPECT_THAT(access.size, ::testing::AnyOf(1u, 2u, 4u, 8u));
    EXPECT_EQ(access.address % access.size, 0u) << std::hex << access.address;
    EXPECT_EQ(access.address / 0x1000, (access.address + access.size - 1) / 0x1000);
  }
}

// ---------------------------------------------------------------------------
// Fill and Copy.

struct CopyCase {
  std::string name;
  uint32_t destination;
  uint32_t source;
  uint32_t length;
  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
};

class CopyTest : public MemoryTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, MovesLikeMemmoveAndIsTracedOnce) {
  const CopyCase& c = GetParam();
  const uint32_t low = std::min(c.destination, c.source);
  const uint32_t span = std::max(c.destination, c.source) + c.length - low + 16;
  std::vector<uint8_t> image(span);
  for (uint32_t i = 0; i < span; ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
  memory.PokeDram(low, image);
  std::vector<uint8_t> expected = image;
  std::memmove(expected.data() + (c.destination - low), expected.data() + (c.source - low), c.length);
  trace.Clear();

  memory.Copy(c.destination, c.source, c.length, Actor::Module);

  EXPECT_EQ(Dram(low, span), expected);
  ASSERT_EQ(trace.Size(), 1u);
  const Event& event = trace.Events()[0];
  EXPECT_EQ(event.kind, EventKind::MemCopy);
  EXPECT_EQ(event.actor, Actor::Module);
  EXPECT_EQ(event.address, c.destination);
  EXPECT_EQ(event.value, c.source);
  EXPECT_EQ(event.extra, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyTest,
    ::testing::Values(CopyCase{"Disjoint", 0x300000, 0x200123, 0x1234},
                      CopyCase{"DestinationJustAboveSource", 0x200103, 0x200100, 0x2000},
                      CopyCase{"DestinationJustBelowSource", 0x200100, 0x200103, 0x2000},
                      CopyCase{"OverlapOneByteAbove", 0x200000 + 0x1FFF, 0x200000, 0x2000},
                      CopyCase{"OverlapOneByteBelow", 0x200000, 0x200000 + 0x1FFF, 0x2000},
                      CopyCase{"AboveByMoreThanABlock", 0x201001, 0x200000, 0x3000},
                      CopyCase{"BelowByMoreThanABlock", 0x200000, 0x201001, 0x3000},
                      CopyCase{"AcrossAChunk", 0x1FF800, 0x1FF000, 0x1800},
                      CopyCase{"SameRange", 0x200000, 0x200000, 0x100},
                      CopyCase{"Empty", 0x200010, 0x200000, 0}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(MemoryTest, CopyShadowsFlashIntoTheLegacyRegion) {
  Flash flash(0xFF000000, 0x01000000);
  memory.Attach(&flash);
  std::vector<uint8_t> rom(0x1800);
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i ^ (i >> 8));
  rom[0] = 0x55;
  rom[1] = 0xAA;
  flash.Program(0xFF000000, rom);
  ShadowPages(0xC0000, 2);

  memory.Copy(0xC0000, 0xFF000000, static_cast<uint32_t>(rom.size()), Actor::Module);

  EXPECT_EQ(Dram(0xC0000, static_cast<uint32_t>(rom.size())), rom);
  EXPECT_EQ(memory.Read(0xC0000, 2), 0xAA55u);
}

TEST_F(MemoryTest, FillCrossesChunksAndIsTracedOnce) {
  memory.PokeDram(0x1FFFEF, std::vector<uint8_t>(0x22, 0x11));
  trace.Clear();
  memory.Fill(0x1FFFF0, 0x20, 0xAB, Actor::Module);

  EXPECT_EQ(memory.PeekDram(0x1FFFEF), 0x11);
  EXPECT_EQ(Dram(0x1FFFF0, 0x20), std::vector<uint8_t>(0x20, 0xAB));
  EXPECT_EQ(memory.PeekDram(0x200010), 0x11);
  ASSERT_EQ(trace.Size(), 1u);
  const Event& event = trace.Events()[0];
  EXPECT_EQ(event.kind, EventKind::MemFill);
  EXPECT_EQ(event.actor, Actor::Module);
  EXPECT_EQ(event.address, 0x1FFFF0u);
  EXPECT_EQ(event.value, 0xABu);
  EXPECT_EQ(event.extra, 0x20u);
}

TEST_F(MemoryTest, FillFollowsTheRouting) {
  RecordingMmio vga(0xA0000, 0x20000);
  memory.Attach(&vga);
  memory.PokeDram(0x9FFF0, std::vector<uint8_t>(0x20, 0x11));
  memory.Fill(0x9FFF8, 0x10, 0x00);
  EXPECT_EQ(Dram(0x9FFF0, 0x10),
            (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(memory.PeekDram(0xA0000), 0x11) << "the VGA window is not DRAM";
  for (uint32_t a = 0xA0000; a < 0xA0008; ++a) EXPECT_EQ(vga.Byte(a), 0);
  EXPECT_EQ(vga.Byte(0xA0008), RecordingMmio::Seed(0xA0008));
}

// ---------------------------------------------------------------------------
// Tracing of module accesses.

TEST_F(MemoryTest, OnlyModuleAccessesAreTraced) {
  memory.Write(0x8000, 4, 0x11111111, Actor::Bench);
  memory.Write(0x8000, 4, 0x22222222, Actor::Emulator);
  memory.Read(0x8000, 4, Actor::Emulator);
  EXPECT_EQ(trace.Size(), 0u);

  memory.Write(0x8000, 2, 0xABCD, Actor::Module);
  memory.Read(0x8000, 4, Actor::Module);
  ASSERT_EQ(trace.Size(), 2u);
  const Event& write = trace.Events()[0];
  const Event& read = trace.Events()[1];
  EXPECT_EQ(write.kind, EventKind::MemWrite);
  EXPECT_EQ(write.width, 2);
  EXPECT_EQ(write.address, 0x8000u);
  EXPECT_EQ(write.value, 0xABCDu);
  EXPECT_EQ(read.kind, EventKind::MemRead);
  EXPECT_EQ(read.width, 4);
  EXPECT_EQ(read.value, 0x2222ABCDu);
}

TEST_F(MemoryTest, ModuleBufferAccessIsOneEvent) {
  const std::array<uint8_t, 12> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  memory.WriteBytes(0x9000, bytes, Actor::Module);
  std::array<uint8_t, 3> back{};
  memory.ReadBytes(0x9001, back, Actor::Module);

  EXPECT_THAT(back, ElementsAre(2, 3, 4));
  ASSERT_EQ(trace.Size(), 2u);
  EXPECT_EQ(trace.Events()[0].kind, EventKind::MemWrite);
  EXPECT_EQ(trace.Events()[0].width, 0);
  EXPECT_EQ(trace.Events()[0].extra, 12u);
  EXPECT_EQ(trace.Events()[0].value, 0x0807060504030201ull);
  EXPECT_EQ(trace.Events()[1].kind, EventKind::MemRead);
  EXPECT_EQ(trace.Events()[1].extra, 3u);
  EXPECT_EQ(trace.Events()[1].value, 0x040302u);
}

// ---------------------------------------------------------------------------
// Pages written from the host side.

TEST_F(MemoryTest, HostWrittenPagesAreReportedOnceUntilTaken) {
  memory.SetTopOfMemory(0x40000000);
  memory.Write(0x10010, 4, 1);                                // page 0x10000
  memory.Write(0x10020, 4, 2, Actor::Module);                 // same page again
  memory.Write(0x11000, 1, 3, Actor::Module);                 // 0x11000
  memory.PokeDram(0x22FFF, std::array<uint8_t, 2>{1, 2});     // 0x22000 and 0x23000
  memory.Fill(0x30800, 0x1000, 0xEE);                         // 0x30000 and 0x31000
  memory.Copy(0x40000, 0x10000, 0x10);                        // 0x40000
  memory.WriteBytes(0x50000, std::array<uint8_t, 1>{7});      // 0x50000
  memory.Write(0x60000, 4, 4, Actor::Emulator);               // the emulator's own
  memory.Write(0x40000000, 4, 5);                             // MMIO, not DRAM
  memory.Write(0xC0000, 1, 6);                                // legacy page not in DRAM

  EXPECT_THAT(memory.TakeHostWrittenPages(),
              ElementsAre(0x10000u, 0x11000u, 0x22000u, 0x23000u, 0x30000u, 0x31000u, 0x40000u,
                          0x50000u));
  EXPECT_THAT(memory.TakeHostWrittenPages(), IsEmpty());
  memory.Write(0x10000, 1, 9);
  ShadowPages(0xC0000, 1);
  memory.Write(0xC0000, 1, 6);
  EXPECT_THAT(memory.TakeHostWrittenPages(), ElementsAre(0x10000u, 0xC0000u));
}

// ---------------------------------------------------------------------------
// Pages that may have been written, and reset.

// Each way of writing DRAM, and the page it must mark.
struct DramWriter {
  const char* name;
  uint32_t page;
  void (*write)(PhysicalMemory& memory);
  bool lends = false;  // hands out a pointer that outlives a reset
};

std::ostream& operator<<(std::ostream& out, const DramWriter& writer) { return out << writer.name; }

const DramWriter kDramWriters[] = {
    {"ModuleWrite", 0x00010000, [](PhysicalMemory& m) { m.Write(0x00010FFC, 4, 1, Actor::Module); }},
    {"BenchWrite", 0x00011000, [](PhysicalMemory& m) { m.Write(0x00011000, 1, 2); }},
    {"EmulatorWrite", 0x00012000, [](PhysicalMemory& m) { m.Write(0x00012800, 8, 3, Actor::Emulator); }},
    {"WriteAcrossPages", 0x00013000, [](PhysicalMemory& m) { m.Write(0x00013FFE, 4, ~0u); }},
    {"WriteBytes", 0x00200000, [](PhysicalMemory& m) { m.WriteBytes(0x00200010, std::array<uint8_t, 2>{5, 6}); }},
    {"Fill", 0x00300000, [](PhysicalMemory& m) { m.Fill(0x00300000, 0x1000, 0xEE, Actor::Module); }},
    {"ZeroFillOfAWrittenPage", 0x00301000,
     [](PhysicalMemory& m) {
       m.Write(0x00301008, 1, 1);
       m.Fill(0x00301000, 0x4, 0);  // byte 8 keeps the mark of the write
     }},
    {"Copy", 0x00400000,
     [](PhysicalMemory& m) {
       m.Write(0x00500000, 4, 0x01020304);
       m.Copy(0x00400000, 0x00500000, 4);
     }},
    {"PokeDram", 0x01000000, [](PhysicalMemory& m) { m.PokeDram(0x01000004, std::array<uint8_t, 1>{9}); }},
    {"DramChunkLendsTheChunk", 0x020FF000, [](PhysicalMemory& m) { m.DramChunk(0x02000000)[0xFF123] = 7; },
     true},
};

class DramWriterTest : public MemoryTest, public ::testing::WithParamInterface<DramWriter> {};

TEST_P(DramWriterTest, MarksItsPageAndResetZeroesIt) {
  memory.SetTopOfMemory(0x40000000);
  const DramWriter& writer = GetParam();
  EXPECT_FALSE(memory.DramPageMayBeWritten(writer.page));
  writer.write(memory);
  EXPECT_TRUE(memory.DramPageMayBeWritten(writer.page));
  EXPECT_FALSE(memory.DramPageMayBeWritten(0x00800000)) << "an untouched chunk";
  EXPECT_FALSE(memory.DramPageMayBeWritten(0x3FFFF000)) << "an untouched chunk at the top";
  bool wroteSomething = false;
  for (uint32_t i = 0; i < 0x1000; ++i) wroteSomething = wroteSomething || memory.PeekDram(writer.page + i) != 0;
  EXPECT_TRUE(wroteSomething);

  memory.Reset();
  // A lent chunk stays lent: its pointer may be written through after the
  // reset too, so its pages never count as untouched again.
  EXPECT_EQ(memory.DramPageMayBeWritten(writer.page), writer.lends);
  for (uint32_t i = 0; i < 0x1000; ++i) {
    ASSERT_EQ(memory.PeekDram(writer.page + i), 0) << std::hex << writer.page + i;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, DramWriterTest, ::testing::ValuesIn(kDramWriters),
                         [](const ::testing::TestParamInfo<DramWriter>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(MemoryTest, AZeroFillAfterAResetReachesWhatALentPointerWrote) {
  uint8_t* low = memory.DramChunk(0);
  memory.Reset();
  low[0x5000] = 0xAA;  // the pointer from before the reset is still good
  memory.Fill(0x00005000, 0x1000, 0x00);
  EXPECT_EQ(memory.PeekDram(0x5000), 0);
  EXPECT_TRUE(memory.DramPageMayBeWritten(0x5000));
}

TEST_F(MemoryTest, ZeroFillClearsWrittenPagesAndLeavesUntouchedOnesUntouched) {
  memory.Write(0x00005FF0, 8, ~uint64_t{0});
  memory.Fill(0x00004000, 0x4000, 0x00);  // 0x4000-0x7FFF: only 0x5000 was written
  EXPECT_EQ(memory.Read(0x00005FF0, 8), 0u);
  for (uint32_t page = 0x4000; page < 0x8000; page += 0x1000) {
    EXPECT_EQ(memory.DramPageMayBeWritten(page), page == 0x5000) << std::hex << page;
    for (uint32_t at = page; at < page + 0x1000; ++at) ASSERT_EQ(memory.PeekDram(at), 0);
  }
  memory.Fill(0x00006000, 0x10, 0x01);
  EXPECT_TRUE(memory.DramPageMayBeWritten(0x6000));
  memory.Fill(0x00006000, 0x10, 0x00);
  EXPECT_EQ(memory.PeekDram(0x6000), 0) << "a page once written is cleared by a zero fill";
  // Through a lent chunk's pointer every page may hold data: zeros are stored.
  uint8_t* low = memory.DramChunk(0);
  low[0x9000] = 0x66;
  memory.Fill(0x00009000, 1, 0x00);
  EXPECT_EQ(low[0x9000], 0);
}

TEST_F(MemoryTest, OnlyTheWrittenPagesOfAChunkMayBeWritten) {
  memory.Write(0x00005000, 1, 1);
  memory.Fill(0x00007800, 0x1000, 2);  // 0x7000 and 0x8000
  for (uint32_t page = 0; page < 0x100000; page += 0x1000) {
    const bool written = page == 0x5000 || page == 0x7000 || page == 0x8000;
    EXPECT_EQ(memory.DramPageMayBeWritten(page + 0x123), written) << std::hex << page;
  }
  (void)memory.DramChunk(0x00010000);
  for (uint32_t page = 0; page < 0x100000; page += 0x1000) {
    EXPECT_TRUE(memory.DramPageMayBeWritten(page)) << "a lent chunk, page " << std::hex << page;
  }
}

TEST_F(MemoryTest, ResetZeroesAllDramAndKeepsLentChunksAtTheirAddress) {
  memory.SetTopOfMemory(0x40000000);
  uint8_t* low = memory.DramChunk(0);
  std::fill_n(low, PhysicalMemory::kChunkSize, 0xA5);  // every page, behind the memory's back
  for (uint32_t mib = 1; mib < 64; mib += 7) memory.Fill(mib << 20, 0x3000, static_cast<uint8_t>(mib));
  memory.Write(0x3FFFFFF8, 8, ~uint64_t{0}, Actor::Emulator);

  memory.Reset();
  EXPECT_EQ(memory.DramChunk(0), low) << "a chunk keeps its host address";
  EXPECT_EQ(std::count(low, low + PhysicalMemory::kChunkSize, 0), PhysicalMemory::kChunkSize);
  for (uint32_t mib = 1; mib < 64; mib += 7) {
    for (uint32_t at = mib << 20; at < (mib << 20) + 0x3000; ++at) ASSERT_EQ(memory.PeekDram(at), 0);
  }
  EXPECT_EQ(memory.PeekDram(0x3FFFFFFF), 0);
  // Still usable: writes land and read back.
  memory.Write(0x00100000, 4, 0x11223344);
  EXPECT_EQ(memory.Read(0x00100000, 4), 0x11223344u);
}

// More written than a reset keeps mapped: the long runs go back to the host
// and short ones are cleared; all of it reads zero and counts as untouched.
TEST_F(MemoryTest, ResetAfterWritesBeyondWhatItKeepsZeroesThemAll) {
  memory.SetTopOfMemory(0x40000000);
  constexpr uint32_t kBase = 0x04000000;
  constexpr uint32_t kLength = 96u << 20;
  memory.Fill(kBase, kLength, 0x5A);
  memory.Write(kBase + kLength + 0x1008, 8, ~uint64_t{0});  // a run of one page
  memory.Reset();
  for (uint32_t at = kBase; at < kBase + kLength; at += 0x7FF9) {
    ASSERT_EQ(memory.PeekDram(at), 0) << std::hex << at;
    ASSERT_FALSE(memory.DramPageMayBeWritten(at)) << std::hex << at;
  }
  EXPECT_EQ(memory.PeekDram(kBase + kLength - 1), 0);
  EXPECT_EQ(memory.Read(kBase + kLength + 0x1008, 8), 0u);
  memory.Write(kBase, 4, 0x11223344);
  EXPECT_EQ(memory.Read(kBase, 4), 0x11223344u);
}

TEST_F(MemoryTest, ResetForgetsDevicesRoutingGuardTopOfMemoryAndHostWrittenPages) {
  RecordingMmio device(0x80000000, 0x1000);
  memory.Attach(&device);
  memory.SetTopOfMemory(0x40000000);
  ShadowPages(0xC0000, 1);
  memory.Write(0xC0000, 1, 0x42);  // DRAM while the processor routes it there
  memory.Write(0x10000, 1, 1);

  memory.Reset();
  EXPECT_EQ(memory.TopOfMemory(), 0x80000000u);
  EXPECT_EQ(memory.Guard(), nullptr);
  EXPECT_THAT(memory.TakeHostWrittenPages(), IsEmpty());
  EXPECT_EQ(memory.Read(0x80000000, 1), 0xFFu) << "the device is no longer attached";
  EXPECT_THAT(device.Log(), IsEmpty());
  EXPECT_FALSE(memory.WritesDram(0xC0000)) << "no legacy routing: the legacy region is not DRAM";
  memory.Write(0x10000, 1, 1);
  EXPECT_THAT(memory.TakeHostWrittenPages(), ElementsAre(0x10000u));
}

}  // namespace
}  // namespace bench
