#include "Bench/Firmware/FirmwareVolume.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace bench {
namespace {

constexpr uint8_t kSupportedAttributes = FFS_ATTRIB_LARGE_FILE | FFS_ATTRIB_FIXED | FFS_ATTRIB_CHECKSUM;

constexpr uint32_t kVolumeAttributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                                       EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS |
                                       EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                                       EFI_FVB2_ALIGNMENT_8;

constexpr EFI_GUID kFileSystem3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

template <typename T>
void Store(std::vector<uint8_t>& image, size_t offset, const T& value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

void StoreSize24(uint8_t* field, uint32_t size) {
  field[0] = static_cast<uint8_t>(size);
  field[1] = static_cast<uint8_t>(size >> 8);
  field[2] = static_cast<uint8_t>(size >> 16);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Describe(size_t index, const FfsFile& file) {
  return "file " + std::to_string(index) + " (" + GuidToString(file.name) + ")";
}

void CheckOptions(const FirmwareVolumeOptions& options) {
  if (options.blockSize == 0) throw FirmwareVolumeError("block size must not be 0");
  if (options.size % options.blockSize != 0) {
    throw FirmwareVolumeError("volume size " + Hex(options.size) +
                              " is not a multiple of the block size " + Hex(options.blockSize));
  }
  if (options.size < kFvHeaderLength) {
    throw FirmwareVolumeError("volume size " + Hex(options.size) +
                              " leaves no room for the volume header (" + Hex(kFvHeaderLength) +
                              " bytes)");
  }
}

void WriteVolumeHeader(std::vector<uint8_t>& image, const FirmwareVolumeOptions& options) {
  EFI_FIRMWARE_VOLUME_HEADER header{};
  header.FileSystemGuid = options.fileSystem;
  header.FvLength = options.size;
  header.Signature = EFI_FVH_SIGNATURE;
  header.Attributes = kVolumeAttributes | (options.erasePolarity ? EFI_FVB2_ERASE_POLARITY : 0u);
  header.HeaderLength = static_cast<UINT16>(kFvHeaderLength);
  header.ExtHeaderOffset = 0;
  header.Revision = EFI_FVH_REVISION;
  header.BlockMap[0] = {options.size / options.blockSize, options.blockSize};
  std::fill_n(image.begin(), kFvHeaderLength, uint8_t{0});
  Store(image, 0, header);
  // The terminating block map entry {0, 0} follows the one in the struct;
  // the fill above wrote it.
  const uint16_t sum = FvHeaderSum(std::span(image).first(kFvHeaderLength));
  Store(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<uint16_t>(-sum));
}

// The file's data (everything behind its header): the sections, each at a
// 4-byte boundary of the file.
std::vector<uint8_t> FileData(size_t index, const FfsFile& file, uint32_t headerSize) {
  std::vector<uint8_t> data;
  for (const FfsSection& section : file.sections) {
    data.resize(AlignUp(headerSize + data.size(), 4) - headerSize, 0);
    const size_t sectionSize = sizeof(EFI_COMMON_SECTION_HEADER) + section.data.size();
    if (sectionSize > kFfsMaxSize) {
      throw FirmwareVolumeError(Describe(index, file) + ": a section of " + Hex(sectionSize) +
                                " bytes exceeds the 24-bit section size");
    }
    EFI_COMMON_SECTION_HEADER sectionHeader{};
    StoreSize24(sectionHeader.Size, static_cast<uint32_t>(sectionSize));
    sectionHeader.Type = section.type;
    const auto* raw = reinterpret_cast<const uint8_t*>(&sectionHeader);
    data.insert(data.end(), raw, raw + sizeof sectionHeader);
    data.insert(data.end(), section.data.begin(), section.data.end());
  }
  return data;
}

std::vector<uint8_t> FileHeader(const FfsFile& file, uint32_t headerSize, uint64_t fileSize,
                                std::span<const uint8_t> data, bool erasePolarity) {
  std::vector<uint8_t> bytes(headerSize, 0);
  EFI_FFS_FILE_HEADER header{};
  header.Name = file.name;
  header.Type = file.type;
  header.Attributes = file.attributes;
  if (headerSize == kFfsLargeFileHeaderSize) {
    std::memcpy(bytes.data() + kFfsFileHeaderSize, &fileSize, sizeof fileSize);
  } else {
    StoreSize24(header.Size, static_cast<uint32_t>(fileSize));
  }
  if ((file.attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    uint8_t sum = 0;
    for (uint8_t byte : data) sum = static_cast<uint8_t>(sum + byte);
    header.IntegrityCheck.File = static_cast<uint8_t>(-sum);
  } else {
    header.IntegrityCheck.File = FFS_FIXED_CHECKSUM;
  }
  header.State = erasePolarity ? static_cast<uint8_t>(~file.state) : file.state;
  std::memcpy(bytes.data(), &header, sizeof header);
  const uint8_t sum = FfsHeaderSum(bytes);
  bytes[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(-sum);
  return bytes;
}

}  // namespace

std::vector<uint8_t> BuildFirmwareVolume(std::span<const FfsFile> files,
                                         const FirmwareVolumeOptions& options) {
  CheckOptions(options);
  const uint8_t eraseByte = options.erasePolarity ? 0xFF : 0x00;
  std::vector<uint8_t> image(options.size, eraseByte);
  WriteVolumeHeader(image, options);

  size_t offset = kFvHeaderLength;
  for (size_t index = 0; index < files.size(); ++index) {
    const FfsFile& file = files[index];
    if ((file.attributes & ~kSupportedAttributes) != 0) {
      throw FirmwareVolumeError(Describe(index, file) + ": attributes " + Hex(file.attributes) +
                                " ask for more than large-file, fixed and checksum");
    }
    const bool large = (file.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    if (large && !GuidEquals(options.fileSystem, kFileSystem3)) {
      throw FirmwareVolumeError(Describe(index, file) +
                                ": a large file needs a volume of the FFS3 file system");
    }
    const uint32_t headerSize = large ? kFfsLargeFileHeaderSize : kFfsFileHeaderSize;
    const std::vector<uint8_t> data = FileData(index, file, headerSize);
    const uint64_t fileSize = headerSize + static_cast<uint64_t>(data.size());
    if (!large && fileSize > kFfsMaxSize) {
      throw FirmwareVolumeError(Describe(index, file) + ": " + Hex(fileSize) +
                                " bytes exceed the 24-bit file size");
    }
    offset = AlignUp(offset, 8);
    if (offset > options.size || fileSize > options.size - offset) {
      throw FirmwareVolumeError(Describe(index, file) + ": " + Hex(fileSize) + " bytes at offset " +
                                Hex(offset) + " do not fit in a volume of " + Hex(options.size) +
                                " bytes");
    }
    const std::vector<uint8_t> header = FileHeader(file, headerSize, fileSize, data, options.erasePolarity);
    std::copy(header.begin(), header.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    std::copy(data.begin(), data.end(),
              image.begin() + static_cast<std::ptrdiff_t>(offset + headerSize));
    offset += fileSize;
  }
  return image;
}

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

std::string GuidToString(const EFI_GUID& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<EFI_GUID> GuidFromString(std::string_view text) {
  // Positions of the hex digits of each field; dashes at 8, 13, 18 and 23.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool ok = true;
  auto field = [&](size_t start, size_t digits) {
    uint32_t value = 0;
    for (size_t i = start; i < start + digits; ++i) {
      const int d = digit(text[i]);
      if (d < 0) ok = false;
      value = (value << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    return value;
  };
  EFI_GUID guid{};
  guid.Data1 = field(0, 8);
  guid.Data2 = static_cast<uint16_t>(field(9, 4));
  guid.Data3 = static_cast<uint16_t>(field(14, 4));
  constexpr std::array<size_t, 8> kData4At = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < kData4At.size(); ++i) guid.Data4[i] = static_cast<uint8_t>(field(kData4At[i], 2));
  if (!ok) return std::nullopt;
  return guid;
}

uint16_t FvHeaderSum(std::span<const uint8_t> header) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
    sum = static_cast<uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
  }
  return sum;
}

uint8_t FfsHeaderSum(std::span<const uint8_t> header) {
  uint8_t sum = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i == offsetof(EFI_FFS_FILE_HEADER, State) ||
        i == offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1) {
      continue;
    }
    sum = static_cast<uint8_t>(sum + header[i]);
  }
  return sum;
}

}  // namespace bench
