#include "PiReader/Volume.h"

#include "PiReader/Bytes.h"

namespace pi_reader {

namespace {

constexpr UINT32 kFixedHeaderSize = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr UINT32 kBlockMapEntrySize = sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// The fixed header, one block map entry and the terminator.
constexpr UINT32 kMinimumHeaderLength = kFixedHeaderSize + 2 * kBlockMapEntrySize;
constexpr UINT32 kExtHeaderSize = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
constexpr UINT32 kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr UINT32 kLargeFileHeaderSize = kFileHeaderSize + sizeof(UINT64);  // with the 64-bit ExtendedSize
constexpr UINT32 kFileAlignment = 8;
constexpr UINT32 kChunk = 64;  // bytes read at once for the sums
constexpr UINT32 kFileChecksumOffset = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1;
constexpr UINT32 kStateOffset = offsetof(EFI_FFS_FILE_HEADER, State);

static_assert(kMinimumHeaderLength == 0x48, "the least volume header is 0x48 bytes");
static_assert(kLargeFileHeaderSize == 32, "a large file's header is 32 bytes");

constexpr EFI_GUID kFileSystem2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
constexpr EFI_GUID kFileSystem3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

VOID ReadInMemory(VOID* context, UINT64 offset, VOID* buffer, UINTN length) {
  const UINT8* from = static_cast<const UINT8*>(context) + offset;
  UINT8* to = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) to[i] = from[i];
}

VOID CopyGuid(EFI_GUID* to, const UINT8* from) {
  UINT8* bytes = reinterpret_cast<UINT8*>(to);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) bytes[i] = from[i];
}

// The 16-bit sum of the header's words.
UINT16 HeaderWordSum(const PI_BYTES& bytes, UINT32 headerLength) {
  UINT8 chunk[kChunk];
  UINT16 sum = 0;
  for (UINT32 at = 0; at < headerLength; at += kChunk) {
    const UINT32 length = headerLength - at < kChunk ? headerLength - at : kChunk;
    bytes.Read(bytes.Context, at, chunk, length);
    for (UINT32 i = 0; i + 1 < length; i += 2) sum = static_cast<UINT16>(sum + Load16(chunk + i));
  }
  return sum;
}

// The 8-bit sum of `length` bytes at `offset`.
UINT8 ByteSum(const PI_BYTES& bytes, UINT64 offset, UINT64 length) {
  UINT8 chunk[kChunk];
  UINT8 sum = 0;
  for (UINT64 at = 0; at < length; at += kChunk) {
    const UINT32 part = length - at < kChunk ? static_cast<UINT32>(length - at) : kChunk;
    bytes.Read(bytes.Context, offset + at, chunk, part);
    for (UINT32 i = 0; i < part; ++i) sum = static_cast<UINT8>(sum + chunk[i]);
  }
  return sum;
}

// Every entry before the {0, 0} terminator describes blocks, the terminator
// lies inside the header, and the blocks make up the volume exactly.
BOOLEAN IsBlockMapSound(const PI_BYTES& bytes, UINT32 headerLength, UINT64 volumeLength) {
  UINT64 covered = 0;
  for (UINT32 at = kFixedHeaderSize; at + kBlockMapEntrySize <= headerLength; at += kBlockMapEntrySize) {
    UINT8 entry[kBlockMapEntrySize];
    bytes.Read(bytes.Context, at, entry, sizeof(entry));
    const UINT32 blocks = Load32(entry);
    const UINT32 blockLength = Load32(entry + 4);
    if (blocks == 0 && blockLength == 0) {
      return covered == volumeLength;
    }
    if (blocks == 0 || blockLength == 0) {
      return FALSE;
    }
    covered += static_cast<UINT64>(blocks) * blockLength;  // each product fits in 64 bits
    if (covered > volumeLength) {
      return FALSE;
    }
  }
  return FALSE;  // no terminator inside the header
}

UINT8 HighestBit(UINT8 state) {
  for (UINT8 bit = 0x80; bit != 0; bit = static_cast<UINT8>(bit >> 1)) {
    if ((state & bit) != 0) return bit;
  }
  return 0;
}

// The 8-bit sum of a file header, its State and IntegrityCheck.File counted
// as 0 (both change after the header sum is written).
UINT8 FileHeaderSum(const UINT8* header, UINT32 headerSize) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < headerSize; ++i) {
    if (i == kStateOffset || i == kFileChecksumOffset) continue;
    sum = static_cast<UINT8>(sum + header[i]);
  }
  return sum;
}

FileCheck EndWalk(FILE_WALK* walk, FILE_INFO* file, FileCheck end) {
  walk->End = end;
  file->Check = end;
  return end;
}

}  // namespace

PI_BYTES BytesInMemory(const UINT8* base, UINT64 size) {
  return PI_BYTES{const_cast<UINT8*>(base), size, ReadInMemory};
}

