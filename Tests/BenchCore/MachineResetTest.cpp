// A machine that ran one board and was reset runs the next board exactly as a
// new machine does: same trace, same memory, same registers, same verdict of
// the write guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Machine.h"
#include "Bench/RecoveryClient.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

extern "C" {
extern uint8_t __start_rvp_globals[] __attribute__((weak));
extern uint8_t __stop_rvp_globals[] __attribute__((weak));
}

namespace bench {
namespace {

using EventFields = std::tuple<EventKind, Actor, uint8_t, PeiServiceId, uint8_t, uint8_t, uint8_t,
                               uint16_t, uint64_t, uint64_t, uint64_t>;

EventFields Fields(const Event& e) {
  return {e.kind,          e.actor,      e.width, e.service, e.pci.bus, e.pci.device,
          e.pci.function, e.reg,        e.address, e.value,  e.extra};
}

// Configuration space of every function, depth first, as the hardware holds
// it (no side effects: Peek).
void CollectConfig(const PciBus& bus, std::vector<uint32_t>& out) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    out.push_back(uint32_t{slot.device} << 8 | slot.function);
    for (uint8_t reg = 0; reg < 0x40; reg += 4) out.push_back(slot.fn->Peek(reg, 4));
    if (slot.fn->IsBridge()) CollectConfig(const_cast<PciFunction&>(*slot.fn).SecondaryBus(), out);
  }
}

// Everything of a run that a test or a harness could look at.
struct RunRecord {
  std::vector<EventFields> events;
  EFI_STATUS entryPoint = 0;
  std::optional<EFI_STATUS> initVideo;
  std::optional<EFI_STATUS> printString;
  std::optional<std::string> screen;
  std::vector<std::tuple<uint32_t, CallOutcome>> unfinished;
  std::vector<uint8_t> lowMemory;        // DRAM of the first MiB
  std::vector<uint8_t> peiEnvironment;   // GDT, IDT, stubs, staging area
  std::vector<uint8_t> hobs;             // the HOB list's first 64 KiB
  std::vector<uint8_t> moduleGlobals;
  std::vector<uint32_t> config;
  std::vector<uint64_t> msrs;
  std::vector<uint32_t> postCodes;
  std::vector<std::string> violations;
  uint64_t checkedModuleWrites = 0;
  uint64_t checkedEmulatorWrites = 0;
  uint64_t checkedConfigWrites = 0;
  uint64_t configAccesses = 0;
  uint64_t emulatedInstructions = 0;

  bool operator==(const RunRecord&) const = default;
};

// Where two byte images first differ, for the failure message.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return "at offset 0x" + (std::ostringstream() << std::hex << i).str() + ": " +
             std::to_string(a[i]) + " and " + std::to_string(b[i]);
    }
  }
  return "none";
}

std::string FirstDifference(const std::vector<EventFields>& a, const std::vector<EventFields>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return "event " + std::to_string(i) + ": " + ::testing::PrintToString(a[i]) + " and " +
             ::testing::PrintToString(b[i]);
    }
  }
  return a.size() == b.size() ? "none" : "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

std::vector<uint8_t> Dram(const Machine& machine, uint32_t base, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = machine.memory.PeekDram(base + i);
  return bytes;
}

// Two machines differ in where the host placed them: the PEI Services table
// (below 4 GiB, wherever a mapping landed), the configuration PPI, and the
// objects inside the Machine (the end-of-PEI descriptor, ...). The module
// keeps pointers to them and the trace shows them. Before runs are compared
// each such host address becomes a marker and its offset in the object.
class HostAddresses {
 public:
  explicit HostAddresses(const Machine& machine)
      : objects_{{Address(machine.pei.Services()), sizeof(void*), 0x5E000000},
                 {Address(machine.pci.Ppi()), sizeof(EFI_PEI_PCI_CFG2_PPI), 0x5F000000},
                 {Address(&machine), sizeof(Machine), 0x60000000}} {}

