// The whole module on whole boards: dispatch, InitVideo with the real thunk,
// helper and option ROM images running on the emulator, then text through
// PrintString's INT 10h teletype, read back from the VGA controller's text
// buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Machine.h"
#include "Bench/Vga/VgaController.h"
#include "Firmware/Images.h"
#include "PiHob.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace {

using bench::BoardSpec;
using bench::Machine;
using bench::PciNodeSpec;

constexpr uint32_t kClassVga = 0x030000;
constexpr uint16_t kVendorAmd = 0x1002;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> SampleVgaBios() {
  const auto image = firmware::SampleVgaBios();
  return std::vector<uint8_t>(image.begin(), image.end());
}

// The display controller of a board description, wherever it sits.
PciNodeSpec* FindDisplay(std::vector<PciNodeSpec>& bus) {
  for (PciNodeSpec& node : bus) {
    if (node.identity.classCode == kClassVga && !node.expansionRom.empty()) return &node;
    if (PciNodeSpec* found = FindDisplay(node.children)) return found;
  }
  return nullptr;
}

// A machine built from a board, with the module dispatched and its PPI found.
struct Booted {
  explicit Booted(const BoardSpec& board) : machine(bench::BuildMachine(board)) {
    dispatch = machine->DispatchModule();
    ppi = machine->RecoveryVideoPpi();
  }
  EFI_STATUS InitVideo() { return ppi->InitVideo(machine->pei.Services()); }
  EFI_STATUS Print(const char* text) { return ppi->PrintString(machine->pei.Services(), text); }
  bench::VgaController* Display() {
    return dynamic_cast<bench::VgaController*>(machine->pci.Resolve(
        {mVideoDevice.Bus, mVideoDevice.Device, mVideoDevice.Function}));
  }

  std::unique_ptr<Machine> machine;
  EFI_STATUS dispatch = EFI_SUCCESS;
  const PEI_RECOVERY_VIDEO_PPI* ppi = nullptr;
};

// The memory allocation HOBs: pages the module keeps carry two, the
// foundation's from AllocatePages and the module's own.
std::size_t AllocationHobs(const Machine& machine) {
  std::size_t count = 0;
  for (const auto& hob : machine.pei.Hobs()) count += hob.type == EFI_HOB_TYPE_MEMORY_ALLOCATION;
  return count;
}

// ---------------------------------------------------------------------------
// A discrete controller behind the family 17h root port, with each ROM image.

struct RomCase {
  const char* name;
  std::string path;  // empty: the bench's sample VGA BIOS
  uint16_t vendorId;
  uint16_t deviceId;
};

void PrintTo(const RomCase& rom, std::ostream* os) { *os << rom.name; }

class DiscreteControllerRom : public testing::TestWithParam<RomCase> {
 protected:
  void SetUp() override {
    const RomCase& rom = GetParam();
    std::vector<uint8_t> image;
    if (rom.path.empty()) {
      image = SampleVgaBios();
    } else {
      if (!std::filesystem::exists(rom.path)) GTEST_SKIP() << rom.path << " is not installed";
      image = ReadFile(rom.path);
    }
    ASSERT_GE(image.size(), 3u);
    board = *bench::FindBuiltInBoard("fam17h-dgpu");
    PciNodeSpec* display = FindDisplay(board.rootBus);
    ASSERT_NE(display, nullptr);
    display->identity.vendorId = rom.vendorId;
    display->identity.deviceId = rom.deviceId;
    display->expansionRom = image;
    display->expansionRomDecodeSize = 128u << 10;
    romSize = image[2] * 512u;
  }

  BoardSpec board;
  uint32_t romSize = 0;
};

