// Finding the module's companion files by name in the firmware volumes that
// the PEI Foundation knows, and handing out the data of their first section.
//
// A file handle is the physical address of the file's EFI_FFS_FILE_HEADER;
// the first section is taken to follow that header directly, in its 4-byte
// form. The file and its section are read through the seam only.
#include "OptionRom.h"

#include "Hardware/Seam.h"
#include "PiFirmwareVolume.h"
#include "RecoveryVideoPei/MemoryHelpers.h"

namespace {

constexpr UINT32 FFS_FILE_HEADER_LENGTH = sizeof(EFI_FFS_FILE_HEADER);
constexpr UINT32 SECTION_HEADER_LENGTH = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr UINT32 FIRST_SECTION_OFFSET = FFS_FILE_HEADER_LENGTH;
constexpr UINT32 FIRST_SECTION_DATA_OFFSET = FFS_FILE_HEADER_LENGTH + SECTION_HEADER_LENGTH;
constexpr UINT32 FFS_FILE_SIZE_OFFSET = offsetof(EFI_FFS_FILE_HEADER, Size);
// The 24-bit size fields of the file and section headers, read as the low
// three bytes of a dword.
constexpr UINT32 FFS_SIZE_MASK = 0x00FFFFFFu;
constexpr UINT64 PHYSICAL_ADDRESS_LIMIT = 0x100000000ull;

static_assert(FIRST_SECTION_DATA_OFFSET == 28, "section data follows two headers");

UINT32 FileAddressOf(EFI_PEI_FILE_HANDLE File) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(File));
}

BOOLEAN FileNameEquals(EFI_PEI_FILE_HANDLE File, CONST EFI_GUID *NameGuid) {
  EFI_GUID Name;
  HwPhysReadBuffer(FileAddressOf(File), &Name, sizeof(Name));
  CONST UINT8 *Found = reinterpret_cast<CONST UINT8 *>(&Name);
  CONST UINT8 *Wanted = reinterpret_cast<CONST UINT8 *>(NameGuid);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Found[Index] != Wanted[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The file in one volume, in the order the foundation enumerates them.
EFI_PEI_FILE_HANDLE FindFileInVolume(CONST EFI_PEI_SERVICES **PeiServices,
                                     EFI_PEI_FV_HANDLE Volume, CONST EFI_GUID *NameGuid) {
  EFI_PEI_FILE_HANDLE File = nullptr;
  while (!EFI_ERROR(
      (*PeiServices)->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_ALL, Volume, &File))) {
    // A foundation that reports success without a file has nothing more to
    // give; there is no header at address 0 to compare.
    if (File == nullptr) {
      break;
    }
    if (FileNameEquals(File, NameGuid)) {
      return File;
    }
  }
  return nullptr;
}

UINT32 SizeField(UINT32 Address) { return HwPhysRead32(Address) & FFS_SIZE_MASK; }

// The first section must count at least its own header and lie within the
// file; anything else has no data length that could be trusted.
BOOLEAN FirstSectionIsWellFormed(UINT32 FileAddress, UINT32 SectionSize) {
  UINT32 FileSize = SizeField(FileAddress + FFS_FILE_SIZE_OFFSET);
  return SectionSize >= SECTION_HEADER_LENGTH && FileSize >= FIRST_SECTION_OFFSET &&
         SectionSize <= FileSize - FIRST_SECTION_OFFSET;
}

// The copy must go below 4 GiB and fit the room the caller named.
EFI_STATUS CheckDestination(EFI_PHYSICAL_ADDRESS Destination, UINT32 DestinationSize,
                            UINT32 Length) {
  if (Destination >= PHYSICAL_ADDRESS_LIMIT || Length > PHYSICAL_ADDRESS_LIMIT - Destination) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length > DestinationSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_PEI_FILE_HANDLE FindFfsFileByName(CONST EFI_PEI_SERVICES **PeiServices,
                                      CONST EFI_GUID *NameGuid) {
  // Volumes in the order of their instance numbers; the first match wins.
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_FV_HANDLE Volume = nullptr;
    if (EFI_ERROR((*PeiServices)->FfsFindNextVolume(PeiServices, Instance, &Volume))) {
      return nullptr;
    }
    EFI_PEI_FILE_HANDLE File = FindFileInVolume(PeiServices, Volume, NameGuid);
    if (File != nullptr) {
      return File;
    }
  }
}

UINT32 FileSectionDataLength(UINT32 SectionData) {
  UINT32 SectionSize = SizeField(SectionData - SECTION_HEADER_LENGTH);
  return SectionSize < SECTION_HEADER_LENGTH ? 0 : SectionSize - SECTION_HEADER_LENGTH;
}

EFI_STATUS LoadFileSection(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *NameGuid,
                           EFI_PHYSICAL_ADDRESS Destination, UINT32 DestinationSize,
                           UINT32 *Data) {
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PEI_FILE_HANDLE File = FindFfsFileByName(PeiServices, NameGuid);
  if (File == nullptr) {
    return EFI_NOT_FOUND;
  }

  UINT32 FileAddress = FileAddressOf(File);
  UINT32 SectionSize = SizeField(FileAddress + FIRST_SECTION_OFFSET);
  if (!FirstSectionIsWellFormed(FileAddress, SectionSize)) {
    return EFI_LOAD_ERROR;
  }
  UINT32 SectionData = FileAddress + FIRST_SECTION_DATA_OFFSET;
  UINT32 Length = SectionSize - SECTION_HEADER_LENGTH;

  if (Destination != 0) {
    EFI_STATUS Status = CheckDestination(Destination, DestinationSize, Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    PhysicalCopy(static_cast<UINT32>(Destination), SectionData, Length);
  }
  *Data = SectionData;
  return EFI_SUCCESS;
}
