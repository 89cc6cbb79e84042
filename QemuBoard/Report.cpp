#include "QemuBoard/Report.h"

#include "QemuBoard/Port.h"

namespace qemu_board {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

ReportLine::ReportLine(const char* record) {
  for (const char* p = "rvp "; *p != '\0'; ++p) Put(*p);
  for (; *record != '\0'; ++record) Put(*record);
}

ReportLine::~ReportLine() {
  for (UINTN i = 0; i < length_; ++i) Out8(kReportPort, static_cast<UINT8>(text_[i]));
  Out8(kReportPort, '\n');
}

// A line longer than the buffer loses its tail; none of the board's does.
void ReportLine::Put(char c) {
  if (length_ < kCapacity) text_[length_++] = c;
}

ReportLine& ReportLine::Word(const char* text) {
  Put(' ');
  for (; *text != '\0'; ++text) Put(*text);
  return *this;
}

ReportLine& ReportLine::Hex(UINT32 value, UINT8 digits) {
  Put(' ');
  Put('0');
  Put('x');
  PutHexDigits(value, digits);
  return *this;
}

ReportLine& ReportLine::Guid(const EFI_GUID& guid) {
  Put(' ');
  PutHexDigits(guid.Data1, 8);
  Put('-');
  PutHexDigits(guid.Data2, 4);
  Put('-');
  PutHexDigits(guid.Data3, 4);
  Put('-');
  for (UINTN i = 0; i < sizeof(guid.Data4); ++i) {
    if (i == 2) Put('-');
    PutHexDigits(guid.Data4[i], 2);
  }
  return *this;
}

void ReportLine::PutHexDigits(UINT32 value, UINT8 digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) Put(kHexDigits[(value >> shift) & 0xF]);
}

ReportLine& ReportLine::Escaped(const char* text, UINTN length) {
  Put(' ');
  for (UINTN i = 0; i < length; ++i) {
    const UINT8 byte = static_cast<UINT8>(text[i]);
    if (byte >= 0x20 && byte <= 0x7E && byte != '\\') {
      Put(static_cast<char>(byte));
    } else {
      Put('\\');
      Put('x');
      Put(kHexDigits[byte >> 4]);
      Put(kHexDigits[byte & 0xF]);
    }
  }
  return *this;
}

void PowerOff(UINT8 code) {
  Out8(kDebugExitPort, code);
  // Without the exit device QEMU ignores the write; the processor stops here.
  Halt();
}

}  // namespace qemu_board
