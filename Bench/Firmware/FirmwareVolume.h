// Writing PI firmware volumes: FV header with checksum and block map, FFS
// files with header checksum, state bits and sections, 8-byte aligned, free
// space erased. Used by boards, tests and the fvbuild tool.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "PiFirmwareVolume.h"

namespace bench {

struct FfsSection {
  uint8_t type = EFI_SECTION_RAW;
  std::vector<uint8_t> data;
};

struct FfsFile {
  EFI_GUID name{};
  uint8_t type = EFI_FV_FILETYPE_RAW;
  uint8_t attributes = 0;  // FFS_ATTRIB_CHECKSUM makes the builder checksum the data
  std::vector<FfsSection> sections;
};

struct FirmwareVolumeOptions {
  uint32_t size = 0x40000;       // whole volume, a multiple of blockSize
  uint32_t blockSize = 0x1000;
  bool erasePolarity = true;     // free space and state bits as 1s
  EFI_GUID fileSystem = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
};

class FirmwareVolumeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FirmwareVolumeError when the files do not fit or a file or section
// exceeds the 24-bit size fields.
std::vector<uint8_t> BuildFirmwareVolume(std::span<const FfsFile> files,
                                         const FirmwareVolumeOptions& options = {});

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace bench
