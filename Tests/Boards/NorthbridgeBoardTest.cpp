// The family 15h northbridge on boards: a family 15h board's 0:18.1 becomes
// the address map the machine routes by, starting from what earlier firmware
// leaves and then the board's presets; other families keep a plain function
// there and their routing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Bench/Board/Board.h"
#include "Bench/Board/BoardToml.h"
#include "Bench/Pci/NorthbridgeAddressMap.h"

namespace {

using bench::BoardSpec;
using bench::NorthbridgeAddressMap;

const BoardSpec& Board(const std::string& name) {
  const BoardSpec* board = bench::FindBuiltInBoard(name);
  if (board == nullptr) throw std::invalid_argument("no built-in board " + name);
  return *board;
}

const NorthbridgeAddressMap* AddressMapAt18_1(bench::Machine& machine) {
  return dynamic_cast<const NorthbridgeAddressMap*>(machine.pci.Root().At(0x18, 1));
}

class Family15hBoards : public testing::TestWithParam<std::string> {};

TEST_P(Family15hBoards, RouteByTheAddressMapAt18_1) {
  const auto machine = bench::BuildMachine(Board(GetParam()));
  const NorthbridgeAddressMap* map = AddressMapAt18_1(*machine);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(machine->pci.AddressMap(), map);
  // As earlier firmware left it: PCI memory forwarded, the VGA window not.
  EXPECT_EQ(map->Peek(0x80, 4), 0x00800003u);
  EXPECT_EQ(map->Peek(0x88, 4), 0u);
  EXPECT_EQ(map->Peek(0xC0, 4) & 0x10, 0u);
  EXPECT_TRUE(map->ForwardsMemory(0xF6000000, false));
  EXPECT_FALSE(map->ForwardsMemory(0xB8000, true));
  EXPECT_TRUE(machine->memory.ReadsDram(0x7FFFF000));
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, Family15hBoards, testing::Values("fam15h-apu", "fam15h-dgpu"),
                         [](const auto& param) {
                           std::string name = param.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

class OtherFamilyBoards : public testing::TestWithParam<std::string> {};

TEST_P(OtherFamilyBoards, KeepAPlainFunctionAt18_1AndTheirRouting) {
  const auto machine = bench::BuildMachine(Board(GetParam()));
  EXPECT_EQ(AddressMapAt18_1(*machine), nullptr);
  EXPECT_EQ(machine->pci.AddressMap(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, OtherFamilyBoards, testing::Values("fam17h-dgpu", "no-display"),
                         [](const auto& param) {
                           std::string name = param.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

constexpr const char* kFamily15hBoard = R"(
cpu = "amd-15h"
top-of-memory = "1G"

[[pci]]
location = "18.1"
vendor = 0x1022
device = 0x141B
class = 0x060000
)";

TEST(Family15hBoardFile, StartsFromItsTopOfMemory) {
  const auto machine = bench::BuildMachine(bench::ParseBoard(kFamily15hBoard, "board.toml", "."));
  const NorthbridgeAddressMap* map = AddressMapAt18_1(*machine);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Peek(0x44, 4), 0x003F0000u);
  EXPECT_EQ(map->Peek(0x80, 4), 0x00400003u);
}

TEST(Family15hBoardFile, PresetsOverTheDefaultRouting) {
  const std::string text = std::string(kFamily15hBoard) + R"(presets = [
  { reg = 0x80, size = 4, value = 0 },
  { reg = 0xC0, size = 4, value = 0x1013 },
  { reg = 0xC4, size = 4, value = 0xFFF000 },
]
)";
  const auto machine = bench::BuildMachine(bench::ParseBoard(text, "board.toml", "."));
  const NorthbridgeAddressMap* map = AddressMapAt18_1(*machine);
  ASSERT_NE(map, nullptr);
  EXPECT_FALSE(map->ForwardsMemory(0xF6000000, false));
  EXPECT_TRUE(map->ForwardsMemory(0xB8000, true));
  EXPECT_TRUE(map->ForwardsIo(0x3D4, true));
}

TEST(Family15hBoardFile, PresetsThatTakeTheBenchsPeiMemoryOutOfDramAreRefused) {
  struct Preset {
    const char* text;
    bench::RegisterPreset value;
  };
  for (const Preset& preset : {Preset{"{ reg = 0x40, size = 4, value = 0 }", {0x40, 4, 0}},  // no RE, no WE
                               Preset{"{ reg = 0x44, size = 4, value = 0x00000001 }", {0x44, 4, 1}},  // node 1
                               Preset{"{ reg = 0x40, size = 1, value = 1 }", {0x40, 1, 1}}}) {  // read only
    SCOPED_TRACE(preset.text);
    // A board file names the line of the presets (line 10, after the 9 of
    // the board).
    const std::string text = std::string(kFamily15hBoard) + "presets = [" + preset.text + "]\n";
    try {
      bench::ParseBoard(text, "board.toml", ".");
      ADD_FAILURE() << "accepted";
    } catch (const bench::BoardFileError& error) {
      EXPECT_EQ(error.Line(), 10u);
      EXPECT_EQ(error.Field(), "pci[0].presets");
      EXPECT_THAT(error.what(), ::testing::HasSubstr("below 32 MiB outside DRAM"));
    }
    // A board made in code is refused when the machine is built.
    BoardSpec board = bench::ParseBoard(kFamily15hBoard, "board.toml", ".");
    board.rootBus[0].presets.push_back(preset.value);
    EXPECT_THROW(bench::BuildMachine(board), std::invalid_argument);
  }
  // DRAM through 32 MiB is enough.
  const std::string text =
      std::string(kFamily15hBoard) + "presets = [{ reg = 0x44, size = 4, value = 0x00010000 }]\n";
  EXPECT_NO_THROW(bench::BuildMachine(bench::ParseBoard(text, "board.toml", ".")));
}

TEST(Family15hBoardFile, ABridgeAt18_1IsNoAddressMap) {
  const std::string text = R"(
cpu = "amd-15h"

[[pci]]
location = "18.1"
vendor = 0x1022
device = 0x141B
class = 0x060400
)";
  const auto machine = bench::BuildMachine(bench::ParseBoard(text, "board.toml", "."));
  EXPECT_EQ(machine->pci.AddressMap(), nullptr);
}

TEST(Family17hBoardFile, KeepsAPlainFunctionAt18_1) {
  std::string text = kFamily15hBoard;
  text.replace(text.find("amd-15h"), 7, "amd-17h");
  const auto machine = bench::BuildMachine(bench::ParseBoard(text, "board.toml", "."));
  EXPECT_EQ(AddressMapAt18_1(*machine), nullptr);
  EXPECT_EQ(machine->pci.AddressMap(), nullptr);
}

}  // namespace
