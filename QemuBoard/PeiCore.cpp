#include "QemuBoard/PeiCore.h"

#include "PiReader/Sections.h"
#include "Ppi/PciCfg2.h"
#include "QemuBoard/CpuIo.h"
#include "QemuBoard/Exceptions.h"
#include "QemuBoard/FlashMap.h"
#include "QemuBoard/PciCfg.h"
#include "QemuBoard/Port.h"
#include "QemuBoard/PpiDatabase.h"
#include "QemuBoard/Report.h"

namespace qemu_board {

namespace {

struct PeiCoreState {
  EFI_BOOT_MODE BootMode;
  PpiDatabase Ppis;
  UINT32 HobEnd;          // the end-of-list HOB
  UINT32 FreeMemoryTop;   // the lowest page handed out
};

// The IDT with the PEI Services pointer in the four bytes below its base. The
// pointer is what PEIMs receive (EFI_PEI_SERVICES **): the address of the
// cell that holds the table's address.
struct alignas(8) IdtWithServicesPointer {
  UINT32 Padding;
  CONST EFI_PEI_SERVICES** ServicesPointer;
  UINT64 Entries[256];
};
// On IA-32 the pointer is the dword below the IDT; the host tests build this
// file with 8-byte pointers, which then fill the 8 bytes below it.
static_assert(offsetof(IdtWithServicesPointer, Entries) - offsetof(IdtWithServicesPointer, ServicesPointer) ==
                  sizeof(CONST EFI_PEI_SERVICES**),
              "the services pointer lies right below the IDT");

constinit PeiCoreState gCore{};
IdtWithServicesPointer gIdt;
CONST EFI_PEI_SERVICES* gServicesCell;

// The board's PEI memory is permanent DRAM from the start: the PPI that says
// so is installed with the PCI configuration PPI, before any PEIM runs.
// {F894643D-C449-42D1-8EA8-85BDD8C65BDE}
#define EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID \
  {0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}}

EFI_GUID gPciCfgPpiGuid = EFI_PEI_PCI_CFG2_PPI_GUID;
EFI_GUID gMemoryInstalledPpiGuid = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
EFI_PEI_PPI_DESCRIPTOR gPlatformPpis[2];

UINT32 AlignUp(UINT32 value, UINT32 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

void FillBytes(UINT32 address, UINTN length, UINT8 value) {
  for (UINTN i = 0; i < length; ++i) {
    PhysicalBytes(address)[i] = value;
  }
}

EFI_HOB_HANDOFF_INFO_TABLE* Phit() {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(static_cast<UINTN>(kHobListBase));
}

void WriteEndOfHobList(UINT32 address) {
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<UINTN>(address));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  gCore.HobEnd = address;
  Phit()->EfiEndOfHobList = address;
  Phit()->EfiFreeMemoryBottom = address + sizeof(EFI_HOB_GENERIC_HEADER);
}

// ---- PPIs and notifies ----

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  return gCore.Ppis.Install(list);
}

EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* oldPpi,
                               CONST EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  return gCore.Ppis.Reinstall(oldPpi, newPpi);
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN instance,
                            EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  return gCore.Ppis.Locate(guid, instance, descriptor, ppi);
}

EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return gCore.Ppis.Notify(list);
}

// ---- boot mode, HOBs, pages ----

EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES**, EFI_BOOT_MODE* bootMode) {
  if (bootMode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *bootMode = gCore.BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES**, EFI_BOOT_MODE bootMode) {
  gCore.BootMode = bootMode;
  Phit()->BootMode = bootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES**, VOID** hobList) {
  if (hobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *hobList = Phit();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES**, UINT16 type, UINT16 length, VOID** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER) || length > 0xFFF8) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 rounded = AlignUp(length, 8);
  const UINT32 address = gCore.HobEnd;
  if (address + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > gCore.FreeMemoryTop) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillBytes(address, rounded, 0);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<UINTN>(address));
  header->HobType = type;
  header->HobLength = static_cast<UINT16>(rounded);
  WriteEndOfHobList(address + rounded);
  *hob = header;
  return EFI_SUCCESS;
}

BOOLEAN IsAllocatableMemoryType(EFI_MEMORY_TYPE type) {
  const UINT32 value = static_cast<UINT32>(type);
  constexpr UINT32 kConventional = 7, kMaxMemoryType = 15;
  return (value < kMaxMemoryType && value != kConventional) || (value >= 0x70000000u);
}

