#include "QemuBoard/PeiCore.h"

#include "Ppi/PciCfg2.h"
#include "QemuBoard/CpuIo.h"
#include "QemuBoard/Exceptions.h"
#include "QemuBoard/FlashMap.h"
#include "QemuBoard/PciCfg.h"
#include "QemuBoard/Port.h"
#include "QemuBoard/PpiDatabase.h"
#include "QemuBoard/Report.h"
#include "QemuBoard/Sections.h"

namespace qemu_board {

namespace {

constexpr UINT32 kMinimumVolumeHeaderLength = 0x48;  // header, one block map entry, terminator
constexpr UINT32 kFfsFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr UINT32 kFfsFileHeader2Size = 32;          // with the 64-bit ExtendedSize
constexpr UINT32 kFileStateMask = 0x3F;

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
static_assert(offsetof(IdtWithServicesPointer, Entries) - offsetof(IdtWithServicesPointer, ServicesPointer) == 4,
              "the services pointer is the dword below the IDT");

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

UINT32 Read32(UINT32 address) { return *reinterpret_cast<volatile UINT32*>(static_cast<UINTN>(address)); }
UINT64 Read64(UINT32 address) { return *reinterpret_cast<volatile UINT64*>(static_cast<UINTN>(address)); }
UINT16 Read16(UINT32 address) { return *reinterpret_cast<volatile UINT16*>(static_cast<UINTN>(address)); }
UINT8 Read8(UINT32 address) { return *PhysicalBytes(address); }
UINT32 Read24(UINT32 address) {
  return Read8(address) | (static_cast<UINT32>(Read8(address + 1)) << 8) |
         (static_cast<UINT32>(Read8(address + 2)) << 16);
}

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

// The volume with this instance number, walking the flash map's area; 0 when
// there is none. A region that holds no valid header ends the walk.
UINT32 VolumeAt(UINTN instance) {
  const FLASH_MAP* map = FlashMap();
  UINT32 address = map->VolumesBase;
  const UINT64 end = static_cast<UINT64>(map->VolumesBase) + map->VolumesSize;
  for (UINTN index = 0; address != 0 && address < end; ++index) {
    if (!IsValidVolumeHeader(address)) {
      return 0;
    }
    if (index == instance) {
      return address;
    }
    // The image builder starts every volume on a 64 KiB boundary.
    const UINT64 next = (static_cast<UINT64>(address) + Read64(address + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength)) +
                         kFlashBlock - 1) & ~static_cast<UINT64>(kFlashBlock - 1);
    if (next >= end) {
      return 0;
    }
    address = static_cast<UINT32>(next);
  }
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

struct VolumeView {
  UINT32 Base;
  UINT64 Length;
  BOOLEAN ErasePolarity;
  BOOLEAN Ffs3;
  UINT32 FirstFile;
};

VolumeView ViewOf(UINT32 volume) {
  VolumeView view{};
  view.Base = volume;
  view.Length = Read64(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  view.ErasePolarity = (Read32(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes)) & EFI_FVB2_ERASE_POLARITY) != 0;
  const EFI_GUID ffs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  view.Ffs3 = GuidsEqual(reinterpret_cast<const EFI_GUID*>(static_cast<UINTN>(volume + 16)), &ffs3);
  UINT32 first = Read16(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  const UINT16 extOffset = Read16(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (extOffset != 0 && extOffset + 20u <= view.Length) {
    const UINT32 extSize = Read32(volume + extOffset + 16);  // behind the volume's name GUID
    if (extOffset + static_cast<UINT64>(extSize) <= view.Length) {
      first = extOffset + extSize;
    }
  }
  view.FirstFile = AlignUp(first, 8);
  return view;
}

BOOLEAN IsFileSystemWeRead(UINT32 volume) {
  const EFI_GUID ffs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  const EFI_GUID ffs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  const auto* guid = reinterpret_cast<const EFI_GUID*>(static_cast<UINTN>(volume + 16));
  return GuidsEqual(guid, &ffs2) || GuidsEqual(guid, &ffs3);
}

UINT8 HighestBit(UINT8 state) {
  for (UINT8 bit = 0x80; bit != 0; bit >>= 1) {
    if ((state & bit) != 0) return bit;
  }
  return 0;
}

BOOLEAN HeaderSumIsZero(UINT32 file, UINT32 headerSize) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < headerSize; ++i) {
    // The file checksum and the state are not part of the header's sum.
    if (i == offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1 || i == offsetof(EFI_FFS_FILE_HEADER, State)) continue;
    sum = static_cast<UINT8>(sum + Read8(file + i));
  }
  return sum == 0;
}

enum class FileWalk { Return, SkipBySize, SkipByHeader, End };

struct FileFacts {
  FileWalk Walk;
  UINT64 Size;
  UINT32 HeaderSize;
};

FileFacts Examine(const VolumeView& view, UINT32 offset) {
  const UINT32 file = view.Base + offset;
  FileFacts facts{FileWalk::End, 0, kFfsFileHeaderSize};
  if (offset + static_cast<UINT64>(kFfsFileHeaderSize) > view.Length) {
    return facts;
  }
  const UINT8 erase = view.ErasePolarity ? 0xFF : 0x00;
  BOOLEAN blank = TRUE;
  for (UINT32 i = 0; i < kFfsFileHeaderSize && blank; ++i) {
    blank = Read8(file + i) == erase;
  }
  if (blank) {
    return facts;  // free space
  }
  UINT8 state = Read8(file + offsetof(EFI_FFS_FILE_HEADER, State));
  if (view.ErasePolarity) state = static_cast<UINT8>(~state);
  state &= kFileStateMask;
  const UINT8 attributes = Read8(file + offsetof(EFI_FFS_FILE_HEADER, Attributes));
  facts.Size = Read24(file + offsetof(EFI_FFS_FILE_HEADER, Size));
  if ((attributes & FFS_ATTRIB_LARGE_FILE) != 0 && view.Ffs3) {
    facts.HeaderSize = kFfsFileHeader2Size;
    if (offset + static_cast<UINT64>(kFfsFileHeader2Size) > view.Length) return facts;
    facts.Size = Read64(file + kFfsFileHeaderSize);
  }
  switch (HighestBit(state)) {
    case EFI_FILE_HEADER_CONSTRUCTION:
    case EFI_FILE_HEADER_INVALID:
      facts.Walk = FileWalk::SkipByHeader;
      return facts;
    case EFI_FILE_HEADER_VALID:
    case EFI_FILE_DELETED:
      facts.Walk = FileWalk::SkipBySize;
      break;
    case EFI_FILE_DATA_VALID:
    case EFI_FILE_MARKED_FOR_UPDATE:
      facts.Walk = FileWalk::Return;
      break;
    default:
      return facts;  // no state at all: corrupt
  }
  if (facts.Size < facts.HeaderSize || offset + facts.Size > view.Length) {
    facts.Walk = FileWalk::End;
    return facts;
  }
  if (facts.Walk == FileWalk::Return && !HeaderSumIsZero(file, facts.HeaderSize)) {
    facts.Walk = FileWalk::End;
  }
  return facts;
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
  if (!IsFileSystemWeRead(volume)) {
    return EFI_NOT_FOUND;
  }
  const VolumeView view = ViewOf(volume);
  const UINT32 after = static_cast<UINT32>(reinterpret_cast<UINTN>(*fileHandle));
  // Walk from the first file; a handle given must be one the walk meets.
  UINT64 offset = view.FirstFile;
  BOOLEAN passed = after == 0;
  while (offset < view.Length) {
    const FileFacts facts = Examine(view, static_cast<UINT32>(offset));
    if (facts.Walk == FileWalk::End) {
      break;
    }
    const UINT32 file = view.Base + static_cast<UINT32>(offset);
    if (facts.Walk == FileWalk::Return) {
      if (passed) {
        const UINT8 type = Read8(file + offsetof(EFI_FFS_FILE_HEADER, Type));
        if (searchType == EFI_FV_FILETYPE_ALL ? type != EFI_FV_FILETYPE_FFS_PAD : type == searchType) {
          *fileHandle = reinterpret_cast<EFI_PEI_FILE_HANDLE>(static_cast<UINTN>(file));
          return EFI_SUCCESS;
        }
      } else if (file == after) {
        passed = TRUE;
      }
    }
    offset += facts.Walk == FileWalk::SkipByHeader ? facts.HeaderSize : AlignUp(static_cast<UINT32>(facts.Size), 8);
    offset = AlignUp(static_cast<UINT32>(offset), 8);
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
  const UINT8* data = nullptr;
  const EFI_STATUS status = FindFileSection(static_cast<const UINT8*>(fileHandle), sectionType, &data, length);
  if (status == EFI_SUCCESS) {
    *sectionData = const_cast<UINT8*>(data);
  }
  return status;
}

BOOLEAN IsValidVolumeHeader(UINT32 address) {
  if (Read32(address + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) {
    return FALSE;
  }
  const UINT64 length = Read64(address + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  const UINT16 headerLength = Read16(address + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (headerLength < kMinimumVolumeHeaderLength || (headerLength & 1) != 0 || headerLength > length ||
      address + length > 0x100000000ull) {
    return FALSE;
  }
  UINT16 sum = 0;
  for (UINT32 i = 0; i < headerLength; i += 2) {
    sum = static_cast<UINT16>(sum + Read16(address + i));
  }
  return sum == 0;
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
