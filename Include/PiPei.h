// The PEI Foundation's interface to PEIMs: the PEI Services table, PPI and
// notify descriptors, and the entry point types. Layouts follow the PI
// specification, volume 1; the IA-32 offsets are pinned below.
#pragma once

#include "PiBase.h"

struct EFI_PEI_SERVICES;
struct EFI_PEI_PCI_CFG2_PPI;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

typedef VOID *EFI_PEI_FV_HANDLE;
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;

typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES **PeiServices);

typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001u
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

struct EFI_PEI_PPI_DESCRIPTOR {
  UINT32 Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
};

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINT32 Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ull  // "PEI SERV"

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

// A slot of the table that neither the module nor the bench calls; it keeps
// the layout and is never invoked through this type.
typedef VOID(EFIAPI *EFI_PEI_UNUSED_SERVICE)(VOID);

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  VOID *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};

#define EFI_FV_FILETYPE_ALL 0x00u

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor is 12 bytes on IA-32");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4, "PPI descriptor Guid at 4");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8, "PPI descriptor Ppi at 8");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "notify descriptor is 12 bytes on IA-32");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == 4, "notify descriptor Guid at 4");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8, "notify descriptor Notify at 8");
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header is 24 bytes");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "InstallPpi at 24");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32, "LocatePpi at 32");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36, "NotifyPpi at 36");
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 40, "GetBootMode at 40");
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52, "CreateHob at 52");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 56, "FfsFindNextVolume at 56");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 60, "FfsFindNextFile at 60");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 72, "AllocatePages at 72");
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 28, "ReInstallPpi at 28");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 68, "InstallPeiMemory at 68");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76, "AllocatePool at 76");
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 88, "ReportStatusCode at 88");
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 92, "ResetSystem at 92");
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 96, "CpuIo at 96");
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 100, "PciCfg at 100");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 104, "FfsFindFileByName at 104");
static_assert(offsetof(EFI_PEI_SERVICES, RegisterForShadow) == 116, "RegisterForShadow at 116");
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == 128, "ResetSystem2 at 128");
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 132, "FreePages at 132");
static_assert(sizeof(EFI_PEI_SERVICES) == 136, "PEI Services table size on IA-32");
#endif
