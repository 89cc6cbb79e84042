#include "QemuBoard/CpuIo.h"

#include "QemuBoard/Port.h"

namespace qemu_board {

namespace {

constexpr UINT64 kPortSpaceEnd = 0x10000;
constexpr UINT64 kMemorySpaceEnd = 0x100000000ull;
constexpr UINT32 kWidthKinds = 4;  // Uint8, Uint16, Uint32, Uint64 in each group

enum class Space { Io, Memory };

struct Access {
  UINT32 Bytes;
  BOOLEAN StepAddress;
  BOOLEAN StepBuffer;
};

// The access a width names; Bytes 0 for a width the PPI does not define.
Access AccessOf(EFI_PEI_CPU_IO_PPI_WIDTH width) {
  const UINT32 value = static_cast<UINT32>(width);
  if (value >= static_cast<UINT32>(EfiPeiCpuIoWidthMaximum)) return {0, FALSE, FALSE};
  const UINT32 group = value / kWidthKinds;  // 0 plain, 1 FIFO, 2 fill
  return {1u << (value % kWidthKinds), group != 1, group != 2};
}

BOOLEAN Reaches(Space space, UINT64 address, UINT64 bytes) {
  const UINT64 end = space == Space::Io ? kPortSpaceEnd : kMemorySpaceEnd;
  return address <= end && bytes <= end - address;
}

UINT64 ReadOne(Space space, UINT64 address, UINT32 bytes) {
  const auto at = static_cast<UINT32>(address);
  if (space == Space::Io) {
    const auto port = static_cast<UINT16>(at);
    return bytes == 1 ? In8(port) : bytes == 2 ? In16(port) : In32(port);
  }
  const auto pointer = static_cast<UINTN>(at);
  switch (bytes) {
    case 1: return *reinterpret_cast<volatile UINT8*>(pointer);
    case 2: return *reinterpret_cast<volatile UINT16*>(pointer);
    case 4: return *reinterpret_cast<volatile UINT32*>(pointer);
    default: return *reinterpret_cast<volatile UINT64*>(pointer);
  }
}

void WriteOne(Space space, UINT64 address, UINT32 bytes, UINT64 value) {
  const auto at = static_cast<UINT32>(address);
  if (space == Space::Io) {
    const auto port = static_cast<UINT16>(at);
    if (bytes == 1) Out8(port, static_cast<UINT8>(value));
    else if (bytes == 2) Out16(port, static_cast<UINT16>(value));
    else Out32(port, static_cast<UINT32>(value));
    return;
  }
  const auto pointer = static_cast<UINTN>(at);
  switch (bytes) {
    case 1: *reinterpret_cast<volatile UINT8*>(pointer) = static_cast<UINT8>(value); break;
    case 2: *reinterpret_cast<volatile UINT16*>(pointer) = static_cast<UINT16>(value); break;
    case 4: *reinterpret_cast<volatile UINT32*>(pointer) = static_cast<UINT32>(value); break;
    default: *reinterpret_cast<volatile UINT64*>(pointer) = value; break;
  }
}

UINT64 LoadBytes(const UINT8* from, UINT32 bytes) {
  UINT64 value = 0;
  for (UINT32 i = 0; i < bytes; ++i) value |= static_cast<UINT64>(from[i]) << (8 * i);
  return value;
}

void StoreBytes(UINT8* to, UINT32 bytes, UINT64 value) {
  for (UINT32 i = 0; i < bytes; ++i) to[i] = static_cast<UINT8>(value >> (8 * i));
}

EFI_STATUS Transfer(Space space, BOOLEAN write, EFI_PEI_CPU_IO_PPI_WIDTH width, UINT64 address, UINTN count,
                    VOID* buffer) {
  const Access access = AccessOf(width);
  if (buffer == nullptr || access.Bytes == 0 || (space == Space::Io && access.Bytes == 8)) {
    return EFI_INVALID_PARAMETER;
  }
  if (static_cast<UINT64>(count) > kMemorySpaceEnd) {
    return EFI_INVALID_PARAMETER;  // more than either space holds; the span below cannot wrap
  }
  const UINT64 span = access.StepAddress ? static_cast<UINT64>(count) * access.Bytes : access.Bytes;
  if (count == 0 || !Reaches(space, address, span)) {
    return count == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  auto* bytes = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const UINT64 at = address + (access.StepAddress ? static_cast<UINT64>(i) * access.Bytes : 0);
    UINT8* cell = bytes + (access.StepBuffer ? i * access.Bytes : 0);
    if (write) {
      WriteOne(space, at, access.Bytes, LoadBytes(cell, access.Bytes));
    } else {
      StoreBytes(cell, access.Bytes, ReadOne(space, at, access.Bytes));
    }
  }
  return EFI_SUCCESS;
}

template <Space kSpace, BOOLEAN kWrite>
EFI_STATUS EFIAPI Block(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH width,
                        UINT64 address, UINTN count, VOID* buffer) {
  return Transfer(kSpace, kWrite, width, address, count, buffer);
}

template <Space kSpace, typename Value>
Value EFIAPI ReadValue(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, UINT64 address) {
  if (!Reaches(kSpace, address, sizeof(Value)) || (kSpace == Space::Io && sizeof(Value) == 8)) {
    return static_cast<Value>(~static_cast<Value>(0));
  }
  return static_cast<Value>(ReadOne(kSpace, address, sizeof(Value)));
}

template <Space kSpace, typename Value>
VOID EFIAPI WriteValue(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_CPU_IO_PPI*, UINT64 address, Value value) {
  if (Reaches(kSpace, address, sizeof(Value)) && !(kSpace == Space::Io && sizeof(Value) == 8)) {
    WriteOne(kSpace, address, sizeof(Value), value);
  }
}

constinit const EFI_PEI_CPU_IO_PPI gCpuIo = {
    {Block<Space::Memory, FALSE>, Block<Space::Memory, TRUE>},
    {Block<Space::Io, FALSE>, Block<Space::Io, TRUE>},
    ReadValue<Space::Io, UINT8>,
    ReadValue<Space::Io, UINT16>,
    ReadValue<Space::Io, UINT32>,
    ReadValue<Space::Io, UINT64>,
    WriteValue<Space::Io, UINT8>,
    WriteValue<Space::Io, UINT16>,
    WriteValue<Space::Io, UINT32>,
    WriteValue<Space::Io, UINT64>,
    ReadValue<Space::Memory, UINT8>,
    ReadValue<Space::Memory, UINT16>,
    ReadValue<Space::Memory, UINT32>,
    ReadValue<Space::Memory, UINT64>,
    WriteValue<Space::Memory, UINT8>,
    WriteValue<Space::Memory, UINT16>,
    WriteValue<Space::Memory, UINT32>,
    WriteValue<Space::Memory, UINT64>,
};

}  // namespace

const EFI_PEI_CPU_IO_PPI& CpuIoPpi() { return gCpuIo; }

}  // namespace qemu_board
