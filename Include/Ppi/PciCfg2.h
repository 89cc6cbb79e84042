// EFI_PEI_PCI_CFG2_PPI: PCI configuration space access in PEI (PI
// specification, volume 1).
#pragma once

#include "../PiPei.h"

// Any 32-bit value may arrive (see EFI_MEMORY_TYPE); the callee refuses
// what it does not know.
typedef enum : INT32 {
  EfiPeiPciCfgWidthUint8 = 0,
  EfiPeiPciCfgWidthUint16 = 1,
  EfiPeiPciCfgWidthUint32 = 2,
  EfiPeiPciCfgWidthUint64 = 3,
  EfiPeiPciCfgWidthMaximum
} EFI_PEI_PCI_CFG_PPI_WIDTH;

// The 64-bit configuration address: Register | Function << 8 | Device << 16 |
// Bus << 24, with the extended register number in the upper 32 bits.
typedef struct {
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  UINT32 ExtendedRegister;
} EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS;

static_assert(sizeof(EFI_PEI_PCI_CFG_PPI_PCI_ADDRESS) == 8, "PCI address is 64 bits");

typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_IO)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_PCI_CFG2_PPI *This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    VOID *Buffer);

typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_RW)(CONST EFI_PEI_SERVICES **PeiServices,
                                                    CONST EFI_PEI_PCI_CFG2_PPI *This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    VOID *SetBits, VOID *ClearBits);

struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  UINT16 Segment;
};

#if defined(__i386__)
static_assert(offsetof(EFI_PEI_PCI_CFG2_PPI, Write) == 4, "Write at 4");
static_assert(offsetof(EFI_PEI_PCI_CFG2_PPI, Modify) == 8, "Modify at 8");
static_assert(offsetof(EFI_PEI_PCI_CFG2_PPI, Segment) == 12, "Segment at 12");
#endif

// {057A449A-1FDC-4C06-BFC9-F53F6A99BB92}
#define EFI_PEI_PCI_CFG2_PPI_GUID \
  {0x057A449A, 0x1FDC, 0x4C06, {0xBF, 0xC9, 0xF5, 0x3F, 0x6A, 0x99, 0xBB, 0x92}}
