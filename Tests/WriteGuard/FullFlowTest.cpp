// The whole recovery boot under the write guard: the module dispatched,
// InitVideo with the real thunk, helper and option ROM running on the
// emulator, PrintString through INT 10h, and the end-of-PEI teardown. Every
// write of the module and of the code it runs stays inside the map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Bench/Board/BoardToml.h"
#include "Bench/RecoveryClient.h"
#include "GuardTestSupport.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace guard_test {
namespace {

using bench::Actor;
using ::testing::IsEmpty;

constexpr const char* kMessage = "RecoveryVideoPei: recovery console ready\r\n";

struct GuardedBoot {
  explicit GuardedBoot(const bench::BoardSpec& board,
                       uint64_t budget = bench::X86Emulator::kDefaultInstructionBudget)
      : machine(bench::BuildMachine(board)) {
    machine->emulator.SetInstructionBudget(budget);
    machine->writeGuard.Enable();
    report = bench::RunRecoveryBoot(*machine, kMessage);
  }
  const bench::WriteGuard& Guard() const { return machine->writeGuard; }

  std::unique_ptr<bench::Machine> machine;
  bench::RecoveryBootReport report;
};

// ---------------------------------------------------------------------------
// Every built-in board.

struct BoardCase {
  std::string name;
};

void PrintTo(const BoardCase& c, std::ostream* out) { *out << c.name; }

std::vector<BoardCase> AllBoards() {
  std::vector<BoardCase> cases;
  for (const bench::BoardSpec& board : bench::BuiltInBoards()) cases.push_back({board.name});
  return cases;
}

class BuiltInBoardUnderGuard : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BuiltInBoardUnderGuard, WritesNothingOutsideTheMap) {
  const GuardedBoot boot(Board(GetParam().name));
  EXPECT_THAT(boot.Guard().Violations(), IsEmpty()) << bench::Describe(boot.Guard().Violations());

  // The guard saw the boot: the search writes configuration space on every
  // board, and where a display controller is found the module and the code
  // it runs write memory.
  EXPECT_GT(boot.Guard().CheckedConfigWrites(), 0u);
  // (The ROM of intel-dgpu cannot be shadowed: the processor has no
  // RdDram/WrDram, and nothing runs.)
  if (boot.report.display && boot.report.initVideo == EFI_SUCCESS) {
    EXPECT_GT(boot.Guard().CheckedMemoryWrites(Actor::Module), 0u);
    EXPECT_GT(boot.Guard().CheckedMemoryWrites(Actor::Emulator), 0u);
  }
}

// What each board's boot comes to, so that a clean run is not one that
// stopped early.
TEST_P(BuiltInBoardUnderGuard, BootsAsWithoutTheGuard) {
  const bench::BoardSpec& board = Board(GetParam().name);
  const GuardedBoot guarded(board);
  const std::unique_ptr<bench::Machine> plain = bench::BuildMachine(board);
  const bench::RecoveryBootReport unguarded = bench::RunRecoveryBoot(*plain, kMessage);

  EXPECT_EQ(guarded.report.initVideo, unguarded.initVideo);
  EXPECT_EQ(guarded.report.printString, unguarded.printString);
  EXPECT_EQ(guarded.report.display, unguarded.display);
  ASSERT_EQ(guarded.report.screen.has_value(), unguarded.screen.has_value());
  if (guarded.report.screen) {
    EXPECT_EQ(guarded.report.screen->Text(), unguarded.screen->Text());
  }
  EXPECT_EQ(guarded.machine->trace.Size(), plain->trace.Size());
}

INSTANTIATE_TEST_SUITE_P(Boards, BuiltInBoardUnderGuard, ::testing::ValuesIn(AllBoards()), ByName{});

// ---------------------------------------------------------------------------
// VGA BIOS images nobody here wrote: as the expansion ROM of an AMD
// controller (the module keeps a copy of the ROM in pages with a HOB) and of
// a standard VGA controller, and as the integrated controller's firmware file
// (read in place from flash).

struct VbiosCase {
  std::string name;
  std::string board;
  std::string image;
};

