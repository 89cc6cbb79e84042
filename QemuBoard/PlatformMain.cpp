// The QEMU board's platform, from the first C++ instruction to power-off:
// the legacy region to DRAM, the PEI Foundation, dispatch, the recovery
// client, the report, power-off through isa-debug-exit with the board's
// status for a finished report.
#include "QemuBoard/Dispatcher.h"
#include "QemuBoard/FwCfg.h"
#include "QemuBoard/PciCfg.h"
#include "QemuBoard/PeiCore.h"
#include "QemuBoard/RecoveryClient.h"
#include "QemuBoard/Report.h"

namespace qemu_board {

namespace {

// q35's PAM registers at 0:0.0: PAM0 (0x90) holds 0xF0000-0xFFFFF in its
// high nibble, PAM1-PAM6 (0x91-0x96) two 16 KiB ranges each from 0xC0000 up.
// 0x3 in a nibble: reads and writes go to DRAM.
constexpr UINT8 kPam0 = 0x90;
constexpr UINT8 kPamLast = 0x96;
constexpr UINT8 kPam0ReadWriteDram = 0x30;
constexpr UINT8 kPamReadWriteDram = 0x33;

constexpr UINTN kMessageCapacity = 4096;
constexpr UINTN kSettingCapacity = 32;
constexpr EFI_BOOT_MODE kDefaultBootMode = BOOT_IN_RECOVERY_MODE;
constexpr const CHAR8 kDefaultMessage[] = "RecoveryVideoPei: recovery console ready\r\n";

CHAR8 gMessage[kMessageCapacity];

// Earlier firmware on a real board leaves the legacy region to the module's
// MTRR programming; QEMU routes 0xC0000-0xFFFFF by PAM alone, so the board
// makes it read/write DRAM before any PEIM runs.
void EnableLegacyRegionDram() {
  PciWrite8(0, 0, 0, kPam0, kPam0ReadWriteDram);
  for (UINT8 reg = kPam0 + 1; reg <= kPamLast; ++reg) {
    PciWrite8(0, 0, 0, reg, kPamReadWriteDram);
  }
}

// "0x20", "32": the number, or `fallback` for anything else.
UINT32 ParseNumber(const CHAR8* text, UINT32 fallback) {
  UINT32 base = 10, value = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return fallback;
  for (; *text != '\0' && *text != '\n'; ++text) {
    UINT32 digit;
    if (*text >= '0' && *text <= '9') digit = static_cast<UINT32>(*text - '0');
    else if (base == 16 && *text >= 'a' && *text <= 'f') digit = static_cast<UINT32>(*text - 'a' + 10);
    else if (base == 16 && *text >= 'A' && *text <= 'F') digit = static_cast<UINT32>(*text - 'A' + 10);
    else return fallback;
    if (value > (0xFFFFFFFFu - digit) / base) return fallback;
    value = value * base + digit;
  }
  return value;
}

EFI_BOOT_MODE ReadBootMode() {
  CHAR8 text[kSettingCapacity];
  if (FwCfgReadFile("opt/rvp/boot-mode", text, sizeof(text)) <= 0) return kDefaultBootMode;
  return ParseNumber(text, kDefaultBootMode);
}

const CHAR8* ReadMessage() {
  if (FwCfgReadFile("opt/rvp/message", gMessage, sizeof(gMessage)) < 0) return kDefaultMessage;
  return gMessage;
}

// "rvp services <table> <HeaderSize> <pointer>...": every slot after the
// table's header, so the host sees the layout PEIMs get and that no slot is
// null.
void ReportServicesTable() {
  constexpr UINT32 kHeaderSize = sizeof(EFI_TABLE_HEADER);
  const EFI_PEI_SERVICES* table = *PeiServicesPointer();
  const auto* dwords = reinterpret_cast<const UINT32*>(table);
  ReportLine line("services");
  line.Hex(static_cast<UINT32>(reinterpret_cast<UINTN>(table))).Hex(table->Hdr.HeaderSize);
  for (UINT32 offset = kHeaderSize; offset < sizeof(EFI_PEI_SERVICES); offset += sizeof(UINT32)) {
    line.Hex(dwords[offset / sizeof(UINT32)]);
  }
}

BOOLEAN ReadHold() {
  CHAR8 text[kSettingCapacity];
  return FwCfgReadFile("opt/rvp/hold-screen", text, sizeof(text)) > 0 && text[0] == '1';
}

}  // namespace

}  // namespace qemu_board

extern "C" void PlatformMain() {
  using namespace qemu_board;
  LoadInterruptTable();
  ReportLine("begin").Word("qemu-q35").Hex(1, 1);
  EnableLegacyRegionDram();
  const EFI_BOOT_MODE bootMode = ReadBootMode();
  PeiCoreInitialize(bootMode);
  ReportLine("boot-mode").Hex(bootMode);
  ReportServicesTable();
  if (DispatchPeims() == 0) {
    ReportLine("dispatch-none");
  }
  RunRecoveryClient({ReadMessage(), ReadHold()});
  ReportLine("end");
  PowerOff(kExitFinished);
}
