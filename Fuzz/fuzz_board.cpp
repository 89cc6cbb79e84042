// fuzz_board: the whole module on random boards. Each input describes one
// machine: processor model, boot mode, platform byte, TOP_MEM, the legacy
// routing MSRs, and a PCI tree (bridges nested to any depth, bridges that
// answer at several function numbers, chains of more than 255 bridges, BARs
// of every kind and size, display controllers anywhere including 0:1.0,
// registers that earlier firmware left behind). The module is dispatched,
// InitVideo and PrintString run, some bridges then get arbitrary bus numbers
// (as a later PEIM might leave them, loops included), and the end of PEI is
// signalled.
//
// On family 15h the northbridge's address map sits at 0:18.1 (where the tree
// leaves that slot free) with the routing earlier firmware leaves, and the
// machine routes memory and I/O by it.
//
// Most inputs run no real-mode code: without the thunk's firmware file the
// option ROM stage stops before the emulator. A few carry the standard
// firmware volume and a small option ROM, and then run it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "Bench/Vga/VgaController.h"
#include "Firmware/Images.h"
#include "Fuzz/FuzzSupport.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace {

using bench::BarKind;
using bench::BarSpec;
using bench::PciBus;
using bench::PciFunction;
using bench::PciIdentity;

// Bounds that keep one run small and fast.
constexpr unsigned kMaxFunctions = 96;
constexpr unsigned kMaxDepth = 6;
constexpr unsigned kMaxDisplays = 6;
constexpr unsigned kMaxRomBytes = 256;
// Per call. The sample VGA BIOS needs about 20,000 for its initialization;
// code run from the legacy region is emulated one instruction at a time, so
// the budget also bounds the wall time of a run (six calls at most).
constexpr uint64_t kInstructionBudget = 40000;

enum class Kind : uint8_t { Bridge, Display, Other };

struct Preset {
  uint8_t reg;
  unsigned size;
  uint32_t value;
};

// One function of the tree, generated before the machine is populated, so a
// bridge that answers at several function numbers can be instantiated once
// per number with the same bus behind it.
struct Node {
  uint8_t device = 0;
  uint8_t function = 0;
  uint8_t replicas = 1;  // the same function at function, function + 1, ...
  Kind kind = Kind::Other;
  PciIdentity identity;
  std::array<BarSpec, 6> bars{};
  std::vector<uint8_t> rom;
  uint32_t romDecodeSize = 0;
  std::vector<Preset> presets;
  std::vector<Node> children;
};

struct Board {
  std::vector<PciFunction*> bridges;
  std::set<const PciFunction*> stale;  // bridges with bus numbers left by earlier firmware
  unsigned functions = 0;
  unsigned displays = 0;
};

uint16_t VendorId(FuzzedDataProvider& in) {
  static constexpr uint16_t kVendors[] = {0x1002, 0x1022, 0x10DE, 0x8086, 0x1234};
  const uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, 5);
  if (pick < 5) return kVendors[pick];
  return in.ConsumeIntegralInRange<uint16_t>(1, 0xFFFE);
}

BarSpec MakeBar(FuzzedDataProvider& in) {
  BarSpec bar;
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 5)) {
    case 0:
      return bar;
    case 1:
    case 2:
      bar.kind = BarKind::Memory32;
      bar.size = uint64_t{1} << in.ConsumeIntegralInRange<unsigned>(4, 31);
      break;
    case 3:
      bar.kind = BarKind::Memory64;
      bar.size = uint64_t{1} << in.ConsumeIntegralInRange<unsigned>(4, 40);
      break;
    case 4:
      bar.kind = BarKind::Io;
      bar.size = uint64_t{1} << in.ConsumeIntegralInRange<unsigned>(2, 16);
      break;
    default:  // reserved memory type
      bar.kind = BarKind::Memory32;
      bar.size = uint64_t{1} << in.ConsumeIntegralInRange<unsigned>(4, 20);
      bar.memoryTypeBits = in.ConsumeBool() ? 1 : 3;
      break;
  }
  // An I/O BAR has no prefetchable bit; the same choice makes it a 16-bit
  // decoder.
  const bool flag = in.ConsumeBool();
  if (bar.kind == BarKind::Io) {
    bar.io16 = flag && bar.size < 0x10000;  // a 16-bit decoder needs an address bit
  } else {
    bar.prefetchable = flag;
  }
  return bar;
}

