#include "Bench/Firmware/FirmwareVolume.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Bench/HexText.h"

namespace bench {
namespace {

constexpr uint8_t kSupportedAttributes = FFS_ATTRIB_LARGE_FILE | FFS_ATTRIB_FIXED | FFS_ATTRIB_CHECKSUM;

constexpr uint32_t kVolumeAttributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                                       EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS |
                                       EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                                       EFI_FVB2_ALIGNMENT_8;

constexpr EFI_GUID kFileSystem3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

constexpr uint8_t kCompleteFileState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr uint32_t kSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);

static_assert(kFvNamedFirstFileOffset ==
                  ((kFvExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) + 7) & ~7u),
              "the first file of a named volume follows the pad file");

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

uint32_t LoadSize24(const uint8_t* field) {
  return static_cast<uint32_t>(field[0]) | (static_cast<uint32_t>(field[1]) << 8) |
         (static_cast<uint32_t>(field[2]) << 16);
}

uint8_t ByteSum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
  return sum;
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
  const uint32_t headerRoom = options.name ? kFvNamedFirstFileOffset : kFvHeaderLength;
  if (options.size < headerRoom) {
    throw FirmwareVolumeError("volume size " + Hex(options.size) +
                              " leaves no room for the volume header (" + Hex(headerRoom) +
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
  header.ExtHeaderOffset = static_cast<UINT16>(options.name ? kFvExtHeaderOffset : 0);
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
std::vector<uint8_t> FileData(const std::string& what, const FfsFile& file, uint32_t headerSize) {
  std::vector<uint8_t> data;
  for (const FfsSection& section : file.sections) {
    data.resize(AlignUp(headerSize + data.size(), 4) - headerSize, 0);
    const size_t sectionSize = sizeof(EFI_COMMON_SECTION_HEADER) + section.data.size();
    if (sectionSize > kFfsMaxSize) {
      throw FirmwareVolumeError(what + ": a section of " + Hex(sectionSize) +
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
    header.IntegrityCheck.File = static_cast<uint8_t>(-ByteSum(data));
  } else {
    header.IntegrityCheck.File = FFS_FIXED_CHECKSUM;
  }
  header.State = erasePolarity ? static_cast<uint8_t>(~file.state) : file.state;
  std::memcpy(bytes.data(), &header, sizeof header);
  const uint8_t sum = FfsHeaderSum(bytes);
  bytes[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(-sum);
  return bytes;
}

// The file's header and data; what names the file in messages.
std::vector<uint8_t> FileImage(const std::string& what, const FfsFile& file, bool erasePolarity) {
  if ((file.attributes & ~kSupportedAttributes) != 0) {
    throw FirmwareVolumeError(what + ": attributes " + Hex(file.attributes) +
                              " ask for more than large-file, fixed and checksum");
  }
  const bool large = (file.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  const uint32_t headerSize = large ? kFfsLargeFileHeaderSize : kFfsFileHeaderSize;
  const std::vector<uint8_t> data = FileData(what, file, headerSize);
  const uint64_t fileSize = headerSize + static_cast<uint64_t>(data.size());
  if (!large && fileSize > kFfsMaxSize) {
    throw FirmwareVolumeError(what + ": " + Hex(fileSize) + " bytes exceed the 24-bit file size");
  }
  std::vector<uint8_t> bytes = FileHeader(file, headerSize, fileSize, data, erasePolarity);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// The pad file of a named volume: its data is the extended header.
std::vector<uint8_t> ExtHeaderPadFile(const EFI_GUID& name, bool erasePolarity) {
  EFI_FIRMWARE_VOLUME_EXT_HEADER extHeader{};
  extHeader.FvName = name;
  extHeader.ExtHeaderSize = sizeof extHeader;
  const auto* raw = reinterpret_cast<const uint8_t*>(&extHeader);
  const std::vector<uint8_t> data(raw, raw + sizeof extHeader);
  FfsFile pad;
  pad.type = EFI_FV_FILETYPE_FFS_PAD;
  std::vector<uint8_t> bytes =
      FileHeader(pad, kFfsFileHeaderSize, kFfsFileHeaderSize + data.size(), data, erasePolarity);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

void Place(std::vector<uint8_t>& image, size_t offset, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The file's sections, checked to be what FileData writes.
std::vector<FfsSection> ParseSections(std::span<const uint8_t> bytes, size_t headerSize) {
  std::vector<FfsSection> sections;
  size_t offset = headerSize;
  while (offset < bytes.size()) {
    const size_t aligned = AlignUp(offset, 4);
    if (aligned > bytes.size() || bytes.size() - aligned < kSectionHeaderSize) {
      throw FirmwareVolumeError(Hex(bytes.size() - offset) + " bytes at file offset " + Hex(offset) +
                                " are no section");
    }
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(aligned), [](uint8_t b) { return b != 0; })) {
      throw FirmwareVolumeError("the padding before the section at file offset " + Hex(aligned) +
                                " is not zero");
    }
    const uint32_t size = LoadSize24(&bytes[aligned]);
    if (size == kFfsMaxSize) {
      throw FirmwareVolumeError("the section at file offset " + Hex(aligned) +
                                " has the extended size form, which is not supported");
    }
    if (size < kSectionHeaderSize || size > bytes.size() - aligned) {
      throw FirmwareVolumeError("the section at file offset " + Hex(aligned) + " has a size of " +
                                Hex(size) + ", which does not fit the file");
    }
    const auto body = bytes.subspan(aligned + kSectionHeaderSize, size - kSectionHeaderSize);
    sections.push_back({bytes[aligned + 3], std::vector<uint8_t>(body.begin(), body.end())});
    offset = aligned + size;
  }
  return sections;
}

}  // namespace

std::vector<uint8_t> BuildFirmwareVolume(std::span<const FfsFile> files,
                                         const FirmwareVolumeOptions& options) {
  std::vector<uint8_t> image = BuildFirmwareVolumeInUse(files, options);
  image.resize(options.size, options.erasePolarity ? 0xFF : 0x00);
  return image;
}

std::vector<uint8_t> BuildFirmwareVolumeInUse(std::span<const FfsFile> files,
                                              const FirmwareVolumeOptions& options) {
  CheckOptions(options);
  const uint8_t eraseByte = options.erasePolarity ? 0xFF : 0x00;
  std::vector<uint8_t> image(kFvHeaderLength, eraseByte);
  WriteVolumeHeader(image, options);
  // Each file (and the gap before it) is added to the end as it is placed.
  const auto place = [&](size_t offset, std::span<const uint8_t> bytes) {
    image.resize(offset + bytes.size(), eraseByte);
    Place(image, offset, bytes);
  };

  size_t offset = kFvHeaderLength;
  if (options.name) {
    const std::vector<uint8_t> pad = ExtHeaderPadFile(*options.name, options.erasePolarity);
    place(offset, pad);
    offset += pad.size();
  }
  for (size_t index = 0; index < files.size(); ++index) {
    const FfsFile& file = files[index];
    const bool large = (file.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
    if (large && !GuidEquals(options.fileSystem, kFileSystem3)) {
      throw FirmwareVolumeError(Describe(index, file) +
                                ": a large file needs a volume of the FFS3 file system");
    }
    const std::vector<uint8_t> bytes = FileImage(Describe(index, file), file, options.erasePolarity);
    offset = AlignUp(offset, 8);
    if (offset > options.size || bytes.size() > options.size - offset) {
      throw FirmwareVolumeError(Describe(index, file) + ": " + Hex(bytes.size()) + " bytes at offset " +
                                Hex(offset) + " do not fit in a volume of " + Hex(options.size) +
                                " bytes");
    }
    place(offset, bytes);
    offset += bytes.size();
  }
  return image;
}

std::vector<uint8_t> BuildFfsFile(const FfsFile& file, bool erasePolarity) {
  return FileImage("file " + GuidToString(file.name), file, erasePolarity);
}

FfsFile ParseFfsFile(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFfsFileHeaderSize) {
    throw FirmwareVolumeError(Hex(bytes.size()) + " bytes are shorter than a file header");
  }
  EFI_FFS_FILE_HEADER header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const bool large = (header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  const uint32_t headerSize = large ? kFfsLargeFileHeaderSize : kFfsFileHeaderSize;
  if (bytes.size() < headerSize) {
    throw FirmwareVolumeError(Hex(bytes.size()) + " bytes are shorter than a large file header");
  }
  uint64_t fileSize = LoadSize24(header.Size);
  if (large) std::memcpy(&fileSize, bytes.data() + kFfsFileHeaderSize, sizeof fileSize);
  const std::string what = "file " + GuidToString(header.Name);
  if (fileSize != bytes.size()) {
    throw FirmwareVolumeError(what + ": its size field says " + Hex(fileSize) + " bytes, there are " +
                              Hex(bytes.size()));
  }
  if (FfsHeaderSum(bytes.first(headerSize)) != 0) {
    throw FirmwareVolumeError(what + ": the header checksum is wrong");
  }
  const bool erasePolarity = header.State == static_cast<uint8_t>(~kCompleteFileState);
  if (!erasePolarity && header.State != kCompleteFileState) {
    throw FirmwareVolumeError(what + ": state " + Hex(header.State) +
                              " is not that of a complete, valid file");
  }
  const auto data = bytes.subspan(headerSize);
  const bool checksummed = (header.Attributes & FFS_ATTRIB_CHECKSUM) != 0;
  const uint8_t expected = checksummed ? static_cast<uint8_t>(-ByteSum(data)) : FFS_FIXED_CHECKSUM;
  if (header.IntegrityCheck.File != expected) {
    throw FirmwareVolumeError(what + ": the data checksum is wrong");
  }
  FfsFile file;
  file.name = header.Name;
  file.type = header.Type;
  file.attributes = header.Attributes;
  file.sections = ParseSections(bytes, headerSize);
  const std::vector<uint8_t> rebuilt = BuildFfsFile(file, erasePolarity);
  if (!std::equal(rebuilt.begin(), rebuilt.end(), bytes.begin(), bytes.end())) {
    throw FirmwareVolumeError(what + ": the file is not laid out as this builder writes files");
  }
  return file;
}

std::optional<uint8_t> FileTypeFromName(std::string_view name) {
  if (name == "raw") return EFI_FV_FILETYPE_RAW;
  if (name == "freeform") return EFI_FV_FILETYPE_FREEFORM;
  if (name == "peim") return EFI_FV_FILETYPE_PEIM;
  return std::nullopt;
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
