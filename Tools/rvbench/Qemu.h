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
#include "Tools/rvbench/QemuPicture.h"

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
  std::optional<uint32_t> entryPoint;  // from "dispatching": the entry point was called
  std::optional<EFI_STATUS> status;    // absent: skipped, or called and never returned
  std::string skipped;                 // why it was not dispatched
};

// "rvp exception": a processor exception the board's handlers caught.
struct QemuException {
  uint32_t vector = 0;
  std::optional<uint32_t> errorCode;  // for the vectors that push one
  uint32_t cs = 0, eip = 0, eflags = 0;
  std::string image;    // file GUID of the loaded PEIM holding EIP, "platform" or "unknown"
  std::string running;  // file GUID of the PEIM whose entry point was running, or "-"
  std::optional<uint32_t> esp;  // a double fault: the ESP the processor saved in the TSS
};

// "rvp services": the PEI Services table the board hands PEIMs, its
// HeaderSize and every pointer after the 24-byte header, in table order.
struct QemuServicesTable {
  uint32_t address = 0, headerSize = 0;
  std::vector<uint32_t> slots;
};

// How QEMU ended, from its exit status: the board's isa-debug-exit statuses
// (V * 2 + 1 for a write of V) are apart from QEMU's own.
enum class QemuStop {
  Finished,        // 33: the board wrote its whole report and powered off
  Exception,       // 35: a processor exception
  ResetRequested,  // 37: a PEIM called ResetSystem
  ProcessorReset,  // 0: QEMU shut down on a reset (-no-reboot), a triple fault among them
  QemuFailed,      // 1: QEMU's own failure (it refused an option or the image)
  TimedOut,        // stopped at --qemu-timeout
  Other,           // any other status or a signal
};

inline constexpr int kQemuExitFinished = 33;
inline constexpr int kQemuExitException = 35;
inline constexpr int kQemuExitResetRequested = 37;

QemuStop QemuStopOf(int exitStatus, bool timedOut);
const char* QemuStopName(QemuStop stop);

// What the board refused in its volumes before dispatching: a region of the
// flash that is no valid volume (or a volume of a file system it does not
// read), or a file its walk passed over or stopped at.
struct QemuRejection {
  std::string kind;  // "volume" or "file"
  uint32_t volume = 0;
  std::string file;                // the file's name GUID
  std::optional<uint32_t> offset;  // the file's, in its volume
  std::string reason;              // "volume-checksum", "file-deleted", ...
};

struct QemuBootReport {
  std::vector<std::string> command;  // the QEMU command line
  int qemuExit = -1;                 // -1: killed at the timeout or by a signal
  bool timedOut = false;
  bool finished = false;             // the board reached "rvp end"
  QemuStop stop = QemuStop::Other;
  std::string qemuErrors;            // QEMU's standard error as it wrote it
  // Its error lines ("qemu-system-x86_64: ..." that are no warning) first,
  // then the rest: QEMU writes its error last.
  std::vector<std::string> qemuMessages;
  std::optional<std::string> qemuError;  // the first error line, without QEMU's name
  std::optional<QemuException> exception;
  std::optional<uint32_t> resetType;     // "rvp reset-system"
  std::optional<QemuServicesTable> services;
  std::optional<EFI_BOOT_MODE> bootMode;
  std::vector<QemuRejection> rejections;
  std::vector<QemuDispatch> dispatches;
  bool ppiInstalled = false;
  std::optional<EFI_STATUS> initVideo, printString, endOfPei;
  std::optional<std::string> display;  // "BB:DD.F"
  std::optional<uint32_t> displayId;   // configuration dword 0
  std::vector<std::string> pathBridges;
  std::optional<bench::TextScreen> screen;
  // The guest's font as the board read it back, and QEMU's screendump taken
  // while the board held the screen after PrintString.
  std::optional<QemuTextFont> font;
  std::optional<bench::RgbImage> picture;
  std::string screendumpError;  // why there is no picture, where QEMU gave none
  // Whether the screen shows the message: its text in the board's screen rows
  // (bench::MessageOnScreen) and its cells in QEMU's picture drawn with the
  // guest's glyphs (JudgeQemuPicture); absent with no screen or where it
  // cannot be judged. pictureFault says why the picture does not show it.
  std::optional<bool> messageOnScreen;
  std::string pictureFault;
  std::vector<QemuMemoryCheck> memory;
  std::vector<QemuCheck> checks;
  std::vector<QemuHob> hobs;
  std::vector<std::string> vgaBiosConsole;
  bool screenshotTaken = false;

  std::optional<EFI_STATUS> EntryPoint() const;
  bool EntryPointCalled() const;
  bool DisplayWorks() const;
};

// Parses the board's report; lines that are not the board's are the VGA
// BIOS's console. Exposed for the tests.
void ParseQemuReport(const std::string& output, QemuBootReport& report);

// The verdict on the message from the report's screen rows, font and
// picture: sets messageOnScreen and pictureFault. Exposed for the tests.
void JudgeQemuScreen(const std::string& message, QemuBootReport& report);

// The VGA BIOS's console (port 0x402), a channel of its own: every line,
// the last one even without its newline.
void ParseQemuConsole(const std::string& console, QemuBootReport& report);

// QEMU's standard error into qemuMessages and qemuError.
void ParseQemuErrors(const std::string& errors, QemuBootReport& report);

// Whether QEMU can take this file as -bios: readable, not empty, a whole
// number of 64 KiB; the reason otherwise.
std::optional<std::string> QemuImageRefusal(const std::filesystem::path& image);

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
