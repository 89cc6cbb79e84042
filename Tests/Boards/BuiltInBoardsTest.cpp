// The built-in boards: the machine BuildMachine makes of each is the board
// its description tells of: every function at its device.function with its
// identity, BARs, ROM and preset registers, the processor, the platform byte,
// the boot mode and the firmware volumes; and the display controller where
// the description puts it, reachable when the description says it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/MemoryMap.h"
#include "Bench/Vga/VgaController.h"
#include "Firmware/Images.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace {

using bench::BoardSpec;
using bench::Machine;
using bench::PciBus;
using bench::PciFunction;
using bench::PciLocation;
using bench::PciNodeSpec;

std::vector<std::string> BuiltInBoardNames() {
  std::vector<std::string> names;
  for (const BoardSpec& board : bench::BuiltInBoards()) names.push_back(board.name);
  return names;
}

std::string TestName(const std::string& boardName) {
  std::string name = boardName;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

const BoardSpec& Board(const std::string& name) {
  const BoardSpec* board = bench::FindBuiltInBoard(name);
  if (board == nullptr) throw std::invalid_argument("no built-in board " + name);
  return *board;
}

bool IsDisplayClass(const PciNodeSpec& node) {
  const uint32_t classWord = node.identity.classCode >> 8;
  return classWord == 0x0300 || classWord == 0x0001;
}

uint32_t ExpectedRomDecode(const PciNodeSpec& node) {
  if (node.expansionRom.empty()) return 0;
  if (node.expansionRomDecodeSize != 0) return node.expansionRomDecodeSize;
  return std::max<uint32_t>(PciFunction::kMinimumRomDecode,
                            std::bit_ceil(static_cast<uint32_t>(node.expansionRom.size())));
}

// Every function of the description on its segment, and nothing else there.
void ExpectSegmentMatches(const PciBus& bus, const std::vector<PciNodeSpec>& nodes, const std::string& path) {
  EXPECT_EQ(bus.Slots().size(), nodes.size()) << path;
  for (const PciNodeSpec& node : nodes) {
    const std::string at = path + "/" + std::to_string(node.device) + "." + std::to_string(node.function);
    SCOPED_TRACE(at);
    PciFunction* fn = bus.At(node.device, node.function);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->ConfigRead(0x00, 2), node.identity.vendorId);
    EXPECT_EQ(fn->ConfigRead(0x02, 2), node.identity.deviceId);
    EXPECT_EQ(fn->ConfigRead(0x08, 4) >> 8, node.identity.classCode);
    EXPECT_EQ(fn->ConfigRead(0x0E, 1), node.identity.headerType);
    for (unsigned index = 0; index < fn->BarCount(); ++index) {
      EXPECT_EQ(fn->Bar(index).kind, node.bars[index].kind) << "BAR " << index;
      if (node.bars[index].kind != bench::BarKind::None) {
        EXPECT_EQ(fn->Bar(index).size, node.bars[index].size) << "BAR " << index;
        EXPECT_EQ(fn->Bar(index).prefetchable, node.bars[index].prefetchable) << "BAR " << index;
      }
    }
    EXPECT_EQ(fn->ExpansionRomImage(), node.expansionRom);
    EXPECT_EQ(fn->ExpansionRomSize(), ExpectedRomDecode(node));
    for (const bench::RegisterPreset& preset : node.presets) {
      EXPECT_EQ(fn->Peek(preset.reg, preset.size), preset.value) << "preset at " << unsigned{preset.reg};
    }
    // Display-class functions are VGA controllers: they answer the legacy
    // VGA ranges and have a screen.
    EXPECT_EQ(dynamic_cast<const bench::VgaController*>(fn) != nullptr, IsDisplayClass(node));
    EXPECT_EQ(fn->IsBridge(), (node.identity.headerType & 0x7F) == 1);
    if (fn->IsBridge()) {
      ExpectSegmentMatches(fn->SecondaryBus(), node.children, at);
    } else {
      EXPECT_TRUE(node.children.empty());
    }
  }
}

class EveryBuiltInBoard : public ::testing::TestWithParam<std::string> {
 protected:
  const BoardSpec& board_ = Board(GetParam());
  std::unique_ptr<Machine> machine_ = bench::BuildMachine(board_);
};

TEST_P(EveryBuiltInBoard, HasThePciTreeOfItsDescription) {
  ExpectSegmentMatches(machine_->pci.Root(), board_.rootBus, "root");
}

