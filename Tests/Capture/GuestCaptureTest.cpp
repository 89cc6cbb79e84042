// Boards captured from a machine nobody here wrote: a Linux guest on QEMU's
// q35 runs scripts/capture-board.sh, and for each topology the board
// rvbench --from-capture makes describes QEMU's tree (IDs, classes, BAR
// kinds and sizes, the ROMs QEMU gave its devices), boots on the bench with
// the ROM the guest read and shows the message, and the module finds the
// controller where it does on QEMU under our board firmware (rvbench --qemu),
// with the same screen text.
//
// Linux scans functions other than 0 of a slot only when function 0 is there
// and is multi-function, so the root ports at 00:01.3 and 00:02.4 get a test
// device at function 0. Linux reads the boot display's ROM from its copy in
// the legacy area, which the guest's firmware has already run; so each
// topology has a standard VGA on root bus 0 at 00:10.0, which the guest's
// firmware takes as its boot display (it goes through bus 0 first), and the
// controllers the module meets first, behind the root ports, keep the ROMs
// of their BARs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "Bench/Board/CaptureImport.h"
#include "Bench/Board/LspciImport.h"
#include "Capture/GuestCapture.h"
#include "Tool/RvbenchProcess.h"

namespace {

namespace fs = std::filesystem;
using bench::BarKind;
using capture::testing::GuestTopology;
using rvbench::testing::Describe;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;

const std::string kMessage = "captured in a Linux guest";

std::vector<std::string> Slot0(const char* slot) {
  return {"-device", std::string("pci-testdev,bus=pcie.0,multifunction=on,addr=") + slot};
}
std::vector<std::string> RootPort(const char* id, const char* slot, int chassis) {
  return {"-device", std::string("pcie-root-port,id=") + id + ",bus=pcie.0,chassis=" + std::to_string(chassis) +
                         ",addr=" + slot};
}
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
const std::vector<std::string> kBootDisplay = {"-device", "VGA,bus=pcie.0,addr=10.0"};

struct Bar {
  unsigned index;
  BarKind kind;
  bool prefetchable;
  uint64_t size;
  bool aboveFourGiB = false;  // where the guest's firmware placed it
};

// One function of QEMU's tree, at its path of device.function elements
// from root bus 0.
struct ExpectedFunction {
  std::string path;  // "01.3/00.0"
  uint16_t vendor, device;
  uint32_t classCode;
  uint8_t headerType;
  std::vector<Bar> bars;
  const char* rom = nullptr;  // the image QEMU gives the device (romfile), under /usr/share/seabios
  uint32_t romDecode = 0;
};

struct Topology {
  GuestTopology guest;
  std::vector<ExpectedFunction> functions;  // besides q35's own
  // The same display path under rvbench --qemu.
  const char* qemuFamily;
  const char* qemuDisplay;
  bool qemuBridge;
  const char* rootPort;    // the path's first bridge
  const char* controller;  // where the module numbers the controller
};

constexpr uint64_t K = 1024, M = 1024 * 1024;

ExpectedFunction Vga(const std::string& path) {
  return {path, 0x1234, 0x1111, 0x030000, 0x00, {{0, BarKind::Memory32, true, 16 * M}, {2, BarKind::Memory32, false, 4 * K}},
          "vgabios-stdvga.bin", 64 * K};
}
ExpectedFunction Ati(const std::string& path) {
  return {path, 0x1002, 0x5046, 0x030000, 0x00,
          {{0, BarKind::Memory32, true, 16 * M}, {1, BarKind::Io, false, 256}, {2, BarKind::Memory32, false, 16 * K}},
          "vgabios-ati.bin", 64 * K};
}
ExpectedFunction TestDevice(const std::string& path) {
  return {path, 0x1B36, 0x0005, 0x00FF00, 0x80, {{0, BarKind::Memory32, false, 4 * K}, {1, BarKind::Io, false, 256}}};
}
ExpectedFunction PcieRootPort(const std::string& path) {
  return {path, 0x1B36, 0x000C, 0x060400, 0x01, {{0, BarKind::Memory32, false, 4 * K}}};
}
ExpectedFunction PciBridge(const std::string& path) {
  return {path, 0x1B36, 0x0001, 0x060400, 0x01, {{0, BarKind::Memory64, false, 256}}};
}
// The boot display: its ROM is the copy Linux took from the legacy area.
ExpectedFunction BootDisplay() {
  ExpectedFunction vga = Vga("10.0");
  vga.rom = nullptr;
  return vga;
}
// q35's own functions.
const std::vector<ExpectedFunction> kQ35 = {
    {"00.0", 0x8086, 0x29C0, 0x060000, 0x00, {}},
    {"1f.0", 0x8086, 0x2918, 0x060100, 0x80, {}},
    {"1f.2", 0x8086, 0x2922, 0x010601, 0x80, {{4, BarKind::Io, false, 32}, {5, BarKind::Memory32, false, 4 * K}}},
    {"1f.3", 0x8086, 0x2930, 0x0C0500, 0x80, {{4, BarKind::Io, false, 64}}},
};

const std::vector<Topology>& Topologies() {
  static const std::vector<Topology> kTopologies = {
      {{"Family17hVga", "EPYC", Join({Slot0("01.0"), RootPort("rp", "01.3", 1), {"-device", "VGA,bus=rp"}, kBootDisplay})},
       {TestDevice("01.0"), PcieRootPort("01.3"), Vga("01.3/00.0"), BootDisplay()},
       "17h", "VGA", false, "00:01.3", "01:00.0"},
      {{"Family17hAti", "EPYC", Join({Slot0("01.0"), RootPort("rp", "01.3", 1), {"-device", "ati-vga,bus=rp"}, kBootDisplay})},
       {TestDevice("01.0"), PcieRootPort("01.3"), Ati("01.3/00.0"), BootDisplay()},
       "17h", "ati-vga", false, "00:01.3", "01:00.0"},
      {{"Family15hVga", "Opteron_G5", Join({Slot0("02.0"), RootPort("rp", "02.4", 1), {"-device", "VGA,bus=rp"}, kBootDisplay})},
       {TestDevice("02.0"), PcieRootPort("02.4"), Vga("02.4/00.0"), BootDisplay()},
       "15h", "VGA", false, "00:02.4", "01:00.0"},
      {{"Family15hAti", "Opteron_G5",
        Join({Slot0("02.0"), RootPort("rp", "02.4", 1), {"-device", "ati-vga,bus=rp"}, kBootDisplay})},
       {TestDevice("02.0"), PcieRootPort("02.4"), Ati("02.4/00.0"), BootDisplay()},
       "15h", "ati-vga", false, "00:02.4", "01:00.0"},
      {{"Family17hAtiBehindBridge", "EPYC",
        Join({Slot0("01.0"), RootPort("rp", "01.3", 1), {"-device", "pci-bridge,id=br,bus=rp,chassis_nr=2"},
              {"-device", "ati-vga,bus=br"}, kBootDisplay})},
       {TestDevice("01.0"), PcieRootPort("01.3"), PciBridge("01.3/00.0"), Ati("01.3/00.0/00.0"), BootDisplay()},
       "17h", "ati-vga", true, "00:01.3", "02:00.0"},
      // Two controllers behind two root ports: the module takes the first in
      // its search, the ATI behind 00:01.3.
      {{"TwoDisplays", "EPYC",
        Join({Slot0("01.0"), RootPort("rp", "01.3", 1), {"-device", "ati-vga,bus=rp"}, RootPort("rp2", "01.4", 3),
              {"-device", "VGA,bus=rp2"}, kBootDisplay})},
       {TestDevice("01.0"), PcieRootPort("01.3"), Ati("01.3/00.0"), PcieRootPort("01.4"), Vga("01.4/00.0"), BootDisplay()},
       "17h", "ati-vga", false, "00:01.3", "01:00.0"},
      // A 4 GiB 64-bit BAR, which the guest's firmware can only place above
      // 4 GiB.
      {{"Bar64AboveFourGiB", "EPYC",
        Join({Slot0("01.0"), RootPort("rp", "01.3", 1), {"-device", "VGA,bus=rp"},
              {"-object", "memory-backend-ram,id=rvp-shm,size=4G", "-device", "ivshmem-plain,memdev=rvp-shm,bus=pcie.0,addr=03.0"},
              kBootDisplay})},
       {TestDevice("01.0"), PcieRootPort("01.3"), Vga("01.3/00.0"), BootDisplay(),
        {"03.0", 0x1AF4, 0x1110, 0x050000, 0x00, {{0, BarKind::Memory32, false, 256}, {2, BarKind::Memory64, true, 4 * K * M, true}}}},
       "17h", "VGA", false, "00:01.3", "01:00.0"},
  };
  return kTopologies;
}

void PrintTo(const Topology& topology, std::ostream* out) { *out << topology.guest.name; }

// Every function of a board, by its path.
void Collect(const std::vector<bench::PciNodeSpec>& nodes, const std::string& prefix,
             std::map<std::string, const bench::PciNodeSpec*>& out) {
  for (const bench::PciNodeSpec& node : nodes) {
    char element[8];
    std::snprintf(element, sizeof(element), "%02x.%x", node.device, node.function);
    const std::string path = prefix.empty() ? element : prefix + "/" + element;
    out[path] = &node;
    Collect(node.children, path, out);
  }
}

// The first display-class function met going through device 0-31,
// function 0-7 of each bus and into each bridge first (0:1.0 passed over: the
// platform byte of a captured board is 0), and the bridges (DD.F) above it.
const bench::PciNodeSpec* FindFirstDisplay(const std::vector<bench::PciNodeSpec>& nodes, bool root,
                                           std::vector<std::string>& bridges) {
  std::vector<const bench::PciNodeSpec*> ordered;
  for (const bench::PciNodeSpec& node : nodes) ordered.push_back(&node);
  std::ranges::sort(ordered, {}, [](const bench::PciNodeSpec* node) { return node->device * 8 + node->function; });
  for (const bench::PciNodeSpec* node : ordered) {
    char element[8];
    std::snprintf(element, sizeof(element), "%02X.%X", node->device, node->function);
    if ((node->identity.headerType & 0x7F) == 1) {
      bridges.push_back(element);
      if (const bench::PciNodeSpec* found = FindFirstDisplay(node->children, false, bridges)) return found;
      bridges.pop_back();
    } else if (bench::IsDisplayClassCode(node->identity.classCode) && !(root && node->device == 1 && node->function == 0)) {
      return node;
    }
  }
  return nullptr;
}
std::vector<std::string> FirstDisplayPath(const std::vector<bench::PciNodeSpec>& rootBus) {
  std::vector<std::string> bridges;
  if (FindFirstDisplay(rootBus, true, bridges) == nullptr) return {"(no display controller)"};
  return bridges;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = capture::testing::ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

class GuestCapture : public ::testing::TestWithParam<Topology> {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> missing = capture::testing::GuestMissing()) GTEST_SKIP() << *missing;
    const capture::testing::GuestBoot boot = capture::testing::BootGuest(GetParam().guest);
    ASSERT_TRUE(boot.error.empty()) << boot.error;
    if (boot.seconds > 0) std::printf("the guest booted and captured %s in %.1f s\n", GetParam().guest.name, boot.seconds);
    capture_ = boot.capture;
  }
  fs::path capture_;
  ScratchDirectory scratch_;
};

