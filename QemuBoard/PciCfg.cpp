#include "QemuBoard/PciCfg.h"

#include "QemuBoard/Port.h"

namespace qemu_board {

namespace {

constexpr UINT16 kConfigAddressPort = 0xCF8;
constexpr UINT16 kConfigDataPort = 0xCFC;
constexpr UINT32 kConfigEnable = 0x80000000u;
constexpr UINT8 kMaxDevice = 31;
constexpr UINT8 kMaxFunction = 7;

UINT32 ConfigAddress(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg) {
  return kConfigEnable | (static_cast<UINT32>(bus) << 16) | (static_cast<UINT32>(device & 0x1F) << 11) |
         (static_cast<UINT32>(function & 0x7) << 8) | (reg & 0xFCu);
}

struct Location {
  UINT8 Bus, Device, Function;
  UINT32 Register;
};

Location Decode(UINT64 address) {
  const UINT32 extended = static_cast<UINT32>(address >> 32);
  return {static_cast<UINT8>(address >> 24), static_cast<UINT8>(address >> 16), static_cast<UINT8>(address >> 8),
          extended != 0 ? extended : static_cast<UINT32>(address & 0xFF)};
}

UINT32 ReadCycle(const Location& at, UINT32 reg, UINT32 bytes) {
  Out32(kConfigAddressPort, ConfigAddress(at.Bus, at.Device, at.Function, static_cast<UINT8>(reg)));
  const UINT16 port = static_cast<UINT16>(kConfigDataPort + (reg & 3));
  return bytes == 1 ? In8(port) : bytes == 2 ? In16(port) : In32(port);
}

void WriteCycle(const Location& at, UINT32 reg, UINT32 bytes, UINT32 value) {
  Out32(kConfigAddressPort, ConfigAddress(at.Bus, at.Device, at.Function, static_cast<UINT8>(reg)));
  const UINT16 port = static_cast<UINT16>(kConfigDataPort + (reg & 3));
  if (bytes == 1) {
    Out8(port, static_cast<UINT8>(value));
  } else if (bytes == 2) {
    Out16(port, static_cast<UINT16>(value));
  } else {
    Out32(port, value);
  }
}

// The width's size in bytes, or 0 for a width the PPI does not define.
UINT32 WidthBytes(EFI_PEI_PCI_CFG_PPI_WIDTH width) {
  switch (width) {
    case EfiPeiPciCfgWidthUint8: return 1;
    case EfiPeiPciCfgWidthUint16: return 2;
    case EfiPeiPciCfgWidthUint32: return 4;
    case EfiPeiPciCfgWidthUint64: return 8;
    default: return 0;
  }
}

EFI_STATUS Check(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, const VOID* buffer, Location* at, UINT32* bytes) {
  *bytes = WidthBytes(width);
  *at = Decode(address);
  // A device or function number the configuration address cannot carry
  // would reach another function: refused, never folded into range.
  if (buffer == nullptr || *bytes == 0 || (at->Register & (*bytes - 1)) != 0 || at->Device > kMaxDevice ||
      at->Function > kMaxFunction) {
    return EFI_INVALID_PARAMETER;
  }
  if (at->Register + *bytes > 0x100) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

UINT64 Load(const VOID* buffer, UINT32 bytes) {
  const auto* from = static_cast<const UINT8*>(buffer);
  UINT64 value = 0;
  for (UINT32 i = 0; i < bytes; ++i) value |= static_cast<UINT64>(from[i]) << (8 * i);
  return value;
}

void Store(VOID* buffer, UINT32 bytes, UINT64 value) {
  auto* to = static_cast<UINT8*>(buffer);
  for (UINT32 i = 0; i < bytes; ++i) to[i] = static_cast<UINT8>(value >> (8 * i));
}

UINT64 ReadValue(const Location& at, UINT32 bytes) {
  if (bytes == 8) {
    return ReadCycle(at, at.Register, 4) | (static_cast<UINT64>(ReadCycle(at, at.Register + 4, 4)) << 32);
  }
  return ReadCycle(at, at.Register, bytes);
}

void WriteValue(const Location& at, UINT32 bytes, UINT64 value) {
  if (bytes == 8) {
    WriteCycle(at, at.Register, 4, static_cast<UINT32>(value));
    WriteCycle(at, at.Register + 4, 4, static_cast<UINT32>(value >> 32));
    return;
  }
  WriteCycle(at, at.Register, bytes, static_cast<UINT32>(value));
}

EFI_STATUS EFIAPI Read(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH width,
                       UINT64 address, VOID* buffer) {
  Location at;
  UINT32 bytes;
  const EFI_STATUS status = Check(width, address, buffer, &at, &bytes);
  if (status == EFI_SUCCESS) Store(buffer, bytes, ReadValue(at, bytes));
  return status;
}

EFI_STATUS EFIAPI Write(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH width,
                        UINT64 address, VOID* buffer) {
  Location at;
  UINT32 bytes;
  const EFI_STATUS status = Check(width, address, buffer, &at, &bytes);
  if (status == EFI_SUCCESS) WriteValue(at, bytes, Load(buffer, bytes));
  return status;
}

EFI_STATUS EFIAPI Modify(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH width,
                         UINT64 address, VOID* setBits, VOID* clearBits) {
  Location at;
  UINT32 bytes;
  EFI_STATUS status = Check(width, address, setBits, &at, &bytes);
  if (status == EFI_SUCCESS && clearBits == nullptr) status = EFI_INVALID_PARAMETER;
  if (status == EFI_SUCCESS) {
    const UINT64 value = (ReadValue(at, bytes) & ~Load(clearBits, bytes)) | Load(setBits, bytes);
    WriteValue(at, bytes, value);
  }
  return status;
}

constinit const EFI_PEI_PCI_CFG2_PPI gPciCfg2 = {Read, Write, Modify, 0};

}  // namespace

const EFI_PEI_PCI_CFG2_PPI& PciCfg2Ppi() { return gPciCfg2; }

UINT32 PciRead32(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg) {
  return ReadCycle({bus, device, function, reg}, reg, 4);
}
UINT16 PciRead16(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg) {
  return static_cast<UINT16>(ReadCycle({bus, device, function, reg}, reg, 2));
}
UINT8 PciRead8(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg) {
  return static_cast<UINT8>(ReadCycle({bus, device, function, reg}, reg, 1));
}
void PciWrite8(UINT8 bus, UINT8 device, UINT8 function, UINT8 reg, UINT8 value) {
  WriteCycle({bus, device, function, reg}, reg, 1, value);
}

}  // namespace qemu_board
