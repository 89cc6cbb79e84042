// Memory as emulated code sees it: PhysicalMemory's routing for every access
// (VGA window, legacy region by the MTRRs, DRAM, open bus), code run from
// wherever DRAM holds it, and code the host rewrites between calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "EmulatorFixture.h"

namespace emulator_test {
namespace {

namespace fn = guest::functions;
namespace mm = bench::memory_map;
using bench::Actor;
using ::testing::HasSubstr;

constexpr uint32_t kOpenBus = 0xFFFFFFFF;
constexpr uint32_t kPattern = 0x11223344;  // what the Write* functions store

// RAM behind the VGA window, as a display controller would decode it.
class VgaWindow : public bench::MmioDevice {
 public:
  struct Access {
    uint32_t address;
    unsigned size;
    uint64_t value;
    friend bool operator==(const Access&, const Access&) = default;
  };
  bool MmioRead(uint32_t address, unsigned size, uint64_t& value) override {
    if (!Decodes(address)) return false;
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint64_t{bytes_[address - kBase + i]} << (8 * i);
    return true;
  }
  bool MmioWrite(uint32_t address, unsigned size, uint64_t value) override {
    if (!Decodes(address)) return false;
    writes.push_back({address, size, value});
    for (unsigned i = 0; i < size; ++i) bytes_[address - kBase + i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
  }
  std::vector<Access> writes;

 private:
  static constexpr uint32_t kBase = 0xA0000;
  static bool Decodes(uint32_t address) { return address >= kBase && address < 0xC0000; }
  std::array<uint8_t, 0x20000> bytes_{};
};

TEST_F(EmulatorTest, VgaWindowWriteWithNoDeviceIsDroppedAndReadsOpenBus) {
  const CallResult result = Call(fn::kWriteThenRead, 0xB8000);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, kOpenBus);
  EXPECT_EQ(PeekDword(0xB8000), 0u) << "the window is never DRAM";
}

TEST_F(EmulatorTest, VgaWindowReachesTheDeviceThatDecodesIt) {
  VgaWindow window;
  memory.Attach(&window);
  const CallResult result = Call(fn::kWriteThenRead, 0xB8000);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, kPattern);
  EXPECT_THAT(window.writes, ::testing::ElementsAre(VgaWindow::Access{0xB8000, 4, kPattern}));
}

TEST_F(EmulatorTest, WideAccessesToTheWindowArriveWhole) {
  VgaWindow window;
  memory.Attach(&window);
  const CallResult result = Call(fn::kWriteThenReadQword, 0xB8010);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, 0x44332211u);
  uint64_t stored = 0;
  ASSERT_TRUE(window.MmioRead(0xB8010, 8, stored));
  EXPECT_EQ(stored, 0x8877665544332211u);
}

TEST_F(EmulatorTest, AccessAcrossDramAndTheWindowIsRoutedByteByByte) {
  PokeDword(0x9FFFC, 0x34120000);  // 0x12 0x34 at 0x9FFFE, 0x9FFFF
  const CallResult result = Call(fn::kReadAcrossPages, 0xA0000);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, 0xFFFF3412u);
}

struct LegacyCase {
  const char* name;
  uint8_t dramBits;
  uint32_t read;       // what a read gives
  uint32_t dramAfter;  // what DRAM holds after a write
  friend std::ostream& operator<<(std::ostream& out, const LegacyCase& c) { return out << c.name; }
};

class LegacyPage : public EmulatorTest, public ::testing::WithParamInterface<LegacyCase> {
 protected:
  static constexpr uint32_t kPage = 0xC4000;
  static constexpr uint32_t kDram = 0x5A5A5A5A;
  LegacyPage() {
    PokeDword(kPage, kDram);
    RouteLegacyPage(kPage, GetParam().dramBits);
  }
};

TEST_P(LegacyPage, ReadsAndWritesGoWhereTheMtrrsRouteThem) {
  const CallResult read = Call(fn::kReadDword, kPage);
  ASSERT_EQ(read.outcome, CallOutcome::Returned) << read.detail;
  EXPECT_EQ(read.eax, GetParam().read);

  const CallResult write = Call(fn::kWriteDword, kPage);
  ASSERT_EQ(write.outcome, CallOutcome::Returned) << write.detail;
  EXPECT_EQ(PeekDword(kPage), GetParam().dramAfter);
}

INSTANTIATE_TEST_SUITE_P(Routing, LegacyPage,
                         ::testing::Values(LegacyCase{"ReadWriteDram", kReadDram | kWriteDram, 0x5A5A5A5A,
                                                      kPattern},
                                           LegacyCase{"ReadDramOnly", kReadDram, 0x5A5A5A5A, 0x5A5A5A5A},
                                           LegacyCase{"WriteDramOnly", kWriteDram, kOpenBus, kPattern},
                                           LegacyCase{"NotDram", 0, kOpenBus, 0x5A5A5A5A}),
                         ByName());

