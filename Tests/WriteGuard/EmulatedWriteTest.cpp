// Writes of code on the emulator: every store an instruction makes, to DRAM
// the emulator maps straight and to MMIO alike, is checked, and a violation
// names the instruction by CS:EIP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Bench/MemoryMap.h"
#include "Bench/RecoveryClient.h"
#include "GuardTestSupport.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"

namespace guard_test {
namespace {

namespace mm = bench::memory_map;
using bench::Actor;
using bench::EmulatorLocation;
using bench::MemoryWriteKind;
using bench::WriteViolation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kThunkBase = 0x70000;
constexpr uint16_t kFlatCode = 0x08;  // the bench's flat 32-bit code selector

WriteViolation EmulatorStore(uint32_t address, uint64_t length, uint64_t value, EmulatorLocation where) {
  WriteViolation violation;
  violation.space = WriteViolation::Space::Memory;
  violation.actor = Actor::Emulator;
  violation.kind = MemoryWriteKind::Store;
  violation.address = address;
  violation.length = length;
  violation.value = value;
  violation.where = where;
  return violation;
}

// ---------------------------------------------------------------------------
// A thunk file whose init entry stores a dword: the module loads it at
// 0x70000 and calls the init once per InitVideo; its call entry returns at
// once.

constexpr uint16_t kInitEntryOffset = 0x40;

std::vector<uint8_t> StoringThunk(uint32_t target, uint32_t value) {
  std::vector<uint8_t> image(0x50, 0x90);
  std::fill(image.begin(), image.begin() + 0x3E, 0);
  image[0] = 0xEB;  // CallEntry: jmp short 0x3E
  image[1] = 0x3C;
  std::memcpy(&image[2], &kInitEntryOffset, sizeof(kInitEntryOffset));
  image[0x3E] = 0xC3;  // ret
  // mov dword [target], value ; xor eax, eax ; ret
  const std::array<uint8_t, 2> store = {0xC7, 0x05};
  std::memcpy(&image[kInitEntryOffset], store.data(), store.size());
  std::memcpy(&image[kInitEntryOffset + 2], &target, sizeof(target));
  std::memcpy(&image[kInitEntryOffset + 6], &value, sizeof(value));
  image[kInitEntryOffset + 10] = 0x31;
  image[kInitEntryOffset + 11] = 0xC0;
  image[kInitEntryOffset + 12] = 0xC3;
  return image;
}

bench::BoardSpec WithThunk(bench::BoardSpec board, std::vector<uint8_t> image) {
  const EFI_GUID thunkFile = REAL_MODE_THUNK_FILE_GUID;
  for (bench::FirmwareVolumeSpec& volume : board.volumes) {
    for (bench::FirmwareFileSpec& file : volume.files) {
      if (std::memcmp(&file.name, &thunkFile, sizeof(thunkFile)) == 0) file.data = image;
    }
  }
  return board;
}

struct ThunkStoreCase {
  std::string name;
  uint32_t target;
  bool outside;
};

void PrintTo(const ThunkStoreCase& c, std::ostream* out) { *out << c.name; }

class ThunkStore : public ::testing::TestWithParam<ThunkStoreCase> {};

TEST_P(ThunkStore, IsRecordedWithTheInstructionThatMadeIt) {
  constexpr uint32_t kValue = 0xDEADBEEF;
  const std::unique_ptr<bench::Machine> machine =
      bench::BuildMachine(WithThunk(Board("fam17h-dgpu"), StoringThunk(GetParam().target, kValue)));
  machine->writeGuard.Enable();
  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "x");
  ASSERT_EQ(report.initVideo, EFI_SUCCESS) << "the module ran the thunk";

