// Basic types of the UEFI Platform Initialization environment, as the module
// uses them on a 32-bit x86 target and on the host bench.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef UINT16 CHAR16;
typedef void VOID;

#define CONST const
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
// On the host the module and the bench share the native calling convention.
#define EFIAPI
#endif

// The module is a 32-bit firmware component: its status codes are 32-bit
// values on the target and on the bench alike.
typedef UINT32 EFI_STATUS;

#define EFI_ERROR_BIT 0x80000000u
#define EFI_ERROR(Status) (((Status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ((EFI_STATUS)(EFI_ERROR_BIT | 1))
#define EFI_INVALID_PARAMETER ((EFI_STATUS)(EFI_ERROR_BIT | 2))
#define EFI_UNSUPPORTED ((EFI_STATUS)(EFI_ERROR_BIT | 3))
#define EFI_BAD_BUFFER_SIZE ((EFI_STATUS)(EFI_ERROR_BIT | 4))
#define EFI_BUFFER_TOO_SMALL ((EFI_STATUS)(EFI_ERROR_BIT | 5))
#define EFI_NOT_READY ((EFI_STATUS)(EFI_ERROR_BIT | 6))
#define EFI_DEVICE_ERROR ((EFI_STATUS)(EFI_ERROR_BIT | 7))
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)(EFI_ERROR_BIT | 9))
#define EFI_VOLUME_CORRUPTED ((EFI_STATUS)(EFI_ERROR_BIT | 10))
#define EFI_NOT_FOUND ((EFI_STATUS)(EFI_ERROR_BIT | 14))
#define EFI_ALREADY_STARTED ((EFI_STATUS)(EFI_ERROR_BIT | 20))

typedef UINT64 EFI_PHYSICAL_ADDRESS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert(offsetof(EFI_GUID, Data4) == 8, "EFI_GUID.Data4 at 8");

// Boot modes (PI, volume 1).
typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00u
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01u
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02u
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03u
#define BOOT_WITH_DEFAULT_SETTINGS 0x04u
#define BOOT_ON_S4_RESUME 0x05u
#define BOOT_ON_S5_RESUME 0x06u
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07u
#define BOOT_ON_S2_RESUME 0x10u
#define BOOT_ON_S3_RESUME 0x11u
#define BOOT_ON_FLASH_UPDATE 0x12u
#define BOOT_IN_RECOVERY_MODE 0x20u

// Memory types (UEFI). A caller may pass any 32-bit value: the fixed
// underlying type makes every one a valid value of the type, for the callee
// to refuse.
typedef enum : INT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is a 32-bit enum");

#define EFI_PAGE_SIZE 0x1000u
#define EFI_PAGE_SHIFT 12
