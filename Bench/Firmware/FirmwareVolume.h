// Writing PI firmware volumes: FV header with checksum and block map, FFS
// files with header checksum, state bits and sections, 8-byte aligned, free
// space erased. Used by boards, tests and the fvbuild tool.
//
// Layout of a built volume:
//   0x00  EFI_FIRMWARE_VOLUME_HEADER, HeaderLength 0x48: block map
//         {size / blockSize, blockSize}, {0, 0}.
//   0x48  with a volume name only: a pad file (type 0xF0, name all zeros)
//         whose data is the EFI_FIRMWARE_VOLUME_EXT_HEADER {name, 20} that
//         ExtHeaderOffset 0x60 points at, so that readers which skip the
//         extended header and readers which walk every file both find the
//         first real file at 0x78.
//   then  the files in the order given, each at the next 8-byte boundary;
//         the gap before a file and the free space after the last one hold
//         the erase byte (0xFF with erase polarity 1, else 0x00).
// A file: its header (24 bytes, or 32 with FFS_ATTRIB_LARGE_FILE), then its
// sections, each starting 4-byte aligned within the file (gaps between
// sections are zero and belong to the file's data). The file's size counts
// the header and ends with the last section's data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PiFirmwareVolume.h"

namespace bench {

// Sizes of the FFS file headers: the common one, and the one of a file with
// FFS_ATTRIB_LARGE_FILE, whose 64-bit ExtendedSize follows the common header
// and stands in for the 24-bit Size (which is then 0).
inline constexpr uint32_t kFfsFileHeaderSize = 24;
inline constexpr uint32_t kFfsLargeFileHeaderSize = 32;
inline constexpr uint32_t kFfsMaxSize = 0xFFFFFF;  // the 24-bit size fields
// Header length of the volumes written here: the header and a two-entry block map.
inline constexpr uint32_t kFvHeaderLength = 0x48;

struct FfsSection {
  uint8_t type = EFI_SECTION_RAW;
  std::vector<uint8_t> data;
};

struct FfsFile {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_RAW;
  // FFS_ATTRIB_CHECKSUM makes the builder checksum the data (otherwise
  // IntegrityCheck.File is FFS_FIXED_CHECKSUM); FFS_ATTRIB_LARGE_FILE writes
  // the 32-byte header (FFS3 volumes only); FFS_ATTRIB_FIXED is copied. Any
  // other attribute (data alignment) is refused.
  uint8_t attributes = 0;
  std::vector<FfsSection> sections;
  // State bits as an erase polarity of 0 writes them; the builder inverts
  // them for erase polarity 1. The default is a complete, valid file; tests
  // use other values for deleted or half-written files.
  uint8_t state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
};

struct FirmwareVolumeOptions {
  uint32_t size = 0x40000;       // whole volume, a multiple of blockSize
  uint32_t blockSize = 0x1000;
  bool erasePolarity = true;     // free space and state bits as 1s
  EFI_GUID fileSystem = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  std::optional<EFI_GUID> name;  // FvName of an extended header; none without
};

// Where the extended header and the first file lie in a named volume.
inline constexpr uint32_t kFvExtHeaderOffset = kFvHeaderLength + kFfsFileHeaderSize;
inline constexpr uint32_t kFvNamedFirstFileOffset = 0x78;

class FirmwareVolumeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FirmwareVolumeError when the options are inconsistent, the files do
// not fit, a file or section exceeds the 24-bit size fields, or a file asks
// for an attribute the builder cannot honour.
std::vector<uint8_t> BuildFirmwareVolume(std::span<const FfsFile> files,
                                         const FirmwareVolumeOptions& options = {});
// The same volume without its free space: the bytes up to the end of the
// last file (the header, and the pad file of a named volume, when there is
// none); every byte from there to options.size is the erase byte.
std::vector<uint8_t> BuildFirmwareVolumeInUse(std::span<const FfsFile> files,
                                              const FirmwareVolumeOptions& options = {});

// One file as it lies in a volume of the given erase polarity: its header and
// its data, exactly the bytes BuildFirmwareVolume places. Throws
// FirmwareVolumeError as the volume builder does for a file that cannot be
// written (whether a large file suits the volume is the volume's check).
std::vector<uint8_t> BuildFfsFile(const FfsFile& file, bool erasePolarity = true);

// Reads back a file that BuildFfsFile wrote, for either erase polarity, so
// that a volume can be built from files made earlier: the bytes must be one
// complete file (header checksum, data checksum, the state of a complete and
// valid file), its sections in the common 4-byte header form, each at a
// 4-byte boundary with zero padding between them. Anything else, including a
// file that would not be written back byte for byte, throws
// FirmwareVolumeError.
FfsFile ParseFfsFile(std::span<const uint8_t> bytes);

// File types by the names the tools use: raw, freeform, peim; none for others.
std::optional<uint8_t> FileTypeFromName(std::string_view name);

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b);

// "9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3" (registry format, upper case) and
// back; parsing accepts either case and nothing else around the 36 characters.
std::string GuidToString(const EFI_GUID& guid);
std::optional<EFI_GUID> GuidFromString(std::string_view text);

// Checks shared by the builder and by readers of volumes:
// the 16-bit sum of a volume header (HeaderLength bytes, an even count),
// 0 for a correct Checksum;
uint16_t FvHeaderSum(std::span<const uint8_t> header);
// the 8-bit sum of an FFS file header (24 or 32 bytes) with State and
// IntegrityCheck.File counted as 0, 0 for a correct IntegrityCheck.Header.
uint8_t FfsHeaderSum(std::span<const uint8_t> header);

}  // namespace bench
