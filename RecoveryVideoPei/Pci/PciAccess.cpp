// PCI configuration access through the cached EFI_PEI_PCI_CFG2_PPI, and the
// probes that classify one bus/device/function.
#include "PciAccess.h"

#include "Hardware/Seam.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace {

// A function answers at this address: dword 0 is not the master-abort pattern.
// A failed read leaves 0, which is not that pattern; the class word read after
// it then decides.
BOOLEAN FunctionAnswers(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                        UINT8 Function) {
  UINT32 Id = PciRead32(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_VENDOR_ID_OFFSET), 0);
  return Id != PCI_NO_FUNCTION;
}

UINT16 ReadClassWord(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                     UINT8 Function) {
  return PciRead16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_CLASS_WORD_OFFSET), 0);
}

}  // namespace

BOOLEAN IsIntegratedVgaLocation(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (Bus == INTEGRATED_VGA_BUS && Device == INTEGRATED_VGA_DEVICE &&
          Function == INTEGRATED_VGA_FUNCTION)
             ? TRUE
             : FALSE;
}

UINT64 PciCfgAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  // The extended-register half stays 0: every register used lies below 0x100.
  return (static_cast<UINT64>(Bus) << 24) | (static_cast<UINT64>(Device) << 16) |
         (static_cast<UINT64>(Function) << 8) | static_cast<UINT64>(Register);
}

VOID PciCfgRead(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                UINT64 Address, VOID *Buffer) {
  (VOID) mPciCfg->Read(PeiServices, mPciCfg, Width, Address, Buffer);
}

VOID PciCfgWrite(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                 UINT64 Address, CONST VOID *Value) {
  // The PPI's Write takes a non-const buffer but only reads it.
  (VOID) mPciCfg->Write(PeiServices, mPciCfg, Width, Address, const_cast<VOID *>(Value));
}

VOID PciCfgModify(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                  UINT64 Address, UINT32 SetBits, UINT32 ClearBits) {
  mSetBits = SetBits;
  mClearBits = ClearBits;
  (VOID) mPciCfg->Modify(PeiServices, mPciCfg, Width, Address, &mSetBits, &mClearBits);
}

UINT8 PciRead8(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, UINT8 Preset) {
  UINT8 Value = Preset;
  PciCfgRead(PeiServices, EfiPeiPciCfgWidthUint8, Address, &Value);
  return Value;
}

UINT16 PciRead16(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, UINT16 Preset) {
  UINT16 Value = Preset;
  PciCfgRead(PeiServices, EfiPeiPciCfgWidthUint16, Address, &Value);
  return Value;
}

UINT32 PciRead32(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, UINT32 Preset) {
  UINT32 Value = Preset;
  PciCfgRead(PeiServices, EfiPeiPciCfgWidthUint32, Address, &Value);
  return Value;
}

VOID PciWrite8(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, UINT8 Value) {
  PciCfgWrite(PeiServices, EfiPeiPciCfgWidthUint8, Address, &Value);
}

VOID PciWrite16(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, UINT16 Value) {
  PciCfgWrite(PeiServices, EfiPeiPciCfgWidthUint16, Address, &Value);
}

VOID PciWrite32(CONST EFI_PEI_SERVICES **PeiServices, UINT64 Address, UINT32 Value) {
  PciCfgWrite(PeiServices, EfiPeiPciCfgWidthUint32, Address, &Value);
}

BOOLEAN IsVgaDevice(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function) {
  // The platform byte is read on every call: while it is 0 the integrated
  // controller is switched off and its location must not even be probed.
  UINT8 IntegratedEnabled = HwPhysRead8(PLATFORM_IGPU_ENABLE_ADDRESS);
  if (IntegratedEnabled == 0 && IsIntegratedVgaLocation(Bus, Device, Function)) {
    return FALSE;
  }
  if (!FunctionAnswers(PeiServices, Bus, Device, Function)) {
    return FALSE;
  }
  UINT16 ClassWord = ReadClassWord(PeiServices, Bus, Device, Function);
  return (ClassWord == PCI_CLASS_WORD_VGA || ClassWord == PCI_CLASS_WORD_OLD_VGA) ? TRUE : FALSE;
}

BOOLEAN IsAmdVgaDevice(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                       UINT8 Function) {
  if (!IsVgaDevice(PeiServices, Bus, Device, Function)) {
    return FALSE;
  }
  UINT16 VendorId =
      PciRead16(PeiServices, PciCfgAddress(Bus, Device, Function, PCI_VENDOR_ID_OFFSET), 0);
  return VendorId == PCI_AMD_VENDOR_ID ? TRUE : FALSE;
}

BOOLEAN IsPciBridge(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device, UINT8 Function) {
  if (!FunctionAnswers(PeiServices, Bus, Device, Function)) {
    return FALSE;
  }
  // The programming interface is not looked at: a subtractive-decode bridge
  // forwards configuration cycles like any other.
  return ReadClassWord(PeiServices, Bus, Device, Function) == PCI_CLASS_WORD_P2P_BRIDGE ? TRUE
                                                                                        : FALSE;
}
