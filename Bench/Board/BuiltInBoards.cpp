// The boards the bench knows by name. Their PCI trees follow the platforms
// they stand for; bus numbers preset on bridges are what earlier firmware
// would have left behind.
#include <fstream>
#include <optional>
#include <string_view>

#include "Bench/Board/Board.h"
#include "Bench/Board/BoardToml.h"
#include "Firmware/Images.h"

namespace bench {
namespace {

constexpr uint32_t kClassHostBridge = 0x060000;
constexpr uint32_t kClassPciBridge = 0x060400;
constexpr uint32_t kClassVga = 0x030000;
constexpr uint32_t kClassHdAudio = 0x040300;
constexpr uint32_t kClassXhci = 0x0C0330;
constexpr uint32_t kClassAhci = 0x010601;
constexpr uint32_t kClassIommu = 0x080600;
constexpr uint32_t kClassSmbus = 0x0C0500;
constexpr uint32_t kClassIsaBridge = 0x060100;

constexpr uint16_t kAmd = 0x1022;
constexpr uint16_t kAti = 0x1002;
constexpr uint16_t kIntel = 0x8086;

PciNodeSpec Endpoint(uint8_t device, uint8_t function, uint16_t vendor, uint16_t deviceId,
                     uint32_t classCode, bool multiFunction = false) {
  PciNodeSpec node;
  node.device = device;
  node.function = function;
  node.identity.vendorId = vendor;
  node.identity.deviceId = deviceId;
  node.identity.classCode = classCode;
  node.identity.headerType = multiFunction ? 0x80 : 0x00;
  return node;
}

PciNodeSpec Bridge(uint8_t device, uint8_t function, uint16_t vendor, uint16_t deviceId,
                   std::vector<PciNodeSpec> children, bool multiFunction = false) {
  PciNodeSpec node = Endpoint(device, function, vendor, deviceId, kClassPciBridge, multiFunction);
  node.identity.headerType = static_cast<uint8_t>(node.identity.headerType | 0x01);
  node.children = std::move(children);
  return node;
}

// Bus numbers and decode enables as the platform's earlier firmware set them.
void PresetBusNumbers(PciNodeSpec& bridge, uint8_t primary, uint8_t secondary,
                      uint8_t subordinate) {
  bridge.presets.push_back({0x18, 1, primary});
  bridge.presets.push_back({0x19, 1, secondary});
  bridge.presets.push_back({0x1A, 1, subordinate});
  bridge.presets.push_back({0x04, 2, 0x0007});
}

std::vector<uint8_t> ReadFileIfPresent(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return ReadToEnd(in);
}

std::vector<uint8_t> SampleVgaBios() {
  const auto image = firmware::SampleVgaBios();
  return std::vector<uint8_t>(image.begin(), image.end());
}

// Debian's seabios package ships a VGA BIOS for an ATI Radeon (1002:5159);
// the bench's own sample stands in where it is not installed.
std::vector<uint8_t> RadeonVgaBios() {
  std::vector<uint8_t> image = ReadFileIfPresent("/usr/share/seabios/vgabios-ati.bin");
  return image.empty() ? SampleVgaBios() : image;
}

std::vector<uint8_t> StdVgaBios() {
  std::vector<uint8_t> image = ReadFileIfPresent("/usr/share/seabios/vgabios-stdvga.bin");
  return image.empty() ? SampleVgaBios() : image;
}

// A Radeon 7000 class controller: frame buffer, I/O and register BARs.
PciNodeSpec RadeonGpu(uint8_t device, uint8_t function) {
  PciNodeSpec gpu = Endpoint(device, function, kAti, 0x5159, kClassVga, true);
  gpu.bars[0] = {BarKind::Memory32, true, 128u << 20, {}};
  gpu.bars[1] = {BarKind::Io, false, 0x100, {}};
  gpu.bars[2] = {BarKind::Memory32, false, 64u << 10, {}};
  gpu.expansionRom = RadeonVgaBios();
  gpu.expansionRomDecodeSize = 128u << 10;
  return gpu;
}

std::vector<PciNodeSpec> Family17hRootComplex() {
  return {
      Endpoint(0x00, 0, kAmd, 0x1450, kClassHostBridge, true),
      Endpoint(0x00, 2, kAmd, 0x1451, kClassIommu),
      Endpoint(0x01, 0, kAmd, 0x1452, kClassHostBridge, true),
      Endpoint(0x14, 0, kAmd, 0x790B, kClassSmbus, true),
      Endpoint(0x14, 3, kAmd, 0x790E, kClassIsaBridge),
      Endpoint(0x18, 0, kAmd, 0x1460, kClassHostBridge, true),
      Endpoint(0x18, 1, kAmd, 0x1461, kClassHostBridge),
  };
}

BoardSpec Family17hDiscrete() {
  BoardSpec board;
  board.description =
      "AMD family 17h desktop: a Radeon behind root port 0:1.3, the chipset's switch (1:0.2) "
      "and its downstream port 2:1.0";
  board.machine.cpu = CpuModel::AmdFamily17h;

  PciNodeSpec gpu = RadeonGpu(0, 0);
  PciNodeSpec audio = Endpoint(0, 1, kAti, 0xAA01, kClassHdAudio);
  PciNodeSpec emptyPort = Bridge(0, 0, kAmd, 0x43B4, {}, true);
  PciNodeSpec gpuPort = Bridge(1, 0, kAmd, 0x43B4, {gpu, audio});
  PresetBusNumbers(gpuPort, 2, 3, 3);
  PciNodeSpec switchUp = Bridge(0, 2, kAmd, 0x43B2, {emptyPort, gpuPort});
  PresetBusNumbers(switchUp, 1, 2, 3);
  PciNodeSpec rootPort = Bridge(0x01, 3, kAmd, 0x1453,
                                {Endpoint(0, 0, kAmd, 0x43BA, kClassXhci, true),
                                 Endpoint(0, 1, kAmd, 0x43B6, kClassAhci), switchUp});
  PresetBusNumbers(rootPort, 0, 1, 3);

  board.rootBus = Family17hRootComplex();
  board.rootBus.insert(board.rootBus.begin() + 3, rootPort);
  board.volumes.push_back(StandardFirmwareVolume());
  return board;
}

BoardSpec Family15hApu() {
  BoardSpec board;
  board.description =
      "AMD family 15h APU: the integrated controller at 0:1.0 with its VBIOS in a firmware file";
  board.machine.cpu = CpuModel::AmdFamily15h;
  board.machine.platformIgpuByte = 1;
  PciNodeSpec igpu = Endpoint(0x01, 0, kAti, 0x130F, kClassVga, true);
  igpu.bars[0] = {BarKind::Memory64, true, 256u << 20, {}};
  igpu.bars[2] = {BarKind::Memory64, true, 8u << 20, {}};
  igpu.bars[4] = {BarKind::Io, false, 0x100, {}};
  igpu.bars[5] = {BarKind::Memory32, false, 256u << 10, {}};
  const std::vector<uint8_t> vbios = SampleVgaBios();
  board.rootBus = {
      Endpoint(0x00, 0, kAmd, 0x1422, kClassHostBridge),
      igpu,
      Endpoint(0x01, 1, kAti, 0x1308, kClassHdAudio),
      Endpoint(0x02, 0, kAmd, 0x1424, kClassHostBridge, true),
      Bridge(0x02, 4, kAmd, 0x1426, {}),
      Endpoint(0x14, 0, kAmd, 0x780B, kClassSmbus, true),
      Endpoint(0x18, 0, kAmd, 0x141A, kClassHostBridge, true),
      Endpoint(0x18, 1, kAmd, 0x141B, kClassHostBridge),
  };
  board.volumes.push_back(StandardFirmwareVolume(&vbios));
  return board;
}

BoardSpec Family15hDiscrete() {
  BoardSpec board;
  board.description =
      "AMD family 15h with the integrated controller switched off (platform byte 0) and a "
      "Radeon behind root port 0:2.4";
  board.machine.cpu = CpuModel::AmdFamily15h;
  board.machine.platformIgpuByte = 0;
  PciNodeSpec igpu = Endpoint(0x01, 0, kAti, 0x130F, kClassVga, true);
  igpu.bars[0] = {BarKind::Memory64, true, 256u << 20, {}};
  board.rootBus = {
      Endpoint(0x00, 0, kAmd, 0x1422, kClassHostBridge),
      igpu,
      Endpoint(0x02, 0, kAmd, 0x1424, kClassHostBridge, true),
      Bridge(0x02, 4, kAmd, 0x1426, {RadeonGpu(0, 0)}),
      Endpoint(0x14, 0, kAmd, 0x780B, kClassSmbus, true),
      Endpoint(0x18, 0, kAmd, 0x141A, kClassHostBridge, true),
      Endpoint(0x18, 1, kAmd, 0x141B, kClassHostBridge),
  };
  board.volumes.push_back(StandardFirmwareVolume());
  return board;
}

BoardSpec IntelDiscrete() {
  BoardSpec board;
  board.description =
      "A non-AMD processor: no root port or northbridge preparation; a standard VGA "
      "controller behind the PEG port 0:1.0, whose option ROM the module cannot shadow "
      "(no RdDram/WrDram bits): InitVideo reports EFI_LOAD_ERROR";
  board.machine.cpu = CpuModel::IntelCore;
  PciNodeSpec vga = Endpoint(0, 0, 0x1234, 0x1111, kClassVga);
  vga.bars[0] = {BarKind::Memory32, true, 16u << 20, {}};
  vga.bars[2] = {BarKind::Memory32, false, 4u << 10, {}};
  vga.expansionRom = StdVgaBios();
  board.rootBus = {
      Endpoint(0x00, 0, kIntel, 0x3E30, kClassHostBridge),
      Bridge(0x01, 0, kIntel, 0x1901, {vga}),
      Endpoint(0x1F, 0, kIntel, 0xA305, kClassIsaBridge, true),
  };
  board.volumes.push_back(StandardFirmwareVolume());
  return board;
}

BoardSpec NoDisplay() {
  BoardSpec board;
  board.description = "AMD family 17h server board without any display controller";
  board.machine.cpu = CpuModel::AmdFamily17h;
  PciNodeSpec nvmePort = Bridge(0x01, 1, kAmd, 0x1453, {Endpoint(0, 0, 0x144D, 0xA808, 0x010802)});
  board.rootBus = Family17hRootComplex();
  board.rootBus.insert(board.rootBus.begin() + 3, nvmePort);
  board.volumes.push_back(StandardFirmwareVolume());
  return board;
}

struct BuiltInBoard {
  std::string_view name;
  BoardSpec (*make)();
};

// In the order the boards are listed, the default first.
constexpr BuiltInBoard kBuiltInBoards[] = {
    {"fam17h-dgpu", Family17hDiscrete}, {"fam15h-apu", Family15hApu}, {"fam15h-dgpu", Family15hDiscrete},
    {"intel-dgpu", IntelDiscrete},      {"no-display", NoDisplay},
};

BoardSpec Make(const BuiltInBoard& entry) {
  BoardSpec board = entry.make();
  board.name = entry.name;
  return board;
}

}  // namespace

const std::vector<BoardSpec>& BuiltInBoards() {
  static const std::vector<BoardSpec> boards = [] {
    std::vector<BoardSpec> all;
    for (const BuiltInBoard& entry : kBuiltInBoards) all.push_back(Make(entry));
    return all;
  }();
  return boards;
}

const BoardSpec* FindBuiltInBoard(const std::string& name) {
  for (const BoardSpec& board : BuiltInBoards()) {
    if (board.name == name) return &board;
  }
  return nullptr;
}

std::optional<BoardSpec> MakeBuiltInBoard(std::string_view name) {
  for (const BuiltInBoard& entry : kBuiltInBoards) {
    if (entry.name == name) return Make(entry);
  }
  return std::nullopt;
}

std::string_view DefaultBuiltInBoardName() { return kBuiltInBoards[0].name; }

}  // namespace bench
