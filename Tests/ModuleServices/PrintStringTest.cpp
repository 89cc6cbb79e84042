// PrintString on a stand-in thunk that records every request it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/ModuleServices.h"
#include "Support/ModuleFixture.h"
#include "Support/TestThunk.h"

namespace {

using bench::Actor;
using bench::EventKind;
using support::TestThunk;

// The image the BIOS receives for a character: AL, AH = 0x0E, BX = 0, and
// the rest of the given registers.
THUNK_REGS Teletype(THUNK_REGS regs, uint8_t character) {
  regs.EAX = (regs.EAX & 0xFFFF0000u) | 0x0E00u | character;
  regs.EBX &= 0xFFFF0000u;
  return regs;
}

bool SameRegs(const THUNK_REGS& a, const THUNK_REGS& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Hex(const THUNK_REGS& regs) {
  const auto* d = reinterpret_cast<const uint32_t*>(&regs);
  std::string out;
  char buf[12];
  for (unsigned i = 0; i < 11; ++i) {
    std::snprintf(buf, sizeof buf, "%08X ", d[i]);
    out += buf;
  }
  return out;
}

class PrintStringTest : public support::RecoveryModuleTest {
 protected:
  void SetUp() override {
    RecoveryModuleTest::SetUp();
    TestThunk::Install(machine);
    ClearTrace();
  }
  static void VideoReady() { mVideoDevice.RomExecuted = 1; }
  std::vector<bench::Event> ThunkCalls() const {
    return machine.trace.Of(EventKind::CallStart, Actor::Module);
  }
};

TEST_F(PrintStringTest, NotReadyBeforeTheRomRanWhateverTheString) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "A", "Hello\r\n"}) {
    EXPECT_EQ(PrintString(text), EFI_NOT_READY) << (text ? text : "(null)");
  }
  EXPECT_EQ(TestThunk::Calls(machine), 0u);
  // Nothing of the machine was touched.
  for (const bench::Event& e : machine.trace.Events()) {
    EXPECT_NE(e.actor, Actor::Module) << bench::ToString(e.kind);
  }
}

TEST_F(PrintStringTest, NullOrEmptyStringWhenReadyDoesNothing) {
  VideoReady();

  EXPECT_EQ(PrintString(nullptr), EFI_SUCCESS);
  EXPECT_EQ(PrintString(""), EFI_SUCCESS);

  EXPECT_EQ(TestThunk::Calls(machine), 0u);
  EXPECT_TRUE(ThunkCalls().empty());
}

TEST_F(PrintStringTest, RegisterImageCarriesOverFromByteToByte) {
  VideoReady();

  EXPECT_EQ(PrintString("AB"), EFI_SUCCESS);

  ASSERT_EQ(TestThunk::Calls(machine), 2u);
  const THUNK_REGS first = TestThunk::BlockAtCall(machine, 0).Regs;
  EXPECT_TRUE(SameRegs(first, Teletype(THUNK_REGS{}, 'A'))) << Hex(first);
  const THUNK_REGS second = TestThunk::BlockAtCall(machine, 1).Regs;
  EXPECT_TRUE(SameRegs(second, Teletype(TestThunk::RegsReturnedBy(0), 'B'))) << Hex(second);
  EXPECT_EQ(second.EAX >> 16, TestThunk::kRegsMark >> 16);
  EXPECT_EQ(second.EBX >> 16, TestThunk::kRegsMark >> 16);
  EXPECT_EQ(second.EBX & 0xFFFF, 0u);
}

TEST_F(PrintStringTest, EachCallStartsFromAFreshImage) {
  VideoReady();

  ASSERT_EQ(PrintString("X"), EFI_SUCCESS);
  ASSERT_EQ(PrintString("Y"), EFI_SUCCESS);

  ASSERT_EQ(TestThunk::Calls(machine), 2u);
  const THUNK_REGS second = TestThunk::BlockAtCall(machine, 1).Regs;
  EXPECT_TRUE(SameRegs(second, Teletype(THUNK_REGS{}, 'Y'))) << Hex(second);
}

