// Calls into 32-bit code: the cdecl frame, what a call must preserve, the
// instruction budget, faults and HLT, and that every outcome leaves the
// emulator ready for the next call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>

#include "EmulatorFixture.h"

namespace emulator_test {
namespace {

namespace fn = guest::functions;
namespace mm = bench::memory_map;
using ::testing::HasSubstr;

std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08" PRIX32, value);
  return text;
}

// ---------------------------------------------------------------------------
// The call frame.

class CallFrame : public EmulatorTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CallFrame, PassesTheArgumentAndReturnsEax) {
  const CallResult result = Call(fn::kAddOne, GetParam());
  EXPECT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, GetParam() + 1);
  EXPECT_EQ(result.instructions, 3u) << "mov, inc, ret";
}

INSTANTIATE_TEST_SUITE_P(Arguments, CallFrame,
                         ::testing::Values(0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x12345678u));

TEST_F(EmulatorTest, ReturnsToTheSentinel) {
  const CallResult result = Call(fn::kReturnAddress);
  EXPECT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, mm::kReturnSentinel);
}

TEST_F(EmulatorTest, KeepsCountingInstructionsAcrossCalls) {
  Call(fn::kAddOne, 1);
  Call(fn::kAddOne, 2);
  EXPECT_EQ(emulator.TotalInstructions(), 6u);
  EXPECT_EQ(emulator.LastResult().eax, 3u);
}

// ---------------------------------------------------------------------------
// What a cdecl function gives back.

TEST_F(EmulatorTest, FunctionThatRestoresCalleeSavedRegistersReturns) {
  const CallResult result = Call(fn::kUsesCalleeSaved, 10);
  EXPECT_EQ(result.outcome, CallOutcome::Returned) << result.detail;
  EXPECT_EQ(result.eax, 10u + 4 + 2 + 3);
}

struct Breach {
  const char* name;
  uint32_t entry;
  const char* reported;
  friend std::ostream& operator<<(std::ostream& out, const Breach& c) { return out << c.name; }
};

class CalleeSavedBreach : public EmulatorTest, public ::testing::WithParamInterface<Breach> {};

TEST_P(CalleeSavedBreach, EndsAsFaultNamingWhatChanged) {
  const CallResult result = Call(GetParam().entry, 5);
  EXPECT_EQ(result.outcome, CallOutcome::Fault);
  EXPECT_THAT(result.detail, HasSubstr(GetParam().reported));

  const CallResult next = Call(fn::kAddOne, 5);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 6u);
}

INSTANTIATE_TEST_SUITE_P(Breaches, CalleeSavedBreach,
                         ::testing::Values(Breach{"Ebx", fn::kClobbersEbx, "EBX 0x00001BAD"},
                                           Breach{"Esi", fn::kClobbersEsi, "ESI"},
                                           Breach{"Edi", fn::kClobbersEdi, "EDI"},
                                           Breach{"Ebp", fn::kClobbersEbp, "EBP"},
                                           Breach{"Stack", fn::kPopsItsArgument, "ESP"},
                                           Breach{"Ds", fn::kChangesDs, "DS 0020"},
                                           Breach{"Direction", fn::kLeavesDirectionSet, "direction flag"},
                                           Breach{"Idtr", fn::kLoadsItsOwnIdt, "IDTR"}),
                         ByName());

// ---------------------------------------------------------------------------
// The instruction budget.

