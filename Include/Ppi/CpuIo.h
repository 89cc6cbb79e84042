// EFI_PEI_CPU_IO_PPI: the processor's memory and I/O space for PEIMs, the
// table the PEI Services' CpuIo member points to (PI specification, volume 1).
#pragma once

#include "../PiPei.h"

struct EFI_PEI_CPU_IO_PPI;

// Uint8..Uint64 step address and buffer; Fifo* keep the address; Fill*
// keep the buffer.
typedef enum : INT32 {
  EfiPeiCpuIoWidthUint8 = 0,
  EfiPeiCpuIoWidthUint16 = 1,
  EfiPeiCpuIoWidthUint32 = 2,
  EfiPeiCpuIoWidthUint64 = 3,
  EfiPeiCpuIoWidthFifoUint8 = 4,
  EfiPeiCpuIoWidthFillUint8 = 8,
  EfiPeiCpuIoWidthMaximum = 12
} EFI_PEI_CPU_IO_PPI_WIDTH;

typedef EFI_STATUS(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_MEM)(CONST EFI_PEI_SERVICES **PeiServices,
                                                      CONST EFI_PEI_CPU_IO_PPI *This,
                                                      EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address,
                                                      UINTN Count, VOID *Buffer);

typedef struct {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
} EFI_PEI_CPU_IO_PPI_ACCESS;

typedef UINT8(EFIAPI *EFI_PEI_CPU_IO_PPI_READ8)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64);
typedef UINT16(EFIAPI *EFI_PEI_CPU_IO_PPI_READ16)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64);
typedef UINT32(EFIAPI *EFI_PEI_CPU_IO_PPI_READ32)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64);
typedef UINT64(EFIAPI *EFI_PEI_CPU_IO_PPI_READ64)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_WRITE8)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64, UINT8);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_WRITE16)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64, UINT16);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_WRITE32)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64, UINT32);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_WRITE64)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64, UINT64);

struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_PPI_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_READ64 IoRead64;
  EFI_PEI_CPU_IO_PPI_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_WRITE64 IoWrite64;
  EFI_PEI_CPU_IO_PPI_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_READ64 MemRead64;
  EFI_PEI_CPU_IO_PPI_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_WRITE64 MemWrite64;
};

#if defined(__i386__)
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, Io) == 8, "Io access at 8");
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 16, "IoRead8 at 16");
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, MemRead8) == 48, "MemRead8 at 48");
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 80, "CPU I/O PPI is 80 bytes on IA-32");
#endif
