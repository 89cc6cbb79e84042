// Byte-range helpers over physical memory.
#pragma once

#include "PiBase.h"

VOID PhysicalFill(UINT32 Address, UINT32 Length, UINT8 Value);
VOID PhysicalZero(UINT32 Address, UINT32 Length);
// The ranges may overlap in either direction.
VOID PhysicalCopy(UINT32 Destination, UINT32 Source, UINT32 Length);