// The functions, IDs, classes, header types and BAR kinds and sizes of
// QEMU's tree (q35's own functions and the topology's), in a board.
std::map<std::string, const bench::PciNodeSpec*> ExpectQemusTree(const bench::BoardSpec& board, const Topology& topology) {
  std::map<std::string, const bench::PciNodeSpec*> nodes;
  Collect(board.rootBus, "", nodes);
  std::vector<ExpectedFunction> expected = kQ35;
  expected.insert(expected.end(), topology.functions.begin(), topology.functions.end());
  EXPECT_EQ(nodes.size(), expected.size());
  for (const ExpectedFunction& want : expected) {
    SCOPED_TRACE(want.path);
    const auto found = nodes.find(want.path);
    if (found == nodes.end()) {
      ADD_FAILURE() << "not in the board";
      continue;
    }
    const bench::PciNodeSpec& node = *found->second;
    EXPECT_EQ(node.identity.vendorId, want.vendor);
    EXPECT_EQ(node.identity.deviceId, want.device);
    EXPECT_EQ(node.identity.classCode, want.classCode);
    EXPECT_EQ(node.identity.headerType, want.headerType);
    for (unsigned index = 0; index < 6; ++index) {
      const auto bar = std::ranges::find(want.bars, index, &Bar::index);
      const bool upperHalf = index > 0 && node.bars[index - 1].kind == BarKind::Memory64;
      if (bar == want.bars.end()) {
        EXPECT_EQ(node.bars[index].kind, BarKind::None) << "BAR " << index;
        continue;
      }
      EXPECT_FALSE(upperHalf);
      EXPECT_EQ(node.bars[index].kind, bar->kind) << "BAR " << index;
      EXPECT_EQ(node.bars[index].prefetchable, bar->prefetchable) << "BAR " << index;
      EXPECT_EQ(node.bars[index].size, bar->size) << "BAR " << index;
    }
  }
  return nodes;
}

