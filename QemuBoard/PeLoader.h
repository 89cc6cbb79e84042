// The PE32 loader of the QEMU board: checks an IA-32 PE32 image, lays its
// headers and sections out at a destination and applies its base
// relocations for the address the image will run at. It reads nothing
// outside the file and writes nothing outside SizeOfImage bytes of the
// destination; a malformed image is EFI_LOAD_ERROR, a relocation type other
// than ABSOLUTE and HIGHLOW is EFI_UNSUPPORTED. Pure functions over
// buffers, so the host tests them too.
#pragma once

#include "PiBase.h"

namespace qemu_board {

inline constexpr UINT16 kImageFileMachineI386 = 0x014C;
inline constexpr UINT16 kImageNtOptionalHdr32Magic = 0x010B;
inline constexpr UINT32 kPe32MaximumImageSize = 0x00400000;  // 4 MiB

struct PE32_IMAGE_FACTS {
  UINT32 SizeOfImage;
  UINT32 AddressOfEntryPoint;  // relative to the image base
};

EFI_STATUS Pe32Inspect(const UINT8* file, UINT32 length, PE32_IMAGE_FACTS* facts);

// destination holds facts.SizeOfImage bytes; runAddress is where the image
// executes (the destination's physical address on the board).
EFI_STATUS Pe32Load(const UINT8* file, UINT32 length, UINT8* destination, UINT32 runAddress);

// Whether the entry point lies in a section that holds code (executable or
// code content) within the section's loaded size; FALSE for an image
// Pe32Inspect refuses.
BOOLEAN Pe32EntryPointInCode(const UINT8* file, UINT32 length);

}  // namespace qemu_board
