#include "QemuBoard/RecoveryClient.h"

#include "PiHob.h"
#include "PiPei.h"
#include "Ppi/EndOfPeiPhase.h"
#include "QemuBoard/PciCfg.h"
#include "QemuBoard/PeiCore.h"
#include "QemuBoard/Port.h"
#include "QemuBoard/Report.h"

namespace qemu_board {

namespace {

constexpr UINT32 kTextBuffer = 0xB8000;
constexpr UINTN kColumns = 80;
constexpr UINTN kRows = 25;
constexpr UINTN kMaxPathBridges = 16;

constexpr UINT8 kRegVendorId = 0x00;
constexpr UINT8 kRegCommand = 0x04;
constexpr UINT8 kRegClassCode = 0x08;  // dword: revision in the low byte
constexpr UINT8 kRegHeaderType = 0x0E;
constexpr UINT8 kRegBar0 = 0x10;
constexpr UINT8 kRegExpansionRom = 0x30;
constexpr UINT8 kRegPrimaryBus = 0x18;
constexpr UINT8 kRegSecondaryBus = 0x19;
constexpr UINT8 kRegSubordinateBus = 0x1A;
constexpr UINT8 kRegIoBaseLimit = 0x1C;
constexpr UINT8 kRegMemoryBaseLimit = 0x20;
constexpr UINT8 kRegPrefetchableBaseLimit = 0x24;
constexpr UINT8 kRegPrefetchableBaseUpper = 0x28;
constexpr UINT8 kRegPrefetchableLimitUpper = 0x2C;
constexpr UINT8 kRegBridgeControl = 0x3E;
constexpr UINT8 kBaseClassDisplay = 0x03;
constexpr UINT32 kClassPciToPciBridge = 0x0604;

// The VGA's registers for reading the font back out of plane 2.
constexpr UINT32 kFontWindow = 0xA0000;
constexpr UINT16 kSequencerIndexPort = 0x3C4;
constexpr UINT16 kGraphicsIndexPort = 0x3CE;
constexpr UINT16 kMiscOutputReadPort = 0x3CC;
constexpr UINT16 kColourCrtcIndexPort = 0x3D4;
constexpr UINT16 kMonoCrtcIndexPort = 0x3B4;
constexpr UINT8 kSeqCharacterMapSelect = 0x03;
constexpr UINT8 kSeqMemoryMode = 0x04;
constexpr UINT8 kGcReadMapSelect = 0x04;
constexpr UINT8 kGcMode = 0x05;
constexpr UINT8 kGcMiscellaneous = 0x06;
constexpr UINT8 kCrtcMaxScanLine = 0x09;
constexpr UINT8 kCrtcCursorStart = 0x0A;
constexpr UINT8 kCrtcStartHigh = 0x0C;
constexpr UINT8 kCrtcStartLow = 0x0D;
constexpr UINT8 kCrtcCursorHigh = 0x0E;
constexpr UINT8 kCrtcCursorLow = 0x0F;
constexpr UINT8 kPlanarMemoryMode = 0x06;   // odd/even off, no chain-4
constexpr UINT8 kPlanarGraphicsMode = 0x00;  // read mode 0, no odd/even
constexpr UINT8 kFontWindowMisc = 0x04;      // A0000h-AFFFFh, no chaining
constexpr UINT8 kFontPlane = 2;
constexpr UINT8 kCursorOff = 0x20;
constexpr UINTN kGlyphStride = 32;
constexpr UINT16 kNoCursorCell = 0xFFFF;

constexpr UINT16 kCmosIndexPort = 0x70;  // its data port follows
constexpr UINT8 kCmosHoldByte = 0x3F;
constexpr UINT8 kCmosReleaseValue = 0x5A;

struct PciFunction {
  UINT8 Bus, Device, Function;
};

struct DisplayPath {
  PciFunction Bridges[kMaxPathBridges];
  UINT8 Secondary[kMaxPathBridges];
  UINT8 Subordinate[kMaxPathBridges];
  UINTN BridgeCount;
  PciFunction Controller;
  BOOLEAN Found;
};

BOOLEAN Exists(const PciFunction& f) { return PciRead16(f.Bus, f.Device, f.Function, kRegVendorId) != 0xFFFF; }

UINT32 ClassOf(const PciFunction& f) { return PciRead32(f.Bus, f.Device, f.Function, kRegClassCode) >> 8; }

// Depth first through the bridges as the module numbered them: the first
// display-class function and the bridges above it.
BOOLEAN FindDisplay(UINT8 bus, DisplayPath* path, UINTN depth) {
  for (UINT8 device = 0; device < 32; ++device) {
    for (UINT8 function = 0; function < 8; ++function) {
      const PciFunction f{bus, device, function};
      if (!Exists(f)) continue;
      const UINT32 classCode = ClassOf(f);
      if ((classCode >> 16) == kBaseClassDisplay) {
        path->Controller = f;
        path->BridgeCount = depth;
        return TRUE;
      }
      if ((classCode >> 8) == kClassPciToPciBridge && depth < kMaxPathBridges) {
        const UINT8 secondary = PciRead8(bus, device, function, kRegSecondaryBus);
        if (secondary > bus) {
          path->Bridges[depth] = f;
          path->Secondary[depth] = secondary;
          path->Subordinate[depth] = PciRead8(bus, device, function, kRegSubordinateBus);
          if (FindDisplay(secondary, path, depth + 1)) return TRUE;
        }
      }
    }
  }
  return FALSE;
}

void ReportLocation(ReportLine& line, const PciFunction& f) {
  line.Hex(f.Bus, 2).Hex(f.Device, 2).Hex(f.Function, 1);
}

void ReportScreen() {
  for (UINTN row = 0; row < kRows; ++row) {
    CHAR8 text[kColumns];
    for (UINTN column = 0; column < kColumns; ++column) {
      text[column] = static_cast<CHAR8>(*PhysicalBytes(static_cast<UINT32>(kTextBuffer + 2 * (row * kColumns + column))));
    }
    // Trailing blanks are left out: every byte to the debug console is an
    // exit to QEMU, and the host pads the row again.
    UINTN length = kColumns;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) --length;
    ReportLine("screen").Hex(static_cast<UINT32>(row), 2).Escaped(text, length);
  }
}

// A register behind an index port whose data port follows it (the VGA's
// sequencer, graphics controller and CRTC; the CMOS).
UINT8 ReadIndexed(UINT16 indexPort, UINT8 index) {
  Out8(indexPort, index);
  return In8(static_cast<UINT16>(indexPort + 1));
}

void WriteIndexed(UINT16 indexPort, UINT8 index, UINT8 value) {
  Out8(indexPort, index);
  Out8(static_cast<UINT16>(indexPort + 1), value);
}

// What the host needs to check QEMU's picture of the message against the
// guest's own font: "rvp font <character height> <cursor cell>" (the cell
// from the start address, 0xFFFF with the cursor off) and, for every
// distinct character of the message, "rvp glyph <character> <32 bytes>" as
// plane 2 holds it for character map B (attribute bit 3 clear). Plane 2 is
// read through the planar read path, and the sequencer and graphics
// controller get their values back after.
void ReportFont(const CHAR8* message) {
  const UINT16 crtc = (In8(kMiscOutputReadPort) & 1) != 0 ? kColourCrtcIndexPort : kMonoCrtcIndexPort;
  const UINT8 height = static_cast<UINT8>((ReadIndexed(crtc, kCrtcMaxScanLine) & 0x1F) + 1);
  const UINT16 start = static_cast<UINT16>(ReadIndexed(crtc, kCrtcStartHigh) << 8 | ReadIndexed(crtc, kCrtcStartLow));
  const UINT16 cursor = static_cast<UINT16>(ReadIndexed(crtc, kCrtcCursorHigh) << 8 | ReadIndexed(crtc, kCrtcCursorLow));
  const BOOLEAN cursorOn = (ReadIndexed(crtc, kCrtcCursorStart) & kCursorOff) == 0;
  ReportLine("font").Hex(height, 2).Hex(cursorOn ? static_cast<UINT16>(cursor - start) : kNoCursorCell, 4);

  const UINT8 select = ReadIndexed(kSequencerIndexPort, kSeqCharacterMapSelect);
  const UINT32 mapBase = (select & 3u) * 0x4000u + ((select >> 4) & 1u) * 0x2000u;
  const UINT8 memoryMode = ReadIndexed(kSequencerIndexPort, kSeqMemoryMode);
  const UINT8 readMap = ReadIndexed(kGraphicsIndexPort, kGcReadMapSelect);
  const UINT8 mode = ReadIndexed(kGraphicsIndexPort, kGcMode);
  const UINT8 miscellaneous = ReadIndexed(kGraphicsIndexPort, kGcMiscellaneous);
  WriteIndexed(kSequencerIndexPort, kSeqMemoryMode, kPlanarMemoryMode);
  WriteIndexed(kGraphicsIndexPort, kGcReadMapSelect, kFontPlane);
  WriteIndexed(kGraphicsIndexPort, kGcMode, kPlanarGraphicsMode);
  WriteIndexed(kGraphicsIndexPort, kGcMiscellaneous, kFontWindowMisc);
  BOOLEAN reported[256] = {};
  for (const CHAR8* at = message; at != nullptr && *at != '\0'; ++at) {
    const auto character = static_cast<UINT8>(*at);
    if (reported[character]) continue;
    reported[character] = TRUE;
    ReportLine line("glyph");
    line.Hex(character, 2);
    const UINT32 glyph = kFontWindow + mapBase + character * static_cast<UINT32>(kGlyphStride);
    for (UINTN row = 0; row < kGlyphStride; ++row) line.Hex(*PhysicalBytes(static_cast<UINT32>(glyph + row)), 2);
  }
  WriteIndexed(kSequencerIndexPort, kSeqMemoryMode, memoryMode);
  WriteIndexed(kGraphicsIndexPort, kGcReadMapSelect, readMap);
  WriteIndexed(kGraphicsIndexPort, kGcMode, mode);
  WriteIndexed(kGraphicsIndexPort, kGcMiscellaneous, miscellaneous);
}

void HoldForHost() {
  WriteIndexed(kCmosIndexPort, kCmosHoldByte, 0);
  ReportLine("hold");
  while (ReadIndexed(kCmosIndexPort, kCmosHoldByte) != kCmosReleaseValue) {
    __asm__ volatile("pause");
  }
}

// Nonzero bytes in [begin, end) and the first of them (0xFFFFFFFF: none).
void CheckZero(const char* what, UINT32 begin, UINT32 end) {
  UINT32 nonzero = 0, first = 0xFFFFFFFFu;
  for (UINT32 address = begin; address < end; ++address) {
    if (*PhysicalBytes(address) != 0) {
      if (nonzero++ == 0) first = address;
    }
  }
  ReportLine("check").Word(what).Hex(begin).Hex(end - 1).Hex(nonzero).Hex(first);
}

// The bridge registers the end of PEI clears, as one line: command, bridge
// control, the bus number dword, I/O, memory and prefetchable windows.
void ReportBridge(const PciFunction& b) {
  const UINT16 command = PciRead16(b.Bus, b.Device, b.Function, kRegCommand);
  const UINT16 control = PciRead16(b.Bus, b.Device, b.Function, kRegBridgeControl);
  const UINT32 buses = PciRead32(b.Bus, b.Device, b.Function, kRegPrimaryBus) & 0x00FFFFFFu;
  const UINT16 io = PciRead16(b.Bus, b.Device, b.Function, kRegIoBaseLimit);
  const UINT32 memory = PciRead32(b.Bus, b.Device, b.Function, kRegMemoryBaseLimit);
  const UINT32 prefetchable = PciRead32(b.Bus, b.Device, b.Function, kRegPrefetchableBaseLimit);
  const UINT32 baseUpper = PciRead32(b.Bus, b.Device, b.Function, kRegPrefetchableBaseUpper);
  const UINT32 limitUpper = PciRead32(b.Bus, b.Device, b.Function, kRegPrefetchableLimitUpper);
  // The capability bits of the window registers are read-only: a cleared
  // window reads back as those bits alone.
  const BOOLEAN cleared = command == 0 && control == 0 && buses == 0 && (io & 0xF0F0) == 0 &&
                          (memory & 0xFFF0FFF0u) == 0 && (prefetchable & 0xFFF0FFF0u) == 0 && baseUpper == 0 &&
                          limitUpper == 0;
  ReportLine line("check");
  line.Word("bridge");
  ReportLocation(line, b);
  line.Word(cleared ? "cleared" : "not-cleared").Hex(command, 4).Hex(control, 4).Hex(buses, 6).Hex(io, 4).Hex(memory)
      .Hex(prefetchable).Hex(baseUpper).Hex(limitUpper);
}

// The controller's command register, BARs and expansion ROM BAR; cleared
// when no address bit is left.
void ReportController(const PciFunction& c) {
  const UINT16 command = PciRead16(c.Bus, c.Device, c.Function, kRegCommand);
  UINT32 bars[6];
  BOOLEAN cleared = command == 0;
  for (UINT8 i = 0; i < 6; ++i) {
    bars[i] = PciRead32(c.Bus, c.Device, c.Function, static_cast<UINT8>(kRegBar0 + 4 * i));
    const UINT32 addressBits = (bars[i] & 1) != 0 ? (bars[i] & ~0x3u) : (bars[i] & ~0xFu);
    cleared = cleared && addressBits == 0;
  }
  const UINT32 rom = PciRead32(c.Bus, c.Device, c.Function, kRegExpansionRom);
  cleared = cleared && rom == 0;
  ReportLine line("check");
  line.Word("device");
  ReportLocation(line, c);
  line.Word(cleared ? "cleared" : "not-cleared").Hex(command, 4);
  for (UINT32 bar : bars) line.Hex(bar);
  line.Hex(rom);
}

void SetBusNumbers(const PciFunction& b, UINT8 primary, UINT8 secondary, UINT8 subordinate) {
  PciWrite8(b.Bus, b.Device, b.Function, kRegPrimaryBus, primary);
  PciWrite8(b.Bus, b.Device, b.Function, kRegSecondaryBus, secondary);
  PciWrite8(b.Bus, b.Device, b.Function, kRegSubordinateBus, subordinate);
}

// Every bridge on the path and then the controller, as the end of PEI left
// them. Once a bridge is cleared no cycle crosses it, so the board numbers
// each bridge again after reading it, to reach the next, and clears the
// numbers again at the end.
void ReportPath(const DisplayPath& path) {
  for (UINTN i = 0; i < path.BridgeCount; ++i) {
    ReportBridge(path.Bridges[i]);
    SetBusNumbers(path.Bridges[i], path.Bridges[i].Bus, path.Secondary[i], path.Subordinate[i]);
  }
  ReportController(path.Controller);
  for (UINTN i = path.BridgeCount; i > 0; --i) {
    SetBusNumbers(path.Bridges[i - 1], 0, 0, 0);
  }
}

// The HOB list as it stands: "rvp hob <address> <type> <length>", plus base,
// length and memory type for a memory allocation.
void ReportHobs() {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  VOID* list = nullptr;
  if ((*services)->GetHobList(services, &list) != EFI_SUCCESS) return;
  auto address = static_cast<UINT32>(reinterpret_cast<UINTN>(list));
  for (UINTN guard = 0; guard < 1024; ++guard) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<UINTN>(address));
    ReportLine line("hob");
    line.Hex(address).Hex(header->HobType, 4).Hex(header->HobLength, 4);
    if (header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION && header->HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      const auto* hob = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(header);
      line.Hex(static_cast<UINT32>(hob->AllocDescriptor.MemoryBaseAddress))
          .Hex(static_cast<UINT32>(hob->AllocDescriptor.MemoryLength))
          .Hex(static_cast<UINT32>(hob->AllocDescriptor.MemoryType));
    }
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    address += header->HobLength;
  }
}

