// The PE32 loader: checks an IA-32 PE32 image, lays its headers and sections
// out at a destination and applies its base relocations for the address the
// image will run at. It reads nothing outside the file and writes nothing
// outside SizeOfImage bytes of the destination. Refused, with the reason:
//   - a malformed image (EFI_LOAD_ERROR), including a SectionAlignment that
//     is not a power of two;
//   - IMAGE_FILE_RELOCS_STRIPPED on an image that has a relocation directory
//     (EFI_LOAD_ERROR: the header contradicts itself);
//   - a run address that is not a multiple of SectionAlignment, which the
//     sections' RVAs would then not keep (EFI_UNSUPPORTED);
//   - an image without relocations away from its link base (EFI_UNSUPPORTED);
//   - a relocation type other than ABSOLUTE and HIGHLOW (EFI_UNSUPPORTED).
// Pure functions over buffers, so the host tests and fuzzes them too.
#pragma once

#include "PiBase.h"

namespace pi_reader {

inline constexpr UINT16 kImageFileMachineI386 = 0x014C;
inline constexpr UINT16 kImageNtOptionalHdr32Magic = 0x010B;
inline constexpr UINT32 kPe32MaximumImageSize = 0x00400000;  // 4 MiB

struct PE32_IMAGE_FACTS {
  UINT32 SizeOfImage;
  UINT32 AddressOfEntryPoint;  // relative to the image base
  UINT32 SectionAlignment;
};

enum class Pe32Refusal : UINT8 {
  None,
  Malformed,
  RelocationUnsupported,
  AlignmentUnsupported,
  StrippedWithRelocations,
  NotRelocatable,
};

// "pe32-malformed", "pe32-section-alignment", ...
const CHAR8* Pe32RefusalName(Pe32Refusal refusal);

EFI_STATUS Pe32Inspect(const UINT8* file, UINT32 length, PE32_IMAGE_FACTS* facts, Pe32Refusal* refusal = nullptr);

// destination holds facts.SizeOfImage bytes; runAddress is where the image
// executes (the destination's physical address on the board).
EFI_STATUS Pe32Load(const UINT8* file, UINT32 length, UINT8* destination, UINT32 runAddress,
                    Pe32Refusal* refusal = nullptr);

// Whether the entry point lies in a section that holds code (executable or
// code content) within the section's loaded size; FALSE for an image
// Pe32Inspect refuses.
BOOLEAN Pe32EntryPointInCode(const UINT8* file, UINT32 length);

}  // namespace pi_reader
