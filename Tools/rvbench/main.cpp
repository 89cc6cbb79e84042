// rvbench: boots a board in recovery mode on the bench, the way a platform
// would, and shows what RecoveryVideoPei did.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "Bench/Board/Board.h"
#include "Bench/Board/BoardToml.h"
#include "Bench/Board/BoardWriter.h"
#include "Bench/Board/CaptureImport.h"
#include "Bench/Board/LspciImport.h"
#include "PiFirmwareVolume.h"
#include "Bench/RecoveryClient.h"
#include "Bench/Trace/TraceJson.h"
#include "Bench/Vga/ScreenRender.h"
#include "Qemu.h"
#include "Report.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "Tools/Common/ToolFiles.h"

namespace {

// Exit codes.
constexpr int kDisplayWorks = 0;
constexpr int kModuleError = 1;
constexpr int kBadInput = tools::kBadInputExit;

constexpr const char* kDefaultMessage = "RecoveryVideoPei: recovery console ready\r\n";

// Instructions a real-mode call may run on the emulator before rvbench calls
// it hung. Debian's VGA BIOS images need at most some 620 thousand for a
// whole boot (vgabios-ati.bin; the others 170-340 thousand); 20 million is
// thirty times that, and a ROM that runs garbage (a truncated image, ud2
// into an empty vector table) uses it up in a few seconds.
constexpr uint64_t kDefaultBudget = 20'000'000;
// More cannot be meant: at a few million instructions a second, an hour or
// more for one call.
constexpr uint64_t kMaximumBudget = 10'000'000'000;
// --qemu-timeout, in seconds.
constexpr double kMaximumQemuTimeout = 3600;

constexpr const char* kExamples = R"(Examples:
  rvbench                                   boot the default board, show the screen
  rvbench --list-boards                     the built-in boards
  rvbench --builtin fam15h-apu --json       another built-in board, summary as JSON
  rvbench --board myboard.toml --vbios dump.rom --screenshot screen.png
  rvbench --trace trace.jsonl --screen-text screen.txt --message "Flashing..."
  rvbench --qemu --qemu-cpu 15h --qemu-display ati-vga    the module on QEMU's q35

Exit codes: 0 the module ran and the display works (InitVideo and PrintString
succeeded and the message is on the screen), 1 the module reported an error,
code it ran on the emulator did not return or the message is not on the
screen, 2 bad input (options, board file, ROM image).)";

using tools::BadInput;

bool IsDisplayClass(const bench::PciNodeSpec& node) {
  return bench::IsDisplayClassCode(node.identity.classCode);
}

bool IsBridgeClass(const bench::PciNodeSpec& node) { return (node.identity.classCode >> 8) == 0x0604; }

bool IsIntegratedLocation(const bench::PciNodeSpec& node, bool root) {
  return root && node.device == 1 && node.function == 0;
}

// The display controller the module will take: its search goes through
// device 0-31, function 0-7 of a bus (whatever order a board file lists them
// in), descends into each bridge before going on, and passes over 0:1.0 while
// the platform byte switches the integrated controller off. Also says whether
// it sits at 0:1.0 (whose VBIOS comes from a firmware file).
bench::PciNodeSpec* FindDisplay(std::vector<bench::PciNodeSpec>& nodes, bool root, bool integratedOn,
                                bool& integrated) {
  std::vector<bench::PciNodeSpec*> ordered;
  for (bench::PciNodeSpec& node : nodes) ordered.push_back(&node);
  std::ranges::sort(ordered, {}, [](const bench::PciNodeSpec* node) { return node->device * 8 + node->function; });
  for (bench::PciNodeSpec* node : ordered) {
    if (IsBridgeClass(*node)) {
      if (bench::PciNodeSpec* found = FindDisplay(node->children, false, integratedOn, integrated)) return found;
    } else if (IsDisplayClass(*node) && (integratedOn || !IsIntegratedLocation(*node, root))) {
      integrated = IsIntegratedLocation(*node, root);
      return node;
    }
  }
  return nullptr;
}

// A whole number of instructions from 1 to kMaximumBudget, in decimal.
std::string CheckBudget(const std::string& text) {
  const std::string range = "from 1 to " + std::to_string(kMaximumBudget);
  const bool digits =
      !text.empty() && text.size() <= 11 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoull(text) < 1 || std::stoull(text) > kMaximumBudget) {
    return "'" + text + "' is not a number of instructions " + range;
  }
  return "";
}