const ExpectedFunction* Expected(const Topology& topology, const std::string& path) {
  const auto found = std::ranges::find(topology.functions, path, &ExpectedFunction::path);
  return found == topology.functions.end() ? nullptr : &*found;
}

TEST_P(GuestCapture, TheBoardDescribesQemusTree) {
  const bench::CapturedBoard captured = bench::ImportCapture(capture_);
  const auto board = ExpectQemusTree(captured.board, GetParam());
  for (const ExpectedFunction& want : GetParam().functions) {
    SCOPED_TRACE(want.path);
    const auto found = board.find(want.path);
    ASSERT_NE(found, board.end());
    const bench::PciNodeSpec& node = *found->second;
    for (const Bar& bar : want.bars) {
      if (!bar.aboveFourGiB) continue;
      // The kernel's start of the region, on its line of the resource file.
      std::istringstream resource(capture::testing::ReadText(capture_ / "pci" / ("0000:00:" + want.path) / "resource"));
      std::string start;
      for (unsigned line = 0; line <= bar.index; ++line) std::getline(resource, start);
      EXPECT_GE(std::stoull(start.substr(0, 18), nullptr, 16), 0x100000000ull) << start;
    }
    if (want.rom == nullptr) continue;
    // The image QEMU gave the device, with the device ID QEMU writes into
    // its PCI data structure (and the checksum byte it mends for that).
    std::vector<uint8_t> image = ReadBytes(fs::path("/usr/share/seabios") / want.rom);
    ASSERT_GE(image.size(), 0x1Au);
    ASSERT_EQ(node.expansionRom.size(), image.size());
    EXPECT_EQ(node.expansionRomDecodeSize, want.romDecode);
    const size_t pcir = image[0x18] | (image[0x19] << 8);
    image[pcir + 6] = static_cast<uint8_t>(want.device);
    image[pcir + 7] = static_cast<uint8_t>(want.device >> 8);
    image[6] = node.expansionRom[6];
    const auto differ = std::ranges::mismatch(node.expansionRom, image);
    EXPECT_TRUE(differ.in1 == node.expansionRom.end())
        << "the ROM differs from " << want.rom << " at byte " << (differ.in1 - node.expansionRom.begin());
    EXPECT_EQ(std::accumulate(node.expansionRom.begin(), node.expansionRom.end(), 0u) & 0xFF, 0u) << "ROM checksum";
  }
}