// A small option ROM: a header the module accepts most of the time, then
// bytes from the input.
std::vector<uint8_t> MakeRom(FuzzedDataProvider& in) {
  std::vector<uint8_t> rom = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxRomBytes));
  if (in.ConsumeIntegralInRange<uint8_t>(0, 3) != 0) {
    if (rom.size() < 4) rom.resize(4, 0xCB);  // retf
    rom[0] = 0x55;
    rom[1] = 0xAA;
  }
  return rom;
}

void MakePresets(FuzzedDataProvider& in, Node& node) {
  static constexpr uint8_t kRegisters[] = {0x04, 0x06, 0x0C, 0x18, 0x19, 0x1A, 0x1C, 0x20,
                                           0x24, 0x28, 0x30, 0x38, 0x3C, 0x3E, 0x10, 0x14};
  const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 3);
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t reg = kRegisters[in.ConsumeIntegralInRange<size_t>(0, sizeof(kRegisters) - 1)];
    static constexpr unsigned kSizes[] = {1, 2, 4};
    unsigned size = kSizes[in.ConsumeIntegralInRange<unsigned>(0, 2)];
    while (reg % size != 0) size /= 2;
    node.presets.push_back({reg, size, in.ConsumeIntegral<uint32_t>()});
  }
}

Node MakeNode(FuzzedDataProvider& in, unsigned depth, unsigned& budget, bool withRoms);

void MakeBus(FuzzedDataProvider& in, std::vector<Node>& bus, unsigned depth, unsigned& budget,
             bool withRoms) {
  const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, depth == 0 ? 8 : 4);
  for (unsigned i = 0; i < count && budget > 0 && in.remaining_bytes() > 0; ++i) {
    bus.push_back(MakeNode(in, depth, budget, withRoms));
  }
}

Node MakeNode(FuzzedDataProvider& in, unsigned depth, unsigned& budget, bool withRoms) {
  Node node;
  --budget;
  // Low device numbers most of the time, so that functions meet.
  node.device = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(0, 3)
                                 : in.ConsumeIntegralInRange<uint8_t>(0, 31);
  node.function = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint8_t>(0, 7);
  const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 9);
  node.kind = kind < 4 ? Kind::Bridge : kind < 7 ? Kind::Display : Kind::Other;
  node.identity.vendorId = VendorId(in);
  node.identity.deviceId = in.ConsumeIntegral<uint16_t>();
  node.identity.revision = in.ConsumeIntegral<uint8_t>();
  switch (node.kind) {
    case Kind::Bridge:
      node.identity.classCode = in.ConsumeBool() ? 0x060400 : 0x060401;
      node.identity.headerType = static_cast<uint8_t>(0x01 | (in.ConsumeBool() ? 0x80 : 0x00));
      if (in.ConsumeIntegralInRange<uint8_t>(0, 3) == 0) {
        node.replicas = in.ConsumeIntegralInRange<uint8_t>(2, 8);
      }
      break;
    case Kind::Display:
      node.identity.classCode = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0 ? 0x000100 : 0x030000;
      node.identity.headerType = in.ConsumeBool() ? 0x80 : 0x00;
      break;
    case Kind::Other:
      node.identity.classCode = in.ConsumeIntegral<uint32_t>() & 0xFFFFFF;
      node.identity.headerType = in.ConsumeIntegral<uint8_t>() & 0x81;
      if (in.ConsumeBool()) node.identity.vendorId = in.ConsumeIntegral<uint16_t>();
      break;
  }
  const unsigned barCount = (node.identity.headerType & 0x7F) == 1 ? 2 : 6;
  for (unsigned index = 0; index < barCount; ++index) {
    if (in.ConsumeBool()) node.bars[index] = MakeBar(in);
  }
  if (node.kind == Kind::Display && (withRoms || in.ConsumeIntegralInRange<uint8_t>(0, 3) == 0)) {
    node.rom = MakeRom(in);
    if (in.ConsumeBool()) {
      node.romDecodeSize = uint32_t{1} << in.ConsumeIntegralInRange<unsigned>(11, 17);
    }
  }
  MakePresets(in, node);
  if ((node.identity.headerType & 0x7F) == 1 && depth < kMaxDepth) {
    MakeBus(in, node.children, depth + 1, budget, withRoms);
  }
  return node;
}