std::string CheckQemuTimeout(const std::string& text) {
  const std::string range = "more than 0 and at most " + std::to_string(static_cast<int>(kMaximumQemuTimeout));
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !(value > 0 && value <= kMaximumQemuTimeout)) {
    return "'" + text + "' is not a number of seconds " + range;
  }
  return "";
}

// name: what the image is ("the VGA BIOS image of the display controller",
// "--vbios PATH").
void WarnOnIdentityMismatch(const std::string& name, const std::vector<uint8_t>& image,
                            const bench::PciIdentity& identity) {
  if (image.size() < 0x1A || image[0] != 0x55 || image[1] != 0xAA) {
    std::cerr << "rvbench: warning: " << name << " has no 0xAA55 signature\n";
    return;
  }
  const size_t pcir = image[0x18] | (image[0x19] << 8);
  if (pcir + 8 > image.size() || std::string(image.begin() + pcir, image.begin() + pcir + 4) != "PCIR") return;
  const uint16_t vendor = static_cast<uint16_t>(image[pcir + 4] | (image[pcir + 5] << 8));
  const uint16_t device = static_cast<uint16_t>(image[pcir + 6] | (image[pcir + 7] << 8));
  if (vendor != identity.vendorId || device != identity.deviceId) {
    std::fprintf(stderr,
                 "rvbench: warning: %s is built for %04X:%04X, the controller is %04X:%04X; "
                 "a BIOS that checks its device may not start\n",
                 name.c_str(), vendor, device, identity.vendorId, identity.deviceId);
  }
}

const EFI_GUID kIntegratedVbiosFile = INTEGRATED_VBIOS_FILE_GUID;

bench::FirmwareFileSpec* FindIntegratedVbiosFile(bench::BoardSpec& board) {
  for (bench::FirmwareVolumeSpec& volume : board.volumes) {
    for (bench::FirmwareFileSpec& file : volume.files) {
      if (std::memcmp(&file.name, &kIntegratedVbiosFile, sizeof(EFI_GUID)) == 0) return &file;
    }
  }
  return nullptr;
}

// The warnings of --vbios for whatever VGA BIOS the controller the module
// will take gets: its expansion ROM, or for the integrated controller its
// firmware file (else the image at the flash base).
void WarnOnBoardVbios(bench::BoardSpec& board) {
  bool integrated = false;
  const bench::PciNodeSpec* display =
      FindDisplay(board.rootBus, true, board.machine.platformIgpuByte != 0, integrated);
  if (display == nullptr) return;
  if (!integrated) {
    if (!display->expansionRom.empty()) {
      WarnOnIdentityMismatch("the VGA BIOS image of the display controller", display->expansionRom, display->identity);
    }
  } else if (const bench::FirmwareFileSpec* file = FindIntegratedVbiosFile(board)) {
    WarnOnIdentityMismatch("the integrated controller's VGA BIOS file", file->data, display->identity);
  } else if (!board.imageAtFlashBase.empty()) {
    WarnOnIdentityMismatch("the integrated controller's VGA BIOS at the flash base", board.imageAtFlashBase,
                           display->identity);
  }
}

void PutVbios(bench::BoardSpec& board, const std::vector<uint8_t>& image) {
  bool integrated = false;
  bench::PciNodeSpec* display =
      FindDisplay(board.rootBus, true, board.machine.platformIgpuByte != 0, integrated);
  if (display == nullptr) {
    const std::string note = rvbench::IntegratedControllerNote(board);
    throw BadInput(note.empty() ? "--vbios: the board has no display controller" : "--vbios: " + note);
  }
  if (!integrated) {
    display->expansionRom = image;
    display->expansionRomDecodeSize = 0;
    return;
  }
  if (bench::FirmwareFileSpec* file = FindIntegratedVbiosFile(board)) {
    file->data = image;
    return;
  }
  if (board.volumes.empty()) board.volumes.push_back(bench::StandardFirmwareVolume());
  board.volumes.front().files.push_back({kIntegratedVbiosFile, EFI_FV_FILETYPE_FREEFORM, EFI_SECTION_RAW, image});
}