TEST_F(EmulatorTest, EndlessLoopHangsWithinTheBudgetAndTheNextCallRuns) {
  emulator.SetInstructionBudget(10'000);
  const CallResult hung = Call(fn::kForever);
  EXPECT_EQ(hung.outcome, CallOutcome::Hung);
  EXPECT_EQ(hung.instructions, 10'000u);
  EXPECT_THAT(hung.detail, HasSubstr("0008:" + Hex8(fn::kForever)));

  const CallResult next = Call(fn::kAddOne, 41);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 42u);
  EXPECT_EQ(emulator.TotalInstructions(), 10'003u);
}

struct BudgetCase {
  uint64_t budget;
  CallOutcome outcome;
};

class InstructionBudget : public EmulatorTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(InstructionBudget, StopsBeforeTheFirstInstructionBeyondIt) {
  emulator.SetInstructionBudget(GetParam().budget);
  const CallResult result = Call(fn::kAddOne, 1);  // three instructions
  EXPECT_EQ(result.outcome, GetParam().outcome) << result.detail;
  EXPECT_EQ(result.instructions, std::min<uint64_t>(GetParam().budget, 3));
}

INSTANTIATE_TEST_SUITE_P(Budgets, InstructionBudget,
                         ::testing::Values(BudgetCase{1, CallOutcome::Hung}, BudgetCase{2, CallOutcome::Hung},
                                           BudgetCase{3, CallOutcome::Returned},
                                           BudgetCase{4, CallOutcome::Returned}));

// ---------------------------------------------------------------------------
// Faults and HLT in protected mode.

struct FaultCase {
  const char* name;
  uint32_t entry;
  const char* reported;
  uint32_t where;  // the CS:EIP the detail names
  friend std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }
};

class ProtectedModeFault : public EmulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProtectedModeFault, EndsTheCallAndTheNextCallRuns) {
  const CallResult fault = Call(GetParam().entry);
  EXPECT_EQ(fault.outcome, CallOutcome::Fault);
  EXPECT_THAT(fault.detail, HasSubstr(GetParam().reported));
  EXPECT_THAT(fault.detail, HasSubstr("0008:" + Hex8(GetParam().where)));

  const CallResult next = Call(fn::kAddOne, 7);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProtectedModeFault,
    ::testing::Values(
        FaultCase{"InvalidOpcode", fn::kInvalidOpcode, "#UD", fn::kInvalidOpcode},
        FaultCase{"DivideError", fn::kDivideByZero, "#DE", fn::kDivideInstruction},
        FaultCase{"GeneralProtection", fn::kBadSelector, "#GP", fn::kBadSelectorLoad},
        FaultCase{"SoftwareInterrupt", fn::kSoftwareInterrupt, "software interrupt 0x21",
                  fn::kAfterSoftwareInterrupt},
        FaultCase{"Breakpoint", fn::kBreakpoint, "software interrupt 0x03", fn::kAfterBreakpoint},
        FaultCase{"FetchOutsideDram", fn::kJumpToVgaWindow, "code fetch from 0x000A0000", 0xA0000},
        FaultCase{"TrapStub", fn::kJumpToTrapStub, "trap stub of vector 0x0D (#GP)",
                  mm::kTrapStubBase + 13 * 8 + 1}),
    ByName());

// Code Unicorn cannot translate, which the processor rejects with #UD.
class UntranslatableCode : public EmulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UntranslatableCode, EndsEveryCallThatGetsThereAsAFault) {
  for (int call = 0; call < 2; ++call) {
    const CallResult fault = Call(GetParam().entry, 1);
    EXPECT_EQ(fault.outcome, CallOutcome::Fault) << "call " << call << ": " << fault.detail;
    EXPECT_THAT(fault.detail, HasSubstr(GetParam().reported));
    EXPECT_THAT(fault.detail, HasSubstr("0008:" + Hex8(GetParam().where)));
  }

  const CallResult next = Call(fn::kAddOne, 7);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, UntranslatableCode,
    ::testing::Values(
        FaultCase{"JumpFarRegister", fn::kJumpFarRegister, "JMP FAR with a register operand (FF E8)",
                  fn::kJumpFarRegister},
        FaultCase{"CallFarRegisterAfterALoad", fn::kCallFarRegister,
                  "CALL FAR with a register operand (66 FF D8)", fn::kCallFarRegisterInsn},
        FaultCase{"JumpFarRegisterInAnImmediate", fn::kFarJumpInImmediate, "JMP FAR with a register operand",
                  fn::kFarJumpInImmediate},
        FaultCase{"LockedCompare", fn::kLockedCompare, "LOCK CMP with a memory operand (F0 39 44)",
                  fn::kLockedCompare},
        FaultCase{"LockedBitTest", fn::kLockedBitTest, "LOCK BT, BTS, BTR or BTC with a register operand",
                  fn::kLockedBitTest}),
    ByName());

// The bytes of FarJumpLookalike's immediate and CALL read as JMP FAR EAX.
TEST_F(EmulatorTest, BytesThatOnlyLookLikeAFarJumpRunBeforeAndAfterTheFarJumpInThem) {
  const CallResult before = Call(fn::kFarJumpLookalike, 10);
  EXPECT_EQ(before.outcome, CallOutcome::Returned) << before.detail;
  EXPECT_EQ(before.eax, 9u);

  ASSERT_EQ(Call(fn::kFarJumpInImmediate).outcome, CallOutcome::Fault);
  const CallResult after = Call(fn::kFarJumpLookalike, 10);
  EXPECT_EQ(after.outcome, CallOutcome::Returned) << after.detail;
  EXPECT_EQ(after.eax, 9u);
}

