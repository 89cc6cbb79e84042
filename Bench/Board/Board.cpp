/*
 * Turns a board description into a populated Machine and builds the firmware volumes it carries.
 * BuildMachine starts from a new machine and ResetToBoard from an existing one; both then go
 * through AddBoard, which adds the PCI tree, checks and installs the address map, programs the
 * flash image and places the volumes last. AddNodes walks the tree and MakeFunction picks the
 * model for each function. A PCI tree that breaks the rules ends in std::invalid_argument, and a
 * machine being filled may by then hold part of the board.
 */
#include "Bench/Board/Board.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Vga/CirrusController.h"
#include "Bench/Vga/VgaController.h"
#include "Firmware/Images.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace bench {
namespace {

constexpr EFI_GUID kRealModeThunkFile = REAL_MODE_THUNK_FILE_GUID;
constexpr EFI_GUID kOpromCallHelperFile = OPROM_CALL_HELPER_FILE_GUID;
constexpr EFI_GUID kIntegratedVbiosFile = INTEGRATED_VBIOS_FILE_GUID;

// Where the standard volume lies in flash: below the top 128 KiB, which the
// legacy region aliases at 0xE0000-0xFFFFF.
constexpr uint32_t kStandardVolumeAddress = 0xFFE00000;
// The volume ends at 0xFFE80000, below the aliased part that starts at 0xFFFE0000. A change of
// address or size has to keep it there.
constexpr uint32_t kStandardVolumeSize = 0x80000;

// Where a family 15h board's northbridge keeps its address map.
constexpr uint8_t kNorthbridgeDevice = 0x18;
constexpr uint8_t kAddressMapFunction = 1;

// Bit 7 of the header type only marks a multi-function device, so it is masked off; the 0 that
// remains is the endpoint layout.
bool IsAddressMapSlot(const MachineConfig& machine, const PciNodeSpec& node) {
  return machine.cpu == CpuModel::AmdFamily15h && node.device == kNorthbridgeDevice &&
         node.function == kAddressMapFunction && (node.identity.headerType & 0x7F) == 0;
}

// Root bus 0 (machine set): the family 15h address map is a model of its own.
std::unique_ptr<PciFunction> MakeFunction(const PciNodeSpec& node, const MachineConfig* machine) {
  std::unique_ptr<PciFunction> fn;
  // The tests run from special to general. The address map slot goes first whatever its class
  // code, and the Cirrus model is tried before the plain VGA one, whose condition would accept it
  // too.
  if (machine != nullptr && IsAddressMapSlot(*machine, node)) {
    fn = std::make_unique<NorthbridgeAddressMap>(node.identity, machine->topOfMemory);
  } else if (IsDisplayClassCode(node.identity.classCode) && CirrusController::Models(node.identity)) {
    fn = std::make_unique<CirrusController>(node.identity);
  } else if (IsDisplayClassCode(node.identity.classCode)) {
    fn = std::make_unique<VgaController>(node.identity);
  } else {
    fn = std::make_unique<PciFunction>(node.identity);
  }
  // A type 1 (bridge) header has room for two BARs, the other layouts here are given six. Entries
  // 2 to 5 of a bridge's description are ignored.
  const unsigned barCount = (node.identity.headerType & 0x7F) == 1 ? 2 : 6;
  for (unsigned index = 0; index < barCount; ++index) {
    if (node.bars[index].kind != BarKind::None) fn->SetBar(index, node.bars[index]);
  }
  if (!node.expansionRom.empty()) fn->SetExpansionRom(node.expansionRom, node.expansionRomDecodeSize);
  // Presets go last, so they act on a function whose BARs and expansion ROM are already in place.
  for (const RegisterPreset& preset : node.presets) fn->Preset(preset.reg, preset.size, preset.value);
  return fn;
}

void AddNodes(PciBus& bus, const std::vector<PciNodeSpec>& nodes, const MachineConfig* root) {
  for (const PciNodeSpec& node : nodes) {
    // A PCI address has five bits for the device and three for the function.
    if (node.device > 31 || node.function > 7) {
      throw std::invalid_argument("PCI function " + std::to_string(node.device) + "." +
                                  std::to_string(node.function) + " is outside 0-31.0-7");
    }
    // The bus takes over the new function and hands back a reference, which is used to reach the
    // bus behind it.
    PciFunction& fn = bus.Add(node.device, node.function, MakeFunction(node, root));
    if (!node.children.empty()) {
      if (!fn.IsBridge()) {
        throw std::invalid_argument("PCI function " + std::to_string(node.device) + "." +
                                    std::to_string(node.function) +
                                    " has functions behind it but is not a PCI-to-PCI bridge");
      }
      // Passing no machine configuration keeps the address map model to the root bus: a function
      // at 0x18.1 behind a bridge gets an ordinary model.
      AddNodes(fn.SecondaryBus(), node.children, nullptr);
    }
  }
}

// The bench keeps its PEI environment and PEI memory in DRAM below
// memory_map::kPeiMemoryEnd, and the emulator maps the first 640 KiB and that
// environment straight: an address map that leaves any of it outside DRAM
// describes a machine that could not have reached PEI.
void CheckBenchMemoryRouted(const NorthbridgeAddressMap& map) {
  // Probes one address per MiB, starting at 0 and stopping before the end. Reads and writes are
  // routed separately, so both must reach DRAM.
  for (uint32_t address = 0; address < memory_map::kPeiMemoryEnd; address += 0x100000) {
    if (!map.ReadsDram(address) || !map.WritesDram(address)) {
      throw std::invalid_argument(
          "the northbridge at 0:18.1 leaves memory below 32 MiB outside DRAM (DRAM range "
          "registers 0x40-0x7F): the bench's PEI memory lies there");
    }
  }
}

}  // namespace