// The pages come from the top of free memory and a memory allocation HOB
// describing them from its bottom; both must fit, or nothing is taken.
EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES** services, EFI_MEMORY_TYPE type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0 || !IsAllocatableMemoryType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINT32 kHobBytes = sizeof(EFI_HOB_MEMORY_ALLOCATION) + sizeof(EFI_HOB_GENERIC_HEADER);
  const UINT32 room = gCore.FreeMemoryTop - gCore.HobEnd;
  if (room < kHobBytes || pages > (room - kHobBytes) / EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT32 length = static_cast<UINT32>(pages * EFI_PAGE_SIZE);
  VOID* created = nullptr;
  if (CreateHob(services, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &created) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  gCore.FreeMemoryTop -= length;
  Phit()->EfiFreeMemoryTop = gCore.FreeMemoryTop;
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(created);
  hob->AllocDescriptor.MemoryBaseAddress = gCore.FreeMemoryTop;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = type;
  *memory = gCore.FreeMemoryTop;
  return EFI_SUCCESS;
}

// A memory pool HOB whose data is the buffer: PEI memory has no other heap.
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES** services, UINTN size, VOID** buffer) {
  constexpr UINTN kLargestPool = 0xFFF8u - sizeof(EFI_HOB_GENERIC_HEADER);
  if (buffer == nullptr || size > kLargestPool) {
    return buffer == nullptr ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  VOID* hob = nullptr;
  const EFI_STATUS status = CreateHob(services, EFI_HOB_TYPE_MEMORY_POOL,
                                      static_cast<UINT16>(sizeof(EFI_HOB_GENERIC_HEADER) + size), &hob);
  if (status == EFI_SUCCESS) {
    *buffer = static_cast<UINT8*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  }
  return status;
}

VOID EFIAPI CopyMem(VOID* destination, VOID* source, UINTN length) {
  auto* to = static_cast<UINT8*>(destination);
  auto* from = static_cast<const UINT8*>(source);
  if (to < from) {
    for (UINTN i = 0; i < length; ++i) to[i] = from[i];
  } else {
    for (UINTN i = length; i > 0; --i) to[i - 1] = from[i - 1];
  }
}

VOID EFIAPI SetMem(VOID* buffer, UINTN size, UINT8 value) {
  auto* to = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < size; ++i) to[i] = value;
}

// ---- volumes, files, sections ----

const FLASH_MAP* FlashMap() { return reinterpret_cast<const FLASH_MAP*>(static_cast<UINTN>(kFlashMapAddress)); }

UINT64 VolumesEnd() { return static_cast<UINT64>(FlashMap()->VolumesBase) + FlashMap()->VolumesSize; }

// The bytes from a volume's address to the end of the flash map's volume
// area: what the volume reader may read of it.
pi_reader::PI_BYTES VolumeBytes(UINT32 address) {
  const UINT64 end = VolumesEnd();
  return pi_reader::BytesInMemory(reinterpret_cast<const UINT8*>(static_cast<UINTN>(address)),
                                  address < end ? end - address : 0);
}

// The volume with this instance number, walking the flash map's area; 0 when
// there is none. A region that holds no valid volume ends the walk (where and
// why in *stop, when asked).
UINT32 VolumeAt(UINTN instance, pi_reader::VOLUME_WALK* stop = nullptr) {
  pi_reader::VOLUME_WALK walk;
  // The image builder starts every volume on a 64 KiB boundary.
  pi_reader::StartVolumeWalk(&walk, reinterpret_cast<const UINT8*>(static_cast<UINTN>(FlashMap()->VolumesBase)),
                             FlashMap()->VolumesSize, kFlashBlock);
  UINT64 offset = 0;
  pi_reader::PI_BYTES bytes;
  pi_reader::VOLUME_INFO volume;
  for (UINTN index = 0; pi_reader::NextVolume(&walk, &offset, &bytes, &volume); ++index) {
    if (index == instance) {
      return FlashMap()->VolumesBase + static_cast<UINT32>(offset);
    }
  }
  if (stop != nullptr) *stop = walk;
  return 0;
}

BOOLEAN IsAnnouncedVolume(UINT32 address) {
  for (UINTN i = 0;; ++i) {
    const UINT32 volume = VolumeAt(i);
    if (volume == 0) return FALSE;
    if (volume == address) return TRUE;
  }
}

EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES**, UINTN instance, EFI_PEI_FV_HANDLE* volumeHandle) {
  if (volumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 volume = VolumeAt(instance);
  if (volume == 0) {
    return EFI_NOT_FOUND;
  }
  *volumeHandle = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<UINTN>(volume));
  return EFI_SUCCESS;
}