  uint64_t Mark(uint64_t value) const {
    for (const Object& object : objects_) {
      if (value >= object.base && value < object.base + object.size) {
        return object.marker + (value - object.base);
      }
    }
    return value;
  }
  // Pointers in an image of memory: 4-byte words (the table below 4 GiB, as
  // the target's cell holds it) and 8-byte words (host pointers).
  void Mark(std::vector<uint8_t>& bytes) const {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 4) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      const uint64_t marked = Mark(word);
      if (marked != word) std::memcpy(bytes.data() + at, &marked, 8);
    }
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      uint32_t word;
      std::memcpy(&word, bytes.data() + at, 4);
      const auto marked = static_cast<uint32_t>(Mark(word));
      if (marked != word) std::memcpy(bytes.data() + at, &marked, 4);
    }
  }

 private:
  struct Object {
    uint64_t base;
    uint64_t size;
    uint64_t marker;
  };
  static uint64_t Address(const void* object) { return reinterpret_cast<uintptr_t>(object); }
  std::vector<Object> objects_;
};

RunRecord Boot(Machine& machine) {
  machine.writeGuard.Enable();
  const RecoveryBootReport report = RunRecoveryBoot(machine, "Recovery\r\n");
  const HostAddresses host(machine);
  RunRecord run;
  for (const Event& event : machine.trace.Events()) {
    Event marked = event;
    marked.address = host.Mark(marked.address);
    marked.value = host.Mark(marked.value);
    marked.extra = host.Mark(marked.extra);
    run.events.push_back(Fields(marked));
  }
  run.entryPoint = report.entryPoint;
  run.initVideo = report.initVideo;
  run.printString = report.printString;
  if (report.screen) run.screen = report.screen->Text();
  for (const UnfinishedCall& call : report.unfinishedCalls) {
    run.unfinished.emplace_back(call.address, call.outcome);
  }
  run.lowMemory = Dram(machine, 0, 0x100000);
  run.peiEnvironment = Dram(machine, memory_map::kPeiEnvironmentBase,
                            memory_map::kPeiEnvironmentEnd - memory_map::kPeiEnvironmentBase);
  EXPECT_EQ(machine.memory.Read(memory_map::kPeiServicesPointerCell, 4),
            reinterpret_cast<uintptr_t>(machine.pei.Services()));
  host.Mark(run.peiEnvironment);
  run.hobs = Dram(machine, memory_map::kHobListBase, 0x10000);
  if (+__start_rvp_globals != nullptr && +__stop_rvp_globals > +__start_rvp_globals) {
    run.moduleGlobals.assign(__start_rvp_globals, __stop_rvp_globals);
    host.Mark(run.moduleGlobals);
  }
  CollectConfig(machine.pci.Root(), run.config);
  // TOP_MEM, SYSCFG, MTRRdefType, the fixed-range MTRRs.
  for (const uint32_t msr : {0xC001001Au, 0xC0010010u, 0x2FFu, 0x250u, 0x258u, 0x259u, 0x268u,
                             0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu}) {
    run.msrs.push_back(machine.cpu.PeekMsr(msr));
  }
  run.postCodes.assign(machine.io.PostCodes().begin(), machine.io.PostCodes().end());
  for (const WriteViolation& violation : machine.writeGuard.Violations()) {
    run.violations.push_back(Describe(violation));
  }
  run.checkedModuleWrites = machine.writeGuard.CheckedMemoryWrites(Actor::Module);
  run.checkedEmulatorWrites = machine.writeGuard.CheckedMemoryWrites(Actor::Emulator);
  run.checkedConfigWrites = machine.writeGuard.CheckedConfigWrites();
  run.configAccesses = machine.pci.ConfigAccessCount();
  run.emulatedInstructions = machine.emulator.TotalInstructions();
  return run;
}

// What a run might leave behind beyond what a boot leaves: memory written by
// every path in every region the next run looks at, registers, a failing
// service, a staged object, a short instruction budget, the trace off.
void Scribble(Machine& machine) {
  machine.writeGuard.Disable();
  uint8_t* low = machine.memory.DramChunk(0);
  for (uint32_t at = 0x400; at < 0xA0000; at += 0x1000) low[at] = 0xA5;
  machine.memory.Fill(0x7000, 0x100, 0x3C, Actor::Module);
  machine.memory.PokeDram(memory_map::kPeiEnvironmentBase + 0x800, std::vector<uint8_t>(64, 0xCC));
  machine.memory.PokeDram(memory_map::kHobListBase + 0x40, std::vector<uint8_t>(64, 0xDD));
  machine.memory.Write(memory_map::kPeiMemoryEnd - 8, 8, ~uint64_t{0}, Actor::Emulator);
  machine.cpu.PokeMsr(0x250, 0x1E1E1E1E1E1E1E1Eull);  // the fixed-range MTRR for 0-7FFFF
  machine.cpu.SetCpuid(0, CpuidResult{1, 2, 3, 4});
  machine.io.Write(IoPorts::kPostCodePort, 1, 0x77);
  machine.pei.FailService(PeiServiceId::LocatePpi, EFI_NOT_FOUND, 5);
  machine.pei.AddFirmwareVolume(memory_map::kFlashBase);
  static const uint32_t kObject = 0x12345678;
  (void)machine.staging.Stage(&kObject, sizeof(kObject));
  machine.flash.Program(memory_map::kFlashBase, std::vector<uint8_t>(16, 0x00));
  machine.emulator.SetInstructionBudget(10);
  machine.trace.SetEnabled(false);
  mVideoDevice.VendorDeviceId = 0xDEADBEEF;
}

