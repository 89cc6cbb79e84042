// Byte-range helpers over physical memory. Physical memory is reached only
// through the seam, never as a pointer of the module.
#include "MemoryHelpers.h"

#include "Hardware/Seam.h"

VOID PhysicalFill(UINT32 Address, UINT32 Length, UINT8 Value) {
  if (Length == 0) {
    return;
  }
  HwPhysFill(Address, Length, Value);
}

VOID PhysicalZero(UINT32 Address, UINT32 Length) { PhysicalFill(Address, Length, 0); }

VOID PhysicalCopy(UINT32 Destination, UINT32 Source, UINT32 Length) {
  if (Length == 0 || Destination == Source) {
    return;
  }
  // The seam's copy picks the direction that is safe for overlapping ranges.
  HwPhysCopy(Destination, Source, Length);
}