// How much the ROM BAR decodes: the board's decode size, else the image's.
uint64_t RomDecode(const bench::PciNodeSpec& node) {
  return node.expansionRomDecodeSize != 0 ? node.expansionRomDecodeSize : node.expansionRom.size();
}

// A bridge's registers as the board sets them: register, size and value.
std::vector<std::string> Presets(const bench::PciNodeSpec& node) {
  std::vector<std::string> presets;
  for (const bench::RegisterPreset& preset : node.presets) {
    char text[40];
    std::snprintf(text, sizeof(text), "%02X/%u=%X", preset.reg, preset.size, preset.value);
    presets.push_back(text);
  }
  std::ranges::sort(presets);
  return presets;
}

// The guest's lspci -vvnn -xxx of the same machine gives the same tree: the
// board from it and the board from the capture agree function by function,
// in what each source shows (IDs, class, header type, BARs, whether there
// is a ROM BAR and how much it decodes where lspci shows it, and the state
// of each bridge), and both hold QEMU's tree.
TEST_P(GuestCapture, TheBoardFromTheGuestsLspciIsTheSameTree) {
  const std::string lspci = capture::testing::GuestLspciText(GetParam().guest);
  ASSERT_FALSE(lspci.empty()) << "the guest kept no lspci output";
  const bench::ImportedBoard fromLspci = bench::ImportLspci(lspci, "lspci-vvnn-xxx.txt", {});
  const bench::CapturedBoard captured = bench::ImportCapture(capture_);
  const auto lspciNodes = ExpectQemusTree(fromLspci.board, GetParam());
  std::map<std::string, const bench::PciNodeSpec*> captureNodes;
  Collect(captured.board.rootBus, "", captureNodes);
  ASSERT_EQ(lspciNodes.size(), captureNodes.size());
  for (const auto& [path, fromText] : lspciNodes) {
    SCOPED_TRACE(path);
    const auto found = captureNodes.find(path);
    ASSERT_NE(found, captureNodes.end());
    const bench::PciNodeSpec& node = *found->second;
    EXPECT_EQ(fromText->identity.vendorId, node.identity.vendorId);
    EXPECT_EQ(fromText->identity.deviceId, node.identity.deviceId);
    EXPECT_EQ(fromText->identity.classCode, node.identity.classCode);
    EXPECT_EQ(fromText->identity.revision, node.identity.revision);
    EXPECT_EQ(fromText->identity.headerType, node.identity.headerType);
    EXPECT_EQ(fromText->identity.subsystemVendorId, node.identity.subsystemVendorId);
    EXPECT_EQ(fromText->identity.subsystemId, node.identity.subsystemId);
    for (unsigned index = 0; index < 6; ++index) {
      EXPECT_EQ(fromText->bars[index].kind, node.bars[index].kind) << "BAR " << index;
      EXPECT_EQ(fromText->bars[index].prefetchable, node.bars[index].prefetchable) << "BAR " << index;
      EXPECT_EQ(fromText->bars[index].size, node.bars[index].size) << "BAR " << index;
    }
    EXPECT_EQ(fromText->expansionRom.empty(), node.expansionRom.empty());
    if (const ExpectedFunction* want = Expected(GetParam(), path); want != nullptr && want->rom != nullptr) {
      EXPECT_EQ(RomDecode(*fromText), want->romDecode);
      EXPECT_EQ(RomDecode(node), want->romDecode);
    }
    EXPECT_EQ(Presets(*fromText), Presets(node));
  }
  EXPECT_EQ(fromLspci.board.machine.platformIgpuByte, captured.board.machine.platformIgpuByte);
}

