// DRAM shadowing of the legacy region 0xC0000-0xFFFFF through the AMD
// fixed-range MTRRs: each 4 KiB page has an 8-bit type field whose RdDram and
// WrDram bits send its reads and writes to DRAM instead of ROM or the bus.
#include "Platform.h"

#include "Hardware/Seam.h"

namespace {

constexpr UINT32 LEGACY_REGION_BASE = 0xC0000u;
constexpr UINT32 FIXED_MTRR_PAGE_SIZE = 0x1000u;
constexpr UINT32 FIXED_MTRR_FIELDS_PER_MSR = 8u;
constexpr UINT32 FIXED_MTRR_FIELD_BITS = 8u;
constexpr UINT8 FIRST_FIXED_4K_MTRR_OFFSET =
    static_cast<UINT8>(MSR_MTRR_FIX4K_C0000 - MSR_FIXED_MTRR_OFFSET_BASE);

constexpr UINT32 MTRR_DEF_TYPE_ALL_OFF = 0u;
constexpr UINT32 CR0_CACHE_DISABLE = CR0_CD | CR0_NW;
// While set, the DRAM bits of the fixed-range MTRRs are visible and writable.
constexpr UINT64 SYSCFG_FIXED_DRAM_ACCESS = SYSCFG_MTRR_FIX_DRAM_EN | SYSCFG_MTRR_FIX_DRAM_MOD_EN;

constexpr FIXED_MTRR_PAGE FixedMtrrPage(UINT32 Row) {
  return FIXED_MTRR_PAGE{
      static_cast<UINT8>(FIRST_FIXED_4K_MTRR_OFFSET + Row / FIXED_MTRR_FIELDS_PER_MSR),
      static_cast<UINT8>(FIXED_MTRR_FIELD_BITS * (Row % FIXED_MTRR_FIELDS_PER_MSR)),
      LEGACY_REGION_BASE + FIXED_MTRR_PAGE_SIZE * Row, FIXED_MTRR_PAGE_SIZE};
}

}  // namespace

// One row per 4 KiB page of 0xC0000-0xFFFFF, eight to an MSR, ascending.
#define FIXED_MTRR_ROW(Msr, Field) FixedMtrrPage(FIXED_MTRR_FIELDS_PER_MSR * (Msr) + (Field))
#define FIXED_MTRR_MSR_ROWS(Msr)                                                    \
  FIXED_MTRR_ROW(Msr, 0), FIXED_MTRR_ROW(Msr, 1), FIXED_MTRR_ROW(Msr, 2),           \
      FIXED_MTRR_ROW(Msr, 3), FIXED_MTRR_ROW(Msr, 4), FIXED_MTRR_ROW(Msr, 5),       \
      FIXED_MTRR_ROW(Msr, 6), FIXED_MTRR_ROW(Msr, 7)

constexpr FIXED_MTRR_PAGE mFixedMtrrPageTable[FIXED_MTRR_PAGE_COUNT] = {
    FIXED_MTRR_MSR_ROWS(0), FIXED_MTRR_MSR_ROWS(1), FIXED_MTRR_MSR_ROWS(2),
    FIXED_MTRR_MSR_ROWS(3), FIXED_MTRR_MSR_ROWS(4), FIXED_MTRR_MSR_ROWS(5),
    FIXED_MTRR_MSR_ROWS(6), FIXED_MTRR_MSR_ROWS(7)};

#undef FIXED_MTRR_MSR_ROWS
#undef FIXED_MTRR_ROW