TEST_P(EveryBuiltInBoard, HasTheProcessorPlatformByteAndBootModeOfItsDescription) {
  EXPECT_EQ(machine_->cpu.Model(), board_.machine.cpu);
  EXPECT_EQ(machine_->platform.Get(bench::memory_map::kPlatformIgpuByte), board_.machine.platformIgpuByte);
  const EFI_PEI_SERVICES** services = machine_->pei.Services();
  EFI_BOOT_MODE mode = 0xFFFF;
  ASSERT_EQ((*services)->GetBootMode(services, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, board_.machine.bootMode);
}

TEST_P(EveryBuiltInBoard, AnnouncesItsVolumesWithTheirFilesInFlash) {
  const EFI_PEI_SERVICES** services = machine_->pei.Services();
  for (std::size_t instance = 0; instance < board_.volumes.size(); ++instance) {
    const bench::FirmwareVolumeSpec& volume = board_.volumes[instance];
    SCOPED_TRACE("volume " + std::to_string(instance));
    EFI_PEI_FV_HANDLE handle = nullptr;
    ASSERT_EQ((*services)->FfsFindNextVolume(services, instance, &handle), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), volume.address);
    EXPECT_EQ(machine_->memory.Read(volume.address + 0x20, 8), volume.size);  // FvLength

    std::vector<std::string> names;
    EFI_PEI_FILE_HANDLE file = nullptr;
    while ((*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_ALL, handle, &file) == EFI_SUCCESS) {
      EFI_GUID name;
      const uint64_t low = machine_->memory.Read(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)), 8);
      const uint64_t high = machine_->memory.Read(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)) + 8, 8);
      std::memcpy(&name, &low, 8);
      std::memcpy(reinterpret_cast<uint8_t*>(&name) + 8, &high, 8);
      names.push_back(bench::GuidToString(name));
    }
    std::vector<std::string> expected;
    for (const bench::FirmwareFileSpec& spec : volume.files) expected.push_back(bench::GuidToString(spec.name));
    EXPECT_EQ(names, expected);
  }
  EFI_PEI_FV_HANDLE past = nullptr;
  EXPECT_EQ((*services)->FfsFindNextVolume(services, board_.volumes.size(), &past), EFI_NOT_FOUND);
}

TEST_P(EveryBuiltInBoard, HoldsEachVolumeInFlashByteForByteFreeSpaceIncluded) {
  for (const bench::FirmwareVolumeSpec& volume : board_.volumes) {
    const std::vector<uint8_t> image = bench::BuildVolumeImage(volume);
    ASSERT_EQ(image.size(), volume.size);
    for (uint32_t offset = 0; offset < volume.size; ++offset) {
      ASSERT_EQ(machine_->flash.Peek(volume.address + offset), image[offset]) << std::hex << offset;
    }
  }
}