std::unique_ptr<PciFunction> Instantiate(const Node& node) {
  std::unique_ptr<PciFunction> fn;
  if (bench::IsDisplayClassCode(node.identity.classCode)) {
    fn = std::make_unique<bench::VgaController>(node.identity);
  } else {
    fn = std::make_unique<PciFunction>(node.identity);
  }
  for (unsigned index = 0; index < fn->BarCount(); ++index) {
    if (node.bars[index].kind == BarKind::None) continue;
    try {
      fn->SetBar(index, node.bars[index]);
    } catch (const std::exception&) {
      // A BAR no device could have (a 64-bit BAR in the last register, ...).
    }
  }
  if (!node.rom.empty()) {
    try {
      fn->SetExpansionRom(node.rom, node.romDecodeSize);
    } catch (const std::exception&) {
      fn->SetExpansionRom(node.rom, 0);
    }
  }
  // A type 1 header whose class is no PCI-to-PCI bridge forwards on the
  // bench by its bus numbers, but the module (which goes by the class) never
  // numbers it: it stays unnumbered, or earlier firmware's numbers in it would
  // alias whatever the search hands out.
  const bool unrecognisedForwarder = fn->IsBridge() && (node.identity.classCode >> 8) != 0x0604;
  for (const Preset& preset : node.presets) {
    const bool busNumbers = preset.reg <= 0x1A && preset.reg + preset.size > 0x18;
    if (unrecognisedForwarder && busNumbers) continue;
    fn->Preset(preset.reg, preset.size, preset.value);
  }
  return fn;
}

void Populate(PciBus& bus, const std::vector<Node>& nodes, Board& board) {
  for (const Node& node : nodes) {
    for (unsigned replica = 0; replica < node.replicas; ++replica) {
      const unsigned function = node.function + replica;
      if (function > 7 || bus.At(node.device, static_cast<uint8_t>(function)) != nullptr) continue;
      if (board.functions >= kMaxFunctions) return;
      if (bench::IsDisplayClassCode(node.identity.classCode) && board.displays >= kMaxDisplays) continue;
      PciFunction& fn = bus.Add(node.device, static_cast<uint8_t>(function), Instantiate(node));
      ++board.functions;
      if (fn.IsVgaClass()) ++board.displays;
      if (fn.IsBridge()) {
        board.bridges.push_back(&fn);
        if (fn.SecondaryBusNumber() != 0 || fn.SubordinateBusNumber() != 0) board.stale.insert(&fn);
        Populate(fn.SecondaryBus(), node.children, board);
      }
    }
  }
}

// A chain of bridges deeper than the bus numbers reach, a display controller
// somewhere along it or at its end.
void PopulateChain(FuzzedDataProvider& in, PciBus& root, Board& board) {
  // The bench routes every configuration cycle down the chain, so a run costs
  // the square of its length: just past the 255 bus numbers.
  const unsigned length = in.ConsumeIntegralInRange<unsigned>(250, 262);
  const unsigned displayAt = in.ConsumeIntegralInRange<unsigned>(length - 8, length);
  PciBus* bus = &root;
  for (unsigned level = 0; level <= length; ++level) {
    const uint8_t device = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    if (level == displayAt) {
      PciIdentity vga;
      vga.vendorId = 0x1002;
      vga.deviceId = 0x6798;
      vga.classCode = 0x030000;
      bus->Add(static_cast<uint8_t>(device + 1), 0, std::make_unique<bench::VgaController>(vga));
      ++board.functions;
    }
    if (level == length) break;
    PciIdentity bridge;
    bridge.vendorId = 0x1022;
    bridge.deviceId = 0x1453;
    bridge.classCode = 0x060400;
    bridge.headerType = 0x01;
    PciFunction& fn = bus->Add(device, 0, std::make_unique<PciFunction>(bridge));
    board.bridges.push_back(&fn);
    ++board.functions;
    bus = &fn.SecondaryBus();
  }
}

