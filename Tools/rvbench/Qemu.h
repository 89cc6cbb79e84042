// rvbench --qemu: boots the QEMU board (QemuBoard/, our platform firmware
// with the shipping volume) on qemu-system-x86_64's q35 machine, reads the
// board's line report from the debug console and shows it like the bench.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench/Vga/VgaController.h"
#include "PiBase.h"
#include "Tools/Common/ToolFiles.h"

namespace rvbench {

// Bad input of the QEMU run (options, files): exit code 2, like any other.
struct QemuInputError : tools::BadInput {
  using tools::BadInput::BadInput;
};

struct QemuOptions {
  std::string family = "17h";         // 17h: -cpu EPYC, root port 00:01.3; 15h: Opteron_G5, 00:02.4
  std::string display = "VGA";        // a QEMU display device, or "none"
  bool bridge = false;                // a PCI-to-PCI bridge between root port and controller
  std::string vbios;                  // the controller's ROM (romfile=), empty: QEMU's own
  std::string bootMode = "recovery";  // recovery, full-configuration, s3-resume, flash-update or a number
  std::string message;
  std::string screenshot;             // PNG path: QEMU's screendump after PrintString
  std::filesystem::path image;        // the board's flash image
  std::string qemu = "qemu-system-x86_64";
  double timeoutSeconds = 20;
};

struct QemuCheck {
  std::string what;      // "bridge" or "device"
  std::string location;  // "BB:DD.F"
  bool cleared = false;
  std::vector<uint32_t> registers;
};

struct QemuMemoryCheck {
  uint32_t first = 0, last = 0, nonzero = 0;
  std::optional<uint32_t> firstNonzero;
};

struct QemuHob {
  uint32_t address = 0;
  uint16_t type = 0, length = 0;
  std::optional<uint32_t> memoryBase, memoryLength, memoryType;
};

struct QemuDispatch {
  std::string file;
  std::optional<uint32_t> imageBase;
  std::optional<EFI_STATUS> status;  // absent: skipped
  std::string skipped;               // why
};

struct QemuBootReport {
  std::vector<std::string> command;  // the QEMU command line
  int qemuExit = -1;                 // -1: killed at the timeout or by a signal
  bool timedOut = false;
  bool finished = false;             // the board reached "rvp end"
  std::string qemuErrors;            // QEMU's standard error
  std::optional<EFI_BOOT_MODE> bootMode;
  std::vector<QemuDispatch> dispatches;
  bool ppiInstalled = false;
  std::optional<EFI_STATUS> initVideo, printString, endOfPei;
  std::optional<std::string> display;  // "BB:DD.F"
  std::optional<uint32_t> displayId;   // configuration dword 0
  std::vector<std::string> pathBridges;
  std::optional<bench::TextScreen> screen;
  // Whether the screen shows the message (bench::MessageOnScreen; absent with
  // no screen or where it cannot be judged).
  std::optional<bool> messageOnScreen;
  std::vector<QemuMemoryCheck> memory;
  std::vector<QemuCheck> checks;
  std::vector<QemuHob> hobs;
  std::vector<std::string> vgaBiosConsole;
  bool screenshotTaken = false;

  std::optional<EFI_STATUS> EntryPoint() const;
  bool DisplayWorks() const;
};

// Parses the board's report; lines that are not the board's are the VGA
// BIOS's console. Exposed for the tests.
void ParseQemuReport(const std::string& output, QemuBootReport& report);

// The QEMU command line for these options (the board's settings go in
// through fw_cfg files in `scratch`).
std::vector<std::string> QemuCommandLine(const QemuOptions& options, const std::filesystem::path& scratch);

// Runs QEMU (bounded by the timeout) and parses what the board reported.
QemuBootReport RunQemuBoot(const QemuOptions& options);

void PrintQemuReport(std::ostream& out, const QemuOptions& options, const QemuBootReport& report, bool colour);
nlohmann::ordered_json QemuSummary(const QemuOptions& options, const QemuBootReport& report);
// The report's last line and the JSON's "verdict", as the bench's Verdict:
// "message on screen" exactly when the display works.
std::string QemuVerdict(const QemuOptions& options, const QemuBootReport& report);

}  // namespace rvbench