EFI_GUID gRecoveryVideoPpiGuid = PEI_RECOVERY_VIDEO_PPI_GUID;
EFI_GUID gEndOfPeiGuid = EFI_END_OF_PEI_SIGNAL_PPI_GUID;
EFI_PEI_PPI_DESCRIPTOR gEndOfPeiDescriptor;

}  // namespace

void RunRecoveryClient(const RECOVERY_CLIENT_OPTIONS& options) {
  CONST EFI_PEI_SERVICES** services = PeiServicesPointer();
  VOID* found = nullptr;
  const EFI_STATUS located = (*services)->LocatePpi(services, &gRecoveryVideoPpiGuid, 0, nullptr, &found);
  ReportLine("ppi").Word(located == EFI_SUCCESS ? "installed" : "absent");

  DisplayPath path{};
  if (located == EFI_SUCCESS) {
    const auto* video = static_cast<const PEI_RECOVERY_VIDEO_PPI*>(found);
    const EFI_STATUS initVideo = video->InitVideo(services);
    ReportLine("step").Word("init-video").Status(initVideo);
    path.Found = FindDisplay(0, &path, 0);
    if (path.Found) {
      const PciFunction& c = path.Controller;
      {
        ReportLine line("display");
        ReportLocation(line, c);
        line.Hex(PciRead32(c.Bus, c.Device, c.Function, kRegVendorId));
      }
      for (UINTN i = 0; i < path.BridgeCount; ++i) {
        ReportLine bridge("path-bridge");
        ReportLocation(bridge, path.Bridges[i]);
        bridge.Hex(path.Secondary[i], 2).Hex(path.Subordinate[i], 2);
      }
    }
    const EFI_STATUS printString = video->PrintString(services, options.Message);
    ReportLine("step").Word("print-string").Status(printString);
    // Without a display controller there is no text buffer to read.
    if (path.Found) {
      ReportScreen();
      ReportFont(options.Message);
      if (options.HoldScreen) {
        HoldForHost();
      }
    }
  }

  gEndOfPeiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEndOfPeiGuid, nullptr};
  EFI_STATUS endOfPei = (*services)->InstallPpi(services, &gEndOfPeiDescriptor);
  RunDispatchNotifies();
  if (endOfPei == EFI_SUCCESS) endOfPei = LastNotifyStatus();
  ReportLine("step").Word("end-of-pei").Status(endOfPei);

  CheckZero("memory", 0x00000, 0xA0000);
  CheckZero("memory", 0xC0000, 0x100000);
  if (path.Found) {
    ReportPath(path);
  }
  ReportHobs();
}

}  // namespace qemu_board