// The file at this address that the walk of an announced volume hands out,
// as the walk measured it.
BOOLEAN FindAnnouncedFile(UINT32 address, pi_reader::FILE_INFO* file) {
  for (UINTN instance = 0;; ++instance) {
    const UINT32 volume = VolumeAt(instance);
    if (volume == 0) return FALSE;
    if (address < volume) continue;
    pi_reader::FILE_WALK walk;
    StartAnnouncedFileWalk(volume, &walk);
    if (address - volume >= walk.Volume.Length) continue;
    while (!pi_reader::EndsWalk(pi_reader::NextFile(&walk, file))) {
      if (file->Check == pi_reader::FileCheck::Valid && volume + file->Offset == address) return TRUE;
    }
  }
}

EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES**, EFI_FV_FILETYPE searchType, CONST EFI_PEI_FV_HANDLE volumeHandle,
                                  EFI_PEI_FILE_HANDLE* fileHandle) {
  if (fileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 volume = static_cast<UINT32>(reinterpret_cast<UINTN>(volumeHandle));
  if (!IsAnnouncedVolume(volume)) {
    return EFI_INVALID_PARAMETER;
  }
  pi_reader::FILE_WALK walk;
  StartAnnouncedFileWalk(volume, &walk);
  if (walk.Volume.System == pi_reader::FileSystem::Unknown) {
    return EFI_NOT_FOUND;
  }
  const UINT32 after = static_cast<UINT32>(reinterpret_cast<UINTN>(*fileHandle));
  // Walk from the first file; a handle given must be one the walk meets.
  BOOLEAN passed = after == 0;
  pi_reader::FILE_INFO file;
  while (!pi_reader::EndsWalk(pi_reader::NextFile(&walk, &file))) {
    if (file.Check != pi_reader::FileCheck::Valid) {
      continue;
    }
    const UINT32 address = volume + static_cast<UINT32>(file.Offset);
    if (passed) {
      if (pi_reader::MatchesSearchType(searchType, file.Type)) {
        *fileHandle = reinterpret_cast<EFI_PEI_FILE_HANDLE>(static_cast<UINTN>(address));
        return EFI_SUCCESS;
      }
    } else if (address == after) {
      passed = TRUE;
    }
  }
  return passed ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES**, EFI_SECTION_TYPE sectionType,
                                     EFI_PEI_FILE_HANDLE fileHandle, VOID** sectionData) {
  UINT32 length = 0;
  return FindSectionData(sectionType, fileHandle, sectionData, &length);
}

// ---- the services the board does not offer, and the resets ----

// The slots of services the board does not offer hold this one function,
// whatever their parameters: under the IA-32 EFIAPI convention (cdecl) the
// caller removes its own arguments, so a callee that reads none returns
// safely to any caller.
EFI_STATUS EFIAPI ServiceUnsupported() { return EFI_UNSUPPORTED; }

// The board's PEI memory is permanent DRAM from the start (PeiCoreInitialize
// installs the PPI that says so): there is none left to install.
EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }

// Every PEIM runs from pages the dispatcher loaded it to: there is nothing
// left to shadow.
EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_ALREADY_STARTED; }

// A reset does not return: the board reports it and stops QEMU with a
// status of its own.
[[noreturn]] void ResetRequested(UINT32 resetType) {
  ReportLine("reset-system").Hex(resetType);
  PowerOff(kExitResetSystem);
}

EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES**) { ResetRequested(0); }

VOID EFIAPI ResetSystem2(UINT32 resetType, EFI_STATUS, UINTN, VOID*) { ResetRequested(resetType); }

// The table types the slots the module and the bench never call as one
// plain function type; the board's function goes in bit for bit.
template <typename Function>
EFI_PEI_UNUSED_SERVICE Slot(Function function) {
  static_assert(sizeof(Function) == sizeof(EFI_PEI_UNUSED_SERVICE));
  EFI_PEI_UNUSED_SERVICE slot;
  __builtin_memcpy(&slot, &function, sizeof(slot));
  return slot;
}