BOOLEAN GuidsEqual(const EFI_GUID& left, const EFI_GUID& right) {
  const UINT8* a = reinterpret_cast<const UINT8*>(&left);
  const UINT8* b = reinterpret_cast<const UINT8*>(&right);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (a[i] != b[i]) return FALSE;
  }
  return TRUE;
}

VolumeCheck CheckVolume(const PI_BYTES& bytes, VOLUME_INFO* volume) {
  UINT8 header[kFixedHeaderSize];
  if (bytes.Size < kFixedHeaderSize) {
    return VolumeCheck::NoSignature;
  }
  bytes.Read(bytes.Context, 0, header, sizeof(header));
  if (Load32(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) {
    return VolumeCheck::NoSignature;
  }
  const UINT64 length = Load64(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  const UINT16 headerLength = Load16(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (headerLength < kMinimumHeaderLength || (headerLength & 1) != 0) {
    return VolumeCheck::BadHeaderLength;
  }
  // Compared with what there is, never added to the volume's address: an
  // FvLength near 2^64 is refused, not wrapped.
  if (length < headerLength || length > bytes.Size) {
    return VolumeCheck::BadLength;
  }
  if (HeaderWordSum(bytes, headerLength) != 0) {
    return VolumeCheck::BadChecksum;
  }
  if (header[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] != EFI_FVH_REVISION) {
    return VolumeCheck::UnsupportedRevision;
  }
  if (!IsBlockMapSound(bytes, headerLength, length)) {
    return VolumeCheck::BadBlockMap;
  }
  UINT64 firstFile = AlignUp(headerLength, kFileAlignment);
  const UINT16 extOffset = Load16(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (extOffset != 0) {
    if (extOffset < headerLength || extOffset > length || length - extOffset < kExtHeaderSize) {
      return VolumeCheck::BadExtHeader;
    }
    UINT8 extSize[sizeof(UINT32)];
    bytes.Read(bytes.Context, extOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize), extSize,
               sizeof(extSize));
    const UINT32 extLength = Load32(extSize);
    if (extLength < kExtHeaderSize || extLength > length - extOffset) {
      return VolumeCheck::BadExtHeader;
    }
    // An extended header right behind the header, outside any file, is
    // stepped over; one inside a pad file goes with its file.
    if (extOffset == headerLength || extOffset == firstFile) {
      firstFile = AlignUp(static_cast<UINT64>(extOffset) + extLength, kFileAlignment);
    }
  }
  EFI_GUID system;
  CopyGuid(&system, header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  volume->Length = length;
  volume->HeaderLength = headerLength;
  volume->FirstFile = firstFile;
  volume->ErasePolarity =
      (Load32(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes)) & EFI_FVB2_ERASE_POLARITY) != 0;
  volume->System = GuidsEqual(system, kFileSystem2)   ? FileSystem::Ffs2
                   : GuidsEqual(system, kFileSystem3) ? FileSystem::Ffs3
                                                      : FileSystem::Unknown;
  return VolumeCheck::Valid;
}

VOID StartVolumeWalk(VOLUME_WALK* walk, const UINT8* area, UINT64 size, UINT32 alignment) {
  *walk = VOLUME_WALK{area, size, alignment, 0, VolumeCheck::Valid};
}

BOOLEAN NextVolume(VOLUME_WALK* walk, UINT64* offset, PI_BYTES* bytes, VOLUME_INFO* volume) {
  if (walk->Stop != VolumeCheck::Valid || walk->Offset >= walk->Size) {
    return FALSE;
  }
  *offset = walk->Offset;
  *bytes = BytesInMemory(walk->Area + walk->Offset, walk->Size - walk->Offset);
  walk->Stop = CheckVolume(*bytes, volume);
  if (walk->Stop != VolumeCheck::Valid) {
    return FALSE;
  }
  // The length lies within the area (CheckVolume) and is at least a header:
  // the next offset neither wraps nor stands still.
  walk->Offset = AlignUp(walk->Offset + volume->Length, walk->Alignment);
  return TRUE;
}

VOID StartFileWalk(FILE_WALK* walk, const PI_BYTES& bytes, const VOLUME_INFO& volume) {
  walk->Bytes = bytes;
  walk->Volume = volume;
  walk->Offset = volume.FirstFile;
  walk->End = FileCheck::Valid;
}

FileCheck NextFile(FILE_WALK* walk, FILE_INFO* file) {
  const VOLUME_INFO& volume = walk->Volume;
  const UINT64 offset = walk->Offset;
  *file = FILE_INFO{offset, 0, kFileHeaderSize, {}, 0, 0, walk->End};
  if (walk->End != FileCheck::Valid) {
    return walk->End;
  }
  if (volume.System == FileSystem::Unknown) {
    return EndWalk(walk, file, FileCheck::UnknownFileSystem);
  }
  if (offset > volume.Length || volume.Length - offset < kFileHeaderSize) {
    return EndWalk(walk, file, FileCheck::EndOfVolume);
  }
  UINT8 header[kLargeFileHeaderSize];
  walk->Bytes.Read(walk->Bytes.Context, offset, header, kFileHeaderSize);
  const UINT8 erase = volume.ErasePolarity ? 0xFF : 0x00;
  BOOLEAN blank = TRUE;
  for (UINT32 i = 0; i < kFileHeaderSize && blank; ++i) blank = header[i] == erase;
  if (blank) {
    return EndWalk(walk, file, FileCheck::FreeSpace);
  }
  CopyGuid(&file->Name, header + offsetof(EFI_FFS_FILE_HEADER, Name));
  file->Type = header[offsetof(EFI_FFS_FILE_HEADER, Type)];
  file->Attributes = header[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
  const UINT8 state = volume.ErasePolarity ? static_cast<UINT8>(~header[kStateOffset]) : header[kStateOffset];
  FileCheck check;
  switch (HighestBit(state)) {
    case EFI_FILE_HEADER_CONSTRUCTION:
    case EFI_FILE_HEADER_INVALID:
      // The size field is not to be trusted: step over the header alone.
      walk->Offset = offset + kFileHeaderSize;
      file->Check = FileCheck::HeaderNotValid;
      return file->Check;
    case EFI_FILE_HEADER_VALID:
      check = FileCheck::DataNotValid;
      break;
    case EFI_FILE_DELETED:
      check = FileCheck::Deleted;
      break;
    case EFI_FILE_DATA_VALID:
    case EFI_FILE_MARKED_FOR_UPDATE:
      check = FileCheck::Valid;
      break;
    default:
      return EndWalk(walk, file, FileCheck::BadState);  // no state a file can be in
  }
  UINT64 size = Load24(header + offsetof(EFI_FFS_FILE_HEADER, Size));
  if (volume.System == FileSystem::Ffs3 && (file->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    file->HeaderSize = kLargeFileHeaderSize;
    if (volume.Length - offset < kLargeFileHeaderSize) {
      return EndWalk(walk, file, FileCheck::BadSize);
    }
    walk->Bytes.Read(walk->Bytes.Context, offset + kFileHeaderSize, header + kFileHeaderSize,
                     kLargeFileHeaderSize - kFileHeaderSize);
    size = Load64(header + kFileHeaderSize);
  }
  // Compared with the room left, never added to the offset first: a size
  // near 2^64 ends the walk instead of wrapping it back.
  if (size < file->HeaderSize || size > volume.Length - offset) {
    return EndWalk(walk, file, FileCheck::BadSize);
  }
  file->Size = size;
  if (check == FileCheck::Valid) {
    if (FileHeaderSum(header, file->HeaderSize) != 0) {
      return EndWalk(walk, file, FileCheck::BadHeaderChecksum);
    }
    if ((file->Attributes & FFS_ATTRIB_CHECKSUM) != 0 &&
        static_cast<UINT8>(ByteSum(walk->Bytes, offset + file->HeaderSize, size - file->HeaderSize) +
                           header[kFileChecksumOffset]) != 0) {
      check = FileCheck::BadDataChecksum;
    }
  }
  walk->Offset = AlignUp(offset + size, kFileAlignment);  // offset + size <= Length: no wrap
  file->Check = check;
  return check;
}

const CHAR8* VolumeCheckName(VolumeCheck check) {
  switch (check) {
    case VolumeCheck::Valid: return "volume-valid";
    case VolumeCheck::NoSignature: return "volume-no-signature";
    case VolumeCheck::UnsupportedRevision: return "volume-revision";
    case VolumeCheck::BadHeaderLength: return "volume-header-length";
    case VolumeCheck::BadLength: return "volume-length";
    case VolumeCheck::BadChecksum: return "volume-checksum";
    case VolumeCheck::BadBlockMap: return "volume-block-map";
    case VolumeCheck::BadExtHeader: return "volume-extended-header";
  }
  return "volume-unknown-check";
}

const CHAR8* FileCheckName(FileCheck check) {
  switch (check) {
    case FileCheck::Valid: return "file-valid";
    case FileCheck::Deleted: return "file-deleted";
    case FileCheck::DataNotValid: return "file-data-not-valid";
    case FileCheck::HeaderNotValid: return "file-header-not-valid";
    case FileCheck::BadDataChecksum: return "file-data-checksum";
    case FileCheck::FreeSpace: return "free-space";
    case FileCheck::EndOfVolume: return "end-of-volume";
    case FileCheck::BadState: return "file-state";
    case FileCheck::BadSize: return "file-size";
    case FileCheck::BadHeaderChecksum: return "file-header-checksum";
    case FileCheck::UnknownFileSystem: return "unknown-file-system";
  }
  return "file-unknown-check";
}

}  // namespace pi_reader
