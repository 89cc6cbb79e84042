// The QEMU board's walk of a firmware file's sections: where the data of a
// section with a 4-byte or an 8-byte header starts, how long it is, and the
// sections that are never found because they do not fit in their file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PiReader/Sections.h"

namespace {

using pi_reader::FindFileSection;

// Section types written out as the firmware file layout numbers them.
constexpr uint8_t kPe32 = 0x10, kRaw = 0x19, kPeiDepex = 0x1B;

void PutLittle(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One section's bytes: a 4-byte header (24-bit Size, Type), or with
// `extended` the 8-byte one (Size 0xFFFFFF, Type, 32-bit ExtendedSize).
// `sizeField` overrides the size the header states.
std::vector<uint8_t> Section(uint8_t type, size_t bodyLength, bool extended = false, int64_t sizeField = -1) {
  const size_t header = extended ? 8 : 4;
  std::vector<uint8_t> bytes(header + bodyLength);
  const uint64_t size = sizeField >= 0 ? static_cast<uint64_t>(sizeField) : bytes.size();
  PutLittle(bytes, 0, extended ? 0xFFFFFF : size, 3);
  bytes[3] = type;
  if (extended) PutLittle(bytes, 4, size, 4);
  for (size_t i = 0; i < bodyLength; ++i) bytes[header + i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}

// A PEIM file of these sections, each on a 4-byte boundary: a 24-byte header
// (Attributes at 19, 24-bit Size at 20) or with `large` a 32-byte one whose
// Size is 0 and whose 64-bit ExtendedSize at 24 holds the size. `trailing`
// bytes follow the file in the buffer without being part of it.
std::vector<uint8_t> File(const std::vector<std::vector<uint8_t>>& sections, bool large = false, size_t trailing = 0) {
  std::vector<uint8_t> bytes(large ? 32 : 24, 0);
  bytes[18] = 0x06;  // PEIM
  for (const auto& section : sections) {
    bytes.resize((bytes.size() + 3) & ~size_t{3}, 0);
    bytes.insert(bytes.end(), section.begin(), section.end());
  }
  if (large) {
    bytes[19] = 0x01;  // large file
    PutLittle(bytes, 24, bytes.size(), 8);
  } else {
    PutLittle(bytes, 20, bytes.size(), 3);
  }
  bytes.insert(bytes.end(), trailing, 0xEE);
  return bytes;
}

// A large file whose 64-bit ExtendedSize says `size`, whatever its bytes are.
std::vector<uint8_t> WithExtendedSize(std::vector<uint8_t> file, uint64_t size) {
  PutLittle(file, 24, size, 8);
  return file;
}

struct SectionCase {
  const char* name;
  std::vector<uint8_t> file;
  uint8_t type;
  EFI_STATUS status;
  size_t dataOffset = 0;  // from the start of the file, when found
  uint32_t length = 0;
};

class SectionTable : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionTable, FindsTheDataAndItsLength) {
  const SectionCase& c = GetParam();
  // A buffer exactly the file's bytes long, so the sanitizer build sees a
  // read past them.
  const auto file = std::make_unique<uint8_t[]>(c.file.size());
  std::memcpy(file.get(), c.file.data(), c.file.size());
  const UINT8* data = nullptr;
  UINT32 length = 0xDEADBEEF;
  ASSERT_EQ(FindFileSection(file.get(), c.type, &data, &length), c.status);
  if (c.status != EFI_SUCCESS) return;
  EXPECT_EQ(data - file.get(), static_cast<ptrdiff_t>(c.dataOffset));
  EXPECT_EQ(length, c.length);
  // The data is the section's body, whose bytes count up from 0xA0.
  ASSERT_LE(c.dataOffset + length, c.file.size());
  for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(0xA0 + i)) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionTable,
    ::testing::Values(
        // 24-byte file header, 4-byte section header.
        SectionCase{"ShortHeader", File({Section(kPe32, 0x30)}), kPe32, EFI_SUCCESS, 28, 0x30},
        // A 9-byte depex section ends at 33; the next section starts at 36.
        SectionCase{"SecondSectionOnFourByteBoundary", File({Section(kPeiDepex, 5), Section(kPe32, 0x21)}), kPe32,
                    EFI_SUCCESS, 40, 0x21},
        SectionCase{"FirstOfTwo", File({Section(kPeiDepex, 5), Section(kPe32, 0x21)}), kPeiDepex, EFI_SUCCESS, 28, 5},
        // The 8-byte header: the data starts after the ExtendedSize and is
        // ExtendedSize less 8 long, not what the ExtendedSize field read as a
        // 24-bit size (0x1C - 4) would make it.
        SectionCase{"ExtendedHeader", File({Section(kPe32, 0x14, true)}), kPe32, EFI_SUCCESS, 32, 0x14},
        SectionCase{"ExtendedHeaderAfterShortOne", File({Section(kPeiDepex, 5), Section(kPe32, 0x103, true)}), kPe32,
                    EFI_SUCCESS, 44, 0x103},
        // A 32-byte large-file header: sections start at 32.
        SectionCase{"LargeFile", File({Section(kPe32, 0x10)}, true), kPe32, EFI_SUCCESS, 36, 0x10},
        SectionCase{"LargeFileExtendedHeader", File({Section(kPe32, 0x10, true)}, true), kPe32, EFI_SUCCESS, 40, 0x10},
        SectionCase{"EmptyBody", File({Section(kRaw, 0), Section(kPe32, 4)}), kPe32, EFI_SUCCESS, 32, 4},
        SectionCase{"TypeAbsent", File({Section(kPeiDepex, 5), Section(kPe32, 8)}), kRaw, EFI_NOT_FOUND},
        // Sizes that run past the file, though the buffer goes on behind it.
        SectionCase{"ShortSizePastFile", File({Section(kPe32, 0x10, false, 0x40)}, false, 0x100), kPe32,
                    EFI_NOT_FOUND},
        SectionCase{"ExtendedSizePastFile", File({Section(kPe32, 0x10, true, 0x1000018)}, false, 0x100), kPe32,
                    EFI_NOT_FOUND},
        SectionCase{"ExtendedSizeWraps", File({Section(kPe32, 0x10, true, 0xFFFFFFFC)}, false, 0x100), kPe32,
                    EFI_NOT_FOUND},
        // A section past its file hides the ones behind it.
        SectionCase{"SectionBehindOnePastFile", File({Section(kRaw, 4, false, 0x400), Section(kPe32, 4)}, false, 0x400),
                    kPe32, EFI_NOT_FOUND},
        // Sizes smaller than their header.
        SectionCase{"ShortSizeBelowHeader", File({Section(kPe32, 4, false, 3)}), kPe32, EFI_NOT_FOUND},
        SectionCase{"ExtendedSizeBelowHeader", File({Section(kPe32, 4, true, 7)}), kPe32, EFI_NOT_FOUND},
        // The file ends inside the 8-byte header: the 0xFFFFFF and type fit,
        // the ExtendedSize does not and is not read.
        SectionCase{"ExtendedHeaderCutByFileEnd", File({std::vector<uint8_t>{0xFF, 0xFF, 0xFF, kPe32}}),
                    kPe32, EFI_NOT_FOUND},
        SectionCase{"NoSections", File({}), kPe32, EFI_NOT_FOUND},
        // An ExtendedSize no file in 4 GiB has, near 2^64 where the step to
        // the next section would wrap: nothing is found and nothing past the
        // file is read.
        SectionCase{"LargeFileSizeAllOnes", WithExtendedSize(File({Section(kPe32, 0x10)}, true), ~uint64_t{0}), kRaw,
                    EFI_NOT_FOUND},
        SectionCase{"LargeFileSizeJustBelowTwoToThe64",
                    WithExtendedSize(File({Section(kPe32, 0x10)}, true), ~uint64_t{0} - 7), kRaw, EFI_NOT_FOUND},
        SectionCase{"LargeFileDataAboveFourGiB",
                    WithExtendedSize(File({Section(kPe32, 0x10)}, true), 0x100000021ull), kPe32, EFI_NOT_FOUND}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SectionLookup, RefusesNullArguments) {
  const std::vector<uint8_t> file = File({Section(kPe32, 4)});
  const UINT8* data = nullptr;
  UINT32 length = 0;
  EXPECT_EQ(FindFileSection(nullptr, kPe32, &data, &length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindFileSection(file.data(), kPe32, nullptr, &length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindFileSection(file.data(), kPe32, &data, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
