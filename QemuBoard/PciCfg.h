// EFI_PEI_PCI_CFG2_PPI over the configuration mechanism of ports 0xCF8/0xCFC
// (registers 0-0xFF of segment 0). Read, Write and Modify take widths of 8,
// 16, 32 and 64 bits (64: two dword cycles, low first); a register must be
// aligned to its width. A null buffer, an unknown width or a misaligned
// register, a device above 31 or a function above 7 is
// EFI_INVALID_PARAMETER (checked before any port is touched); an extended register (256 and up), which
// these ports cannot reach, is EFI_UNSUPPORTED.
#pragma once

#include "Ppi/PciCfg2.h"

namespace qemu_board {

const EFI_PEI_PCI_CFG2_PPI& PciCfg2Ppi();

// Direct configuration reads and writes for the platform's own checks.
UINT32 PciRead32(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg);
UINT16 PciRead16(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg);
UINT8 PciRead8(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg);
void PciWrite8(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg, UINT8 value);

}  // namespace qemu_board