// The controller the module takes, with the ROM the guest read from it: the
// image of its ROM BAR.
fs::path ControllerRom(const fs::path& capture, const fs::path& scratch) {
  const bench::BoardSpec board = bench::ImportCapture(capture).board;
  std::vector<std::string> bridges;
  const bench::PciNodeSpec* controller = FindFirstDisplay(board.rootBus, true, bridges);
  const fs::path rom = scratch / "controller.rom";
  if (controller != nullptr) rvbench::testing::WriteBytes(rom, controller->expansionRom);
  return rom;
}

// rvbench's arguments for the two boards of a topology: the capture, and
// the guest's lspci text with the family QEMU's processor has and the ROM
// the guest read.
std::vector<std::vector<std::string>> BothBoards(const fs::path& capture, const Topology& topology, const fs::path& scratch) {
  return {{"--from-capture", capture.string()},
          {"--from-lspci", (capture / "lspci-vvnn-xxx.txt").string(), "--cpu", std::string("amd-") + topology.qemuFamily,
           "--vbios", ControllerRom(capture, scratch).string()}};
}

TEST_P(GuestCapture, ItBootsOnTheBenchWithTheGuestsRomAndTheModuleShowsTheMessage) {
  for (const std::vector<std::string>& source : BothBoards(capture_, GetParam(), scratch_.Path())) {
    SCOPED_TRACE(source[0]);
    std::vector<std::string> args = source;
    args.insert(args.end(), {"--json", "--message", kMessage});
    const ToolRun run = RunRvbench(args, scratch_);
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto json = run.Json();
    EXPECT_EQ(json["init-video"]["code"], "0x00000000");
    EXPECT_EQ(json["display-works"], true);
    EXPECT_EQ(json["display-controller"], GetParam().controller);
    EXPECT_EQ(json["screen"][0], kMessage);
  }
}

