// The processor's vendor, from CPUID leaf 0. SYSCFG, TOP_MEM and the RdDram
// and WrDram bits of the fixed-range MTRRs are AMD's own: another vendor's
// processor raises #GP on the first two and on a fixed-range MTRR write that
// sets either bit, so nothing of theirs is touched before this test passes.
#include "Hardware/Seam.h"
#include "Platform.h"

namespace {

constexpr UINT32 kVendorLeaf = 0;
// "AuthenticAMD" as CPUID leaf 0 returns it: EBX, EDX, ECX, four characters
// each, the first in the low byte.
constexpr UINT32 kAmdVendorEbx = 0x68747541u;  // "Auth"
constexpr UINT32 kAmdVendorEdx = 0x69746E65u;  // "enti"
constexpr UINT32 kAmdVendorEcx = 0x444D4163u;  // "cAMD"

constexpr UINT32 VendorChars(CONST CHAR8 (&Text)[5]) {
  return static_cast<UINT32>(static_cast<UINT8>(Text[0])) |
         static_cast<UINT32>(static_cast<UINT8>(Text[1])) << 8 |
         static_cast<UINT32>(static_cast<UINT8>(Text[2])) << 16 |
         static_cast<UINT32>(static_cast<UINT8>(Text[3])) << 24;
}
static_assert(VendorChars("Auth") == kAmdVendorEbx && VendorChars("enti") == kAmdVendorEdx &&
                  VendorChars("cAMD") == kAmdVendorEcx,
              "the vendor words spell AuthenticAMD");

}  // namespace

BOOLEAN IsAmdProcessor(VOID) {
  CPUID_RESULT Vendor = HwCpuid(kVendorLeaf, 0);
  return Vendor.Ebx == kAmdVendorEbx && Vendor.Edx == kAmdVendorEdx && Vendor.Ecx == kAmdVendorEcx;
}