bench::MachineConfig MakeConfig(FuzzedDataProvider& in) {
  static constexpr bench::CpuModel kModels[] = {
      bench::CpuModel::AmdFamily17h, bench::CpuModel::AmdFamily15h, bench::CpuModel::AmdFamily19h,
      bench::CpuModel::AmdFamily10h, bench::CpuModel::IntelCore};
  bench::MachineConfig config;
  config.cpu = kModels[in.ConsumeIntegralInRange<size_t>(0, 4)];
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  config.bootMode = mode < 0xE0 ? BOOT_IN_RECOVERY_MODE : mode < 0xF0 ? BOOT_WITH_FULL_CONFIGURATION
                                                                      : in.ConsumeIntegral<uint32_t>();
  const uint8_t platform = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  config.platformIgpuByte = platform == 0 ? 0 : platform == 1 ? 1 : in.ConsumeIntegral<uint8_t>();
  // TOP_MEM: 4 KiB granular, between the bench's PEI memory and the flash.
  config.topOfMemory = uint64_t{in.ConsumeIntegralInRange<uint32_t>(0x2000, 0xFF000)} << 12;
  if (in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0) config.syscfg = in.ConsumeIntegral<uint64_t>();
  if (in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0) {
    config.mtrrDefType = in.ConsumeIntegral<uint64_t>();
  }
  return config;
}

// Arbitrary bus numbers (and sometimes decode enables) in some bridges, as a
// later PEIM might leave them; the teardown must still end.
bool RewriteBridges(FuzzedDataProvider& in, const Board& board) {
  if (board.bridges.empty()) return false;
  const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 12);
  for (unsigned i = 0; i < count; ++i) {
    PciFunction* bridge = board.bridges[in.ConsumeIntegralInRange<size_t>(0, board.bridges.size() - 1)];
    const uint8_t what = in.ConsumeIntegral<uint8_t>();
    if (what & 1) bridge->ConfigWrite(0x19, 1, in.ConsumeIntegral<uint8_t>());
    if (what & 2) bridge->ConfigWrite(0x1A, 1, in.ConsumeIntegral<uint8_t>());
    if (what & 4) bridge->ConfigWrite(0x18, 1, in.ConsumeIntegral<uint8_t>());
    if (what & 8) bridge->ConfigWrite(0x04, 2, bridge->ConfigRead(0x04, 2) | 0x7);
  }
  return count != 0;
}

// A preset can also leave address bits below a BAR's size set, read-only:
// the BAR then decodes from an address no BAR of that size has, whatever
// base the module writes.
bool BarsDecodeFromAlignedBases(const PciFunction& fn) {
  for (unsigned index = 0; index < fn.BarCount(); ++index) {
    const BarSpec& bar = fn.Bar(index);
    if (bar.kind == BarKind::None || bar.size == 0) continue;
    if ((fn.BarAddress(index) & (bar.size - 1)) != 0) return false;
  }
  return true;
}

// The functions with a decode enable on, below bus.
void CollectDecoding(const PciBus& bus, std::set<const PciFunction*>& out) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    if (slot.fn->MemoryDecode() || slot.fn->IoDecode()) out.insert(slot.fn.get());
  }
  for (PciFunction* bridge : bus.Bridges()) CollectDecoding(bridge->SecondaryBus(), out);
}

// RVP_FUZZ_DUMP=1 prints each board as it is built, for triage of a finding.
void Dump(const PciBus& bus, unsigned depth) {
  for (const PciBus::Slot& slot : bus.Slots()) {
    const PciFunction& fn = *slot.fn;
    std::fprintf(stderr, "%*s%02x.%u class %06x header %02x id %04x:%04x command %04x", depth * 2, "",
                 slot.device, slot.function, fn.Identity().classCode, fn.Identity().headerType,
                 fn.Identity().vendorId, fn.Identity().deviceId, fn.Command());
    if (fn.IsBridge()) {
      std::fprintf(stderr, " bus %u/%u/%u\n", fn.PrimaryBus(), fn.SecondaryBusNumber(),
                   fn.SubordinateBusNumber());
      Dump(const_cast<PciFunction&>(fn).SecondaryBus(), depth + 1);
    } else {
      for (unsigned bar = 0; bar < fn.BarCount(); ++bar) {
        if (fn.Bar(bar).kind != BarKind::None) {
          std::fprintf(stderr, " bar%u%s %llx+%llx", bar, fn.Bar(bar).io16 ? "(io16)" : "",
                       static_cast<unsigned long long>(fn.BarAddress(bar)),
                       static_cast<unsigned long long>(fn.Bar(bar).size));
        }
      }
      std::fprintf(stderr, "\n");
    }
  }
}