TEST_P(DiscreteControllerRom, InitVideoRunsTheRomAndTeletypeTextReachesTheScreen) {
  Booted booted(board);
  ASSERT_EQ(booted.dispatch, EFI_SUCCESS);
  ASSERT_NE(booted.ppi, nullptr);

  ASSERT_EQ(booted.InitVideo(), EFI_SUCCESS) << booted.machine->emulator.LastResult().detail;
  EXPECT_EQ(mVideoDevice.RomExecuted, 1);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, uint32_t{GetParam().deviceId} << 16 | GetParam().vendorId);

  ASSERT_EQ(booted.Print("RECOVERY MODE"), EFI_SUCCESS);
  bench::VgaController* display = booted.Display();
  ASSERT_NE(display, nullptr);
  const bench::TextScreen screen = display->Screen();
  EXPECT_NE(screen.Text().find("RECOVERY MODE"), std::string::npos) << screen.Text();
  EXPECT_EQ(booted.machine->emulator.LastResult().outcome, bench::CallOutcome::Returned);

  // The preserved copy is for AMD controllers only.
  const bool amd = GetParam().vendorId == kVendorAmd;
  ASSERT_EQ(booted.machine->pei.Allocations().size(), amd ? 1u : 0u);
  EXPECT_EQ(AllocationHobs(*booted.machine), amd ? 2u : 0u);
  if (amd) {
    const auto& pages = booted.machine->pei.Allocations()[0];
    EXPECT_EQ(pages.pages, (romSize >> 12) + 1);
    EXPECT_EQ(pages.type, EfiBootServicesCode);
  }
}

TEST_P(DiscreteControllerRom, PrintedLinesFollowEachOther) {
  Booted booted(board);
  ASSERT_EQ(booted.InitVideo(), EFI_SUCCESS);
  ASSERT_EQ(booted.Print("first line\r\n"), EFI_SUCCESS);
  ASSERT_EQ(booted.Print("second line"), EFI_SUCCESS);
  const bench::TextScreen screen = booted.Display()->Screen();
  const std::string text = screen.Text();
  const std::size_t first = text.find("first line");
  const std::size_t second = text.find("second line");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_NE(text.substr(first, second - first).find('\n'), std::string::npos) << "not on a new line";
}

INSTANTIATE_TEST_SUITE_P(
    Images, DiscreteControllerRom,
    testing::Values(RomCase{"SampleVgaBios", "", kVendorAmd, 0x5159},
                    RomCase{"SeabiosAti", "/usr/share/seabios/vgabios-ati.bin", kVendorAmd, 0x5159},
                    RomCase{"SeabiosStdVga", "/usr/share/seabios/vgabios-stdvga.bin", 0x1234, 0x1111},
                    RomCase{"Vgabios", "/usr/share/vgabios/vgabios.bin", 0x1234, 0x1111}),
    [](const testing::TestParamInfo<RomCase>& param) { return std::string(param.param.name); });

