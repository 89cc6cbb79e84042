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
//
// The details a PEIM can observe:
//
// Services table. Signature PEI_SERVICES_SIGNATURE, revision 1.70, HeaderSize
// the size of the table, CRC32 0. Filled slots: InstallPpi, LocatePpi,
// NotifyPpi, GetBootMode, GetHobList, CreateHob, FfsFindNextVolume,
// FfsFindNextFile, AllocatePages and PciCfg; every other slot is null. Each
// foundation's table holds service functions of its own (at most
// kMaxFoundations foundations are alive at once), so a service knows its
// foundation whatever pointer it is handed. Every call must carry the PEI
// Services pointer the foundation hands out (Services(), the address of the
// cell below the IDT): any other (null, a PEIM's own copy of the cell, a
// stale or made-up pointer) is never followed; the call does nothing, is
// traced with EFI_INVALID_PARAMETER and is recorded in ServicesFaults() with
// the pointer it carried. A Machine that ends with such a fault untaken
// reports it (Bench/Pei/ServicesFault.h).
//
// PPIs. InstallPpi takes a list up to the descriptor with TERMINATE_LIST;
// every descriptor needs the PPI flag and a GUID, else nothing of the list is
// installed (EFI_INVALID_PARAMETER). The database holds kMaxPpis entries;
// a list that would overflow it installs nothing (EFI_OUT_OF_RESOURCES),
// which also bounds the walk of an unterminated list. After installing, each
// new PPI in list order calls the callback notifies on its GUID in the order
// they were registered. NotifyPpi: every descriptor needs a notify type
// (CALLBACK or DISPATCH), a GUID and a function, else nothing is registered
// (EFI_INVALID_PARAMETER); kMaxNotifies entries. A callback registered for a
// GUID that already has PPIs fires at once, once per such PPI, in install
// order. A DISPATCH notify fires when Dispatch() returns, for the PPIs
// installed during that dispatch (and, if the notify is new, all earlier
// ones), as a PEI core's dispatcher does between PEIMs. LocatePpi: the
// Instance-th PPI (from 0) with the GUID in install order; either out
// pointer may be null.
//
// HOBs. The PHIT HOB at kHobListBase, EFI_HOB_HANDOFF_TABLE_VERSION, the boot
// mode, EfiMemoryTop = kPeiMemoryEnd, EfiMemoryBottom = kHobListBase,
// EfiFreeMemoryTop = the lowest allocated page (kPeiMemoryEnd before any),
// EfiFreeMemoryBottom = the first byte behind the end-of-list HOB,
// EfiEndOfHobList = the address of the end-of-list HOB. CreateHob: Length
// below 8, or one that does not round up to a multiple of 8 within 16 bits,
// gives EFI_INVALID_PARAMETER; the HOB is written at the end of the list
// (type, rounded length, Reserved 0, the rest zero), the end-of-list HOB moves
// behind it and *Hob receives its physical address. EFI_OUT_OF_RESOURCES when
// the list would reach the allocated pages. The HOB list is DRAM of the
// simulated machine: a PEIM reaches it through the seam, never by
// dereferencing the address.
//
// Pages. AllocatePages hands out 4 KiB pages downward from kPeiMemoryEnd,
// records them in Allocations() and describes them with a memory allocation
// HOB at the end of the list (Name zero, the pages' base and length, the
// memory type, Reserved zero), as the QEMU board does; a PEIM's own HOB for
// the same pages comes beside it. Pages 0 is refused (EFI_INVALID_PARAMETER):
// it describes no memory and is taken for a fault of the caller. Memory types accepted: those below EfiMaxMemoryType
// except EfiConventionalMemory, and the OEM (0x70000000-0x7FFFFFFF) and OS
// loader (0x80000000 and up) ranges; anything else is EFI_INVALID_PARAMETER.
// EFI_OUT_OF_RESOURCES, and nothing taken, when the pages and their HOB do
// not both fit between the end of the HOB list and the lowest page.
//
// Volumes. Instance numbers are the order of AddFirmwareVolume. A volume is
// checked on every call by the PI reader (PiReader/Volume.h): "_FVH",
// revision 2, a HeaderLength of at least 0x48, even and within FvLength, a
// 16-bit header sum of 0, a block map that covers FvLength, a sound extended
// header, and FvLength within 4 GiB. An announced volume that fails the
// check answers EFI_VOLUME_CORRUPTED for its instance (it keeps its number;
// later instances are still reachable); an instance past the last is
// EFI_NOT_FOUND.
//
// Files. FfsFindNextFile walks the files of an announced volume in physical
// memory (reads go through the routing, so flash answers) with the PI
// reader's file walk: the first at HeaderLength rounded up to 8, each next
// one behind the current one's size rounded up to 8. It returns the next file
// whose state, normalised for the erase polarity, has EFI_FILE_DATA_VALID or
// EFI_FILE_MARKED_FOR_UPDATE as its highest set bit, whose header sum (and,
// with FFS_ATTRIB_CHECKSUM, data sum) is right and whose type matches
// (EFI_FV_FILETYPE_ALL: any type but EFI_FV_FILETYPE_FFS_PAD). A deleted
// file, one whose data is still being written (EFI_FILE_HEADER_VALID
// highest) or whose data sum is wrong is skipped by its size; a header still
// being written or abandoned (EFI_FILE_HEADER_CONSTRUCTION or
// EFI_FILE_HEADER_INVALID highest) is skipped by the header size, its size
// field not being trustworthy. The walk ends (EFI_NOT_FOUND) at free space (a
// header of erase bytes), at the end of the volume, and at anything corrupt:
// a size below its header's or running past the volume's end, an unknown
// state, a returnable file whose header sum is wrong. It never reads outside
// the volume. FFS_ATTRIB_LARGE_FILE (32-byte header, 64-bit ExtendedSize) is
// honoured in volumes of the FFS3 file system; elsewhere the 24-bit Size
// counts. A volume of another file system has no files (EFI_NOT_FOUND).
// *FileHandle NULL starts at the first file; otherwise it must be a file of
// that volume's walk (EFI_INVALID_PARAMETER if not), as must VolumeHandle be
// an announced volume.
//
// Failure injection (FailService) applies to the services called through the
// table; the bench-side methods below are never failed.
//
// Trace. One EventKind::PeiService event per call, recorded when the
// service's own work is done (InstallPpi and NotifyPpi: before the
// notifications they trigger, which follow as NotifyCallback events, each
// recorded when its callback returns, with that callback's status). value is
// the status; address and extra carry the result where there is one:
//   InstallPpi         address = the list, extra = the PPIs installed
//   NotifyPpi          address = the list, extra = the notifies registered
//   GetHobList         address = the HOB list
//   CreateHob          address = the HOB, extra = its type
//   AllocatePages      address = the first page, extra = the page count
//   FfsFindNextVolume  address = the volume, extra = the instance
//   FfsFindNextFile    address = the file, extra = the volume
//   LocatePpi          address = the PPI's host address, extra = the instance
//   NotifyCallback     address = the notify descriptor's host address
//   Dispatch           address = the entry point's host address
// Services called through the table are traced with Actor::Module; Dispatch,
// InstallPpi, LocatePpi and SignalEndOfPei of this class with Actor::Bench
// (SignalEndOfPei as an InstallPpi); a notification with the actor of the
// call that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Pei/ServicesFault.h"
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
  static constexpr std::size_t kMaxPpis = 256;
  static constexpr std::size_t kMaxNotifies = 256;
  static constexpr std::size_t kMaxFoundations = 64;

  PeiFoundation(PhysicalMemory& memory, Processor& cpu, const EFI_PEI_PCI_CFG2_PPI* pciCfg,
                Trace& trace);
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation&) = delete;
  PeiFoundation& operator=(const PeiFoundation&) = delete;

  // The PEI Services pointer handed to PEIMs.
  const EFI_PEI_SERVICES** Services() const;

  void SetBootMode(EFI_BOOT_MODE mode);  // also the PHIT's BootMode
  EFI_BOOT_MODE BootMode() const { return bootMode_; }
  void AddFirmwareVolume(uint32_t address);  // in the order of instance numbers

  // Makes the next `count` calls of a service return `status` (and do nothing
  // else); count 0 withdraws it. Only the table's services can fail:
  // PeiServiceId::None, NotifyCallback and Dispatch throw std::invalid_argument.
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
  // The HOBs in list order, PHIT first and the end-of-list HOB last, as they
  // stand in memory; a header with a length that is not a multiple of 8 (or
  // 0) ends the list early.
  std::vector<HobRecord> Hobs() const;
  std::span<const PageAllocation> Allocations() const { return allocations_; }
  // Calls of the table's services with another PeiServices pointer than
  // Services(), in call order; Take empties the list.
  std::span<const ServicesFault> ServicesFaults() const { return faults_; }
  std::vector<ServicesFault> TakeServicesFaults();

 private:
  struct ServicesBlock;
  friend struct ServicesBlock;

  // The services behind the table and the bench-side methods.
  EFI_STATUS InstallPpiList(const EFI_PEI_PPI_DESCRIPTOR* list, Actor actor);
  EFI_STATUS NotifyPpiList(const EFI_PEI_NOTIFY_DESCRIPTOR* list, Actor actor);
  EFI_STATUS FindPpi(const EFI_GUID* guid, uint64_t instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                     void** ppi) const;
  EFI_STATUS CreateHob(uint16_t type, uint16_t length, void** hob);
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, uint64_t pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FindNextVolume(uint64_t instance, EFI_PEI_FV_HANDLE* volume);
  EFI_STATUS FindNextFile(uint8_t searchType, uint64_t volume, EFI_PEI_FILE_HANDLE* file);
  void CallNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* notify, const EFI_PEI_PPI_DESCRIPTOR* ppi,
                  Actor actor);
  void ProcessDispatchNotifies();

  // Records a fault (and traces the call) unless services is Services().
  bool AcceptServices(PeiServiceId service, const EFI_PEI_SERVICES** services);
  std::optional<EFI_STATUS> TakeFailure(PeiServiceId service);
  void Record(PeiServiceId service, Actor actor, EFI_STATUS status, uint64_t address = 0,
              uint64_t extra = 0);
  void WritePhit();
  void WriteHobHeader(uint32_t address, uint16_t type, uint16_t length);

  PhysicalMemory& memory_;
  Processor& cpu_;
  Trace& trace_;
  ServicesBlock* block_ = nullptr;  // mapped below 4 GiB
  std::size_t slot_ = 0;            // whose service functions the table holds
  std::vector<ServicesFault> faults_;
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<uint32_t> volumes_;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies_;
  std::vector<PageAllocation> allocations_;
  std::map<PeiServiceId, std::pair<EFI_STATUS, unsigned>> failures_;
  uint32_t hobEnd_ = 0;      // address of the end-of-list HOB
  uint32_t freeTop_ = 0;     // pages are handed out below this
  // Dispatch notifies: what the last Dispatch() has already matched.
  std::size_t dispatchedPpis_ = 0;
  std::size_t dispatchedNotifies_ = 0;
  // The end-of-PEI signal that SignalEndOfPei installs.
  EFI_GUID endOfPeiGuid_;
  EFI_PEI_PPI_DESCRIPTOR endOfPeiDescriptor_;
};

}  // namespace bench