  const std::vector<WriteViolation> violations(machine->writeGuard.Violations().begin(),
                                               machine->writeGuard.Violations().end());
  if (GetParam().outside) {
    EXPECT_THAT(violations, ElementsAre(EmulatorStore(GetParam().target, 4, kValue,
                                                      {kFlatCode, kThunkBase + kInitEntryOffset, false})));
  } else {
    EXPECT_THAT(violations, IsEmpty());
  }
}

const ThunkStoreCase kThunkStores[] = {
    {"AboveOneMiB", 0x00100000, true},
    {"EmulatorGdt", mm::kGdtBase + 8, true},
    {"PeiServicesPointer", mm::kPeiServicesPointerCell, true},
    {"TrapStubs", mm::kTrapStubBase, true},
    {"FreePeiMemory", mm::kHobListBase + 0x80000, true},
    {"DramAbovePeiMemory", 0x10000000, true},
    {"Flash", mm::kFlashBase + 0x100, true},
    // The Radeon's BARs as the module places them before the ROM runs: the
    // frame buffer (BAR 0) from the prefetchable pool at 0xE8000000, the
    // expansion ROM behind the 64 KiB register BAR at 0xF6100000.
    {"DisplayControllerFrameBuffer", 0xE8000000, false},
    {"DisplayControllerExpansionRom", 0xF6100000, true},
    {"BiosDataArea", 0x00000500, false},
    {"CallersStack", mm::kStackBottom, false},
    {"StagingArea", mm::kStagingBase + 0x40, false},
};

INSTANTIATE_TEST_SUITE_P(Targets, ThunkStore, ::testing::ValuesIn(kThunkStores), ByName{});

// ---------------------------------------------------------------------------
// Real-mode code, reached through the real thunk with a far call.

constexpr uint16_t kCodeSegment = 0x9000;
constexpr uint32_t kCodeBase = uint32_t{kCodeSegment} << 4;
constexpr uint32_t kMarker = 0x0600;

// mov ax, 0xFFFF ; mov ds, ax ; mov dword [0x0010], 0x5A5A5A5A (linear
// 0x100000, the first byte above 1 MiB) ; xor ax, ax ; mov ds, ax ;
// mov word [0x0600], 0x1234 ; retf
constexpr std::array<uint8_t, 25> kStoreAboveOneMiB = {0xB8, 0xFF, 0xFF, 0x8E, 0xD8, 0x66, 0xC7, 0x06, 0x10,
                                                       0x00, 0x5A, 0x5A, 0x5A, 0x5A, 0x31, 0xC0, 0x8E, 0xD8,
                                                       0xC7, 0x06, 0x00, 0x06, 0x34, 0x12, 0xCB};
constexpr uint32_t kStoreOffset = 0x0005;

class RealModeStore : public ::testing::Test {
 protected:
  RealModeStore() : boot(Board("fam17h-dgpu"), false) {}
  void SetUp() override {
    ASSERT_EQ(LoadRealModeThunk(boot.machine->pei.Services()), EFI_SUCCESS);
    boot.machine->memory.PokeDram(kCodeBase, kStoreAboveOneMiB);
    boot.Guard().Enable();
  }
  void Run() {
    boot.machine->memory.PokeDram(kMarker, std::array<uint8_t, 2>{0, 0});
    ThunkFarCall(kCodeSegment, 0, nullptr, nullptr, 0);
    ASSERT_EQ(boot.machine->emulator.LastResult().outcome, bench::CallOutcome::Returned)
        << boot.machine->emulator.LastResult().detail;
    // The code went on after its store.
    ASSERT_EQ(boot.machine->memory.PeekDram(kMarker) | boot.machine->memory.PeekDram(kMarker + 1) << 8,
              0x1234);
  }
  std::vector<WriteViolation> Violations() {
    return {boot.Guard().Violations().begin(), boot.Guard().Violations().end()};
  }

  Booted boot;
};

TEST_F(RealModeStore, IsRecordedWithItsRealModeCsAndIp) {
  Run();
  EXPECT_THAT(Violations(),
              ElementsAre(EmulatorStore(0x100000, 4, 0x5A5A5A5A, {kCodeSegment, kStoreOffset, true})));
  EXPECT_EQ(bench::Describe(Violations()[0]),
            "emulator at CS:EIP 9000:00000005 (real mode) stored 0x5A5A5A5A at 0x00100000-0x00100003");
}

// The emulator's write hook comes and goes with the guard.
TEST_F(RealModeStore, IsRecordedOnlyWhileTheGuardIsEnabled) {
  boot.Guard().Disable();
  Run();
  EXPECT_THAT(Violations(), IsEmpty());
  EXPECT_EQ(boot.Guard().CheckedMemoryWrites(Actor::Emulator), 0u);

  boot.Guard().Enable();
  Run();
  EXPECT_EQ(Violations().size(), 1u);
  EXPECT_GT(boot.Guard().CheckedMemoryWrites(Actor::Emulator), 0u);

  boot.Guard().Disable();
  Run();
  EXPECT_EQ(Violations().size(), 1u);
}

// The first access of real-mode code to memory above 1 MiB stops Unicorn
// (the emulator maps that memory on demand) and the instruction runs again.
// It must run again at its own CS:IP: Unicorn leaves EIP holding the linear
// address there, and taken as an offset into CS it sent real-mode code with
// a nonzero CS into whatever lay 16 * CS bytes further on (an option ROM
// that programs its BARs with 32-bit addresses crashed the bench).
TEST(RealModeRestart, CodeGoesOnAtItsOwnInstructionAfterItsFirstAccessAboveOneMiB) {
  // mov ax, 0xFFFF ; mov ds, ax ; mov ebx, [0x0010] (linear 0x100000) ;
  // xor ax, ax ; mov ds, ax ; mov [0x0600], ebx ; retf
  constexpr std::array<uint8_t, 20> kReadAboveOneMiB = {0xB8, 0xFF, 0xFF, 0x8E, 0xD8, 0x66, 0x8B,
                                                        0x1E, 0x10, 0x00, 0x31, 0xC0, 0x8E, 0xD8,
                                                        0x66, 0x89, 0x1E, 0x00, 0x06, 0xCB};
  constexpr std::array<uint8_t, 4> kValue = {0x78, 0x56, 0x34, 0x12};
  Booted boot(Board("fam17h-dgpu"), false);
  bench::Machine& machine = *boot.machine;
  machine.emulator.SetInstructionBudget(1'000'000);  // code that went astray ends soon
  ASSERT_EQ(LoadRealModeThunk(machine.pei.Services()), EFI_SUCCESS);
  machine.memory.PokeDram(kCodeBase, kReadAboveOneMiB);
  machine.memory.PokeDram(0x100000, kValue);

  ThunkFarCall(kCodeSegment, 0, nullptr, nullptr, 0);
  ASSERT_EQ(machine.emulator.LastResult().outcome, bench::CallOutcome::Returned)
      << machine.emulator.LastResult().detail;
  std::array<uint8_t, 4> stored{};
  for (unsigned i = 0; i < stored.size(); ++i) stored[i] = machine.memory.PeekDram(kMarker + i);
  EXPECT_EQ(stored, kValue);
}

}  // namespace
}  // namespace guard_test
