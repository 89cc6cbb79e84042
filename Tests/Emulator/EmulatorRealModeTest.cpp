// Real mode: code that switches to real mode and back, INT n and exceptions
// dispatched through the real-mode IDTR (its base and its limit) as the
// processor does it, and HLT or an endless loop in real mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "EmulatorFixture.h"
#include "Guest/RealMode.h"

namespace emulator_test {
namespace {

namespace rm = guest::realmode;
using ::testing::HasSubstr;

constexpr uint32_t kFlagIf = 1u << 9;
constexpr uint32_t kFlagTf = 1u << 8;
constexpr uint32_t kFlagAc = 1u << 18;

enum Trigger : uint32_t {
  kInterrupt,
  kInvalidOpcode,
  kDivide,
  kBreakpoint,
  kHalt,
  kForever,
  kFarJumpRegister,
  kRdmsr,
  kWrmsr,
};

class RealModeTrip : public EmulatorTest {
 protected:
  RealModeTrip() {
    memory.PokeDram(rm::kOrigin, rm::kImage);
    SetVector(0x60, rm::kHandler60);
    SetVector(6, rm::kHandler6);
    SetVector(0, rm::kHandler0);
    SetVector(3, rm::kHandler3);
    SetVector(13, rm::kHandler13);
    SetVector(8, rm::kHandler8);
  }
  void SetVector(uint8_t vector, uint32_t handler, uint32_t table = 0) {
    ASSERT_LT(handler, 0x10000u);
    PokeDword(table + vector * 4u, handler);  // segment 0
  }
  // The pseudo-descriptor the guest loads with LIDT once in real mode.
  void SetRealIdtr(uint16_t limit, uint32_t base) {
    PokeDword(rm::kRealIdtr, uint32_t{limit} | base << 16);
    PokeDword(rm::kRealIdtr + 2, base);
  }
  uint8_t Byte(uint32_t address) const { return memory.PeekDram(address); }
  uint16_t Word(uint32_t address) const { return static_cast<uint16_t>(PeekDword(address)); }
};

TEST_F(RealModeTrip, IntGoesThroughTheIvtAndIretComesBack) {
  const CallResult result = Call(rm::kEntry, kInterrupt);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, 0xBEEFu) << "AX from the handler, back in the caller's protected mode";

