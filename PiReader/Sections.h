// The sections of a firmware file, walked over the file's own bytes: the
// file header (24 bytes, or 32 with the 64-bit ExtendedSize of a large file)
// gives the file's size, then sections follow on 4-byte boundaries, each with
// a 4-byte header (24-bit Size, Type) or, when Size is 0xFFFFFF, an 8-byte
// header whose 32-bit ExtendedSize is the size. A section whose size is
// smaller than its header or runs past the end of its file ends the walk:
// nothing at or after it is found; so do sections said to span over 4 GiB.
// Reads only bytes inside the file.
#pragma once

#include "PiFirmwareVolume.h"
#include "PiPei.h"

namespace pi_reader {

// The data of the first section of this type among the sections that fill
// `length` bytes at `sections` (a file's data, behind its header, as the
// volume walk measured it) and its length (the section's size less its
// header); EFI_NOT_FOUND when no whole section of the type lies inside.
EFI_STATUS FindSection(const UINT8* sections, UINT64 length, EFI_SECTION_TYPE sectionType, const UINT8** data,
                       UINT32* dataLength);

// The same over a file whose own header gives its size; for a caller that
// holds nothing but the file.
EFI_STATUS FindFileSection(const UINT8* file, EFI_SECTION_TYPE sectionType, const UINT8** data, UINT32* length);

}  // namespace pi_reader
