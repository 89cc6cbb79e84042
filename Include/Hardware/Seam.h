// The one seam between the module and the machine. Everything the module does
// to hardware goes through these functions: on the IA-32 target each is one
// instruction or one pointer access (Hardware/Ia32), on the host the bench
// implements them against its simulated machine.
//
// Physical addresses are 32-bit: the module runs in flat 32-bit protected mode
// with memory identity-mapped, and everything it touches lies below 4 GiB.
// Memory that the module reaches through a PEI Services result (a file handle,
// allocated pages, a HOB) is a physical address too and is read and written
// only through these functions, never dereferenced as a pointer.
#pragma once

#include "../PiBase.h"

typedef struct {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
} CPUID_RESULT;

// Processor.
CPUID_RESULT HwCpuid(UINT32 Leaf, UINT32 SubLeaf);
UINT64 HwReadMsr(UINT32 Index);
VOID HwWriteMsr(UINT32 Index, UINT64 Value);
UINT32 HwReadCr0(VOID);
VOID HwWriteCr0(UINT32 Value);
VOID HwWbinvd(VOID);
// Base address of the interrupt descriptor table, as SIDT stores it.
UINT32 HwReadIdtrBase(VOID);

// I/O ports.
UINT8 HwIoRead8(UINT16 Port);
UINT16 HwIoRead16(UINT16 Port);
UINT32 HwIoRead32(UINT16 Port);
VOID HwIoWrite8(UINT16 Port, UINT8 Value);
VOID HwIoWrite16(UINT16 Port, UINT16 Value);
VOID HwIoWrite32(UINT16 Port, UINT32 Value);

// Physical memory.
UINT8 HwPhysRead8(UINT32 Address);
UINT16 HwPhysRead16(UINT32 Address);
UINT32 HwPhysRead32(UINT32 Address);
UINT64 HwPhysRead64(UINT32 Address);
VOID HwPhysWrite8(UINT32 Address, UINT8 Value);
VOID HwPhysWrite16(UINT32 Address, UINT16 Value);
VOID HwPhysWrite32(UINT32 Address, UINT32 Value);
VOID HwPhysWrite64(UINT32 Address, UINT64 Value);
// Length bytes at Address set to Value.
VOID HwPhysFill(UINT32 Address, UINT32 Length, UINT8 Value);
// Length bytes from Source to Destination; the ranges may overlap in either
// direction.
VOID HwPhysCopy(UINT32 Destination, UINT32 Source, UINT32 Length);
// Between physical memory and an object of the module (a local or a global).
VOID HwPhysReadBuffer(UINT32 Address, VOID *Buffer, UINT32 Length);
VOID HwPhysWriteBuffer(UINT32 Address, CONST VOID *Buffer, UINT32 Length);
// The physical address at which code run through HwCallPhysical finds the
// Length bytes of a module object. On the target this is the object's own
// address; the bench stages the bytes where that code can see them for the
// duration of the next call, and copies them back when it returns.
UINT32 HwPhysAddressOf(CONST VOID *Object, UINT32 Length);

// Calls a 32-bit function that lives at physical Address with one argument
// (cdecl) and returns what it returns in EAX.
UINT32 HwCallPhysical(UINT32 Address, UINT32 Argument);