namespace {

// The table covers the legacy region page by page without gaps, and its rows
// name the 4 KiB fixed-range MTRRs 0x268-0x26F.
constexpr bool FixedMtrrTableIsContiguous() {
  for (UINT32 Row = 0; Row < FIXED_MTRR_PAGE_COUNT; Row++) {
    CONST FIXED_MTRR_PAGE &Page = mFixedMtrrPageTable[Row];
    if (Page.PageBase != LEGACY_REGION_BASE + Row * FIXED_MTRR_PAGE_SIZE ||
        Page.PageLength != FIXED_MTRR_PAGE_SIZE || Page.BitShift > 56 ||
        Page.MsrOffset + MSR_FIXED_MTRR_OFFSET_BASE < MSR_MTRR_FIX4K_C0000 ||
        Page.MsrOffset + MSR_FIXED_MTRR_OFFSET_BASE > MSR_MTRR_FIX4K_F8000) {
      return false;
    }
  }
  return true;
}

static_assert(FixedMtrrTableIsContiguous(), "the fixed-MTRR table covers 0xC0000-0xFFFFF");
static_assert(mFixedMtrrPageTable[7].MsrOffset == 0x68 && mFixedMtrrPageTable[7].BitShift == 56,
              "row 7 is the top byte of MTRRfix4K_C0000");
static_assert(mFixedMtrrPageTable[48].MsrOffset + MSR_FIXED_MTRR_OFFSET_BASE ==
                      MSR_MTRR_FIX4K_F0000 &&
                  mFixedMtrrPageTable[48].PageBase == 0xF0000u,
              "row 48 is 0xF0000 in MTRRfix4K_F0000");
static_assert(mFixedMtrrPageTable[63].MsrOffset + MSR_FIXED_MTRR_OFFSET_BASE ==
                      MSR_MTRR_FIX4K_F8000 &&
                  mFixedMtrrPageTable[63].BitShift == 56,
              "row 63 is the top byte of MTRRfix4K_F8000");
static_assert(sizeof(FIXED_MTRR_PAGE) == 12, "FIXED_MTRR_PAGE is two bytes, padding, two dwords");

// Rows First..Last hold the pages that Address..Address + 0xFFFF touch.
// FALSE when that stretch does not lie within the table.
BOOLEAN FindShadowRows(UINT32 Address, UINT32 *First, UINT32 *Last) {
  if (Address < mFixedMtrrPageTable[0].PageBase) {
    return FALSE;
  }

  // The row with the greatest base not above Address.
  UINT32 Row = 0;
  while (Row < FIXED_MTRR_PAGE_COUNT && mFixedMtrrPageTable[Row].PageBase < Address) {
    Row++;
  }
  if (Row == FIXED_MTRR_PAGE_COUNT || mFixedMtrrPageTable[Row].PageBase != Address) {
    Row--;
  }
  *First = Row;

  UINT64 Needed =
      static_cast<UINT64>(Address - mFixedMtrrPageTable[Row].PageBase) + SHADOW_RAM_STRETCH_LENGTH;
  UINT64 Covered = 0;
  for (; Row < FIXED_MTRR_PAGE_COUNT; Row++) {
    Covered += mFixedMtrrPageTable[Row].PageLength;
    if (Covered >= Needed) {
      *Last = Row;
      return TRUE;
    }
  }
  return FALSE;
}

// Sets RdDram and WrDram in rows First..Last, reading and writing each MSR
// once: rows of one MSR are consecutive in the table.
VOID SetDramBits(UINT32 First, UINT32 Last) {
  UINT32 Row = First;
  while (Row <= Last) {
    UINT8 MsrOffset = mFixedMtrrPageTable[Row].MsrOffset;
    UINT32 Msr = MSR_FIXED_MTRR_OFFSET_BASE + MsrOffset;
    UINT64 Value = HwReadMsr(Msr);
    for (; Row <= Last && mFixedMtrrPageTable[Row].MsrOffset == MsrOffset; Row++) {
      Value |= static_cast<UINT64>(FIXED_MTRR_RD_WR_DRAM) << mFixedMtrrPageTable[Row].BitShift;
    }
    HwWriteMsr(Msr, Value);
  }
}

}  // namespace

EFI_STATUS EnableShadowRam(UINT32 Address) {
  UINT32 First = 0;
  UINT32 Last = 0;
  if (!FindShadowRows(Address, &First, &Last)) {
    return EFI_INVALID_PARAMETER;
  }
  // Another vendor's processor raises #GP on SYSCFG and on the DRAM bits. It
  // shadows the legacy region by its chipset, which this module does not
  // program: the option ROM cannot be loaded.
  if (!IsAmdProcessor()) {
    return EFI_LOAD_ERROR;
  }

  // MTRRs are changed with the caches off and flushed, and with every MTRR
  // disabled, so that no line is cached under a type that is about to change.
  HwWbinvd();
  HwWriteCr0(HwReadCr0() | CR0_CACHE_DISABLE);
  HwWbinvd();
  HwWriteMsr(MSR_MTRR_DEF_TYPE, MTRR_DEF_TYPE_ALL_OFF);

  UINT64 Syscfg = HwReadMsr(MSR_SYSCFG);
  HwWriteMsr(MSR_SYSCFG, Syscfg | SYSCFG_FIXED_DRAM_ACCESS);
  SetDramBits(First, Last);
  HwWriteMsr(MSR_SYSCFG, Syscfg);

  HwWriteMsr(MSR_MTRR_DEF_TYPE, MTRR_DEF_TYPE_FIXED_ENABLED);
  HwWriteCr0(HwReadCr0() & ~CR0_CACHE_DISABLE);
  HwWbinvd();
  return EFI_SUCCESS;
}
