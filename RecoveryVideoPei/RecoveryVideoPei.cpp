// The module's frame: the entry point that publishes PEI_RECOVERY_VIDEO_PPI
// and the end-of-PEI notification in recovery boot, the processor family test,
// and InitVideo, which runs the stages that bring the display up.
#include "RecoveryVideoPei.h"

#include "Hardware/Seam.h"
#include "ModuleGlobals.h"
#include "ModuleServices.h"
#include "OptionRom/OptionRom.h"
#include "Pci/PciAccess.h"
#include "Pci/PciEnumeration.h"
#include "Platform/Platform.h"
#include "Ppi/EndOfPeiPhase.h"

CONST EFI_GUID gPeiRecoveryVideoPpiGuid = PEI_RECOVERY_VIDEO_PPI_GUID;
CONST EFI_GUID gEfiEndOfPeiSignalPpiGuid = EFI_END_OF_PEI_SIGNAL_PPI_GUID;

namespace {

constexpr UINT32 kExtendedFamilyLeaf = 0x80000001u;
constexpr UINT32 kExtendedFamilyShift = 20;
constexpr UINT32 kExtendedFamilyMask = 0xFF;
constexpr UINT32 kExtendedFamily15h = 6;  // base family 0xF plus 6
constexpr UINT32 kExtendedFamily17h = 8;  // base family 0xF plus 8

// The root port that leads to the discrete display slot, by family.
constexpr UINT8 kRootPortDevice17h = 1;
constexpr UINT8 kRootPortFunction17h = 3;
constexpr UINT8 kRootPortDevice15h = 2;
constexpr UINT8 kRootPortFunction15h = 4;

// The PEI Foundation keeps pointers to these for the life of the image. The
// descriptor types carry non-const pointers, but nothing writes through them.
CONST PEI_RECOVERY_VIDEO_PPI mRecoveryVideoPpi = {InitVideo, PrintString};

CONST EFI_PEI_PPI_DESCRIPTOR mRecoveryVideoPpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&gPeiRecoveryVideoPpiGuid),
    const_cast<PEI_RECOVERY_VIDEO_PPI *>(&mRecoveryVideoPpi)};

CONST EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotifyList = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&gEfiEndOfPeiSignalPpiGuid), EndOfPeiNotify};

VOID PrepareRootPortForFamily(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Family) {
  if (Family == CPU_FAMILY_17H) {
    (VOID) PrepareRootPort(PeiServices, kRootPortDevice17h, kRootPortFunction17h);
  } else if (Family == CPU_FAMILY_15H) {
    (VOID) PrepareRootPort(PeiServices, kRootPortDevice15h, kRootPortFunction15h);
  }
}

// From here on the teardown treats the path to this controller as set up.
VOID RecordVideoDevice(CONST VIDEO_DEVICE_INFO *Found) {
  mVideoDevice.Bus = Found->Bus;
  mVideoDevice.Device = Found->Device;
  mVideoDevice.Function = Found->Function;
  mVideoDevice.VendorDeviceId = Found->VendorDeviceId;
  mVideoDevice.UseExpansionRom = Found->UseExpansionRom;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI RecoveryVideoPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                        CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  // Cached in every boot mode, before anything else can fail.
  mPciCfg = (*PeiServices)->PciCfg;

  // Anything but recovery mode, should the service succeed without writing it.
  EFI_BOOT_MODE BootMode = BOOT_MODE_UNKNOWN;
  EFI_STATUS Status = (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (BootMode != BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }

  // Without the PPI nobody can call the services, and without the notify the
  // display is simply left as it is: neither failure stops the boot.
  (VOID)(*PeiServices)->InstallPpi(PeiServices, &mRecoveryVideoPpiList);
  (VOID)(*PeiServices)->NotifyPpi(PeiServices, &mEndOfPeiNotifyList);
  return EFI_SUCCESS;
}

// The family codes name AMD's families: on any other vendor's processor (whose
// leaf 0x80000001 carries no family) the code is CPU_FAMILY_OTHER, so that
// no AMD-only register is touched there.
UINT8 GetCpuFamily(VOID) {
  if (!IsAmdProcessor()) {
    return CPU_FAMILY_OTHER;
  }
  CPUID_RESULT Result = HwCpuid(kExtendedFamilyLeaf, 0);
  UINT32 ExtendedFamily = (Result.Eax >> kExtendedFamilyShift) & kExtendedFamilyMask;
  if (ExtendedFamily == kExtendedFamily15h) {
    return CPU_FAMILY_15H;
  }
  if (ExtendedFamily == kExtendedFamily17h) {
    return CPU_FAMILY_17H;
  }
  return CPU_FAMILY_OTHER;
}

EFI_STATUS EFIAPI InitVideo(CONST EFI_PEI_SERVICES **PeiServices) {
  UINT8 Family = GetCpuFamily();
  PrepareRootPortForFamily(PeiServices, Family);

  VIDEO_DEVICE_INFO Found = {};
  if (FindVideoDevice(PeiServices, PCI_ROOT_BUS, &Found) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  RecordVideoDevice(&Found);

  if (Family == CPU_FAMILY_15H) {
    (VOID) ConfigureNorthbridgeVgaRouting(PeiServices);
  }

  // A controller whose memory or I/O decoding had to stay off, so that a BAR
  // that could not be placed does not answer, is cut off from the legacy VGA
  // range of that kind as well: its video BIOS would draw into nothing.
  // Nothing is run, and the display is not ready.
  if (mDecodeLeftOff != 0) {
    mVideoDevice.RomExecuted = 0;
    return EFI_NOT_READY;
  }

  EFI_STATUS Status = LoadOptionRom(PeiServices, &Found);
  // RomExecuted is 1 only if the ROM ran, whatever the status says.
  mVideoDevice.RomExecuted = Found.RomExecuted;
  return Status;
}