bool DumpRequested() {
  static const bool requested = std::getenv("RVP_FUZZ_DUMP") != nullptr;
  return requested;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bench::MachineConfig config = MakeConfig(in);
  const uint8_t flavour = in.ConsumeIntegral<uint8_t>();
  const bool withVolume = flavour < 0x10;  // the standard volume: option ROMs run
  const bool chain = flavour >= 0xF8;      // more bridges than bus numbers

  const fuzz::InputMachine run(config);
  bench::Machine& machine = run.machine;
  machine.trace.SetEnabled(false);
  machine.emulator.SetInstructionBudget(kInstructionBudget);

  Board board;
  if (chain) {
    PopulateChain(in, machine.pci.Root(), board);
  } else {
    std::vector<Node> root;
    unsigned budget = kMaxFunctions;
    MakeBus(in, root, 0, budget, withVolume);
    Populate(machine.pci.Root(), root, board);
  }
  if (config.cpu == bench::CpuModel::AmdFamily15h && machine.pci.Root().At(0x18, 1) == nullptr) {
    bench::PciIdentity northbridge;
    northbridge.vendorId = 0x1022;
    northbridge.deviceId = 0x141B;
    northbridge.classCode = 0x060000;
    auto map = std::make_unique<bench::NorthbridgeAddressMap>(northbridge, config.topOfMemory);
    machine.RouteByAddressMap(*map);
    machine.pci.Root().Add(0x18, 1, std::move(map));
  }
  if (withVolume) {
    const fuzz::VolumeImage& volume = fuzz::StandardVolume();
    machine.AddFirmwareVolume(volume.address, volume.bytes);
  }

  if (DumpRequested()) {
    std::fprintf(stderr, "board: cpu %u boot mode 0x%x platform byte %u volume %d\n",
                 static_cast<unsigned>(config.cpu), config.bootMode, config.platformIgpuByte,
                 withVolume);
    Dump(machine.pci.Root(), 1);
    std::fprintf(stderr, "platform byte as routed: 0x%02x\n",
                 static_cast<unsigned>(machine.memory.Read(bench::memory_map::kPlatformIgpuByte, 1)));
  }
  // A BAR or window over the chipset's MMIO page hides the platform byte from
  // the module, which reads what the bus returns. When that is so as a search
  // starts, the search and the write guard's map (which goes by the register,
  // and by the routed read at each write) may disagree on whether 0:1.0 was
  // searched: only memory writes are judged then.
  const auto platformByteHidden = [&] {
    return machine.memory.Read(bench::memory_map::kPlatformIgpuByte, 1) != config.platformIgpuByte;
  };
  bool searchSawHiddenByte = false;
  // What earlier firmware left decoding may already conflict, and the
  // windows the module opens may meet it: those conflicts are the board's.
  // Two decoders of which neither decoded before the module ran are the
  // module's to keep apart, unless a preset left a BAR register saying
  // another kind than the device decodes (the module goes by the register).
  // A bridge's own BARs are not the module's: it never places them (it
  // does turn on the decoding that lets them answer where they stand).
  std::set<const PciFunction*> decodedBefore;
  CollectDecoding(machine.pci.Root(), decodedBefore);
  const auto judged = [&](const bench::DecoderRange& range) {
    const bool bridgeBar = range.fn->IsBridge() && range.decoder <= bench::DecoderId::Bar5;
    return !bridgeBar && !decodedBefore.contains(range.fn) && fuzz::BarRegistersSayTheirKinds(*range.fn) &&
           BarsDecodeFromAlignedBases(*range.fn);
  };
  const auto requireNoModuleConflicts = [&](const char* after) {
    for (const bench::DecodeConflict& conflict : machine.CheckDecoders()) {
      if (!judged(conflict.first) || !judged(conflict.second)) continue;
      fuzz::Fail("after %s: %s", after, bench::Describe(conflict).c_str());
    }
  };
  machine.writeGuard.Enable();
  const EFI_STATUS entry = machine.DispatchModule();
  fuzz::Require(entry == EFI_SUCCESS, "the entry point failed although GetBootMode succeeded");
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine.RecoveryVideoPpi();
  const bool recovery = config.bootMode == BOOT_IN_RECOVERY_MODE;
  fuzz::Require((ppi != nullptr) == recovery, "the PPI is published outside recovery boot or missing in it");
  const EFI_PEI_SERVICES** services = machine.pei.Services();

  if (ppi != nullptr) {
    const unsigned calls = !chain && in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0 ? 2 : 1;
    for (unsigned call = 0; call < calls; ++call) {
      const uint64_t accessesBefore = machine.pci.ConfigAccessCount();
      searchSawHiddenByte = searchSawHiddenByte || platformByteHidden();
      const EFI_STATUS status = ppi->InitVideo(services);
      if (DumpRequested()) {
        std::fprintf(stderr, "InitVideo: 0x%llx, recorded %u:%u.%u id %08x\n",
                     static_cast<unsigned long long>(status), mVideoDevice.Bus, mVideoDevice.Device,
                     mVideoDevice.Function, mVideoDevice.VendorDeviceId);
        Dump(machine.pci.Root(), 1);
      }
      fuzz::RequireInitVideoStatus(status, call == 0);
      requireNoModuleConflicts("InitVideo");
      // Without real-mode code every configuration access is the module's:
      // the search visits each bus it numbers once.
      if (!withVolume) {
        const uint64_t accesses = machine.pci.ConfigAccessCount() - accessesBefore;
        const uint64_t bound = (uint64_t{board.bridges.size()} + 1) * 256 * 16 + 4096;
        if (accesses > bound) {
          fuzz::Fail("InitVideo made %llu configuration accesses on a board of %zu bridges",
                     static_cast<unsigned long long>(accesses), board.bridges.size());
        }
      }
      if (mVideoDevice.VendorDeviceId != 0 && (call == 0 || status != EFI_NOT_FOUND)) {
        fuzz::RequireBusNumbering(machine, board.stale);
        if (!withVolume) fuzz::RequireControllerDecodesNothingOfThePlatform(machine);
      }
      std::string text = in.ConsumeRandomLengthString(8);
      const bool null = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
      fuzz::RequirePrintStringStatus(ppi->PrintString(services, null ? nullptr : text.c_str()));
    }
  }

  if (searchSawHiddenByte) {
    fuzz::RequireNoStrayModuleMemoryWrites(machine, "InitVideo and PrintString");
  } else {
    fuzz::RequireNoStrayModuleWrites(machine, "InitVideo and PrintString");
  }
  machine.writeGuard.Clear();

  // Once other bus numbers are in the bridges the walk follows them, as it
  // must; which registers it then clears is no longer the search's map.
  const bool rewritten = RewriteBridges(in, board);

  const uint64_t accessesBefore = machine.pci.ConfigAccessCount();
  (void)machine.pei.SignalEndOfPei();
  const uint64_t accesses = machine.pci.ConfigAccessCount() - accessesBefore;
  // The walk reads a handful of registers per function of each bus it walks
  // and follows each decoding bridge; walking one bus again and again is a
  // hang on a real board.
  const uint64_t bound = (uint64_t{board.bridges.size()} + 1) * 256 * 8 + 64;
  if (accesses > bound) {
    fuzz::Fail("the end-of-PEI walk made %llu configuration accesses on a board of %zu bridges",
               static_cast<unsigned long long>(accesses), board.bridges.size());
  }

  if (rewritten || searchSawHiddenByte || platformByteHidden()) {
    fuzz::RequireNoStrayModuleMemoryWrites(machine, "end of PEI");
  } else {
    fuzz::RequireNoStrayModuleWrites(machine, "end of PEI");
  }

  if (recovery && mVideoDevice.VendorDeviceId != 0) {
    fuzz::RequireLowMemoryScrubbed(machine);
    fuzz::RequirePrintStringStatus(ppi->PrintString(services, "x"));
    fuzz::Require(ppi->PrintString(services, "x") == EFI_NOT_READY,
                  "PrintString ran after the teardown scrubbed the thunk");
  }
  // Judged above; the board's own conflicts are no finding.
  machine.CheckDecoders();
  machine.TakeDecodeConflicts();
  return 0;
}