TEST_P(EveryBuiltInBoard, CarriesTheThunkAndTheCallHelper) {
  ASSERT_FALSE(board_.volumes.empty());
  const bench::FirmwareVolumeSpec standard = bench::StandardFirmwareVolume();
  for (const bench::FirmwareFileSpec& needed : standard.files) {
    const bool present = std::any_of(board_.volumes.begin(), board_.volumes.end(), [&](const auto& volume) {
      return std::any_of(volume.files.begin(), volume.files.end(), [&](const auto& file) {
        return bench::GuidEquals(file.name, needed.name) && file.data == needed.data;
      });
    });
    EXPECT_TRUE(present) << bench::GuidToString(needed.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, EveryBuiltInBoard, ::testing::ValuesIn(BuiltInBoardNames()),
                         [](const auto& test) { return TestName(test.param); });

// --- Where each board's display controller is -------------------------------

struct Hop {
  uint8_t device;
  uint8_t function;
};

struct DisplayClaim {
  std::string board;
  std::vector<Hop> path;  // from the root bus down to the controller
  uint16_t vendor;
  uint16_t device;
  // Where a configuration cycle reaches it on the machine as built (bus
  // numbers earlier firmware left in the bridges), if anywhere.
  std::optional<PciLocation> reachableAsBuilt;
  // Where the module finds and records it once it has numbered the buses.
  PciLocation recordedByInitVideo;
};

void PrintTo(const DisplayClaim& claim, std::ostream* out) { *out << claim.board; }

const DisplayClaim kDisplayClaims[] = {
    // The presets number the path 0:1.3 -> 1 -> 2 -> 3: the Radeon answers at
    // 03:00.0 before the module has run, and the module's numbering (depth
    // first, the empty port 2:0.0 first) arrives at the same bus.
    {"fam17h-dgpu", {{0x01, 3}, {0x00, 2}, {0x01, 0}, {0x00, 0}}, 0x1002, 0x5159, PciLocation{3, 0, 0},
     PciLocation{3, 0, 0}},
    {"fam15h-apu", {{0x01, 0}}, 0x1002, 0x130F, PciLocation{0, 1, 0}, PciLocation{0, 1, 0}},
    // Root port 0:2.4 is unnumbered: the Radeon behind it is out of reach
    // until the module gives the port bus 1. The integrated controller at
    // 0:1.0 is there but switched off by the platform byte.
    {"fam15h-dgpu", {{0x02, 4}, {0x00, 0}}, 0x1002, 0x5159, std::nullopt, PciLocation{1, 0, 0}},
    {"intel-dgpu", {{0x01, 0}, {0x00, 0}}, 0x1234, 0x1111, std::nullopt, PciLocation{1, 0, 0}},
};

constexpr const char* kBoardWithoutDisplay = "no-display";

class DisplayController : public ::testing::TestWithParam<DisplayClaim> {
 protected:
  // The function at the end of the claim's path, walking the board's own
  // segments (not configuration cycles).
  PciFunction* AtPath() const {
    PciBus* bus = &machine_->pci.Root();
    PciFunction* fn = nullptr;
    for (std::size_t i = 0; i < GetParam().path.size(); ++i) {
      fn = bus->At(GetParam().path[i].device, GetParam().path[i].function);
      if (fn == nullptr) return nullptr;
      if (i + 1 < GetParam().path.size()) {
        if (!fn->IsBridge()) return nullptr;
        bus = &fn->SecondaryBus();
      }
    }
    return fn;
  }

  std::unique_ptr<Machine> machine_ = bench::BuildMachine(Board(GetParam().board));
};

bool AnyVgaFunction(const PciBus& bus) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    if (slot.fn->IsVgaClass()) return true;
    if (slot.fn->IsBridge() && AnyVgaFunction(slot.fn->SecondaryBus())) return true;
  }
  return false;
}

TEST_P(DisplayController, SitsWhereTheDescriptionSays) {
  const PciFunction* fn = AtPath();
  ASSERT_NE(fn, nullptr);
  EXPECT_TRUE(fn->IsVgaClass());
  EXPECT_EQ(fn->Identity().vendorId, GetParam().vendor);
  EXPECT_EQ(fn->Identity().deviceId, GetParam().device);
}

TEST_P(DisplayController, IsReachableAsBuiltOnlyThroughBusNumbersEarlierFirmwareLeft) {
  const PciFunction* fn = AtPath();
  ASSERT_NE(fn, nullptr);
  const std::optional<PciLocation> now = machine_->pci.LocationOf(*fn);
  ASSERT_EQ(now.has_value(), GetParam().reachableAsBuilt.has_value());
  if (now) {
    EXPECT_EQ(*now, *GetParam().reachableAsBuilt);
    EXPECT_EQ(machine_->pci.Resolve(*now), fn);
  }
}

TEST_P(DisplayController, IsTheOneInitVideoNumbersTheBusesToAndRecords) {
  ASSERT_EQ(machine_->DispatchModule(), EFI_SUCCESS);
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine_->RecoveryVideoPpi();
  ASSERT_NE(ppi, nullptr);
  // Recorded either way; an Intel processor cannot shadow the ROM after
  // that (EFI_LOAD_ERROR).
  const bool intel = bench::FindBuiltInBoard(GetParam().board)->machine.cpu == bench::CpuModel::IntelCore;
  EXPECT_EQ(ppi->InitVideo(machine_->pei.Services()), intel ? 0x80000001u : EFI_SUCCESS);
  const PciLocation recorded{mVideoDevice.Bus, mVideoDevice.Device, mVideoDevice.Function};
  EXPECT_EQ(recorded, GetParam().recordedByInitVideo);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, uint32_t{GetParam().device} << 16 | GetParam().vendor);
  const PciFunction* fn = AtPath();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(machine_->pci.Resolve(recorded), fn);
}

INSTANTIATE_TEST_SUITE_P(Boards, DisplayController, ::testing::ValuesIn(kDisplayClaims),
                         [](const auto& test) { return TestName(test.param.board); });

