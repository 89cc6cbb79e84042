// A board description: everything needed to build a Machine the way a
// platform would be wired. The command-line bench reads one from TOML or takes
// a built-in one; tests write them as literals.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bench/Machine.h"
#include "Bench/Pci/PciFunction.h"

namespace bench {

struct RegisterPreset {
  uint8_t reg = 0;
  unsigned size = 1;  // 1, 2 or 4
  uint32_t value = 0;
};

struct PciNodeSpec {
  uint8_t device = 0;
  uint8_t function = 0;
  PciIdentity identity;
  std::array<BarSpec, 6> bars{};  // type 1 headers use the first two
  std::vector<uint8_t> expansionRom;  // empty: no expansion ROM BAR
  uint32_t expansionRomDecodeSize = 0;  // 0: derived from the image
  std::vector<RegisterPreset> presets;  // registers as earlier firmware left them
  std::vector<PciNodeSpec> children;    // the bus behind a bridge
};

struct FirmwareFileSpec {
  EFI_GUID name{};
  uint8_t fileType = 0x01;     // EFI_FV_FILETYPE_RAW
  uint8_t sectionType = 0x19;  // EFI_SECTION_RAW
  std::vector<uint8_t> data;   // the section's data
};

struct FirmwareVolumeSpec {
  uint32_t address = 0;  // where it lies in flash
  uint32_t size = 0x40000;
  std::vector<FirmwareFileSpec> files;
};

struct BoardSpec {
  std::string name;
  std::string description;
  MachineConfig machine;
  std::vector<PciNodeSpec> rootBus;
  std::vector<FirmwareVolumeSpec> volumes;
  // Bytes programmed into flash at 0xFF000000 (the integrated controller's
  // image used when its firmware file is absent).
  std::vector<uint8_t> imageAtFlashBase;
};

// The machine a board describes: PCI tree (display-class functions become
// VgaControllers; on a family 15h board the endpoint at root 0:18.1 becomes
// the NorthbridgeAddressMap the machine routes by, its registers as earlier
// firmware leaves them and then the node's presets; std::invalid_argument
// when they take memory below memory_map::kPeiMemoryEnd out of DRAM), flash with the firmware volumes built and announced to the
// PEI Foundation, platform byte, processor and memory settings.
std::unique_ptr<Machine> BuildMachine(const BoardSpec& board);
// The same machine made from an existing one: machine.Reset(board.machine),
// then AddBoard.
void ResetToBoard(Machine& machine, const BoardSpec& board);
// The board's PCI functions, flash image and firmware volumes, added to a
// machine as it stands.
void AddBoard(Machine& machine, const BoardSpec& board);

// On a family 15h board, the endpoint at root 0:18.1 (the northbridge's
// address map) with its presets must leave the bench's PEI memory in DRAM;
// std::invalid_argument says what it does not. Nothing for any other node.
void CheckNorthbridgeMap(const MachineConfig& machine, const PciNodeSpec& node);

// The bytes of the firmware volume a description stands for.
std::vector<uint8_t> BuildVolumeImage(const FirmwareVolumeSpec& volume);

// The volume every real board carries: the real-mode thunk and the option ROM
// call helper (and, given an image, the integrated controller's VBIOS file).
FirmwareVolumeSpec StandardFirmwareVolume(const std::vector<uint8_t>* integratedVbios = nullptr);

// The names board files and the tool give the processors: amd-15h, amd-17h,
// amd-19h, amd-10h, intel.
std::string_view CpuModelName(CpuModel model);
std::optional<CpuModel> CpuModelFromName(std::string_view name);

// Built-in boards, the first being the default.
const std::vector<BoardSpec>& BuiltInBoards();
const BoardSpec* FindBuiltInBoard(const std::string& name);
// One built-in board made on its own (the board BuiltInBoards() lists under
// that name, without making the others); nullopt for a name it does not list.
std::optional<BoardSpec> MakeBuiltInBoard(std::string_view name);
// The name of the first, the default board.
std::string_view DefaultBuiltInBoardName();

}  // namespace bench
