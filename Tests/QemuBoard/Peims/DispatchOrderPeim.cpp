// Test PEIMs for the QEMU board's PEI Foundation, linked from this one file
// with different entry points (Tests/QemuBoard/CMakeLists.txt):
//   - the installer installs the order PPI, from a descriptor in its own data
//     (so its image must be relocated to work);
//   - the waiter's file depends on that PPI (PUSH <order PPI> END); it
//     returns what LocatePpi says of the PPI, EFI_SUCCESS only once the
//     installer ran;
//   - the notify registrar installs the notify-count PPI (its own counters)
//     and the signal PPI, then registers a dispatch notify on the trigger PPI
//     and a callback notify on the signal PPI; the callback, the first time
//     it runs (inside NotifyPpi, the signal PPI being installed already),
//     installs a second signal PPI, which fires it once more;
//   - the notify trigger installs the trigger PPI and fails if the dispatch
//     notify ran before it returned;
//   - the notify checker, dispatched after one more PEIM's boundary, returns
//     EFI_SUCCESS when the dispatch notify ran once and the callback twice
//     (once for each signal PPI), else kCountsWrong plus dispatch * 16 plus
//     callback;
//   - the resetter calls ResetSystem, the shutdown resetter ResetSystem2
//     with EfiResetShutdown; neither returns on the board;
//   - the I/O PEIM writes a line to the debug console port through the CPU
//     I/O PPI's Io.Write (FIFO, so the port stays) and round-trips a CMOS
//     byte through Io.Write, IoWrite8, IoRead8 and Io.Read;
//   - the stack breaker turns paging on with every 4 MiB mapped to itself
//     but the 4 MiB at 1 GiB, points ESP there and pushes: the page fault
//     cannot push its frame either, which makes a double fault.
#include "PiPei.h"
#include "Ppi/CpuIo.h"

namespace {

// {5D2A1F4E-7B33-4C8A-9E61-3A0F2C4B8D17}
EFI_GUID gOrderPpiGuid = {0x5D2A1F4E, 0x7B33, 0x4C8A, {0x9E, 0x61, 0x3A, 0x0F, 0x2C, 0x4B, 0x8D, 0x17}};
// {0C7E5B3A-91D4-4F62-A8E0-6B2D4C1F9A35}
EFI_GUID gCountPpiGuid = {0x0C7E5B3A, 0x91D4, 0x4F62, {0xA8, 0xE0, 0x6B, 0x2D, 0x4C, 0x1F, 0x9A, 0x35}};
// {3E9A6D21-5C87-4B0F-9D14-7A2E8F3C6B50}
EFI_GUID gSignalPpiGuid = {0x3E9A6D21, 0x5C87, 0x4B0F, {0x9D, 0x14, 0x7A, 0x2E, 0x8F, 0x3C, 0x6B, 0x50}};
// {D4B8F2E6-0A3C-4E91-B7D5-2C6E9A1F4B83}
EFI_GUID gTriggerPpiGuid = {0xD4B8F2E6, 0x0A3C, 0x4E91, {0xB7, 0xD5, 0x2C, 0x6E, 0x9A, 0x1F, 0x4B, 0x83}};

struct NOTIFY_COUNTS {
  UINT32 DispatchFired;
  UINT32 CallbackFired;
};

constexpr EFI_STATUS kDispatchNotifyTooEarly = static_cast<EFI_STATUS>(EFI_ERROR_BIT | 0x100);
constexpr EFI_STATUS kCountsWrong = static_cast<EFI_STATUS>(EFI_ERROR_BIT | 0x200);
constexpr EFI_STATUS kCpuIoMismatch = static_cast<EFI_STATUS>(EFI_ERROR_BIT | 0x300);

NOTIFY_COUNTS gCounts;

EFI_PEI_PPI_DESCRIPTOR gOrderPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    &gOrderPpiGuid, nullptr};
EFI_PEI_PPI_DESCRIPTOR gRegistrarPpis[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gCountPpiGuid, &gCounts},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSignalPpiGuid, nullptr}};
EFI_PEI_PPI_DESCRIPTOR gSecondSignalPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gSignalPpiGuid, nullptr};
EFI_PEI_PPI_DESCRIPTOR gTriggerPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &gTriggerPpiGuid, nullptr};

EFI_STATUS EFIAPI OnTrigger(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  ++gCounts.DispatchFired;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSignal(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  if (++gCounts.CallbackFired == 1) {
    return (*services)->InstallPpi(const_cast<CONST EFI_PEI_SERVICES**>(services), &gSecondSignalPpi);
  }
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR gNotifies[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &gTriggerPpiGuid, OnTrigger},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSignalPpiGuid, OnSignal}};

const NOTIFY_COUNTS* LocateCounts(CONST EFI_PEI_SERVICES** services) {
  VOID* ppi = nullptr;
  if ((*services)->LocatePpi(services, &gCountPpiGuid, 0, nullptr, &ppi) != EFI_SUCCESS) return nullptr;
  return static_cast<const NOTIFY_COUNTS*>(ppi);
}

// The CMOS RAM behind ports 0x70/0x71; byte 0x40 is general storage.
constexpr UINT64 kCmosIndex = 0x70, kCmosData = 0x71;
constexpr UINT8 kCmosByte = 0x40, kCmosPattern = 0xA5;
// QEMU's debug console, which rvbench shows as the VGA BIOS console.
constexpr UINT64 kConsolePort = 0x402;
constexpr CHAR8 kConsoleLine[] = "cpu-io fifo write\n";

constexpr UINT32 kResetShutdown = 2;  // EfiResetShutdown

