// Platform preparation for legacy video: root port and northbridge routing,
// and the DRAM attributes of the legacy region.
#pragma once

#include "PiPei.h"

#define MSR_TOP_MEM 0xC001001Au
#define MSR_SYSCFG 0xC0010010u
#define MSR_MTRR_DEF_TYPE 0x2FFu
#define MSR_MTRR_FIX4K_C0000 0x268u
#define MSR_MTRR_FIX4K_C8000 0x269u
#define MSR_MTRR_FIX4K_D0000 0x26Au
#define MSR_MTRR_FIX4K_D8000 0x26Bu

#define SYSCFG_MTRR_FIX_DRAM_EN (1u << 18)
#define SYSCFG_MTRR_FIX_DRAM_MOD_EN (1u << 19)

typedef struct {
  UINT8 MsrOffset;   // fixed-range MTRR number minus 0x200
  UINT8 BitShift;    // position of the page's type field in the MSR
  UINT32 PageBase;
  UINT32 PageLength;
} FIXED_MTRR_PAGE;

#define FIXED_MTRR_PAGE_COUNT 64u
extern CONST FIXED_MTRR_PAGE mFixedMtrrPageTable[FIXED_MTRR_PAGE_COUNT];

EFI_STATUS PrepareRootPort(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Device, UINT8 Function);
EFI_STATUS ConfigureNorthbridgeVgaRouting(CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EnableShadowRam(UINT32 Address);