TEST_F(EmulatorTest, LegacyPageFollowsTheRoutingFromCallToCall) {
  constexpr uint32_t kRom = 0xC8000;
  memory.PokeDram(kRom, ReturnConstant(0xC0DE));
  RouteLegacyPage(kRom, kReadDram | kWriteDram);
  EXPECT_EQ(Call(fn::kReadDword, kRom).eax, PeekDword(kRom));
  EXPECT_EQ(Call(kRom).eax, 0xC0DEu);

  RouteLegacyPage(kRom, 0);
  EXPECT_EQ(Call(fn::kReadDword, kRom).eax, kOpenBus);
  const CallResult off = Call(kRom);
  EXPECT_EQ(off.outcome, CallOutcome::Fault);
  EXPECT_THAT(off.detail, HasSubstr("not DRAM"));

  RouteLegacyPage(kRom, kReadDram | kWriteDram);
  const CallResult again = Call(kRom);
  EXPECT_EQ(again.outcome, CallOutcome::Returned) << again.detail;
  EXPECT_EQ(again.eax, 0xC0DEu);
}

TEST_F(EmulatorTest, DramAboveOneMibIsThePhysicalMemorysDram) {
  ASSERT_EQ(Call(fn::kWriteDword, 0x300000).outcome, CallOutcome::Returned);
  EXPECT_EQ(PeekDword(0x300000), kPattern);
  PokeDword(0x300010, 0x600DF00D);
  EXPECT_EQ(Call(fn::kReadDword, 0x300010).eax, 0x600DF00Du);
}

TEST_F(EmulatorTest, AboveTheTopOfMemoryIsOpenBus) {
  memory.SetTopOfMemory(0x04000000);
  const CallResult above = Call(fn::kReadDword, 0x05000000);
  EXPECT_EQ(above.eax, kOpenBus);
  EXPECT_EQ(above.instructions, 3u) << "each instruction counted once, however the emulator gets there";
  EXPECT_EQ(Call(fn::kReadDword, 0x03FFFFFC).eax, 0u);
}

// Paging, which neither the module nor a VGA BIOS turns on, is not modelled:
// the emulator library (2.0.1) maps every linear address onto the same
// physical one whatever CR0.PG and the page tables say. Code that relies on
// paging behaves differently on a board. Should a later library honour the
// page tables, this fails, and the mode-switch TLB shortcut in
// X86Emulator.cpp must keep its condition on PG (it skips the flush only for
// a CR0 write that changes PE alone, with paging off).
TEST_F(EmulatorTest, PagingIsNotModelledLinearAddressesStayPhysical) {
  constexpr uint32_t kPageDirectory = 0x30000;
  constexpr uint32_t kFourMib = 0x400000;
  constexpr uint32_t kPhysical = 0x11111111;  // at 4 MiB
  constexpr uint32_t kPaged = 0x22222222;     // at 8 MiB, where the tables map 4 MiB
  PokeDword(kPageDirectory + 0 * 4, 0x00000083);  // 0-4 MiB onto itself: the code
  PokeDword(kPageDirectory + 1 * 4, 0x00800083);  // 4-8 MiB onto 8-12 MiB
  PokeDword(kPageDirectory + 4 * 4, 0x01000083);  // the PEI environment onto itself
  PokeDword(kFourMib, kPhysical);
  PokeDword(2 * kFourMib, kPaged);
  const CallResult result = Call(fn::kPagingRoundTrip);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(PeekDword(fn::kPagingReads), kPhysical);
  EXPECT_EQ(PeekDword(fn::kPagingReads + 4), kPhysical) << "paging on: a board reads 0x22222222";
  EXPECT_EQ(PeekDword(fn::kPagingReads + 8), kPhysical);
}

// ---------------------------------------------------------------------------
// Where code runs.

struct FetchCase {
  const char* name;
  uint32_t address;
  uint8_t legacyBits;  // routing of the address when it is a legacy page
  bool runs;           // else the call faults
  friend std::ostream& operator<<(std::ostream& out, const FetchCase& c) { return out << c.name; }
};

class CodeLocation : public EmulatorTest, public ::testing::WithParamInterface<FetchCase> {
 protected:
  static constexpr uint64_t kTopOfMemory = 0x02080000;  // not a whole MiB
  CodeLocation() {
    memory.SetTopOfMemory(kTopOfMemory);
    const uint32_t address = GetParam().address;
    if (address >= bench::PhysicalMemory::kLegacyRegionBase &&
        address < bench::PhysicalMemory::kLowMemoryEnd) {
      RouteLegacyPage(address, GetParam().legacyBits);
    }
    if (address < kTopOfMemory) memory.PokeDram(address, ReturnConstant(0x5A5A));
  }
};

