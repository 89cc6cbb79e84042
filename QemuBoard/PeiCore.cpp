#include "QemuBoard/PeiCore.h"

#include "PiReader/Sections.h"
#include "Ppi/PciCfg2.h"
#include "QemuBoard/FlashMap.h"
#include "QemuBoard/PciCfg.h"
#include "QemuBoard/Port.h"

namespace qemu_board {

namespace {

constexpr UINTN kMaxPpis = 64;
constexpr UINTN kMaxNotifies = 64;

struct PpiEntry {
  CONST EFI_PEI_PPI_DESCRIPTOR* Descriptor;
};

struct PeiCoreState {
  EFI_BOOT_MODE BootMode;
  CONST EFI_PEI_PPI_DESCRIPTOR* Ppis[kMaxPpis];
  UINTN PpiCount;
  CONST EFI_PEI_NOTIFY_DESCRIPTOR* Notifies[kMaxNotifies];
  UINTN NotifyCount;
  EFI_STATUS LastFailedNotify;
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
static_assert(offsetof(IdtWithServicesPointer, Entries) - offsetof(IdtWithServicesPointer, ServicesPointer) == 4,
              "the services pointer is the dword below the IDT");

PeiCoreState gCore;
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

void RunCallbacksFor(CONST EFI_PEI_PPI_DESCRIPTOR* ppi, UINTN firstNotify) {
  for (UINTN n = firstNotify; n < gCore.NotifyCount; ++n) {
    CONST EFI_PEI_NOTIFY_DESCRIPTOR* notify = gCore.Notifies[n];
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 && GuidsEqual(notify->Guid, ppi->Guid)) {
      const EFI_STATUS status = notify->Notify(const_cast<EFI_PEI_SERVICES**>(PeiServicesPointer()),
                                               const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notify), ppi->Ppi);
      if (EFI_ERROR(status)) {
        gCore.LastFailedNotify = status;
      }
    }
  }
}

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Check the whole list before installing any of it; the database's room
  // bounds the walk of a list that never terminates.
  UINTN count = 0;
  for (;;) {
    if (gCore.PpiCount + count >= kMaxPpis) {
      return EFI_OUT_OF_RESOURCES;
    }
    CONST EFI_PEI_PPI_DESCRIPTOR* entry = &list[count];
    if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || entry->Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  const UINTN first = gCore.PpiCount;
  for (UINTN i = 0; i < count; ++i) {
    gCore.Ppis[gCore.PpiCount++] = &list[i];
  }
  for (UINTN i = first; i < first + count; ++i) {
    RunCallbacksFor(gCore.Ppis[i], 0);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN instance,
                            EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN seen = 0;
  for (UINTN i = 0; i < gCore.PpiCount; ++i) {
    if (!GuidsEqual(gCore.Ppis[i]->Guid, guid)) {
      continue;
    }
    if (seen++ == instance) {
      if (descriptor != nullptr) {
        *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(gCore.Ppis[i]);
      }
      if (ppi != nullptr) {
        *ppi = gCore.Ppis[i]->Ppi;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN count = 0;
  for (;;) {
    if (gCore.NotifyCount + count >= kMaxNotifies) {
      return EFI_OUT_OF_RESOURCES;
    }
    CONST EFI_PEI_NOTIFY_DESCRIPTOR* entry = &list[count];
    if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || entry->Guid == nullptr ||
        entry->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  const UINTN first = gCore.NotifyCount;
  for (UINTN i = 0; i < count; ++i) {
    gCore.Notifies[gCore.NotifyCount++] = &list[i];
  }
  // A callback on a PPI that is already there fires at once, once per PPI.
  for (UINTN p = 0; p < gCore.PpiCount; ++p) {
    RunCallbacksFor(gCore.Ppis[p], first);
  }
  return EFI_SUCCESS;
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

EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES**, EFI_MEMORY_TYPE type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0 || !IsAllocatableMemoryType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 room = gCore.FreeMemoryTop - (gCore.HobEnd + sizeof(EFI_HOB_GENERIC_HEADER));
  if (pages > room / EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  gCore.FreeMemoryTop -= static_cast<UINT32>(pages * EFI_PAGE_SIZE);
  Phit()->EfiFreeMemoryTop = gCore.FreeMemoryTop;
  *memory = gCore.FreeMemoryTop;
  return EFI_SUCCESS;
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
    const pi_reader::PI_BYTES bytes = VolumeBytes(volume);
    pi_reader::VOLUME_INFO info;
    pi_reader::CheckVolume(bytes, &info);  // valid: announced
    if (address - volume >= info.Length) continue;
    pi_reader::FILE_WALK walk;
    pi_reader::StartFileWalk(&walk, bytes, info);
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
  const pi_reader::PI_BYTES bytes = VolumeBytes(volume);
  pi_reader::VOLUME_INFO info;
  pi_reader::CheckVolume(bytes, &info);  // valid: announced
  if (info.System == pi_reader::FileSystem::Unknown) {
    return EFI_NOT_FOUND;
  }
  const UINT32 after = static_cast<UINT32>(reinterpret_cast<UINTN>(*fileHandle));
  // Walk from the first file; a handle given must be one the walk meets.
  BOOLEAN passed = after == 0;
  pi_reader::FILE_WALK walk;
  pi_reader::StartFileWalk(&walk, bytes, info);
  pi_reader::FILE_INFO file;
  while (!pi_reader::EndsWalk(pi_reader::NextFile(&walk, &file))) {
    if (file.Check != pi_reader::FileCheck::Valid) {
      continue;
    }
    const UINT32 address = volume + static_cast<UINT32>(file.Offset);
    if (passed) {
      if (searchType == EFI_FV_FILETYPE_ALL ? file.Type != EFI_FV_FILETYPE_FFS_PAD : file.Type == searchType) {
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

constinit EFI_PEI_SERVICES gServices = {
    {PEI_SERVICES_SIGNATURE, (1u << 16) | 70u, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    nullptr,  // ReInstallPpi
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    SetBootMode,
    GetHobList,
    CreateHob,
    FfsFindNextVolume,
    FfsFindNextFile,
    FfsFindSectionData,
    nullptr,  // InstallPeiMemory
    AllocatePages,
    nullptr,  // AllocatePool
    CopyMem,
    SetMem,
    nullptr,  // ReportStatusCode
    nullptr,  // ResetSystem
    nullptr,  // CpuIo
    nullptr,  // PciCfg, set at initialisation
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct IdtRegister {
  UINT16 Limit;
  UINT32 Base;
} __attribute__((packed));

}  // namespace

BOOLEAN GuidsEqual(CONST EFI_GUID* left, CONST EFI_GUID* right) {
  const auto* a = reinterpret_cast<const UINT8*>(left);
  const auto* b = reinterpret_cast<const UINT8*>(right);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (a[i] != b[i]) return FALSE;
  }
  return TRUE;
}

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

pi_reader::PI_BYTES VolumeBytes(UINT32 address) {
  const UINT64 end = VolumesEnd();
  return pi_reader::BytesInMemory(reinterpret_cast<const UINT8*>(static_cast<UINTN>(address)),
                                  address < end ? end - address : 0);
}

BOOLEAN FindVolumeWalkStop(UINT32* address, pi_reader::VolumeCheck* check) {
  pi_reader::VOLUME_WALK stop{};
  VolumeAt(~static_cast<UINTN>(0), &stop);
  *address = FlashMap()->VolumesBase + static_cast<UINT32>(stop.Offset);
  *check = stop.Stop;
  return stop.Stop != pi_reader::VolumeCheck::Valid;
}

void PeiCoreInitialize(EFI_BOOT_MODE bootMode) {
  gCore.BootMode = bootMode;
  gCore.FreeMemoryTop = kPeiMemoryEnd;
  gServices.PciCfg = const_cast<EFI_PEI_PCI_CFG2_PPI*>(&PciCfg2Ppi());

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
  const IdtRegister idtr = {sizeof(gIdt.Entries) - 1, static_cast<UINT32>(reinterpret_cast<UINTN>(gIdt.Entries))};
  __asm__ volatile("lidt %0" ::"m"(idtr));

  gPlatformPpis[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gPciCfgPpiGuid, const_cast<EFI_PEI_PCI_CFG2_PPI*>(&PciCfg2Ppi())};
  gPlatformPpis[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryInstalledPpiGuid,
                      nullptr};
  InstallPpi(PeiServicesPointer(), gPlatformPpis);
}

CONST EFI_PEI_SERVICES** PeiServicesPointer() { return &gServicesCell; }

EFI_STATUS LastNotifyStatus() { return gCore.LastFailedNotify; }

BOOLEAN IsPpiInstalled(CONST EFI_GUID* guid) {
  return LocatePpi(PeiServicesPointer(), guid, 0, nullptr, nullptr) == EFI_SUCCESS;
}

}  // namespace qemu_board