// Whatever was in flash before a volume is placed, the volume's free space
// included reads as the volume: erased.
TEST(BoardVolumes, TheirFreeSpaceErasesWhatWasProgrammedThereBefore) {
  bench::BoardSpec board;
  board.imageAtFlashBase = std::vector<uint8_t>(0x20000, 0x11);
  bench::FirmwareVolumeSpec volume;
  volume.address = bench::memory_map::kFlashBase + 0x1000;
  volume.size = 0x11000;
  board.volumes.push_back(volume);
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  const std::vector<uint8_t> image = bench::BuildVolumeImage(volume);
  for (uint32_t offset = 0; offset < 0x20000; ++offset) {
    const uint32_t address = bench::memory_map::kFlashBase + offset;
    const bool inVolume = address >= volume.address && address - volume.address < volume.size;
    ASSERT_EQ(machine->flash.Peek(address), inVolume ? image[address - volume.address] : 0x11)
        << std::hex << address;
  }
}

TEST(DisplayClaims, CoverEveryBuiltInBoard) {
  std::vector<std::string> claimed;
  for (const DisplayClaim& claim : kDisplayClaims) claimed.push_back(claim.board);
  claimed.push_back(kBoardWithoutDisplay);
  std::vector<std::string> names = BuiltInBoardNames();
  std::sort(claimed.begin(), claimed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(claimed, names);
}

TEST(BoardWithoutDisplay, HasNoVgaFunctionAndInitVideoFindsNone) {
  const std::unique_ptr<Machine> machine = bench::BuildMachine(Board(kBoardWithoutDisplay));
  EXPECT_FALSE(AnyVgaFunction(machine->pci.Root()));
  ASSERT_EQ(machine->DispatchModule(), EFI_SUCCESS);
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine->RecoveryVideoPpi();
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(ppi->InitVideo(machine->pei.Services()), EFI_NOT_FOUND);
  EXPECT_EQ(mVideoDevice.VendorDeviceId, 0u);
}

// --- Board-specific parts of the descriptions -----------------------------------

TEST(IntegratedControllerBoard, CarriesItsVbiosInTheIntegratedControllersFirmwareFile) {
  const BoardSpec& board = Board("fam15h-apu");
  // As published: F1004391-BE0F-40F0-94A6-7C45154C9114.
  const EFI_GUID integrated = {0xF1004391, 0xBE0F, 0x40F0, {0x94, 0xA6, 0x7C, 0x45, 0x15, 0x4C, 0x91, 0x14}};
  const auto image = firmware::SampleVgaBios();
  const std::vector<uint8_t> sample(image.begin(), image.end());
  unsigned found = 0;
  for (const bench::FirmwareVolumeSpec& volume : board.volumes) {
    for (const bench::FirmwareFileSpec& file : volume.files) {
      if (bench::GuidEquals(file.name, integrated)) {
        ++found;
        EXPECT_EQ(file.data, sample);
      }
    }
  }
  EXPECT_EQ(found, 1u);
  // The controller itself has no expansion ROM: its image is the file's.
  const PciNodeSpec& igpu = board.rootBus.at(1);
  ASSERT_EQ(igpu.device, 1);
  ASSERT_EQ(igpu.function, 0);
  EXPECT_TRUE(igpu.expansionRom.empty());
  EXPECT_EQ(board.machine.platformIgpuByte, 1);
}

TEST(DefaultBoard, IsTheFamily17hDiscreteBoardWhoseEmptySwitchPortIsUnnumbered) {
  const BoardSpec& board = bench::BuiltInBoards().front();
  EXPECT_EQ(board.name, "fam17h-dgpu");
  const std::unique_ptr<Machine> machine = bench::BuildMachine(board);
  PciFunction* rootPort = machine->pci.Root().At(0x01, 3);
  ASSERT_NE(rootPort, nullptr);
  PciFunction* upstream = rootPort->SecondaryBus().At(0x00, 2);
  ASSERT_NE(upstream, nullptr);
  PciFunction* emptyPort = upstream->SecondaryBus().At(0x00, 0);
  ASSERT_NE(emptyPort, nullptr);
  EXPECT_EQ(emptyPort->SecondaryBusNumber(), 0);
  EXPECT_TRUE(emptyPort->SecondaryBus().Slots().empty());
  EXPECT_EQ(rootPort->SecondaryBusNumber(), 1);
  EXPECT_EQ(rootPort->SubordinateBusNumber(), 3);
  EXPECT_EQ(upstream->SecondaryBusNumber(), 2);
}

}  // namespace
