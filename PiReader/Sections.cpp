#include "PiReader/Sections.h"

namespace pi_reader {

namespace {

constexpr UINT32 kFfsFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr UINT32 kFfsFileHeader2Size = 32;  // with the 64-bit ExtendedSize
constexpr UINT32 kSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr UINT32 kSectionHeader2Size = 8;   // with the 32-bit ExtendedSize
constexpr UINT32 kSectionSizeInExtendedField = 0xFFFFFF;
constexpr UINT32 kSectionTypeOffset = 3;
constexpr UINT32 kSectionExtendedSizeOffset = 4;
constexpr UINT32 kSectionAlignment = 4;
// No file in a 32-bit address space is larger: a bigger ExtendedSize is no
// file's, and bounding it keeps every offset of the walk far from wrapping.
constexpr UINT64 kMaximumFileSize = 0x100000000ull;

UINT64 ReadLittle(const UINT8* at, UINT32 bytes) {
  UINT64 value = 0;
  for (UINT32 i = bytes; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

UINT64 AlignUp(UINT64 value, UINT32 alignment) { return (value + alignment - 1) & ~static_cast<UINT64>(alignment - 1); }

}  // namespace

EFI_STATUS FindFileSection(const UINT8* file, EFI_SECTION_TYPE sectionType, const UINT8** data, UINT32* length) {
  if (file == nullptr || data == nullptr || length == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 fileSize = ReadLittle(file + offsetof(EFI_FFS_FILE_HEADER, Size), 3);
  UINT64 offset = kFfsFileHeaderSize;
  if ((file[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) != 0 && fileSize == 0) {
    fileSize = ReadLittle(file + kFfsFileHeaderSize, 8);
    offset = kFfsFileHeader2Size;
  }
  if (fileSize > kMaximumFileSize) {
    return EFI_NOT_FOUND;
  }
  while (offset + kSectionHeaderSize <= fileSize) {
    const UINT8* section = file + offset;
    UINT64 size = ReadLittle(section, 3);
    UINT32 header = kSectionHeaderSize;
    if (size == kSectionSizeInExtendedField) {
      if (offset + kSectionHeader2Size > fileSize) break;
      size = ReadLittle(section + kSectionExtendedSizeOffset, 4);
      header = kSectionHeader2Size;
    }
    if (size < header || offset + size > fileSize) {
      break;
    }
    if (section[kSectionTypeOffset] == sectionType) {
      *data = section + header;
      *length = static_cast<UINT32>(size - header);
      return EFI_SUCCESS;
    }
    offset = AlignUp(offset + size, kSectionAlignment);
  }
  return EFI_NOT_FOUND;
}

}  // namespace pi_reader
