// Option ROM acquisition and firmware file lookup.
#pragma once

#include "../RecoveryVideoPei.h"

// {F1004391-BE0F-40F0-94A6-7C45154C9114}
#define INTEGRATED_VBIOS_FILE_GUID \
  {0xF1004391, 0xBE0F, 0x40F0, {0x94, 0xA6, 0x7C, 0x45, 0x15, 0x4C, 0x91, 0x14}}
// {9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3}
#define REAL_MODE_THUNK_FILE_GUID \
  {0x9A1E0C57, 0x9FA9, 0x437B, {0x84, 0xE6, 0x82, 0x54, 0xFE, 0xF3, 0xAC, 0xE3}}
// {532CED8F-1BA8-46CB-A437-C6C2E9058A5A}
#define OPROM_CALL_HELPER_FILE_GUID \
  {0x532CED8F, 0x1BA8, 0x46CB, {0xA4, 0x37, 0xC6, 0xC2, 0xE9, 0x05, 0x8A, 0x5A}}

extern CONST EFI_GUID gIntegratedVbiosFileGuid;
extern CONST EFI_GUID gRealModeThunkFileGuid;
extern CONST EFI_GUID gOpromCallHelperFileGuid;

#define LEGACY_VIDEO_ROM_BASE 0x000C0000u
#define INTEGRATED_VBIOS_DEFAULT_ADDRESS 0xFF000000u

// The legacy x86 option ROM header, as far as the module reads it.
#define OPTION_ROM_SIGNATURE 0xAA55u
#define OPTION_ROM_SIZE_OFFSET 2u
#define OPTION_ROM_SIZE_UNIT 512u

EFI_STATUS LoadOptionRom(CONST EFI_PEI_SERVICES **PeiServices, VIDEO_DEVICE_INFO *DeviceInfo);
EFI_STATUS LocateIntegratedVbios(CONST EFI_PEI_SERVICES **PeiServices, UINT32 *ImageAddress);
VOID BuildMemoryAllocationHob(UINT64 BaseAddress, UINT64 Length);

// The file handle is the physical address of the file's EFI_FFS_FILE_HEADER.
EFI_PEI_FILE_HANDLE FindFfsFileByName(CONST EFI_PEI_SERVICES **PeiServices,
                                      CONST EFI_GUID *NameGuid);
// Data receives the physical address of the first section's data inside the
// volume; it is written only on success. A non-zero Destination also receives
// a copy of that data; DestinationSize is the room there, and data that does
// not fit is refused before anything is written. Destination 0 copies nothing
// (DestinationSize is then ignored).
EFI_STATUS LoadFileSection(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *NameGuid,
                           EFI_PHYSICAL_ADDRESS Destination, UINT32 DestinationSize,
                           UINT32 *Data);
// Length of the data of the section whose data starts at SectionData (the
// section header sits just before it); 0 when the header counts less than
// itself.
UINT32 FileSectionDataLength(UINT32 SectionData);