// A Radeon whose I/O BAR is a 16-bit decoder (after the all-ones write it
// reads back 0x0000FF01), as display controllers commonly have. It is placed
// from the I/O pool like any other, and Debian's ATI VGA BIOS, which programs
// the card through that BAR, runs and prints.
TEST(SixteenBitIoBar, IsPlacedAndTheAtiVgaBiosReachesTheCardThroughIt) {
  const std::string path = "/usr/share/seabios/vgabios-ati.bin";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed";
  BoardSpec board = *bench::FindBuiltInBoard("fam17h-dgpu");
  PciNodeSpec* display = FindDisplay(board.rootBus);
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(display->bars[1].kind, bench::BarKind::Io);
  display->bars[1].io16 = true;
  display->identity.vendorId = kVendorAmd;
  display->identity.deviceId = 0x5159;
  display->expansionRom = ReadFile(path);
  display->expansionRomDecodeSize = 128u << 10;
  Booted booted(board);

  ASSERT_EQ(booted.InitVideo(), EFI_SUCCESS) << booted.machine->emulator.LastResult().detail;
  bench::VgaController* controller = booted.Display();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->ConfigRead(0x14, 4), 0x0000E001u);
  EXPECT_TRUE(controller->IoDecode());
  std::size_t throughTheBar = 0;
  std::size_t atTheTopOfThePortSpace = 0;
  for (const auto kind : {bench::EventKind::IoRead, bench::EventKind::IoWrite}) {
    for (const bench::Event& e : booted.machine->trace.Of(kind, bench::Actor::Emulator)) {
      throughTheBar += e.address >= 0xE000 && e.address < 0xE100;
      atTheTopOfThePortSpace += e.address >= 0xFF00 && e.address <= 0xFFFF;
    }
  }
  EXPECT_GT(throughTheBar, 0u) << "the VGA BIOS never used its I/O BAR";
  EXPECT_EQ(atTheTopOfThePortSpace, 0u);

  ASSERT_EQ(booted.Print("SIXTEEN-BIT I/O"), EFI_SUCCESS);
  const std::string text = controller->Screen().Text();
  EXPECT_NE(text.find("SIXTEEN-BIT I/O"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// The integrated controller at 0:1.0.

class IntegratedController : public testing::Test {
 protected:
  void SetUp() override { board = *bench::FindBuiltInBoard("fam15h-apu"); }

  void RemoveIntegratedVbiosFile() {
    for (auto& volume : board.volumes) {
      std::erase_if(volume.files, [](const bench::FirmwareFileSpec& file) {
        return std::memcmp(&file.name, &gIntegratedVbiosFileGuid, sizeof(EFI_GUID)) == 0;
      });
    }
  }

  void ExpectTextOnScreen(Booted& booted) {
    ASSERT_EQ(booted.InitVideo(), EFI_SUCCESS) << booted.machine->emulator.LastResult().detail;
    EXPECT_EQ(mVideoDevice.Bus, 0);
    EXPECT_EQ(mVideoDevice.Device, 1);
    EXPECT_EQ(mVideoDevice.Function, 0);
    EXPECT_EQ(mVideoDevice.UseExpansionRom, 0);
    EXPECT_EQ(mVideoDevice.RomExecuted, 1);
    ASSERT_EQ(booted.Print("INTEGRATED"), EFI_SUCCESS);
    ASSERT_NE(booted.Display(), nullptr);
    const std::string text = booted.Display()->Screen().Text();
    EXPECT_NE(text.find("INTEGRATED"), std::string::npos) << text;
    EXPECT_EQ(booted.machine->pei.Allocations().size(), 1u);
    EXPECT_EQ(AllocationHobs(*booted.machine), 2u);
  }

  BoardSpec board;
};

TEST_F(IntegratedController, RunsTheImageOfItsFirmwareFile) {
  ASSERT_TRUE(board.imageAtFlashBase.empty());
  Booted booted(board);
  ExpectTextOnScreen(booted);
  // The image came from the volume, not from 0xFF000000.
  for (const auto& copy : booted.machine->trace.Of(bench::EventKind::MemCopy)) {
    if (copy.address == 0xC0000) {
      EXPECT_NE(copy.value, 0xFF000000u);
    }
  }
}

TEST_F(IntegratedController, WithoutItsFileRunsTheImageAtFF000000) {
  RemoveIntegratedVbiosFile();
  board.imageAtFlashBase = SampleVgaBios();
  Booted booted(board);
  ExpectTextOnScreen(booted);
  bool fromFlashBase = false;
  for (const auto& copy : booted.machine->trace.Of(bench::EventKind::MemCopy)) {
    fromFlashBase |= copy.address == 0xC0000 && copy.value == 0xFF000000u;
  }
  EXPECT_TRUE(fromFlashBase);
}

TEST_F(IntegratedController, WithoutFileOrImageInitVideoFailsAndPrintingStaysOff) {
  RemoveIntegratedVbiosFile();
  Booted booted(board);
  EXPECT_EQ(booted.InitVideo(), EFI_NOT_FOUND);
  EXPECT_EQ(mVideoDevice.RomExecuted, 0);
  EXPECT_EQ(booted.Print("x"), EFI_NOT_READY);
  EXPECT_TRUE(booted.machine->io.PostCodes().empty());
}

}  // namespace
