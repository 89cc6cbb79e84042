// The seam on the IA-32 target: flat 32-bit protected mode with physical
// memory identity-mapped, so every function is one instruction or one pointer
// access.
#include "Hardware/Seam.h"

namespace {

inline volatile UINT8 *BytePointer(UINT32 Address) {
  return reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address));
}

template <typename T>
inline T Load(UINT32 Address) {
  return *reinterpret_cast<volatile T *>(static_cast<UINTN>(Address));
}

template <typename T>
inline VOID Store(UINT32 Address, T Value) {
  *reinterpret_cast<volatile T *>(static_cast<UINTN>(Address)) = Value;
}

}  // namespace

CPUID_RESULT HwCpuid(UINT32 Leaf, UINT32 SubLeaf) {
  CPUID_RESULT Result;
  __asm__ volatile("cpuid"
                   : "=a"(Result.Eax), "=b"(Result.Ebx), "=c"(Result.Ecx), "=d"(Result.Edx)
                   : "a"(Leaf), "c"(SubLeaf));
  return Result;
}

UINT64 HwReadMsr(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID HwWriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ volatile("wrmsr"
                   :
                   : "c"(Index), "a"(static_cast<UINT32>(Value)),
                     "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
}

UINT32 HwReadCr0(VOID) {
  UINT32 Value;
  __asm__ volatile("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

VOID HwWriteCr0(UINT32 Value) { __asm__ volatile("mov %0, %%cr0" : : "r"(Value) : "memory"); }

VOID HwWbinvd(VOID) { __asm__ volatile("wbinvd" : : : "memory"); }

UINT32 HwReadIdtrBase(VOID) {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return Idtr.Base;
}

UINT8 HwIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 HwIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ volatile("inw %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 HwIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID HwIoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

VOID HwIoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port));
}

VOID HwIoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port));
}

UINT8 HwPhysRead8(UINT32 Address) { return Load<UINT8>(Address); }
UINT16 HwPhysRead16(UINT32 Address) { return Load<UINT16>(Address); }
UINT32 HwPhysRead32(UINT32 Address) { return Load<UINT32>(Address); }
UINT64 HwPhysRead64(UINT32 Address) { return Load<UINT64>(Address); }
VOID HwPhysWrite8(UINT32 Address, UINT8 Value) { Store<UINT8>(Address, Value); }
VOID HwPhysWrite16(UINT32 Address, UINT16 Value) { Store<UINT16>(Address, Value); }
VOID HwPhysWrite32(UINT32 Address, UINT32 Value) { Store<UINT32>(Address, Value); }
VOID HwPhysWrite64(UINT32 Address, UINT64 Value) { Store<UINT64>(Address, Value); }

VOID HwPhysFill(UINT32 Address, UINT32 Length, UINT8 Value) {
  volatile UINT8 *Target = BytePointer(Address);
  for (UINT32 Index = 0; Index < Length; Index++) {
    Target[Index] = Value;
  }
}

VOID HwPhysCopy(UINT32 Destination, UINT32 Source, UINT32 Length) {
  volatile UINT8 *Target = BytePointer(Destination);
  volatile UINT8 *From = BytePointer(Source);
  if (Destination == Source || Length == 0) {
    return;
  }
  if (Destination < Source || Destination >= Source + Length) {
    for (UINT32 Index = 0; Index < Length; Index++) {
      Target[Index] = From[Index];
    }
  } else {
    for (UINT32 Index = Length; Index > 0; Index--) {
      Target[Index - 1] = From[Index - 1];
    }
  }
}

VOID HwPhysReadBuffer(UINT32 Address, VOID *Buffer, UINT32 Length) {
  HwPhysCopy(static_cast<UINT32>(reinterpret_cast<UINTN>(Buffer)), Address, Length);
}

VOID HwPhysWriteBuffer(UINT32 Address, CONST VOID *Buffer, UINT32 Length) {
  HwPhysCopy(Address, static_cast<UINT32>(reinterpret_cast<UINTN>(Buffer)), Length);
}

UINT32 HwPhysAddressOf(CONST VOID *Object, UINT32 Length) {
  (VOID) Length;
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Object));
}

UINT32 HwCallPhysical(UINT32 Address, UINT32 Argument) {
  typedef UINT32(EFIAPI * PHYSICAL_FUNCTION)(UINT32);
  PHYSICAL_FUNCTION Function = reinterpret_cast<PHYSICAL_FUNCTION>(static_cast<UINTN>(Address));
  return Function(Argument);
}
