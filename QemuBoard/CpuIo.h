// The QEMU board's EFI_PEI_CPU_IO_PPI, the table behind the PEI Services'
// CpuIo member: port I/O of 8, 16 and 32 bits at ports 0-0xFFFF and flat
// physical memory below 4 GiB of 8 to 64 bits. Io and Mem take the PPI's
// widths (plain, FIFO and fill); a width it does not define, a 64-bit port
// access, a port or memory range beyond its space or a null buffer is
// EFI_INVALID_PARAMETER and touches nothing. The single-value reads of what
// the space cannot reach return all ones; such writes are dropped.
#pragma once

#include "Ppi/CpuIo.h"

namespace qemu_board {

const EFI_PEI_CPU_IO_PPI& CpuIoPpi();

}  // namespace qemu_board