// The stack breaker's page directory: 4 MiB pages (PSE), one left out.
constexpr UINT32 kPdePresentWritableLarge = 0x83;
constexpr UINT32 kUnmappedAddress = 0x40000000u;
constexpr UINT32 kCr0Paging = 0x80000000u, kCr4Pse = 0x10;

// The table types the reset slots as one plain function type: the function
// comes out bit for bit.
template <typename Function>
Function FromSlot(EFI_PEI_UNUSED_SERVICE slot) {
  static_assert(sizeof(Function) == sizeof(slot));
  Function function;
  __builtin_memcpy(&function, &slot, sizeof(function));
  return function;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI InstallerEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  return (*services)->InstallPpi(services, &gOrderPpi);
}

extern "C" EFI_STATUS EFIAPI WaiterEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  VOID* ppi = nullptr;
  return (*services)->LocatePpi(services, &gOrderPpiGuid, 0, nullptr, &ppi);
}

extern "C" EFI_STATUS EFIAPI NotifyRegistrarEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  const EFI_STATUS installed = (*services)->InstallPpi(services, gRegistrarPpis);
  if (installed != EFI_SUCCESS) return installed;
  return (*services)->NotifyPpi(services, gNotifies);
}

extern "C" EFI_STATUS EFIAPI NotifyTriggerEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  const EFI_STATUS installed = (*services)->InstallPpi(services, &gTriggerPpi);
  if (installed != EFI_SUCCESS) return installed;
  const NOTIFY_COUNTS* counts = LocateCounts(services);
  if (counts == nullptr) return EFI_NOT_FOUND;
  return counts->DispatchFired == 0 ? EFI_SUCCESS : kDispatchNotifyTooEarly;
}

extern "C" EFI_STATUS EFIAPI NotifyCheckerEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  const NOTIFY_COUNTS* counts = LocateCounts(services);
  if (counts == nullptr) return EFI_NOT_FOUND;
  if (counts->DispatchFired == 1 && counts->CallbackFired == 2) return EFI_SUCCESS;
  return kCountsWrong + counts->DispatchFired * 16 + counts->CallbackFired;
}

extern "C" EFI_STATUS EFIAPI ResetterEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  auto reset = FromSlot<EFI_STATUS(EFIAPI*)(CONST EFI_PEI_SERVICES**)>((*services)->ResetSystem);
  return reset(services);
}

extern "C" EFI_STATUS EFIAPI ShutdownResetterEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  auto reset = FromSlot<VOID(EFIAPI*)(UINT32, EFI_STATUS, UINTN, VOID*)>((*services)->ResetSystem2);
  reset(kResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI CpuIoEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  const auto* io = static_cast<const EFI_PEI_CPU_IO_PPI*>((*services)->CpuIo);
  CHAR8 line[sizeof(kConsoleLine) - 1];
  for (UINTN i = 0; i < sizeof(line); ++i) line[i] = kConsoleLine[i];
  EFI_STATUS status = io->Io.Write(services, io, EfiPeiCpuIoWidthFifoUint8, kConsolePort, sizeof(line), line);
  if (status != EFI_SUCCESS) return status;

  UINT8 index = kCmosByte, value = kCmosPattern;
  status = io->Io.Write(services, io, EfiPeiCpuIoWidthUint8, kCmosIndex, 1, &index);
  if (status != EFI_SUCCESS) return status;
  status = io->Io.Write(services, io, EfiPeiCpuIoWidthUint8, kCmosData, 1, &value);
  if (status != EFI_SUCCESS) return status;
  io->IoWrite8(services, io, kCmosIndex, kCmosByte);
  if (io->IoRead8(services, io, kCmosData) != kCmosPattern) return kCpuIoMismatch;
  // The complement, written and read back through the other pair.
  io->IoWrite8(services, io, kCmosIndex, kCmosByte);
  io->IoWrite8(services, io, kCmosData, static_cast<UINT8>(~kCmosPattern));
  UINT8 readBack = 0;
  status = io->Io.Write(services, io, EfiPeiCpuIoWidthUint8, kCmosIndex, 1, &index);
  if (status != EFI_SUCCESS) return status;
  status = io->Io.Read(services, io, EfiPeiCpuIoWidthUint8, kCmosData, 1, &readBack);
  if (status != EFI_SUCCESS) return status;
  return readBack == static_cast<UINT8>(~kCmosPattern) ? EFI_SUCCESS : kCpuIoMismatch + 1;
}

extern "C" EFI_STATUS EFIAPI StackBreakerEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES** services) {
  EFI_PHYSICAL_ADDRESS page = 0;
  const EFI_STATUS status = (*services)->AllocatePages(services, EfiBootServicesData, 1, &page);
  if (status != EFI_SUCCESS) return status;
  auto* directory = reinterpret_cast<UINT32*>(static_cast<UINTN>(page));
  for (UINT32 i = 0; i < 1024; ++i) directory[i] = (i << 22) | kPdePresentWritableLarge;
  directory[kUnmappedAddress >> 22] = 0;
  __asm__ volatile(
      "mov %%cr4, %%eax\n\t"
      "or %1, %%eax\n\t"
      "mov %%eax, %%cr4\n\t"
      "mov %0, %%cr3\n\t"
      "mov %%cr0, %%eax\n\t"
      "or %2, %%eax\n\t"
      "mov %%eax, %%cr0\n\t"
      "mov %3, %%esp\n\t"
      "push %%eax\n\t"
      :
      : "r"(static_cast<UINT32>(page)), "i"(kCr4Pse), "i"(kCr0Paging), "i"(kUnmappedAddress + 0x1000)
      : "eax", "memory");
  __builtin_unreachable();
}