// A board whose first-MiB routing and memory size differ from the default,
// so that a reset must undo them.
BoardSpec Variant(const std::string& name, CpuModel cpu, uint64_t topOfMemory, EFI_BOOT_MODE mode) {
  BoardSpec board = *FindBuiltInBoard(name);
  board.machine.cpu = cpu;
  board.machine.topOfMemory = topOfMemory;
  board.machine.bootMode = mode;
  return board;
}

struct ResetCase {
  const char* name;
  BoardSpec first;
  BoardSpec second;
};

std::ostream& operator<<(std::ostream& out, const ResetCase& c) { return out << c.name; }

class MachineResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(MachineResetTest, RunsTheNextBoardLikeANewMachine) {
  const ResetCase& c = GetParam();
  RunRecord fresh;
  {
    const std::unique_ptr<Machine> machine = BuildMachine(c.second);
    fresh = Boot(*machine);
  }
  const std::unique_ptr<Machine> machine = BuildMachine(c.first);
  const RunRecord first = Boot(*machine);
  Scribble(*machine);
  ResetToBoard(*machine, c.second);
  const RunRecord again = Boot(*machine);

  ASSERT_NE(first.events.size(), 0u);
  EXPECT_TRUE(again.events == fresh.events) << FirstDifference(again.events, fresh.events);
  EXPECT_EQ(again.entryPoint, fresh.entryPoint);
  EXPECT_EQ(again.initVideo, fresh.initVideo);
  EXPECT_EQ(again.printString, fresh.printString);
  EXPECT_EQ(again.screen, fresh.screen);
  EXPECT_EQ(again.unfinished, fresh.unfinished);
  EXPECT_TRUE(again.lowMemory == fresh.lowMemory) << "the first MiB differs " << FirstDifference(again.lowMemory, fresh.lowMemory);
  EXPECT_TRUE(again.peiEnvironment == fresh.peiEnvironment) << "the PEI environment differs " << FirstDifference(again.peiEnvironment, fresh.peiEnvironment);
  EXPECT_TRUE(again.hobs == fresh.hobs) << "the HOB list differs " << FirstDifference(again.hobs, fresh.hobs);
  EXPECT_TRUE(again.moduleGlobals == fresh.moduleGlobals) << "the module's globals differ " << FirstDifference(again.moduleGlobals, fresh.moduleGlobals);
  EXPECT_EQ(again.config, fresh.config);
  EXPECT_EQ(again.msrs, fresh.msrs);
  EXPECT_EQ(again.postCodes, fresh.postCodes);
  EXPECT_EQ(again.violations, fresh.violations);
  EXPECT_EQ(again.checkedModuleWrites, fresh.checkedModuleWrites);
  EXPECT_EQ(again.checkedEmulatorWrites, fresh.checkedEmulatorWrites);
  EXPECT_EQ(again.checkedConfigWrites, fresh.checkedConfigWrites);
  EXPECT_EQ(again.configAccesses, fresh.configAccesses);
  EXPECT_EQ(again.emulatedInstructions, fresh.emulatedInstructions);
  EXPECT_TRUE(again == fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, MachineResetTest,
    ::testing::Values(
        // The option ROM ran on the first board: shadowed image, MTRRs,
        // emulator engine, screen.
        ResetCase{"RomBoardThenIntegrated", *FindBuiltInBoard("fam17h-dgpu"),
                  *FindBuiltInBoard("fam15h-apu")},
        ResetCase{"IntegratedThenRomBoard", *FindBuiltInBoard("fam15h-apu"),
                  *FindBuiltInBoard("fam17h-dgpu")},
        ResetCase{"SameBoardTwice", *FindBuiltInBoard("fam15h-dgpu"),
                  *FindBuiltInBoard("fam15h-dgpu")},
        ResetCase{"NoDisplayThenRomBoard", *FindBuiltInBoard("no-display"),
                  *FindBuiltInBoard("intel-dgpu")},
        // Another processor, little memory and a full boot first; the
        // default machine second.
        ResetCase{"OtherConfigThenDefault",
                  Variant("fam17h-dgpu", CpuModel::AmdFamily15h, 0x02000000,
                          BOOT_WITH_FULL_CONFIGURATION),
                  *FindBuiltInBoard("fam17h-dgpu")},
        ResetCase{"RomBoardThenSmallMemory", *FindBuiltInBoard("fam17h-dgpu"),
                  Variant("fam15h-dgpu", CpuModel::AmdFamily15h, 0x02000000,
                          BOOT_IN_RECOVERY_MODE)}),
    [](const ::testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The emulator on a reset machine: one call of code placed for it, after a
// first call that changed what the engine holds (translated code, mappings
// of the legacy region, of DRAM above 1 MiB and of MMIO, held exits, the
// write hook). The second call runs different code at the same address and
// must go as on a new machine.

// Code bytes of 32-bit flat protected mode.
using Code = std::vector<uint8_t>;

Code Imm32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}
Code operator+(Code a, const Code& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Code MovEax(uint32_t value) { return Code{0xB8} + Imm32(value); }
Code LoadEax(uint32_t address) { return Code{0xA1} + Imm32(address); }
Code StoreDword(uint32_t address, uint32_t value) { return Code{0xC7, 0x05} + Imm32(address) + Imm32(value); }
Code PostCode(uint8_t value) { return {0xB0, value, 0xE6, 0x80}; }  // mov al, value; out 0x80, al
const Code kRet = {0xC3};
const Code kForever = {0xEB, 0xFE};
// call far eax: an encoding the emulator cannot translate, held back as an
// exit and reported as a fault.
const Code kCallFarEax = {0xFF, 0xD8};

// Where the first MiB goes as seen from 0xC0000-0xC7FFF: the fixed-range
// MTRR 0x268, each byte RdDram | WrDram.
constexpr uint64_t kLegacyToDram = 0x1818181818181818ull;
constexpr uint32_t kPeiMemoryNotHandedOut = 0x01800000;
constexpr uint32_t kOpenBusMmio = 0xC0000000;  // above the top of memory, no device there

struct EmulatorSide {
  MachineConfig config;
  bool routeLegacyToDram = false;
  bool guard = false;
  bool throughChunkPointer = false;  // code written unseen by the page record
  uint64_t budget = X86Emulator::kDefaultInstructionBudget;
  uint32_t address = 0;
  Code code;

  EmulatorSide On(const MachineConfig& machine) const { return With(&EmulatorSide::config, machine); }
  EmulatorSide Routed() const { return With(&EmulatorSide::routeLegacyToDram, true); }
  EmulatorSide Guarded() const { return With(&EmulatorSide::guard, true); }
  EmulatorSide Unseen() const { return With(&EmulatorSide::throughChunkPointer, true); }
  EmulatorSide Budget(uint64_t instructions) const { return With(&EmulatorSide::budget, instructions); }

 private:
  template <typename Field, typename Value>
  EmulatorSide With(Field EmulatorSide::*field, const Value& value) const {
    EmulatorSide copy = *this;
    copy.*field = value;
    return copy;
  }
};

EmulatorSide At(uint32_t address, Code code) {
  EmulatorSide side;
  side.address = address;
  side.code = std::move(code);
  return side;
}

struct EmulatorCall {
  CallOutcome outcome;
  uint32_t eax;
  uint64_t instructions;
  std::string detail;
  uint64_t totalInstructions;
  std::vector<EventFields> events;
  std::vector<uint32_t> postCodes;
  std::vector<std::string> violations;
  uint64_t checkedEmulatorWrites;

  bool operator==(const EmulatorCall&) const = default;
};

EmulatorCall CallOn(Machine& machine, const EmulatorSide& side) {
  if (side.routeLegacyToDram) machine.cpu.PokeMsr(0x268, kLegacyToDram);
  if (side.guard) machine.writeGuard.Enable();
  if (side.throughChunkPointer) {
    std::memcpy(machine.memory.DramChunk(side.address) + (side.address & 0xFFFFF), side.code.data(),
                side.code.size());
  } else {
    machine.memory.PokeDram(side.address, side.code);
  }
  machine.emulator.SetInstructionBudget(side.budget);
  const CallResult result = machine.emulator.Call(side.address, 0x1234);
  EmulatorCall call{result.outcome, result.eax, result.instructions, result.detail,
                    machine.emulator.TotalInstructions(), {}, {}, {}, 0};
  for (const Event& event : machine.trace.Events()) call.events.push_back(Fields(event));
  call.postCodes.assign(machine.io.PostCodes().begin(), machine.io.PostCodes().end());
  for (const WriteViolation& violation : machine.writeGuard.Violations()) {
    call.violations.push_back(Describe(violation));
  }
  call.checkedEmulatorWrites = machine.writeGuard.CheckedMemoryWrites(Actor::Emulator);
  return call;
}

struct EmulatorResetCase {
  const char* name;
  EmulatorSide first;
  EmulatorSide second;
  CallOutcome secondOutcome;  // what a new machine gives, so that the case runs what it means to
};

std::ostream& operator<<(std::ostream& out, const EmulatorResetCase& c) { return out << c.name; }

class MachineResetEmulatorTest : public ::testing::TestWithParam<EmulatorResetCase> {};

TEST_P(MachineResetEmulatorTest, RunsTheNextCodeLikeANewMachine) {
  const EmulatorResetCase& c = GetParam();
  EmulatorCall fresh;
  {
    Machine machine(c.second.config);
    fresh = CallOn(machine, c.second);
  }
  ASSERT_EQ(fresh.outcome, c.secondOutcome) << fresh.detail;
  Machine machine(c.first.config);
  const EmulatorCall first = CallOn(machine, c.first);
  ASSERT_NE(first.instructions, 0u) << first.detail;
  machine.Reset(c.second.config);
  const EmulatorCall again = CallOn(machine, c.second);
  EXPECT_EQ(again.outcome, fresh.outcome);
  EXPECT_EQ(again.eax, fresh.eax);
  EXPECT_EQ(again.instructions, fresh.instructions);
  EXPECT_EQ(again.detail, fresh.detail);
  EXPECT_EQ(again.totalInstructions, fresh.totalInstructions);
  EXPECT_TRUE(again.events == fresh.events) << FirstDifference(again.events, fresh.events);
  EXPECT_EQ(again.postCodes, fresh.postCodes);
  EXPECT_EQ(again.violations, fresh.violations);
  EXPECT_EQ(again.checkedEmulatorWrites, fresh.checkedEmulatorWrites);
}

MachineConfig SmallMemory() {
  MachineConfig config;
  config.topOfMemory = 0x02000000;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MachineResetEmulatorTest,
    ::testing::Values(
        // The code's page is written through the chunk's pointer, which no
        // page record sees: only a reset that drops every translation runs
        // the new bytes.
        EmulatorResetCase{"CodeRewrittenUnseen",
                          At(0x7000, MovEax(1) + kRet).Unseen(),
                          At(0x7000, MovEax(2) + kRet).Unseen(),
                          CallOutcome::Returned},
        EmulatorResetCase{"EnvironmentCodeRewrittenUnseen",
                          At(memory_map::kStagingBase + 0x100, MovEax(14) + kRet).Unseen(),
                          At(memory_map::kStagingBase + 0x100, MovEax(15) + kRet).Unseen(),
                          CallOutcome::Returned},
        EmulatorResetCase{"LegacyRegionRoutedThenNot",
                          At(0xC0000, MovEax(3) + kRet).Routed(),
                          At(0xC0000, MovEax(4) + kRet),
                          CallOutcome::Fault},
        EmulatorResetCase{"LegacyRegionRoutedTwice",
                          At(0xC0010, PostCode(0x11) + MovEax(5) + kRet).Routed().Unseen(),
                          At(0xC0010, PostCode(0x22) + MovEax(6) + kRet).Routed().Unseen(),
                          CallOutcome::Returned},
        // DRAM above 1 MiB mapped for fetch; then that MiB lies above the
        // top of memory.
        EmulatorResetCase{"DramMibMappedForCodeThenAboveTopOfMemory",
                          At(0x03000000, MovEax(7) + kRet),
                          At(0x03000000, MovEax(8) + kRet).On(SmallMemory()),
                          CallOutcome::Fault},
        EmulatorResetCase{"DramMibMappedForCodeTwice",
                          At(0x03000100, MovEax(9) + kRet).Unseen(),
                          At(0x03000100, MovEax(10) + kRet).Unseen(),
                          CallOutcome::Returned},
        // MMIO granules mapped on first touch, read and written.
        EmulatorResetCase{"MmioGranulesTouched",
                          At(0x7000, StoreDword(kOpenBusMmio, 1) + LoadEax(kOpenBusMmio + 0x1000000) + kRet),
                          At(0x7000, LoadEax(kOpenBusMmio) + StoreDword(kOpenBusMmio + 0x1000000, 2) + kRet),
                          CallOutcome::Returned},
        // The write hook: a guarded run, then an unguarded one and a
        // guarded one.
        EmulatorResetCase{"GuardedThenUnguarded",
                          At(0x7000, StoreDword(kPeiMemoryNotHandedOut, 1) + StoreDword(kOpenBusMmio, 2) + kRet).Guarded(),
                          At(0x7000, StoreDword(kPeiMemoryNotHandedOut, 3) + StoreDword(kOpenBusMmio, 4) + kRet),
                          CallOutcome::Returned},
        EmulatorResetCase{"GuardedTwice",
                          At(0x7000, StoreDword(kPeiMemoryNotHandedOut, 1) + MovEax(1) + kRet).Guarded(),
                          At(0x7000, StoreDword(kOpenBusMmio, 5) + StoreDword(kPeiMemoryNotHandedOut + 4, 6) + kRet).Guarded(),
                          CallOutcome::Returned},
        // Held exits and the screen of code the emulator cannot translate.
        EmulatorResetCase{"UntranslatableThenPlain",
                          At(0x7000, MovEax(1) + kCallFarEax + kRet),
                          At(0x7000, MovEax(11) + Code{0x90, 0x90} + kRet),
                          CallOutcome::Returned},
        EmulatorResetCase{"PlainThenUntranslatable",
                          At(0x7000, MovEax(12) + Code{0x90, 0x90} + kRet).Unseen(),
                          At(0x7000, MovEax(1) + kCallFarEax + kRet).Unseen(),
                          CallOutcome::Fault},
        // Much code translated, then other code where it began.
        EmulatorResetCase{"MuchCodeTranslatedThenOther", At(0x10000, Code(0x50000, 0x90) + kRet).Unseen(),
                          At(0x10000, MovEax(16) + kRet).Unseen(), CallOutcome::Returned},
        // A short budget spent, then the default one.
        EmulatorResetCase{"HungThenReturns",
                          At(0x7000, kForever).Budget(1000),
                          At(0x7000, MovEax(13) + kRet),
                          CallOutcome::Returned}),
    [](const ::testing::TestParamInfo<EmulatorResetCase>& param) { return std::string(param.param.name); });

TEST(MachineResetConfigTest, RejectsWhatTheConstructorRejectsAndKeepsTheMachine) {
  Machine machine;
  machine.memory.PokeDram(0x1000, std::vector<uint8_t>{0x5A});
  MachineConfig bad;
  for (const uint64_t top : {uint64_t{0x01000000}, uint64_t{0x100000000}, uint64_t{0x40000800}}) {
    bad.topOfMemory = top;
    EXPECT_THROW(Machine{bad}, std::invalid_argument) << std::hex << top;
    EXPECT_THROW(machine.Reset(bad), std::invalid_argument) << std::hex << top;
  }
  EXPECT_EQ(machine.memory.PeekDram(0x1000), 0x5A) << "a rejected reset must change nothing";
}

TEST(MachineResetConfigTest, LeavesWhichMachineIsCurrent) {
  Machine older;
  {
    Machine newer;
    older.Reset();
    EXPECT_EQ(&Machine::Current(), &newer);
  }
  EXPECT_EQ(&Machine::Current(), &older);
}

TEST(MachineResetConfigTest, AppliesTheNewConfig) {
  Machine machine;
  MachineConfig config;
  config.cpu = CpuModel::IntelCore;
  config.topOfMemory = 0x40000000;
  config.bootMode = BOOT_WITH_FULL_CONFIGURATION;
  config.platformIgpuByte = 0x01;
  machine.Reset(config);
  EXPECT_EQ(machine.cpu.Model(), CpuModel::IntelCore);
  EXPECT_EQ(machine.cpu.PeekMsr(0xC001001A), 0x40000000u);
  EXPECT_EQ(machine.memory.TopOfMemory(), 0x40000000u);
  EXPECT_EQ(machine.pei.BootMode(), BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(machine.memory.Read(0xFED81682, 1), 0x01u);
}

}  // namespace
}  // namespace bench
