// fuzz_pi_reader: the PI reader that the QEMU platform and the bench's PEI
// Foundation share, on an area of volumes as the platform walks its flash.
// The input is one control byte (the alignment between volumes, the address a
// PE32 image is loaded at, which PPIs a dependency expression finds) and the
// area's bytes. Every volume of the area's walk is walked file by file; in
// each file handed out the sections are looked up, a dependency expression
// evaluated and a PE32 image inspected and loaded. What must hold for any
// input:
//   - the walks end: the volume walk within one step per alignment unit of
//     the area, the file walk within one step per 8 bytes of its volume, and
//     once ended they stay ended;
//   - every step moves forward, and every volume, file and section reported
//     lies inside what holds it;
//   - the loader writes nothing past SizeOfImage bytes of its destination.
// Reads past the input are caught by AddressSanitizer: the area is a buffer
// exactly the input's length.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Fuzz/FuzzSupport.h"
#include "PiReader/Depex.h"
#include "PiReader/PeLoader.h"
#include "PiReader/Sections.h"
#include "PiReader/Volume.h"

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr uint32_t kCanaryLength = 64;
constexpr uint32_t kRunAddresses[] = {0x00000000, 0x00010000, 0x00FF1000, 0x12340000};
constexpr uint32_t kAlignments[] = {8, 0x1000, 0x10000, 16};

uint8_t gDepexMask = 0;

// A PPI counts as installed by the first byte of its GUID and the control
// byte, so expressions come out either way.
BOOLEAN IsInstalled(CONST EFI_GUID* guid) {
  return ((reinterpret_cast<const uint8_t*>(guid)[0] ^ gDepexMask) & 1) != 0;
}

void LoadPe32(const uint8_t* image, uint32_t length, uint32_t runAddress) {
  pi_reader::PE32_IMAGE_FACTS facts{};
  if (pi_reader::Pe32Inspect(image, length, &facts) != EFI_SUCCESS) return;
  if (facts.SizeOfImage == 0 || facts.SizeOfImage > pi_reader::kPe32MaximumImageSize) {
    fuzz::Fail("Pe32Inspect passed SizeOfImage 0x%x", facts.SizeOfImage);
  }
  if (facts.AddressOfEntryPoint >= facts.SizeOfImage) {
    fuzz::Fail("entry point 0x%x outside an image of 0x%x bytes", facts.AddressOfEntryPoint, facts.SizeOfImage);
  }
  std::vector<uint8_t> room(facts.SizeOfImage + kCanaryLength, kCanary);
  pi_reader::Pe32Refusal refusal = pi_reader::Pe32Refusal::Malformed;
  const EFI_STATUS status = pi_reader::Pe32Load(image, length, room.data(), runAddress, &refusal);
  if ((status == EFI_SUCCESS) != (refusal == pi_reader::Pe32Refusal::None)) {
    fuzz::Fail("Pe32Load returned 0x%x with refusal %s", status, pi_reader::Pe32RefusalName(refusal));
  }
  for (uint32_t i = facts.SizeOfImage; i < room.size(); ++i) {
    if (room[i] != kCanary) fuzz::Fail("Pe32Load wrote 0x%x bytes into an image of 0x%x", i + 1, facts.SizeOfImage);
  }
}

// The sections of one file the walk handed out.
void ReadSections(const uint8_t* sections, uint64_t length, uint32_t runAddress) {
  for (const uint8_t type : {EFI_SECTION_PEI_DEPEX, EFI_SECTION_PE32, EFI_SECTION_RAW}) {
    const UINT8* data = nullptr;
    UINT32 dataLength = 0;
    if (pi_reader::FindSection(sections, length, type, &data, &dataLength) != EFI_SUCCESS) continue;
    if (data < sections || static_cast<uint64_t>(data - sections) + dataLength > length) {
      fuzz::Fail("section data at +0x%zx, 0x%x bytes, outside 0x%llx bytes of sections",
                 static_cast<size_t>(data - sections), dataLength, static_cast<unsigned long long>(length));
    }
    if (type == EFI_SECTION_PEI_DEPEX) pi_reader::EvaluateDepex(data, dataLength, IsInstalled);
    if (type == EFI_SECTION_PE32) LoadPe32(data, dataLength, runAddress);
  }
}

void WalkFiles(const uint8_t* volumeStart, const pi_reader::PI_BYTES& bytes, const pi_reader::VOLUME_INFO& volume,
               uint32_t runAddress) {
  pi_reader::FILE_WALK walk;
  pi_reader::StartFileWalk(&walk, bytes, volume);
  uint64_t previous = 0;
  for (uint64_t step = 0;; ++step) {
    if (step > volume.Length / 8 + 1) fuzz::Fail("the file walk took more than %llu steps", static_cast<unsigned long long>(step));
    pi_reader::FILE_INFO file{};
    const pi_reader::FileCheck check = pi_reader::NextFile(&walk, &file);
    if (pi_reader::EndsWalk(check)) {
      pi_reader::FILE_INFO again{};
      if (pi_reader::NextFile(&walk, &again) != check) fuzz::Fail("the file walk went on after its end");
      return;
    }
    if (step > 0 && file.Offset <= previous) {
      fuzz::Fail("the file walk stepped from 0x%llx to 0x%llx", static_cast<unsigned long long>(previous),
                 static_cast<unsigned long long>(file.Offset));
    }
    previous = file.Offset;
    if (file.Offset > volume.Length || volume.Length - file.Offset < file.HeaderSize ||
        volume.Length - file.Offset < file.Size) {
      fuzz::Fail("file at 0x%llx of 0x%llx bytes outside a volume of 0x%llx",
                 static_cast<unsigned long long>(file.Offset), static_cast<unsigned long long>(file.Size),
                 static_cast<unsigned long long>(volume.Length));
    }
    if (check != pi_reader::FileCheck::Valid) continue;
    if (file.Size < file.HeaderSize) fuzz::Fail("a file handed out is smaller than its header");
    ReadSections(volumeStart + file.Offset + file.HeaderSize, file.Size - file.HeaderSize, runAddress);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = input[0];
  const size_t areaSize = size - 1;
  const auto area = std::make_unique<uint8_t[]>(areaSize);
  if (areaSize > 0) std::memcpy(area.get(), input + 1, areaSize);
  gDepexMask = control >> 4;
  const uint32_t alignment = kAlignments[control & 3];
  const uint32_t runAddress = kRunAddresses[(control >> 2) & 3];

  pi_reader::VOLUME_WALK walk;
  pi_reader::StartVolumeWalk(&walk, area.get(), areaSize, alignment);
  uint64_t offset = 0, previous = 0;
  pi_reader::PI_BYTES bytes{};
  pi_reader::VOLUME_INFO volume{};
  for (uint64_t step = 0; pi_reader::NextVolume(&walk, &offset, &bytes, &volume); ++step) {
    if (step > areaSize / alignment + 1) fuzz::Fail("the volume walk took more than %llu steps", static_cast<unsigned long long>(step));
    if (step > 0 && offset <= previous) fuzz::Fail("the volume walk stood still at 0x%llx", static_cast<unsigned long long>(offset));
    previous = offset;
    if (offset > areaSize || volume.Length > areaSize - offset) {
      fuzz::Fail("volume at 0x%llx of 0x%llx bytes outside an area of 0x%zx", static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(volume.Length), areaSize);
    }
    WalkFiles(area.get() + offset, bytes, volume, runAddress);
  }
  if (pi_reader::NextVolume(&walk, &offset, &bytes, &volume)) fuzz::Fail("the volume walk went on after its end");
  return 0;
}