TEST_F(PrintStringTest, InterruptRequestIsWrittenBeforeEveryCallOverAFarCallsLeftovers) {
  VideoReady();
  TestThunk::LeaveFarCallRequest(machine);

  // The stand-in scribbles the request fields after every call.
  EXPECT_EQ(PrintString("abc"), EFI_SUCCESS);

  ASSERT_EQ(TestThunk::Calls(machine), 3u);
  for (uint32_t n = 0; n < 3; ++n) {
    const REAL_MODE_THUNK block = TestThunk::BlockAtCall(machine, n);
    EXPECT_EQ(block.ParamSize, 0u) << "call " << n;
    EXPECT_EQ(block.Mode, THUNK_MODE_INTERRUPT) << "call " << n;
    EXPECT_EQ(block.Vector, 0x10) << "call " << n;
    // Fields of a far call are not the interrupt's: left as they were.
    EXPECT_EQ(block.TargetSegment, 0x8000) << "call " << n;
    EXPECT_EQ(block.TargetOffset, 0) << "call " << n;
    EXPECT_EQ(block.ParamBuffer, 0x12345678u) << "call " << n;
    EXPECT_EQ(block.CallEntry, 0x3EEB) << "call " << n;
  }
}

TEST_F(PrintStringTest, EveryCallEntersTheBlockStartWithTheBlockAddress) {
  VideoReady();

  PrintString("hi");

  const auto calls = ThunkCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.address, 0x70000u);
    EXPECT_EQ(call.value, 0x70000u);
  }
}

struct BytesCase {
  const char* name;
  std::string text;
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class PrintStringBytes : public support::RecoveryModuleFixture<testing::TestWithParam<BytesCase>> {
 protected:
  void SetUp() override {
    RecoveryModuleFixture::SetUp();
    TestThunk::Install(machine);
    mVideoDevice.RomExecuted = 1;
  }
};

TEST_P(PrintStringBytes, EveryByteGoesToTheBiosUnchangedAndAlone) {
  const std::string& text = GetParam().text;

  EXPECT_EQ(PrintString(text.c_str()), EFI_SUCCESS);

  ASSERT_EQ(TestThunk::Calls(machine), text.size());
  for (uint32_t n = 0; n < text.size(); ++n) {
    const THUNK_REGS regs = TestThunk::BlockAtCall(machine, n).Regs;
    EXPECT_EQ(regs.EAX & 0xFF, static_cast<uint8_t>(text[n])) << "byte " << n;
    EXPECT_EQ((regs.EAX >> 8) & 0xFF, 0x0Eu) << "byte " << n;
  }
}

std::string AllNonZeroBytes() {
  std::string s;
  for (int c = 1; c <= 0xFF; ++c) s.push_back(static_cast<char>(c));
  return s;
}

INSTANTIATE_TEST_SUITE_P(Strings, PrintStringBytes,
                         testing::Values(BytesCase{"CarriageReturnLineFeed", "\r\n"},
                                         BytesCase{"LoneLineFeed", "\n"},
                                         BytesCase{"TextWithLineEnds", "Recovery\r\nOK\n"},
                                         BytesCase{"AllNonZeroBytes", AllNonZeroBytes()}),
                         [](const testing::TestParamInfo<BytesCase>& p) { return p.param.name; });

// After the end of PEI the thunk at 0x70000 is gone with the rest of the
// first MiB, while RomExecuted still reads 1.
TEST_F(PrintStringTest, RefusedAfterTheTeardownWithoutEnteringScrubbedMemory) {
  VideoReady();
  mVideoDevice.VendorDeviceId = 0x67DF1002;  // a controller was recorded
  ASSERT_EQ(PrintString("ok"), EFI_SUCCESS);
  ASSERT_EQ(SignalEndOfPei(), EFI_SUCCESS);
  ASSERT_EQ(machine.memory.PeekDram(0x70000), 0) << "the teardown did not scrub";
  ClearTrace();

  EXPECT_EQ(PrintString("late"), EFI_NOT_READY);
  EXPECT_EQ(PrintString(nullptr), EFI_NOT_READY);

  EXPECT_TRUE(ThunkCalls().empty());
  EXPECT_EQ(mVideoDevice.RomExecuted, 1);
}

}  // namespace