// What --from-lspci takes from the other options (unset: the import's
// defaults, which the board's comments name).
bench::LspciImportOptions LspciOptions(const std::string& cpuName, const std::string& topOfMemory, bool keepBusNumbers,
                                       const std::string& vbios) {
  bench::LspciImportOptions options;
  if (!cpuName.empty()) options.cpu = bench::CpuModelFromName(cpuName);
  if (!topOfMemory.empty()) {
    try {
      options.topOfMemory = bench::ParseTopOfMemory(topOfMemory);
    } catch (const std::invalid_argument& error) {
      throw BadInput(std::string("--top-of-memory: ") + error.what());
    }
  }
  options.keepBusNumbers = keepBusNumbers;
  if (!vbios.empty()) {
    try {
      options.vbios = bench::ReadBinaryFile(vbios);
    } catch (const std::runtime_error& error) {
      throw BadInput(std::string("--vbios: ") + error.what());
    }
    if (options.vbios->empty()) throw BadInput("--vbios: " + vbios + " is empty");
  }
  return options;
}

std::ofstream OpenOutput(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw BadInput("cannot write " + path);
  return out;
}

// The 25 rows as plain text; a blank screen where there was none.
void WriteScreenText(const std::string& path, const std::optional<bench::TextScreen>& screen) {
  std::ofstream out = OpenOutput(path);
  out << (screen ? screen->Text() : bench::TextScreen{}.Text());
}

bool UseColour(const std::string& colour) {
  return colour == "always" || (colour == "auto" && isatty(STDOUT_FILENO));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"rvbench: boot a board in recovery mode on the bench and show what RecoveryVideoPei did"};
  app.footer(kExamples);
  std::string boardFile, builtin, vbios, traceFile, screenText, screenshot, colour = "auto";
  std::string message = kDefaultMessage;
  bool listBoards = false, json = false;
  std::string budget = std::to_string(kDefaultBudget);
  app.add_option("--board", boardFile, "board description (TOML); see the README, \"Bring up your board\"");
  std::string captureDir;
  app.add_option("--from-capture", captureDir,
                 "a board captured from a running Linux machine by scripts/capture-board.sh (a directory)");
  app.add_option("--builtin", builtin, "a built-in board by name (default: the first of --list-boards)");
  app.add_flag("--list-boards", listBoards, "list the built-in boards and exit");
  app.add_option("--vbios", vbios, "VGA BIOS image to put on the board's display controller");
  app.add_option("--message", message, "text printed with PrintString after InitVideo");
  app.add_option("--trace", traceFile, "write every hardware event as JSON Lines to FILE");
  app.add_option("--screen-text", screenText, "write the screen as 25 lines of plain text to FILE");
  app.add_option("--screenshot", screenshot, "write the screen as a PNG image to FILE");
  app.add_flag("--json", json, "print a machine-readable summary instead of the report");
  app.add_option("--color", colour, "colour in the terminal: auto, always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_option("--budget", budget,
                 "instructions a real-mode call may run on the emulator before it counts as hung, 1 to " +
                     std::to_string(kMaximumBudget) + " (default " + std::to_string(kDefaultBudget) + ")")
      ->check(CLI::Validator(CheckBudget, "INSTRUCTIONS", "budget"));
  rvbench::QemuOptions qemu;
#ifdef RVP_QEMU_BOARD_IMAGE
  qemu.image = RVP_QEMU_BOARD_IMAGE;
