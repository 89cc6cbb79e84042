#include "PiReader/Sections.h"

#include "PiReader/Bytes.h"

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

}  // namespace

EFI_STATUS FindSection(const UINT8* sections, UINT64 length, EFI_SECTION_TYPE sectionType, const UINT8** data,
                       UINT32* dataLength) {
  if (sections == nullptr || data == nullptr || dataLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (length > kMaximumFileSize) {
    return EFI_NOT_FOUND;
  }
  // Every size is compared with the room left behind the offset, never
  // added to it first.
  for (UINT64 offset = 0; offset <= length && length - offset >= kSectionHeaderSize;) {
    const UINT8* section = sections + offset;
    UINT64 size = Load24(section);
    UINT32 header = kSectionHeaderSize;
    if (size == kSectionSizeInExtendedField) {
      if (length - offset < kSectionHeader2Size) break;
      size = Load32(section + kSectionExtendedSizeOffset);
      header = kSectionHeader2Size;
    }
    if (size < header || size > length - offset) {
      break;
    }
    if (section[kSectionTypeOffset] == sectionType) {
      *data = section + header;
      *dataLength = static_cast<UINT32>(size - header);
      return EFI_SUCCESS;
    }
    offset = AlignUp(offset + size, kSectionAlignment);  // at least 4 further
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FindFileSection(const UINT8* file, EFI_SECTION_TYPE sectionType, const UINT8** data, UINT32* length) {
  if (file == nullptr || data == nullptr || length == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 fileSize = Load24(file + offsetof(EFI_FFS_FILE_HEADER, Size));
  UINT32 header = kFfsFileHeaderSize;
  if ((file[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) != 0 && fileSize == 0) {
    fileSize = Load64(file + kFfsFileHeaderSize);
    header = kFfsFileHeader2Size;
  }
  if (fileSize < header) {
    return EFI_NOT_FOUND;
  }
  return FindSection(file + header, fileSize - header, sectionType, data, length);
}

}  // namespace pi_reader