TEST_P(CodeLocation, CodeRunsFromDramOnly) {
  const CallResult result = Call(GetParam().address);
  if (GetParam().runs) {
    EXPECT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
    EXPECT_EQ(result.eax, 0x5A5Au);
  } else {
    EXPECT_EQ(result.outcome, CallOutcome::Fault);
    EXPECT_THAT(result.detail, HasSubstr("not DRAM"));
  }
  // Whatever happened, DRAM elsewhere still runs.
  EXPECT_EQ(Call(fn::kAddOne, 1).eax, 2u);
}

INSTANTIATE_TEST_SUITE_P(Locations, CodeLocation,
                         ::testing::Values(FetchCase{"LowDram", 0x20000, 0, true},
                                           FetchCase{"ShadowedLegacyPage", 0xC8000, kReadDram | kWriteDram,
                                                     true},
                                           FetchCase{"LegacyPageNotInDram", 0xD0000, 0, false},
                                           FetchCase{"VgaWindow", 0xB0000, 0, false},
                                           FetchCase{"DramAboveOneMib", 0x200000, 0, true},
                                           FetchCase{"StagingArea", mm::kStagingBase, 0, true},
                                           FetchCase{"LastDramBelowTopOfMemory", 0x0207FFF0, 0, true},
                                           FetchCase{"AboveTopOfMemory", 0x02080000, 0, false},
                                           FetchCase{"Flash", 0xFFFFFFF0, 0, false}),
                         ByName());

TEST_F(EmulatorTest, DramMappedForCodeFollowsTheTopOfMemory) {
  constexpr uint32_t kCode = 0x02000000;
  constexpr uint32_t kAboveTop = 0x02080000;  // the same MiB
  memory.SetTopOfMemory(kAboveTop);
  memory.PokeDram(kCode, ReturnConstant(0x5A5A));
  PokeDword(kAboveTop, 0x12345678);
  ASSERT_EQ(Call(kCode).eax, 0x5A5Au);
  EXPECT_EQ(Call(fn::kReadDword, kAboveTop).eax, kOpenBus);

  memory.SetTopOfMemory(kCode);
  EXPECT_EQ(Call(kCode).outcome, CallOutcome::Fault);
  EXPECT_EQ(Call(fn::kReadDword, kCode).eax, kOpenBus);

  memory.SetTopOfMemory(kCode + 0x100000);
  EXPECT_EQ(Call(kCode).eax, 0x5A5Au);
  EXPECT_EQ(Call(fn::kReadDword, kAboveTop).eax, 0x12345678u);
}

// ---------------------------------------------------------------------------
// Code the host rewrites between calls.

struct RewriteCase {
  const char* name;
  uint32_t address;
  friend std::ostream& operator<<(std::ostream& out, const RewriteCase& c) { return out << c.name; }
};

class HostRewrite : public EmulatorTest, public ::testing::WithParamInterface<RewriteCase> {
 protected:
  HostRewrite() { RouteLegacyPage(0xC4000, kReadDram | kWriteDram); }
};