  EXPECT_EQ(Byte(rm::kSeenVector), 0x60);
  EXPECT_EQ(Word(rm::kAxInHandler), 0x1234);
  EXPECT_EQ(Word(rm::kFrameIp), rm::kInterruptReturn) << "the return address is the instruction after INT";
  EXPECT_EQ(Word(rm::kFrameCs), 0);
  EXPECT_NE(Word(rm::kFrameFlags) & kFlagIf, 0u) << "FLAGS as they were before INT";
  EXPECT_EQ(PeekDword(rm::kHandlerEflags) & (kFlagIf | kFlagTf | kFlagAc), 0u) << "INT clears IF, TF and AC";
  EXPECT_NE(PeekDword(rm::kFlagsAfter) & kFlagIf, 0u) << "IRET restores IF";
  EXPECT_EQ(PeekDword(rm::kFlagsAfter) & kFlagAc, 0u) << "a 16-bit IRET does not bring AC back";
  EXPECT_EQ(Byte(rm::kResumed), 1);
}

TEST_F(RealModeTrip, IntUsesTheVectorAsItStandsAtTheTimeOfTheCall) {
  ASSERT_EQ(Call(rm::kEntry, kInterrupt).eax, 0xBEEFu);
  SetVector(0x60, rm::kHandler3);  // records vector 3 and returns AX unchanged
  const CallResult again = Call(rm::kEntry, kInterrupt);
  ASSERT_EQ(again.outcome, CallOutcome::Returned) << again.detail;
  EXPECT_EQ(Byte(rm::kSeenVector), 3);
  EXPECT_EQ(again.eax, 0x1234u);
}

struct ExceptionCase {
  const char* name;
  Trigger trigger;
  uint8_t vector;
  uint32_t frameIp;  // what the handler finds as the return IP
  friend std::ostream& operator<<(std::ostream& out, const ExceptionCase& c) { return out << c.name; }
};

class RealModeException : public RealModeTrip, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(RealModeException, IsDispatchedThroughTheIvtWithTheProcessorsReturnAddress) {
  const CallResult result = Call(rm::kEntry, GetParam().trigger);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(Byte(rm::kSeenVector), GetParam().vector);
  EXPECT_EQ(Word(rm::kFrameIp), GetParam().frameIp);
  EXPECT_EQ(Word(rm::kFrameCs), 0);
  EXPECT_EQ(Byte(rm::kResumed), 1);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, RealModeException,
                         ::testing::Values(
                             // Faults return to the faulting instruction, traps after it.
                             ExceptionCase{"InvalidOpcode", kInvalidOpcode, 6, rm::kTrigInvalidOpcode},
                             ExceptionCase{"DivideError", kDivide, 0, rm::kDivideInstruction},
                             ExceptionCase{"Breakpoint", kBreakpoint, 3, rm::kBreakpointReturn}),
                         ByName());

// RDMSR and WRMSR of emulated code reach the bench's processor: its value,
// its trace, and its #GP, which real-mode code takes through vector 13 at
// the instruction. A #GP delivered there is the code's to handle, not a
// fault of the module's native code.
struct MsrCase {
  const char* name;
  bench::CpuModel model;
  Trigger trigger;
  bool faults;
  uint16_t ax;  // AX back at Resume
  friend std::ostream& operator<<(std::ostream& out, const MsrCase& c) { return out << c.name; }
};

class RealModeMsr : public RealModeTrip, public ::testing::WithParamInterface<MsrCase> {};

TEST_P(RealModeMsr, IsTheProcessorsAccessAndItsGeneralProtection) {
#if !defined(RVP_UNICORN_WRAPS_MSR)
  GTEST_SKIP() << "RDMSR and WRMSR reach the bench's processor only with the emulator library's archive";
#endif
  const MsrCase& c = GetParam();
  cpu.SetModel(c.model);
  cpu.PokeMsr(bench::Processor::kMsrSyscfg, 0x000C0000 | 0x1234);  // MtrrFixDramEn and ModEn
  const CallResult result = Call(rm::kEntry, c.trigger);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, c.ax);
  const uint32_t index = c.trigger == kRdmsr ? 0xC0010010 : 0x268;
  const bench::EventKind kind = c.faults ? bench::EventKind::MsrFault
                                         : (c.trigger == kRdmsr ? bench::EventKind::MsrRead : bench::EventKind::MsrWrite);
  const auto events = trace.Of(kind, bench::Actor::Emulator);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].address, index);
  if (c.faults) {
    EXPECT_EQ(Byte(rm::kSeenVector), 13);
    EXPECT_EQ(Word(rm::kFrameIp), c.trigger == kRdmsr ? rm::kRdmsrInstruction : rm::kWrmsrInstruction)
        << "a fault returns to the faulting instruction";
    EXPECT_EQ(cpu.PeekMsr(0x268), 0u) << "the write did nothing";
  } else if (c.trigger == kWrmsr) {
    EXPECT_EQ(cpu.PeekMsr(0x268), 0x1E1E1E1E1E1E1E1Eull);
  }
  EXPECT_TRUE(cpu.MsrFaults().empty()) << "emulated code took its own #GP";
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, RealModeMsr,
    ::testing::Values(MsrCase{"AmdReadsSyscfg", bench::CpuModel::AmdFamily15h, kRdmsr, false, 0x1234},
                      MsrCase{"AmdWritesTheDramBits", bench::CpuModel::AmdFamily19h, kWrmsr, false, 0x600D},
                      MsrCase{"IntelFaultsOnSyscfg", bench::CpuModel::IntelCore, kRdmsr, true, 0x0BAD},
                      MsrCase{"IntelFaultsOnTheDramBits", bench::CpuModel::IntelCore, kWrmsr, true, 0x1E1E}),
    ByName());

TEST_F(RealModeTrip, HltInRealModeEndsTheCallAndTheNextCallStartsInProtectedMode) {
  const CallResult halted = Call(rm::kEntry, kHalt);
  EXPECT_EQ(halted.outcome, CallOutcome::Halted);
  EXPECT_THAT(halted.detail, HasSubstr("real mode"));

  const CallResult next = Call(guest::functions::kAddOne, 1);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 2u);
}