#endif
  bool onQemu = false;
  CLI::Option* qemuFlag = app.add_flag("--qemu", onQemu, "boot the module on QEMU's q35 machine with our board firmware instead of the bench");
  app.add_option("--qemu-cpu", qemu.family, "with --qemu: 17h (-cpu EPYC, root port 00:01.3) or 15h (Opteron_G5, 00:02.4)")
      ->check(CLI::IsMember({"17h", "15h"}))
      ->needs(qemuFlag);
  app.add_option("--qemu-display", qemu.display,
                 "with --qemu: the display device behind the root port: VGA, ati-vga, cirrus-vga, vmware-svga, "
                 "qxl-vga, virtio-vga, or none")
      ->needs(qemuFlag);
  app.add_flag("--qemu-bridge", qemu.bridge, "with --qemu: a PCI-to-PCI bridge between the root port and the display")
      ->needs(qemuFlag);
  app.add_option("--qemu-boot-mode", qemu.bootMode,
                 "with --qemu: recovery, full-configuration, s3-resume, flash-update or a number")
      ->needs(qemuFlag);
  app.add_option("--qemu-image", qemu.image, "with --qemu: the board's flash image (default: the one this build made)")
      ->needs(qemuFlag);
  app.add_option("--qemu-timeout", qemu.timeoutSeconds, "with --qemu: seconds QEMU may run (default 20, at most 3600)")
      ->check(CLI::Validator(CheckQemuTimeout, "SECONDS", "timeout"))
      ->needs(qemuFlag);
  // Boards from real machines, and board files written from any board.
  std::string fromLspci, writeBoard, cpuName, topOfMemory;
  bool keepBusNumbers = false;
  CLI::Option* fromLspciOption =
      app.add_option("--from-lspci", fromLspci,
                     "boot a board made from FILE, the output of `lspci -vvnn` (also -vvv, -D, -xxx/-xxxx) of a real machine")
          ->excludes(qemuFlag);
  app.add_flag("--keep-bus-numbers", keepBusNumbers,
               "with --from-lspci: the bridges keep the dump's bus numbers (earlier firmware numbered them)")
      ->needs(fromLspciOption);
  app.add_option("--cpu", cpuName, "with --from-lspci: amd-15h, amd-17h, amd-19h, amd-10h or intel (default: from the root complex)")
      ->check(CLI::IsMember({"amd-15h", "amd-17h", "amd-19h", "amd-10h", "intel"}))
      ->needs(fromLspciOption);
  app.add_option("--top-of-memory", topOfMemory, "with --from-lspci: TOP_MEM, like 2G or 0x80000000 (default 2G)")
      ->needs(fromLspciOption);
  app.add_option("--write-board", writeBoard, "write the board as a board file (TOML) to FILE, then boot it")
      ->excludes(qemuFlag);
  app.get_formatter()->column_width(34);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kBadInput;
  }

  if (listBoards) {
    for (const bench::BoardSpec& board : bench::BuiltInBoards()) {
      std::printf("%-14s %s\n", board.name.c_str(), board.description.c_str());
    }
    return 0;
  }

  if (onQemu) {
    for (const char* option : {"--board", "--builtin", "--from-capture", "--trace", "--budget"}) {
      if (app.count(option) != 0) {
        std::cerr << "rvbench: " << option << " does not apply to --qemu\n";
        return kBadInput;
      }
    }
    try {
      qemu.vbios = vbios;
      qemu.message = message;
      qemu.screenshot = screenshot;
      const rvbench::QemuBootReport report = rvbench::RunQemuBoot(qemu);
      if (!vbios.empty() && report.displayId) {
        // Against the IDs the board read from QEMU's controller. An image
        // QEMU could not read is reported with QEMU's errors.
        std::vector<uint8_t> image;
        try {
          image = bench::ReadBinaryFile(vbios);
        } catch (const std::runtime_error&) {
        }
        bench::PciIdentity identity;
        identity.vendorId = static_cast<uint16_t>(*report.displayId);
        identity.deviceId = static_cast<uint16_t>(*report.displayId >> 16);
        if (!image.empty()) WarnOnIdentityMismatch("--vbios " + vbios, image, identity);
      }
      if (!screenText.empty()) WriteScreenText(screenText, report.screen);
      if (!screenshot.empty() && !report.screenshotTaken) {
        std::cerr << "rvbench: --screenshot: nothing written, the board never showed the screen\n";
      }
      if (json) {
        std::cout << rvbench::QemuSummary(qemu, report).dump(2) << "\n";
      } else {
        rvbench::PrintQemuReport(std::cout, qemu, report, UseColour(colour));
      }
      return report.DisplayWorks() ? kDisplayWorks : kModuleError;
    } catch (const BadInput& error) {
      std::cerr << "rvbench: " << error.what() << "\n";
      return kBadInput;
    } catch (const std::exception& error) {
      std::cerr << "rvbench: --qemu: " << error.what() << "\n";
      return kModuleError;
    }
  }

  try {
    if (!boardFile.empty() && !builtin.empty()) throw BadInput("--board and --builtin exclude each other");
    bench::BoardSpec board;
    bench::BoardSources sources;
    if (!fromLspci.empty() && !captureDir.empty()) throw BadInput("--from-lspci and --from-capture exclude each other");
    if (!fromLspci.empty()) {
      if (!boardFile.empty() || !builtin.empty()) throw BadInput("--from-lspci excludes --board and --builtin");
      const bench::LspciImportOptions options = LspciOptions(cpuName, topOfMemory, keepBusNumbers, vbios);
      vbios.clear();  // on the board already
      bench::ImportedBoard imported = bench::ImportLspciFile(fromLspci, options);
      board = std::move(imported.board);
      sources = std::move(imported.sources);
      boardFile = fromLspci;
    } else if (!captureDir.empty()) {
      if (!boardFile.empty() || !builtin.empty()) throw BadInput("--from-capture excludes --board and --builtin");
      try {
        bench::CapturedBoard captured = bench::ImportCapture(captureDir);
        for (const std::string& note : captured.notes) std::cerr << "rvbench: --from-capture: " << note << "\n";
        board = std::move(captured.board);
        sources.header.push_back("Captured from a running Linux machine by scripts/capture-board.sh: " + captureDir);
        sources.defaults = std::move(captured.notes);
        sources.functions = std::move(captured.functionSources);
      } catch (const bench::CaptureError& error) {
        throw BadInput("--from-capture " + captureDir + ": " + error.what());
      }
    } else if (!boardFile.empty()) {
      board = bench::LoadBoardFile(boardFile);
    } else {
      // Only the board asked for is made.
      std::optional<bench::BoardSpec> found =
          bench::MakeBuiltInBoard(builtin.empty() ? bench::DefaultBuiltInBoardName() : builtin);
      if (!found) throw BadInput("unknown built-in board '" + builtin + "' (see --list-boards)");
      board = std::move(*found);
    }
    if (!vbios.empty()) {
      std::vector<uint8_t> image;
      try {
        image = bench::ReadBinaryFile(vbios);
      } catch (const std::runtime_error& error) {
        throw BadInput(std::string("--vbios: ") + error.what());
      }
      if (image.empty()) throw BadInput("--vbios: " + vbios + " is empty");
      PutVbios(board, image);
    }
    WarnOnBoardVbios(board);

    if (!writeBoard.empty()) {
      try {
        bench::WriteBoardFile(writeBoard, board, sources);
      } catch (const std::exception& error) {
        throw BadInput(std::string("--write-board: ") + error.what());
      }
    }

    std::unique_ptr<bench::Machine> machine;
    try {
      machine = bench::BuildMachine(board);
    } catch (const std::exception& error) {
      throw BadInput((boardFile.empty() ? board.name : boardFile) + ": " + error.what());
    }
    machine->emulator.SetInstructionBudget(std::stoull(budget));
    const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, message);
    // The report shows the decode conflicts; the machine need not.
    machine->TakeDecodeConflicts();

    if (!traceFile.empty()) {
      std::ofstream out = OpenOutput(traceFile);
      bench::WriteJsonLines(machine->trace, out);
    }
    if (!screenText.empty()) WriteScreenText(screenText, report.screen);
    if (!screenshot.empty()) {
      // No screen is a result of the boot, not of the input: the report and
      // the exit code say what went wrong.
      if (report.screen) {
        bench::RenderPngFile(*report.screen, *report.controller, screenshot);
      } else {
        std::cerr << "rvbench: --screenshot: nothing written, the module recorded no display controller\n";
      }
    }
    if (json) {
      std::cout << rvbench::Summary(board, *machine, report).dump(2) << "\n";
    } else {
      rvbench::PrintReport(std::cout, board, *machine, report, {UseColour(colour), message});
    }
    return report.DisplayWorks() ? kDisplayWorks : kModuleError;
  } catch (const bench::BoardFileError& error) {
    std::cerr << "rvbench: " << error.what() << "\n";
    return kBadInput;
  } catch (const BadInput& error) {
    std::cerr << "rvbench: " << error.what() << "\n";
    return kBadInput;
  } catch (const std::exception& error) {
    std::cerr << "rvbench: " << error.what() << "\n";
    return kBadInput;
  }
}
