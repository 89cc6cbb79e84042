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
#define MSR_MTRR_FIX4K_E0000 0x26Cu
#define MSR_MTRR_FIX4K_E8000 0x26Du
#define MSR_MTRR_FIX4K_F0000 0x26Eu
#define MSR_MTRR_FIX4K_F8000 0x26Fu
// FIXED_MTRR_PAGE.MsrOffset counts from here.
#define MSR_FIXED_MTRR_OFFSET_BASE 0x200u

// Bits 3 (WrDram) and 4 (RdDram) of a fixed-range MTRR type field.
#define FIXED_MTRR_RD_WR_DRAM 0x18u
// MTRRdefType: E (bit 11) and FE (bit 10), default type uncacheable.
#define MTRR_DEF_TYPE_FIXED_ENABLED 0xC00u
#define CR0_CD (1u << 30)
#define CR0_NW (1u << 29)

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

// TRUE on an AMD processor (CPUID leaf 0 reads "AuthenticAMD"), the only
// kind that has SYSCFG, TOP_MEM and the RdDram/WrDram bits.
BOOLEAN IsAmdProcessor(VOID);

EFI_STATUS PrepareRootPort(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Device, UINT8 Function);
EFI_STATUS ConfigureNorthbridgeVgaRouting(CONST EFI_PEI_SERVICES **PeiServices);
// EnableShadowRam switches this many bytes from Address on to DRAM.
#define SHADOW_RAM_STRETCH_LENGTH 0x10000u
// Sets RdDram and WrDram for every 4 KiB page that Address through
// Address + 0xFFFF touches; EFI_INVALID_PARAMETER, with nothing touched, when
// the stretch does not lie within 0xC0000-0xFFFFF, and EFI_LOAD_ERROR, with
// nothing touched either, on a processor that is not AMD's: it has no such
// bits, and the option ROM cannot be shadowed this way.
EFI_STATUS EnableShadowRam(UINT32 Address);
