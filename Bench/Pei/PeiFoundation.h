// The bench's PEI Foundation: the PEI Services table and the services the
// module (and a recovery client) call, with PI semantics.
//   - Boot mode; PPI database with InstallPpi / LocatePpi; NotifyPpi with
//     callback notifications that fire when a matching PPI is installed, and
//     at once for a PPI already installed.
//   - HOB list in physical memory (PHIT first, end-of-list last) with
//     GetHobList and CreateHob; AllocatePages from PEI memory.
//   - FfsFindNextVolume / FfsFindNextFile over the firmware volumes in flash.
//     Volume and file handles are the physical addresses of the headers.
//   - The services table lives in host memory below 4 GiB, so that its
//     32-bit address can be stored in the four bytes below the IDT as the
//     IA-32 convention requires; the constructor writes it there.
//   - The end-of-PEI signal: installing gEfiEndOfPeiSignalPpiGuid.
// Every service call is traced (EventKind::PeiService) with the caller's
// actor. Tests can make a service fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Trace/Trace.h"
#include "PiHob.h"
#include "PiPei.h"
#include "Ppi/PciCfg2.h"

namespace bench {

struct HobRecord {
  uint32_t address;
  uint16_t type;
  uint16_t length;
};

struct PageAllocation {
  uint64_t base;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
};

class PeiFoundation {
 public:
  PeiFoundation(PhysicalMemory& memory, Processor& cpu, const EFI_PEI_PCI_CFG2_PPI* pciCfg,
                Trace& trace);
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation&) = delete;
  PeiFoundation& operator=(const PeiFoundation&) = delete;

  // The PEI Services pointer handed to PEIMs.
  const EFI_PEI_SERVICES** Services() const;

  void SetBootMode(EFI_BOOT_MODE mode);
  EFI_BOOT_MODE BootMode() const { return bootMode_; }
  void AddFirmwareVolume(uint32_t address);  // in the order of instance numbers

  // Makes the next `count` calls of a service return `status` (and do nothing
  // else).
  void FailService(PeiServiceId service, EFI_STATUS status, unsigned count = 1);

  // Calls made by the platform around the module (traced with Actor::Bench).
  EFI_STATUS Dispatch(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE fileHandle = nullptr);
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS LocatePpi(const EFI_GUID& guid, unsigned instance, void** ppi,
                       EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr);
  EFI_STATUS SignalEndOfPei();

  // State.
  std::span<const EFI_PEI_PPI_DESCRIPTOR* const> InstalledPpis() const { return ppis_; }
  std::span<const EFI_PEI_NOTIFY_DESCRIPTOR* const> Notifies() const { return notifies_; }
  uint32_t HobListAddress() const;
  std::vector<HobRecord> Hobs() const;
  std::span<const PageAllocation> Allocations() const { return allocations_; }

 private:
  struct ServicesBlock;
  friend struct ServicesBlock;

  PhysicalMemory& memory_;
  Processor& cpu_;
  Trace& trace_;
  ServicesBlock* block_ = nullptr;  // mapped below 4 GiB
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<uint32_t> volumes_;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies_;
  std::vector<PageAllocation> allocations_;
  std::map<PeiServiceId, std::pair<EFI_STATUS, unsigned>> failures_;
  uint32_t hobEnd_ = 0;      // address of the end-of-list HOB
  uint32_t freeTop_ = 0;     // pages are handed out below this
};

}  // namespace bench
