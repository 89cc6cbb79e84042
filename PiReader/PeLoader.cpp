#include "PiReader/PeLoader.h"

#include "PiReader/Bytes.h"

namespace pi_reader {

namespace {

constexpr UINT32 kDosLfanewOffset = 0x3C;
constexpr UINT32 kCoffHeaderSize = 20;
constexpr UINT32 kSectionHeaderSize = 40;
constexpr UINT32 kBaseRelocationDirectory = 5;
constexpr UINT16 kRelocationsStripped = 0x0001;
constexpr UINT16 kRelBasedAbsolute = 0;
constexpr UINT16 kRelBasedHighLow = 3;
constexpr UINT32 kScnCntCode = 0x00000020;
constexpr UINT32 kScnMemExecute = 0x20000000;

// Offsets in the PE32 optional header.
constexpr UINT32 kOptAddressOfEntryPoint = 16;
constexpr UINT32 kOptImageBase = 28;
constexpr UINT32 kOptSectionAlignment = 32;
constexpr UINT32 kOptSizeOfImage = 56;
constexpr UINT32 kOptSizeOfHeaders = 60;
constexpr UINT32 kOptNumberOfRvaAndSizes = 92;
constexpr UINT32 kOptDataDirectory = 96;

void Put32(UINT8* at, UINT32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<UINT8>(value >> (8 * i));
}

// offset + size lies within limit, without overflow.
BOOLEAN Fits(UINT64 offset, UINT64 size, UINT64 limit) { return offset <= limit && size <= limit - offset; }

struct Headers {
  UINT32 Coff;           // offset of the COFF header
  UINT32 Optional;       // offset of the optional header
  UINT16 Sections;
  UINT32 SectionTable;
  UINT16 Characteristics;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 EntryPoint;
  UINT32 RelocRva;
  UINT32 RelocSize;
};

BOOLEAN IsPowerOfTwo(UINT32 value) { return value != 0 && (value & (value - 1)) == 0; }

Pe32Refusal ParseHeaders(const UINT8* file, UINT32 length, Headers* h) {
  if (file == nullptr || !Fits(0, kDosLfanewOffset + 4, length) || file[0] != 'M' || file[1] != 'Z') {
    return Pe32Refusal::Malformed;
  }
  const UINT32 pe = Load32(file + kDosLfanewOffset);
  if (!Fits(pe, 4 + kCoffHeaderSize, length) || Load32(file + pe) != 0x00004550u) {  // "PE\0\0"
    return Pe32Refusal::Malformed;
  }
  h->Coff = pe + 4;
  if (Load16(file + h->Coff) != kImageFileMachineI386) {
    return Pe32Refusal::Malformed;
  }
  h->Sections = Load16(file + h->Coff + 2);
  const UINT16 optionalSize = Load16(file + h->Coff + 16);
  h->Characteristics = Load16(file + h->Coff + 18);
  h->Optional = h->Coff + kCoffHeaderSize;
  if (optionalSize < kOptDataDirectory || !Fits(h->Optional, optionalSize, length) ||
      Load16(file + h->Optional) != kImageNtOptionalHdr32Magic) {
    return Pe32Refusal::Malformed;
  }
  const UINT8* opt = file + h->Optional;
  h->EntryPoint = Load32(opt + kOptAddressOfEntryPoint);
  h->ImageBase = Load32(opt + kOptImageBase);
  h->SectionAlignment = Load32(opt + kOptSectionAlignment);
  h->SizeOfImage = Load32(opt + kOptSizeOfImage);
  h->SizeOfHeaders = Load32(opt + kOptSizeOfHeaders);
  const UINT32 directories = Load32(opt + kOptNumberOfRvaAndSizes);
  h->RelocRva = 0;
  h->RelocSize = 0;
  if (directories > kBaseRelocationDirectory &&
      kOptDataDirectory + 8 * (kBaseRelocationDirectory + 1) <= optionalSize) {
    h->RelocRva = Load32(opt + kOptDataDirectory + 8 * kBaseRelocationDirectory);
    h->RelocSize = Load32(opt + kOptDataDirectory + 8 * kBaseRelocationDirectory + 4);
  }
  h->SectionTable = h->Optional + optionalSize;
  if (h->SizeOfImage == 0 || h->SizeOfImage > kPe32MaximumImageSize ||
      !Fits(h->SectionTable, static_cast<UINT64>(h->Sections) * kSectionHeaderSize, length) ||
      h->SizeOfHeaders > h->SizeOfImage || h->SizeOfHeaders > length || h->EntryPoint >= h->SizeOfImage ||
      !IsPowerOfTwo(h->SectionAlignment)) {
    return Pe32Refusal::Malformed;
  }
  // An image that says its relocations were stripped and still carries
  // some: which of the two is true cannot be told.
  if ((h->Characteristics & kRelocationsStripped) != 0 && h->RelocSize != 0) {
    return Pe32Refusal::StrippedWithRelocations;
  }
  return Pe32Refusal::None;
}

Pe32Refusal ApplyRelocations(const Headers& h, UINT8* image, UINT32 delta) {
  if (h.RelocSize == 0) {
    return Pe32Refusal::None;  // at its link base (Pe32Load checked)
  }
  if (!Fits(h.RelocRva, h.RelocSize, h.SizeOfImage)) {
    return Pe32Refusal::Malformed;
  }
  UINT32 offset = 0;
  while (offset + 8 <= h.RelocSize) {
    const UINT8* block = image + h.RelocRva + offset;
    const UINT32 page = Load32(block);
    const UINT32 blockSize = Load32(block + 4);
    if (blockSize < 8 || !Fits(offset, blockSize, h.RelocSize)) {
      return Pe32Refusal::Malformed;
    }
    for (UINT32 entry = 8; entry + 2 <= blockSize; entry += 2) {
      const UINT16 value = Load16(block + entry);
      const UINT16 type = static_cast<UINT16>(value >> 12);
      const UINT32 target = page + (value & 0x0FFFu);
      if (type == kRelBasedAbsolute) {
        continue;
      }
      if (type != kRelBasedHighLow) {
        return Pe32Refusal::RelocationUnsupported;
      }
      if (!Fits(target, 4, h.SizeOfImage)) {
        return Pe32Refusal::Malformed;
      }
      Put32(image + target, Load32(image + target) + delta);
    }
    offset += blockSize;
  }
  return Pe32Refusal::None;
}

EFI_STATUS Refuse(Pe32Refusal refusal, Pe32Refusal* why) {
  if (why != nullptr) *why = refusal;
  switch (refusal) {
    case Pe32Refusal::None: return EFI_SUCCESS;
    case Pe32Refusal::RelocationUnsupported:
    case Pe32Refusal::AlignmentUnsupported:
    case Pe32Refusal::NotRelocatable: return EFI_UNSUPPORTED;
    case Pe32Refusal::Malformed:
    case Pe32Refusal::StrippedWithRelocations: break;
  }
  return EFI_LOAD_ERROR;
}

}  // namespace

const CHAR8* Pe32RefusalName(Pe32Refusal refusal) {
  switch (refusal) {
    case Pe32Refusal::None: return "pe32-loaded";
    case Pe32Refusal::Malformed: return "pe32-malformed";
    case Pe32Refusal::RelocationUnsupported: return "pe32-relocation-unsupported";
    case Pe32Refusal::AlignmentUnsupported: return "pe32-section-alignment";
    case Pe32Refusal::StrippedWithRelocations: return "pe32-relocs-stripped-with-relocations";
    case Pe32Refusal::NotRelocatable: return "pe32-not-relocatable";
  }
  return "pe32-unknown-refusal";
}

EFI_STATUS Pe32Inspect(const UINT8* file, UINT32 length, PE32_IMAGE_FACTS* facts, Pe32Refusal* refusal) {
  Headers h;
  const Pe32Refusal parsed = ParseHeaders(file, length, &h);
  if (parsed == Pe32Refusal::None && facts != nullptr) {
    facts->SizeOfImage = h.SizeOfImage;
    facts->AddressOfEntryPoint = h.EntryPoint;
    facts->SectionAlignment = h.SectionAlignment;
  }
  return Refuse(parsed, refusal);
}

EFI_STATUS Pe32Load(const UINT8* file, UINT32 length, UINT8* destination, UINT32 runAddress, Pe32Refusal* refusal) {
  Headers h;
  const Pe32Refusal parsed = ParseHeaders(file, length, &h);
  if (parsed != Pe32Refusal::None) {
    return Refuse(parsed, refusal);
  }
  // Sections are laid out at their RVAs from the run address: only a run
  // address on the image's SectionAlignment keeps them aligned.
  if ((runAddress & (h.SectionAlignment - 1)) != 0) {
    return Refuse(Pe32Refusal::AlignmentUnsupported, refusal);
  }
  // Without relocations nothing says where its absolute addresses are: it
  // runs only where it was linked to.
  if (h.RelocSize == 0 && runAddress != h.ImageBase) {
    return Refuse(Pe32Refusal::NotRelocatable, refusal);
  }
  for (UINT32 i = 0; i < h.SizeOfImage; ++i) destination[i] = 0;
  for (UINT32 i = 0; i < h.SizeOfHeaders; ++i) destination[i] = file[i];
  for (UINT16 s = 0; s < h.Sections; ++s) {
    const UINT8* section = file + h.SectionTable + s * kSectionHeaderSize;
    const UINT32 virtualSize = Load32(section + 8);
    const UINT32 virtualAddress = Load32(section + 12);
    const UINT32 rawSize = Load32(section + 16);
    const UINT32 rawPointer = Load32(section + 20);
    const UINT32 copy = rawSize < virtualSize || virtualSize == 0 ? rawSize : virtualSize;
    const UINT32 span = virtualSize > rawSize ? virtualSize : rawSize;
    if (!Fits(virtualAddress, span, h.SizeOfImage) || !Fits(rawPointer, copy, length)) {
      return Refuse(Pe32Refusal::Malformed, refusal);
    }
    for (UINT32 i = 0; i < copy; ++i) destination[virtualAddress + i] = file[rawPointer + i];
  }
  const Pe32Refusal relocated = ApplyRelocations(h, destination, runAddress - h.ImageBase);
  if (relocated != Pe32Refusal::None) {
    return Refuse(relocated, refusal);
  }
  // What the image's headers now say about where it runs.
  if (Fits(h.Optional + kOptImageBase, 4, h.SizeOfHeaders)) {
    Put32(destination + h.Optional + kOptImageBase, runAddress);
  }
  return Refuse(Pe32Refusal::None, refusal);
}

BOOLEAN Pe32EntryPointInCode(const UINT8* file, UINT32 length) {
  Headers h;
  if (ParseHeaders(file, length, &h) != Pe32Refusal::None) {
    return FALSE;
  }
  for (UINT16 s = 0; s < h.Sections; ++s) {
    const UINT8* section = file + h.SectionTable + s * kSectionHeaderSize;
    const UINT32 virtualSize = Load32(section + 8);
    const UINT32 virtualAddress = Load32(section + 12);
    const UINT32 size = virtualSize != 0 ? virtualSize : Load32(section + 16);
    const UINT32 characteristics = Load32(section + 36);
    if ((characteristics & (kScnCntCode | kScnMemExecute)) != 0 && h.EntryPoint >= virtualAddress &&
        h.EntryPoint - virtualAddress < size) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace pi_reader
