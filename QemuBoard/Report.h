// The board's report on a debug console of its own (isa-debugcon at port
// 0x404): one record a line, "rvp <record> <fields...>", fields separated by
// one space, numbers in hexadecimal with 0x. Tools/rvbench parses it
// (Qemu.cpp). A VGA BIOS logs to its own console, port 0x402 (SeaVGABIOS's;
// Bochs-style ROMs use 0xE9), which rvbench reads apart: whatever a ROM
// writes there, unfinished lines included, never lands in a report line. A
// line is still built in full and written at once.
#pragma once

#include "PiBase.h"

namespace qemu_board {

inline constexpr UINT16 kReportPort = 0x404;
// isa-debug-exit: a write of V ends QEMU with exit status V * 2 + 1. QEMU's
// own failures exit with 1 and a triple fault (with -no-reboot) with 0, so
// the board's statuses are apart from both.
inline constexpr UINT16 kDebugExitPort = 0xF4;
inline constexpr UINT8 kExitFinished = 0x10;     // 33: the report is complete ("rvp end")
inline constexpr UINT8 kExitException = 0x11;    // 35: a processor exception ("rvp exception")
inline constexpr UINT8 kExitResetSystem = 0x12;  // 37: a PEIM asked for a reset ("rvp reset-system")

class ReportLine {
 public:
  explicit ReportLine(const char* record);  // writes "rvp <record>"
  ~ReportLine();                            // writes the new line
  ReportLine(const ReportLine&) = delete;
  ReportLine& operator=(const ReportLine&) = delete;

  ReportLine& Word(const char* text);       // " text"
  ReportLine& Hex(UINT32 value, UINT8 digits = 8);  // " 0x0000002A"
  ReportLine& Status(EFI_STATUS status) { return Hex(status); }
  ReportLine& Guid(const EFI_GUID& guid);  // " 8C8CE578-8A3D-4F1C-9935-896185C32DD3"
  // " text" with every byte outside 0x20-0x7E, and the backslash, as \xHH:
  // a line stays one line whatever the text holds.
  ReportLine& Escaped(const char* text, UINTN length);

 private:
  void Put(char c);
  void PutHexDigits(UINT32 value, UINT8 digits);
  // The longest line: a screen row of 80 escaped bytes and its prefix.
  static constexpr UINTN kCapacity = 400;
  char text_[kCapacity];
  UINTN length_ = 0;
};

[[noreturn]] void PowerOff(UINT8 code);

}  // namespace qemu_board