void CheckNorthbridgeMap(const MachineConfig& machine, const PciNodeSpec& node) {
  if (!IsAddressMapSlot(machine, node)) return;
  // Builds the function for this check alone and drops it afterwards, so a description can be
  // tested without a machine. The cast below relies on MakeFunction choosing the address map by
  // the same IsAddressMapSlot test that was just passed.
  const std::unique_ptr<PciFunction> fn = MakeFunction(node, &machine);
  CheckBenchMemoryRouted(static_cast<const NorthbridgeAddressMap&>(*fn));
}

namespace {

// Each file becomes an FFS file with exactly one section, in the order described. The data is
// copied, so the description stays as it was.
std::vector<FfsFile> ToFfsFiles(const std::vector<FirmwareFileSpec>& files) {
  std::vector<FfsFile> out;
  out.reserve(files.size());
  for (const FirmwareFileSpec& file : files) {
    FfsFile ffs;
    ffs.name = file.name;
    ffs.type = file.fileType;
    ffs.sections.push_back(FfsSection{file.sectionType, file.data});
    out.push_back(std::move(ffs));
  }
  return out;
}

FirmwareVolumeOptions VolumeOptions(const FirmwareVolumeSpec& volume) {
  FirmwareVolumeOptions options;
  options.size = volume.size;
  return options;
}

}  // namespace

namespace {

// Serves the lookup in both directions. A model without an entry is named "unknown", which
// CpuModelFromName does not accept back.
constexpr std::pair<std::string_view, CpuModel> kCpuNames[] = {
    {"amd-15h", CpuModel::AmdFamily15h}, {"amd-17h", CpuModel::AmdFamily17h}, {"amd-19h", CpuModel::AmdFamily19h},
    {"amd-10h", CpuModel::AmdFamily10h}, {"intel", CpuModel::IntelCore}};

}  // namespace

std::string_view CpuModelName(CpuModel model) {
  for (const auto& [name, known] : kCpuNames) {
    if (known == model) return name;
  }
  return "unknown";
}

// The match is exact, including case: "AMD-15h" gives std::nullopt.
std::optional<CpuModel> CpuModelFromName(std::string_view name) {
  for (const auto& [text, model] : kCpuNames) {
    if (name == text) return model;
  }
  return std::nullopt;
}

std::unique_ptr<Machine> BuildMachine(const BoardSpec& board) {
  auto machine = std::make_unique<Machine>(board.machine);
  AddBoard(*machine, board);
  return machine;
}

void ResetToBoard(Machine& machine, const BoardSpec& board) {
  machine.Reset(board.machine);
  AddBoard(machine, board);
}

void AddBoard(Machine& machine, const BoardSpec& board) {
  AddNodes(machine.pci.Root(), board.rootBus, &board.machine);
  // The cast gives null when the function in that slot is of another model, and the machine's
  // routing is then left alone.
  if (auto* map = dynamic_cast<NorthbridgeAddressMap*>(
          machine.pci.Root().At(kNorthbridgeDevice, kAddressMapFunction))) {
    // The check comes before the routing, so a map that is refused is not put to use.
    CheckBenchMemoryRouted(*map);
    machine.RouteByAddressMap(*map);
  }
  // The image goes in before the volumes, each of which erases its own range first, so a volume
  // wins where they overlap. An image longer than 14 MiB would reach the standard volume at
  // 0xFFE00000.
  if (!board.imageAtFlashBase.empty()) {
    machine.flash.Program(memory_map::kFlashBase, board.imageAtFlashBase);
  }
  for (const FirmwareVolumeSpec& volume : board.volumes) {
    // The volume's range is erased and then the part in use programmed,
    // rather than the whole image with its free space byte by byte: the flash
    // ends up holding exactly the whole volume.
    const std::vector<uint8_t> inUse = BuildFirmwareVolumeInUse(ToFfsFiles(volume.files), VolumeOptions(volume));
    machine.flash.Erase(volume.address, volume.size);
    machine.AddFirmwareVolume(volume.address, inUse);
  }
}

// Gives the full image, free space included, from the same files and options that AddBoard uses
// for the part in use.
std::vector<uint8_t> BuildVolumeImage(const FirmwareVolumeSpec& volume) {
  return BuildFirmwareVolume(ToFfsFiles(volume.files), VolumeOptions(volume));
}

FirmwareVolumeSpec StandardFirmwareVolume(const std::vector<uint8_t>* integratedVbios) {
  FirmwareVolumeSpec volume;
  volume.address = kStandardVolumeAddress;
  volume.size = kStandardVolumeSize;
  const auto thunk = firmware::RealModeThunk();
  const auto helper = firmware::OpromCallHelper();
  volume.files.push_back({kRealModeThunkFile, EFI_FV_FILETYPE_FREEFORM, EFI_SECTION_RAW,
                          std::vector<uint8_t>(thunk.begin(), thunk.end())});
  volume.files.push_back({kOpromCallHelperFile, EFI_FV_FILETYPE_FREEFORM, EFI_SECTION_RAW,
                          std::vector<uint8_t>(helper.begin(), helper.end())});
  // A null pointer leaves the file out, while an empty vector still adds the file, without data.
  // The bytes are copied, so the caller's vector need not outlive the call.
  if (integratedVbios != nullptr) {
    volume.files.push_back(
        {kIntegratedVbiosFile, EFI_FV_FILETYPE_FREEFORM, EFI_SECTION_RAW, *integratedVbios});
  }
  return volume;
}

}  // namespace bench
