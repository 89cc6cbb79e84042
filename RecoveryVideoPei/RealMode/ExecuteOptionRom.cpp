// Running the initialization of the video option ROM shadowed at 0xC0000,
// bracketed by two calls of the 16-bit helper loaded at 0x80000.
#include "RealModeThunk.h"

#include "Hardware/Seam.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "RecoveryVideoPei/Platform/Platform.h"

namespace {

// The ROM's code and data may reach into the system BIOS area, which has to
// be writable DRAM while it runs.
constexpr UINT32 SYSTEM_BIOS_AREA_BASE = 0xF0000u;
// The helper may fill the memory from its base up to the VGA window.
constexpr UINT32 OPROM_CALL_HELPER_ROOM = CONVENTIONAL_MEMORY_SIZE - OPROM_CALL_HELPER_BASE;
constexpr UINT16 OPROM_CALL_HELPER_ENTRY_OFFSET = 0x0000;

// The helper's one parameter byte.
constexpr UINT8 OPROM_CALL_HELPER_BEFORE_ROM = 0;
constexpr UINT8 OPROM_CALL_HELPER_AFTER_ROM = 1;

EFI_STATUS LoadOpromCallHelper(CONST EFI_PEI_SERVICES **PeiServices, UINT32 VendorDeviceId,
                               UINT16 PciLocation) {
  UINT32 ImageData = 0;
  EFI_STATUS Status = LoadFileSection(PeiServices, &gOpromCallHelperFileGuid,
                                      OPROM_CALL_HELPER_BASE, OPROM_CALL_HELPER_ROOM, &ImageData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The identity is patched into the header; an image shorter than the
  // header would have its code overwritten or be entered in zeroed memory.
  if (FileSectionDataLength(ImageData) < sizeof(OPROM_CALL_HELPER_HEADER)) {
    return EFI_LOAD_ERROR;
  }
  HwPhysWrite16(OPROM_CALL_HELPER_BASE + offsetof(OPROM_CALL_HELPER_HEADER, PciLocation),
                PciLocation);
  HwPhysWrite32(OPROM_CALL_HELPER_BASE + offsetof(OPROM_CALL_HELPER_HEADER, VendorDeviceId),
                VendorDeviceId);
  return EFI_SUCCESS;
}

VOID CallOpromHelper(UINT8 Phase) {
  ThunkFarCall(OPROM_CALL_HELPER_SEGMENT, OPROM_CALL_HELPER_ENTRY_OFFSET, nullptr, &Phase,
               sizeof(Phase));
}

// A legacy option ROM's initialization receives its device in AX and nothing
// else.
VOID CallOptionRomInit(UINT16 PciLocation) {
  THUNK_REGS Regs = {};
  Regs.EAX = PciLocation;
  ThunkFarCall(LEGACY_VIDEO_ROM_SEGMENT, LEGACY_VIDEO_ROM_INIT_OFFSET, &Regs, nullptr, 0);
}

}  // namespace

EFI_STATUS ExecuteOptionRom(CONST EFI_PEI_SERVICES **PeiServices, UINT32 VendorDeviceId,
                            UINT16 PciLocation) {
  EFI_STATUS Status = EnableShadowRam(SYSTEM_BIOS_AREA_BASE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LoadRealModeThunk(PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LoadOpromCallHelper(PeiServices, VendorDeviceId, PciLocation);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // What the three calls return is not examined: a ROM whose initialization
  // fails still leaves the thunk usable.
  CallOpromHelper(OPROM_CALL_HELPER_BEFORE_ROM);
  CallOptionRomInit(PciLocation);
  CallOpromHelper(OPROM_CALL_HELPER_AFTER_ROM);
  return EFI_SUCCESS;
}