TEST_F(EmulatorTest, HltEndsTheCallAsHalted) {
  const CallResult halted = Call(fn::kHaltsWithEaxSet);
  EXPECT_EQ(halted.outcome, CallOutcome::Halted);
  EXPECT_EQ(halted.eax, 0x600Du);
  EXPECT_THAT(halted.detail, HasSubstr("0008:" + Hex8(fn::kHaltInstruction + 1)));

  const CallResult next = Call(fn::kAddOne, 1);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 2u);
}

// ---------------------------------------------------------------------------
// The PEI environment.

TEST_F(EmulatorTest, NeverWritesThePeiServicesPointer) {
  PokeDword(mm::kPeiServicesPointerCell, 0x5EC7E5AA);
  bench::X86Emulator another(memory, io, cpu, trace);
  EXPECT_EQ(PeekDword(mm::kPeiServicesPointerCell), 0x5EC7E5AAu);

  Call(fn::kVandal);
  Call(fn::kAddOne);
  EXPECT_EQ(PeekDword(mm::kPeiServicesPointerCell), 0x5EC7E5AAu);
}

TEST_F(EmulatorTest, PutsBackWhatCodeOverwroteOfItsEnvironment) {
  ASSERT_EQ(Call(fn::kAddOne, 1).eax, 2u);  // the first call lays the environment out
  const uint32_t codeDescriptorLow = PeekDword(mm::kGdtBase + 8);
  const uint32_t firstGate = PeekDword(mm::kIdtBase);
  const uint32_t firstStub = PeekDword(mm::kTrapStubBase);

  const CallResult vandal = Call(fn::kVandal);
  ASSERT_EQ(vandal.outcome, CallOutcome::Returned) << vandal.detail;
  ASSERT_EQ(PeekDword(mm::kGdtBase + 8), 0u);

  const CallResult next = Call(fn::kJumpToTrapStub);
  EXPECT_THAT(next.detail, HasSubstr("trap stub of vector 0x0D"));
  EXPECT_NE(codeDescriptorLow, 0u);
  EXPECT_EQ(PeekDword(mm::kGdtBase + 8), codeDescriptorLow);
  EXPECT_EQ(PeekDword(mm::kIdtBase), firstGate);
  EXPECT_EQ(PeekDword(mm::kTrapStubBase), firstStub);
  EXPECT_EQ(Call(fn::kAddOne, 1).eax, 2u);
}

TEST_F(EmulatorTest, PutsBackTheReturnSentinelCodeOverwrote) {
  const CallResult overwritten = Call(fn::kOverwritesTheSentinel);
  EXPECT_EQ(overwritten.outcome, CallOutcome::Fault) << "it returned onto its own INT3";
  EXPECT_THAT(overwritten.detail, HasSubstr("software interrupt 0x03"));

  const CallResult next = Call(fn::kAddOne, 1);
  EXPECT_EQ(next.outcome, CallOutcome::Returned) << next.detail;
  EXPECT_EQ(next.eax, 2u);
}

// A device that calls back into the emulator while it runs.
class ReentrantPort : public bench::IoDevice {
 public:
  explicit ReentrantPort(bench::X86Emulator& emulator) : emulator_(emulator) {}
  static constexpr uint16_t kPort = 0x1F0;
  bool IoRead(uint16_t port, unsigned, uint32_t& value) override {
    if (port != kPort) return false;
    inner = emulator_.Call(guest::functions::kAddOne, 1);
    value = 0x600D;
    return true;
  }
  bool IoWrite(uint16_t, unsigned, uint32_t) override { return false; }
  CallResult inner;

 private:
  bench::X86Emulator& emulator_;
};

TEST_F(EmulatorTest, RefusesACallFromInsideARunningCall) {
  ReentrantPort port(emulator);
  io.Attach(&port);
  const CallResult outer = Call(fn::kInDword, ReentrantPort::kPort);
  EXPECT_EQ(outer.outcome, CallOutcome::Returned) << outer.detail;
  EXPECT_EQ(outer.eax, 0x600Du);
  EXPECT_EQ(port.inner.outcome, CallOutcome::Fault);
  EXPECT_THAT(port.inner.detail, HasSubstr("while the emulator is running"));
}

}  // namespace
}  // namespace emulator_test