TEST_P(HostRewrite, NextCallRunsTheNewCode) {
  const uint32_t address = GetParam().address;
  memory.WriteBytes(address, ReturnConstant(1), Actor::Module);
  ASSERT_EQ(Call(address).eax, 1u);
  ASSERT_EQ(Call(address).eax, 1u);  // translated and cached by now

  memory.WriteBytes(address, ReturnConstant(2), Actor::Module);
  const CallResult rewritten = Call(address);
  EXPECT_EQ(rewritten.outcome, CallOutcome::Returned) << rewritten.detail;
  EXPECT_EQ(rewritten.eax, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, HostRewrite,
    ::testing::Values(RewriteCase{"LowDram", 0x20000}, RewriteCase{"EndOfAPage", 0x20FFA},
                      RewriteCase{"AcrossTwoPages", 0x20FFD}, RewriteCase{"ShadowedLegacyPage", 0xC4000},
                      RewriteCase{"StagingArea", mm::kStagingBase}, RewriteCase{"DramAboveOneMib", 0x200000}),
    ByName());

TEST_F(EmulatorTest, RewriteOfOneByteInsideATranslatedBlockIsSeen) {
  constexpr uint32_t kCode = 0x30000;
  std::vector<uint8_t> code = {0x31, 0xC0};  // xor eax, eax
  code.insert(code.end(), 16, 0x40);         // inc eax
  code.push_back(0xC3);
  memory.PokeDram(kCode, code);
  ASSERT_EQ(Call(kCode).eax, 16u);

  memory.Write(kCode + 10, 1, 0x48, Actor::Module);  // one inc becomes dec
  EXPECT_EQ(Call(kCode).eax, 14u);
}

TEST_F(EmulatorTest, PokedCodeIsSeenToo) {
  memory.PokeDram(0x20000, ReturnConstant(1));
  ASSERT_EQ(Call(0x20000).eax, 1u);
  memory.PokeDram(0x20001, std::array<uint8_t, 1>{3});
  EXPECT_EQ(Call(0x20000).eax, 3u);
}

// The thunk's case: the host rewrites data next to code before every call.
TEST_F(EmulatorTest, CodeNextToDataTheHostRewritesReadsTheNewData) {
  constexpr uint32_t kBlock = 0x70000;
  constexpr uint32_t kCode = kBlock + 0x40;
  memory.PokeDram(kCode,
                  std::array<uint8_t, 6>{0xA1, 0x00, 0x00, 0x07, 0x00, 0xC3});  // mov eax, [0x70000]; ret
  for (uint32_t value : {0x1111u, 0x2222u, 0x3333u}) {
    memory.Write(kBlock, 4, value, Actor::Module);
    EXPECT_EQ(Call(kCode).eax, value);
  }
}

// The host writes the page before every call; now and then it rewrites code
// in it rather than data.
TEST_F(EmulatorTest, CodeRewrittenInAPageTheHostWritesBeforeEveryCallIsSeen) {
  constexpr uint32_t kData = 0x70000;
  constexpr uint32_t kCode = kData + 0x40;
  // mov eax, [0x70000] ; add eax, imm32 ; ret
  auto code = [](uint32_t addend) {
    std::array<uint8_t, 11> bytes = {0xA1, 0x00, 0x00, 0x07, 0x00, 0x05, 0, 0, 0, 0, 0xC3};
    std::memcpy(&bytes[6], &addend, sizeof(addend));
    return bytes;
  };
  memory.WriteBytes(kCode, code(100), Actor::Module);
  for (uint32_t round = 1; round <= 6; ++round) {
    const uint32_t addend = round < 4 ? 100 : 200;
    if (round == 4) memory.WriteBytes(kCode, code(addend), Actor::Module);
    memory.Write(kData, 4, round, Actor::Module);
    const CallResult result = Call(kCode);
    ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
    EXPECT_EQ(result.eax, round + addend) << "round " << round;
  }
}

// Code that patched itself, then the host puts the original bytes back.
TEST_F(EmulatorTest, HostRestoringCodeThatPatchedItselfIsSeen) {
  constexpr uint32_t kCode = 0x40000;
  memory.WriteBytes(kCode, ReturnConstant(1), Actor::Module);
  ASSERT_EQ(Call(kCode).eax, 1u);
  ASSERT_EQ(Call(fn::kStoreTwo, kCode + 1).outcome, CallOutcome::Returned);
  ASSERT_EQ(Call(kCode).eax, 2u);

  memory.WriteBytes(kCode, ReturnConstant(1), Actor::Module);
  EXPECT_EQ(Call(kCode).eax, 1u);
}

// A store into the block that is running: the instruction it rewrites runs
// with the new bytes, on every call.
TEST_F(EmulatorTest, CodeThatRewritesTheInstructionAheadOfItRunsTheNewBytes) {
  for (const uint32_t value : {0x42u, 0x17u, 0x42u}) {
    const CallResult result = Call(fn::kPatchNextInstruction, value);
    ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
    EXPECT_EQ(result.eax, 0x11111100u | value);
  }
}

// A device that writes code into DRAM when a port is written.
class CodeWritingPort : public bench::IoDevice {
 public:
  static constexpr uint16_t kPort = 0x1F0;
  static constexpr uint32_t kCode = 0x50000;
  explicit CodeWritingPort(bench::PhysicalMemory& memory) : memory_(memory) {}
  bool IoRead(uint16_t, unsigned, uint32_t&) override { return false; }
  bool IoWrite(uint16_t port, unsigned, uint32_t) override {
    if (port != kPort) return false;
    memory_.WriteBytes(kCode, ReturnConstant(2));
    return true;
  }

 private:
  bench::PhysicalMemory& memory_;
};

TEST_F(EmulatorTest, CodeAHostDeviceWritesDuringACallIsSeenByTheNext) {
  CodeWritingPort device(memory);
  io.Attach(&device);
  memory.WriteBytes(CodeWritingPort::kCode, ReturnConstant(1), Actor::Module);
  ASSERT_EQ(Call(CodeWritingPort::kCode).eax, 1u);

  memory.Write(CodeWritingPort::kCode + 0x100, 4, 0, Actor::Module);  // the same page, before the call
  ASSERT_EQ(Call(fn::kOutByte, CodeWritingPort::kPort).outcome, CallOutcome::Returned);
  EXPECT_EQ(Call(CodeWritingPort::kCode).eax, 2u);
}

}  // namespace
}  // namespace emulator_test
