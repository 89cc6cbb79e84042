// Firmware volumes and the files in them, read through their owner's bytes:
// the QEMU board reads its flash in place, the bench through its memory
// routing. Freestanding (no heap), for the IA-32 platform and the host.
//
// A volume is valid when its header says "_FVH", revision 2, a HeaderLength
// that is even, holds the fixed header and a block map up to its {0, 0}
// terminator and lies within FvLength, a 16-bit header sum of 0, a block map
// of non-empty entries that covers FvLength exactly, an extended header (when
// ExtHeaderOffset is not 0) of at least 20 bytes behind the header and inside
// the volume, and an FvLength that fits in the bytes behind the volume's
// start (within 4 GiB on the board).
//
// The file walk starts at HeaderLength rounded up to 8 (past the extended
// header when that lies right there, outside any file) and steps from each
// file to the next 8-byte boundary behind it. Each step gives one entry:
//   - a file to hand out: its state (normalised for the erase polarity) has
//     EFI_FILE_DATA_VALID or EFI_FILE_MARKED_FOR_UPDATE as its highest bit,
//     its header sum is 0 and, with FFS_ATTRIB_CHECKSUM, so is its data sum;
//   - a file passed over: deleted or its data not yet valid (stepped over by
//     its size), its header still being written or abandoned (stepped over by
//     the header alone: its size is not to be trusted), or a valid header
//     whose data sum is wrong (stepped over by its size);
//   - the end: free space (a header of erase bytes), the end of the volume,
//     or a corruption that leaves no trustworthy next file (no state, a size
//     below the header's or past the volume's end, a wrong header sum on a
//     file to hand out), and a volume of a file system other than FFS2/FFS3.
// Every step moves forward by at least 8 bytes and reads only inside the
// volume, so a walk ends on any contents. FFS_ATTRIB_LARGE_FILE (32-byte
// header, 64-bit ExtendedSize) is honoured in FFS3 volumes; elsewhere the
// 24-bit Size counts.
#pragma once

#include "PiFirmwareVolume.h"
#include "PiPei.h"

namespace pi_reader {

// Where the bytes of a volume come from: Read copies `length` bytes at
// `offset` from the volume's start; the reader asks only for bytes below
// Size (the bytes that exist from the start on: up to 4 GiB on the board).
struct PI_BYTES {
  VOID* Context;
  UINT64 Size;
  VOID (*Read)(VOID* context, UINT64 offset, VOID* buffer, UINTN length);
};

// Bytes that lie in memory, at `base`: the board's flash, a host buffer.
PI_BYTES BytesInMemory(const UINT8* base, UINT64 size);

enum class VolumeCheck : UINT8 {
  Valid,
  NoSignature,
  UnsupportedRevision,
  BadHeaderLength,
  BadLength,        // FvLength below the header or past the bytes there are
  BadChecksum,
  BadBlockMap,
  BadExtHeader,
};

enum class FileSystem : UINT8 { Ffs2, Ffs3, Unknown };

struct VOLUME_INFO {
  UINT64 Length;
  UINT32 HeaderLength;
  UINT64 FirstFile;  // offset of the walk's first step
  BOOLEAN ErasePolarity;
  FileSystem System;
};

VolumeCheck CheckVolume(const PI_BYTES& bytes, VOLUME_INFO* volume);

// The volumes laid one behind another in an area of memory (the board's
// flash): the first at the area's start, each next one at the first
// `Alignment` boundary behind the end of the one before. The walk ends at the
// area's end or at the first region that holds no valid volume.
struct VOLUME_WALK {
  const UINT8* Area;
  UINT64 Size;
  UINT32 Alignment;  // a power of two
  UINT64 Offset;     // of the next region, from the area's start
  VolumeCheck Stop;  // Valid while the walk goes on, or when it reached the end
};

VOID StartVolumeWalk(VOLUME_WALK* walk, const UINT8* area, UINT64 size, UINT32 alignment);

// The next volume: its offset in the area, its bytes (up to the area's end)
// and what CheckVolume found. FALSE once the walk has ended; then
// walk->Offset and walk->Stop say where and why (Stop stays Valid when the
// walk reached the area's end). Every volume moves the walk forward.
BOOLEAN NextVolume(VOLUME_WALK* walk, UINT64* offset, PI_BYTES* bytes, VOLUME_INFO* volume);

enum class FileCheck : UINT8 {
  Valid,
  // Passed over; the walk goes on.
  Deleted,
  DataNotValid,
  HeaderNotValid,
  BadDataChecksum,
  // The end of the walk.
  FreeSpace,
  EndOfVolume,
  BadState,
  BadSize,
  BadHeaderChecksum,
  UnknownFileSystem,
};

inline BOOLEAN EndsWalk(FileCheck check) { return check >= FileCheck::FreeSpace; }
// A reason a firmware engineer reads as a fault of the image: every check
// but Valid, FreeSpace and EndOfVolume.
inline BOOLEAN IsRejection(FileCheck check) {
  return check != FileCheck::Valid && check != FileCheck::FreeSpace && check != FileCheck::EndOfVolume;
}

struct FILE_INFO {
  UINT64 Offset;      // of the header, from the volume's start
  UINT64 Size;        // the whole file, header included (0 when unknown)
  UINT32 HeaderSize;  // 24, or 32 for a large file
  EFI_GUID Name;
  UINT8 Type;
  UINT8 Attributes;
  FileCheck Check;
};

struct FILE_WALK {
  PI_BYTES Bytes;
  VOLUME_INFO Volume;
  UINT64 Offset;
  FileCheck End;  // Valid while the walk goes on
};

// The volume must have passed CheckVolume.
VOID StartFileWalk(FILE_WALK* walk, const PI_BYTES& bytes, const VOLUME_INFO& volume);

// The next entry. Once an entry ends the walk, every later call gives that
// end again.
FileCheck NextFile(FILE_WALK* walk, FILE_INFO* file);

// Whether a file of type `type` is one FfsFindNextFile looks for with
// `searchType`: EFI_FV_FILETYPE_ALL takes every file but padding.
inline BOOLEAN MatchesSearchType(UINT8 searchType, UINT8 type) {
  return searchType == EFI_FV_FILETYPE_ALL ? type != EFI_FV_FILETYPE_FFS_PAD : type == searchType;
}

// Short words for reports: "volume-checksum", "file-deleted", ...
const CHAR8* VolumeCheckName(VolumeCheck check);
const CHAR8* FileCheckName(FileCheck check);

BOOLEAN GuidsEqual(const EFI_GUID& left, const EFI_GUID& right);

}  // namespace pi_reader