constinit EFI_PEI_SERVICES gServices = {
    {PEI_SERVICES_SIGNATURE, (1u << 16) | 70u, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    ReInstallPpi,
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    SetBootMode,
    GetHobList,
    CreateHob,
    FfsFindNextVolume,
    FfsFindNextFile,
    FfsFindSectionData,
    InstallPeiMemory,
    AllocatePages,
    AllocatePool,
    CopyMem,
    SetMem,
    // ReportStatusCode through FreePages: FillServiceSlots, at initialisation.
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void FillServiceSlots() {
  gServices.ReportStatusCode = Slot(ServiceUnsupported);  // no status code provider
  gServices.ResetSystem = Slot(ResetSystem);
  gServices.CpuIo = const_cast<EFI_PEI_CPU_IO_PPI*>(&CpuIoPpi());
  gServices.PciCfg = const_cast<EFI_PEI_PCI_CFG2_PPI*>(&PciCfg2Ppi());
  gServices.FfsFindFileByName = Slot(ServiceUnsupported);
  gServices.FfsGetFileInfo = Slot(ServiceUnsupported);
  gServices.FfsGetVolumeInfo = Slot(ServiceUnsupported);
  gServices.RegisterForShadow = Slot(RegisterForShadow);
  gServices.FindSectionData3 = Slot(ServiceUnsupported);
  gServices.FfsGetFileInfo2 = Slot(ServiceUnsupported);
  gServices.ResetSystem2 = Slot(ResetSystem2);
  gServices.FreePages = Slot(ServiceUnsupported);  // PEI memory is never given back
}

struct IdtRegister {
  UINT16 Limit;
  UINT32 Base;
} __attribute__((packed));

}  // namespace

EFI_STATUS FindSectionData(EFI_SECTION_TYPE sectionType, EFI_PEI_FILE_HANDLE fileHandle, VOID** sectionData,
                           UINT32* length) {
  if (sectionData == nullptr || fileHandle == nullptr || length == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only a file the walk hands out, read within the size the walk measured.
  const UINT32 address = static_cast<UINT32>(reinterpret_cast<UINTN>(fileHandle));
  pi_reader::FILE_INFO file;
  if (!FindAnnouncedFile(address, &file)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* data = nullptr;
  const EFI_STATUS status = pi_reader::FindSection(static_cast<const UINT8*>(fileHandle) + file.HeaderSize,
                                                   file.Size - file.HeaderSize, sectionType, &data, length);
  if (status == EFI_SUCCESS) {
    *sectionData = const_cast<UINT8*>(data);
  }
  return status;
}

void StartAnnouncedFileWalk(UINT32 volume, pi_reader::FILE_WALK* walk) {
  const pi_reader::PI_BYTES bytes = VolumeBytes(volume);
  pi_reader::VOLUME_INFO info;
  pi_reader::CheckVolume(bytes, &info);  // valid: announced
  pi_reader::StartFileWalk(walk, bytes, info);
}

BOOLEAN FindVolumeWalkStop(UINT32* address, pi_reader::VolumeCheck* check) {
  pi_reader::VOLUME_WALK stop{};
  VolumeAt(~static_cast<UINTN>(0), &stop);
  *address = FlashMap()->VolumesBase + static_cast<UINT32>(stop.Offset);
  *check = stop.Stop;
  return stop.Stop != pi_reader::VolumeCheck::Valid;
}

void LoadInterruptTable() {
  FillExceptionGates(gIdt.Entries);
  const IdtRegister idtr = {sizeof(gIdt.Entries) - 1, static_cast<UINT32>(reinterpret_cast<UINTN>(gIdt.Entries))};
  __asm__ volatile("lidt %0" ::"m"(idtr));
}

void PeiCoreInitialize(EFI_BOOT_MODE bootMode) {
  gCore.BootMode = bootMode;
  gCore.FreeMemoryTop = kPeiMemoryEnd;
  FillServiceSlots();

  EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit();
  FillBytes(kHobListBase, sizeof(*phit), 0);
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(*phit);
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = bootMode;
  phit->EfiMemoryTop = kPeiMemoryEnd;
  phit->EfiMemoryBottom = kHobListBase;
  phit->EfiFreeMemoryTop = kPeiMemoryEnd;
  WriteEndOfHobList(kHobListBase + sizeof(*phit));

  gServicesCell = &gServices;
  gIdt.ServicesPointer = &gServicesCell;
  gCore.Ppis.Reset(PeiServicesPointer());

  gPlatformPpis[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gPciCfgPpiGuid, const_cast<EFI_PEI_PCI_CFG2_PPI*>(&PciCfg2Ppi())};
  gPlatformPpis[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryInstalledPpiGuid,
                      nullptr};
  InstallPpi(PeiServicesPointer(), gPlatformPpis);
}

CONST EFI_PEI_SERVICES** PeiServicesPointer() { return &gServicesCell; }

EFI_STATUS LastNotifyStatus() { return gCore.Ppis.LastFailedNotify(); }

void RunDispatchNotifies() { gCore.Ppis.RunDispatchNotifies(); }

BOOLEAN IsPpiInstalled(CONST EFI_GUID* guid) {
  return LocatePpi(PeiServicesPointer(), guid, 0, nullptr, nullptr) == EFI_SUCCESS;
}

}  // namespace qemu_board