void PrintTo(const VbiosCase& c, std::ostream* out) { *out << c.name; }

std::vector<VbiosCase> ThirdPartyImages() {
  const std::vector<std::string> images = {
      "/usr/share/seabios/vgabios-ati.bin",           "/usr/share/seabios/vgabios-stdvga.bin",
      "/usr/share/seabios/vgabios-cirrus.bin",        "/usr/share/seabios/vgabios-vmware.bin",
      "/usr/share/seabios/vgabios-qxl.bin",           "/usr/share/seabios/vgabios-virtio.bin",
      "/usr/share/seabios/vgabios-bochs-display.bin", "/usr/share/seabios/vgabios-ramfb.bin",
      "/usr/share/seabios/vgabios-isavga.bin",        "/usr/share/vgabios/vgabios.bin",
      "/usr/share/vgabios/vgabios.cirrus.bin",        "/usr/share/vgabios/vgabios.banshee.bin",
  };
  std::vector<VbiosCase> cases;
  for (const char* board : {"fam17h-dgpu", "intel-dgpu", "fam15h-apu"}) {
    for (const std::string& image : images) {
      const std::string package = std::filesystem::path(image).parent_path().filename().string();
      cases.push_back(
          {std::string(board) + "_" + package + "_" + std::filesystem::path(image).stem().string(), board,
           image});
    }
  }
  return cases;
}

// The board with the image where the module takes its display controller's
// ROM from: the integrated controller's file, or the expansion ROM.
bench::BoardSpec WithVbios(bench::BoardSpec board, const std::vector<uint8_t>& image) {
  const EFI_GUID integrated = INTEGRATED_VBIOS_FILE_GUID;
  for (bench::FirmwareVolumeSpec& volume : board.volumes) {
    for (bench::FirmwareFileSpec& file : volume.files) {
      if (std::memcmp(&file.name, &integrated, sizeof(integrated)) == 0) {
        file.data = image;
        return board;
      }
    }
  }
  const auto put = [&image](const auto& self, std::vector<bench::PciNodeSpec>& bus) -> bool {
    for (bench::PciNodeSpec& node : bus) {
      if ((node.identity.classCode >> 8) == 0x0300 && !node.expansionRom.empty()) {
        node.expansionRom = image;
        node.expansionRomDecodeSize = 0;
        return true;
      }
      if (self(self, node.children)) return true;
    }
    return false;
  };
  if (!put(put, board.rootBus)) throw std::invalid_argument(board.name + " has no controller with a ROM");
  return board;
}

class ThirdPartyVbiosUnderGuard : public ::testing::TestWithParam<VbiosCase> {};

TEST_P(ThirdPartyVbiosUnderGuard, WritesNothingOutsideTheMap) {
  if (!std::filesystem::exists(GetParam().image)) GTEST_SKIP() << GetParam().image << " is not installed";
  // A call of these images takes well under a million instructions; one that
  // never returns (vgabios-ramfb on a controller it does not know) ends at
  // the budget, and its writes up to there are checked as well.
  constexpr uint64_t kBudget = 20'000'000;
  bench::BoardSpec board = Board(GetParam().board);
  // The standard VGA controller behind an AMD processor of a family the
  // module prepares nothing for: an Intel processor cannot shadow the image.
  if (board.machine.cpu == bench::CpuModel::IntelCore) board.machine.cpu = bench::CpuModel::AmdFamily19h;
  const GuardedBoot boot(WithVbios(std::move(board), bench::ReadBinaryFile(GetParam().image)), kBudget);
  ASSERT_TRUE(boot.report.display.has_value());
  EXPECT_GT(boot.Guard().CheckedMemoryWrites(Actor::Emulator), 0u) << "the image never ran";
  EXPECT_THAT(boot.Guard().Violations(), IsEmpty()) << bench::Describe(boot.Guard().Violations());
}

INSTANTIATE_TEST_SUITE_P(Images, ThirdPartyVbiosUnderGuard, ::testing::ValuesIn(ThirdPartyImages()),
                         ByName{});

}  // namespace
}  // namespace guard_test