TEST_F(RealModeTrip, EndlessLoopInRealModeHangsAndTheNextCallStartsInProtectedMode) {
  emulator.SetInstructionBudget(5'000);
  const CallResult hung = Call(rm::kEntry, kForever);
  EXPECT_EQ(hung.outcome, CallOutcome::Hung);
  char where[16];
  std::snprintf(where, sizeof(where), "0000:%08X", rm::kTrigForever);
  EXPECT_THAT(hung.detail, HasSubstr(where));
  EXPECT_THAT(hung.detail, HasSubstr("real mode"));

  const CallResult trip = Call(rm::kEntry, kInterrupt);
  EXPECT_EQ(trip.outcome, CallOutcome::Returned) << trip.detail;
  EXPECT_EQ(trip.eax, 0xBEEFu);
}

TEST_F(RealModeTrip, FarJumpThroughARegisterInRealModeEndsTheCallAsAFault) {
  const CallResult fault = Call(rm::kEntry, kFarJumpRegister);
  EXPECT_EQ(fault.outcome, CallOutcome::Fault);
  char where[16];
  std::snprintf(where, sizeof(where), "0000:%08X", rm::kTrigFarJumpRegister);
  EXPECT_THAT(fault.detail, HasSubstr(where));
  EXPECT_THAT(fault.detail, HasSubstr("real mode"));
  EXPECT_THAT(fault.detail, HasSubstr("JMP FAR with a register operand"));

  const CallResult trip = Call(rm::kEntry, kInterrupt);
  EXPECT_EQ(trip.outcome, CallOutcome::Returned) << trip.detail;
  EXPECT_EQ(trip.eax, 0xBEEFu);
}

TEST_F(RealModeTrip, IntGoesThroughTheIdtrBaseNotAddressZero) {
  constexpr uint32_t kTable = 0x1000;
  SetRealIdtr(0x3FF, kTable);
  SetVector(0x60, rm::kHandler60, kTable);
  SetVector(0x60, rm::kHandler3);  // what address 0 would find
  const CallResult result = Call(rm::kEntry, kInterrupt);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(Byte(rm::kSeenVector), 0x60);
  EXPECT_EQ(result.eax, 0xBEEFu);
  EXPECT_EQ(Word(rm::kFrameIp), rm::kInterruptReturn);
}

TEST_F(RealModeTrip, ExceptionGoesThroughTheIdtrBaseToo) {
  constexpr uint32_t kTable = 0x2400;
  SetRealIdtr(0x3FF, kTable);
  SetVector(6, rm::kHandler6, kTable);
  SetVector(6, rm::kHandler3);
  const CallResult result = Call(rm::kEntry, kInvalidOpcode);
  ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(Byte(rm::kSeenVector), 6);
  EXPECT_EQ(Word(rm::kFrameIp), rm::kTrigInvalidOpcode);
}

// A vector whose entry lies beyond IDTR's limit raises #GP, pointing at the
// INT; #GP beyond the limit (or while delivering #DE) is #DF; #DF beyond it
// shuts the processor down, which ends the call.
struct LimitCase {
  const char* name;
  Trigger trigger;
  uint16_t limit;
  int vector;        // the handler that runs, or -1: shutdown
  uint32_t frameIp;  // what that handler finds as the return IP
  const char* named;  // in the fault's detail on shutdown
  friend std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }
};

class RealModeIdtrLimit : public RealModeTrip, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RealModeIdtrLimit, DeliversWhatTheProcessorWould) {
  const LimitCase& c = GetParam();
  SetRealIdtr(c.limit, 0);
  const CallResult result = Call(rm::kEntry, c.trigger);
  if (c.vector < 0) {
    EXPECT_EQ(result.outcome, CallOutcome::Fault);
    EXPECT_THAT(result.detail, HasSubstr(c.named));
    EXPECT_THAT(result.detail, HasSubstr("shutdown"));
    EXPECT_THAT(result.detail, HasSubstr("real mode"));
    EXPECT_EQ(Byte(rm::kSeenVector), 0xFF) << "no handler ran";
    EXPECT_EQ(Byte(rm::kResumed), 0);
  } else {
    ASSERT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
    EXPECT_EQ(Byte(rm::kSeenVector), c.vector);
    EXPECT_EQ(Word(rm::kFrameIp), c.frameIp);
    EXPECT_EQ(Byte(rm::kResumed), 1);
  }
  // The next call starts afresh, with the guest's IDTR put right.
  SetRealIdtr(0x3FF, 0);
  const CallResult trip = Call(rm::kEntry, kInterrupt);
  EXPECT_EQ(trip.outcome, CallOutcome::Returned) << trip.detail;
  EXPECT_EQ(trip.eax, 0xBEEFu);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RealModeIdtrLimit,
    ::testing::Values(
        // 0x60 * 4 + 3 = 0x183: the last limit that still holds vector 0x60.
        LimitCase{"IntAtTheLimit", kInterrupt, 0x183, 0x60, rm::kInterruptReturn, ""},
        LimitCase{"IntJustBeyondRaisesGp", kInterrupt, 0x182, 13, rm::kInterruptInstruction, ""},
        // 13 * 4 + 3 = 0x37 holds #GP; 0x36 holds #DF (8 * 4 + 3 = 0x23) only.
        LimitCase{"GpBeyondTooRaisesDf", kInterrupt, 0x36, 8, rm::kInterruptInstruction, ""},
        LimitCase{"DfBeyondTooShutsDown", kInterrupt, 0x22, -1, 0, "vector 0x60 (INT)"},
        LimitCase{"Int3WithLimitZeroShutsDown", kBreakpoint, 0, -1, 0, "vector 0x03 (INT)"},
        // #UD is benign: its failed delivery is a plain #GP, which fails in turn.
        LimitCase{"InvalidOpcodeBeyondShutsDown", kInvalidOpcode, 0x17, -1, 0,
                  "vector 0x06 (#UD) lies beyond the real-mode IDTR limit 0x0017 (base 0x00000000): "
                  "#GP; vector 0x0D beyond it too: #DF; vector 0x08"},
        // #DE is contributory: #GP while delivering it is #DF at once.
        LimitCase{"DivideErrorBeyondGoesToDfAtOnce", kDivide, 0x02, -1, 0,
                  "vector 0x00 (#DE) lies beyond the real-mode IDTR limit 0x0002 (base 0x00000000): "
                  "#GP while delivering it: #DF; vector 0x08"}),
    ByName());

}  // namespace
}  // namespace emulator_test