// The captured board written as a board file, with the ROMs the guest read
// beside it, boots to the same trace and summary.
TEST_P(GuestCapture, TheWrittenBoardBootsToTheSameTrace) {
  const fs::path board = scratch_ / "boards" / "guest.toml";
  fs::create_directories(board.parent_path());
  const ToolRun captured = RunRvbench({"--from-capture", capture_.string(), "--write-board", board.string(), "--trace",
                                       (scratch_ / "a.jsonl").string(), "--json", "--message", kMessage},
                                      scratch_);
  ASSERT_EQ(captured.exitCode, 0) << Describe(captured);
  const ToolRun reread = RunRvbench(
      {"--board", board.string(), "--trace", (scratch_ / "b.jsonl").string(), "--json", "--message", kMessage}, scratch_);
  ASSERT_EQ(reread.exitCode, 0) << Describe(reread);
  EXPECT_EQ(captured.Json(), reread.Json());
  const std::string trace = capture::testing::ReadText(scratch_ / "a.jsonl");
  EXPECT_GT(trace.size(), 1000u);
  EXPECT_EQ(trace, capture::testing::ReadText(scratch_ / "b.jsonl"));
  // The controller's ROM is beside the board file, as the guest read it.
  const bench::BoardSpec imported = bench::ImportCapture(capture_).board;
  std::vector<std::string> bridges;
  const bench::PciNodeSpec* node = FindFirstDisplay(imported.rootBus, true, bridges);
  ASSERT_NE(node, nullptr);
  std::string key;
  for (const std::string& bridge : bridges) key += bridge + "-";
  key += "00.0";
  EXPECT_EQ(ReadBytes(board.parent_path() / ("guest.rom-" + key + ".bin")), node->expansionRom);
}

// rvbench --qemu on the same topology: the module takes the same path on
// QEMU under our board firmware as on the bench with either board.
TEST_P(GuestCapture, TheModuleTakesTheSamePathAndShowsTheSameScreenAsOnQemu) {
  const Topology& topology = GetParam();
  std::vector<std::string> qemuArgs = {"--qemu", "--json", "--qemu-cpu", topology.qemuFamily, "--qemu-display",
                                       topology.qemuDisplay, "--message", kMessage};
  if (topology.qemuBridge) qemuArgs.push_back("--qemu-bridge");
  const ToolRun qemu = RunRvbench(qemuArgs, scratch_);
  ASSERT_EQ(qemu.exitCode, 0) << Describe(qemu);
  const auto onQemu = qemu.Json();
  EXPECT_EQ(onQemu["display-path"][0], topology.rootPort);
  // The bridges above the first display controller of the captured board in
  // the search's order are those of QEMU's path, device.function by
  // device.function.
  std::vector<std::string> qemuPath;
  for (const auto& bridge : onQemu["display-path"]) qemuPath.push_back(bridge.get<std::string>().substr(3));
  EXPECT_EQ(FirstDisplayPath(bench::ImportCapture(capture_).board.rootBus), qemuPath);

  for (const std::vector<std::string>& source : BothBoards(capture_, topology, scratch_.Path())) {
    SCOPED_TRACE(source[0]);
    std::vector<std::string> args = source;
    args.insert(args.end(), {"--json", "--message", kMessage});
    const ToolRun bench = RunRvbench(args, scratch_);
    ASSERT_EQ(bench.exitCode, 0) << Describe(bench);
    const auto onBench = bench.Json();
    EXPECT_EQ(onQemu["display-controller"], onBench["display-controller"]);
    std::vector<std::string> benchPath;
    for (const auto& bridge : onBench["display-path"]["bridges"]) benchPath.push_back(bridge["location"].get<std::string>());
    EXPECT_EQ(benchPath, onQemu["display-path"].get<std::vector<std::string>>());
    EXPECT_EQ(onQemu["screen"], onBench["screen"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Topologies, GuestCapture, ::testing::ValuesIn(Topologies()),
                         [](const ::testing::TestParamInfo<Topology>& param) { return std::string(param.param.guest.name); });

}  // namespace
