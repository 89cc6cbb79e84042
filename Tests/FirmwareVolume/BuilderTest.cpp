// The layout that BuildFirmwareVolume writes, checked byte by byte against
// the published FV and FFS formats (sums computed here, independently of the
// builder's own helpers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"

namespace {

using bench::BuildFirmwareVolume;
using bench::FfsFile;
using bench::FfsSection;
using bench::FirmwareVolumeError;
using bench::FirmwareVolumeOptions;

// GuidText compares its parsed strings with this value, and the formatting test spells kFileC out
// as text, so changing either GUID means changing those strings too.
constexpr EFI_GUID kFileA = {0x9A1E0C57, 0x9FA9, 0x437B, {0x84, 0xE6, 0x82, 0x54, 0xFE, 0xF3, 0xAC, 0xE3}};
constexpr EFI_GUID kFileB = {0x532CED8F, 0x1BA8, 0x46CB, {0xA4, 0x37, 0xC6, 0xC2, 0xE9, 0x05, 0x8A, 0x5A}};
constexpr EFI_GUID kFileC = {0xF1004391, 0xBE0F, 0x40F0, {0x94, 0xA6, 0x7C, 0x45, 0x15, 0x4C, 0x91, 0x14}};
constexpr EFI_GUID kFfs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
constexpr EFI_GUID kFfs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

// Reads a little-endian field of up to 8 bytes; more would shift a 64-bit value by 64 or beyond.
// The bytes 5F 46 56 48 come back as 0x4856465F. Because at() throws past the end, a truncated
// image fails the test instead of reading stray memory.
uint64_t Le(const std::vector<uint8_t>& image, size_t offset, unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{image.at(offset + i)} << (8 * i);
  return value;
}

// Data1 to Data3 are stored little-endian and Data4 byte by byte in order, so the fields are
// assembled one at a time. This keeps the check independent of the host's byte order and of the
// image's alignment.
EFI_GUID GuidAt(const std::vector<uint8_t>& image, size_t offset) {
  EFI_GUID guid{};
  guid.Data1 = static_cast<uint32_t>(Le(image, offset, 4));
  guid.Data2 = static_cast<uint16_t>(Le(image, offset + 4, 2));
  guid.Data3 = static_cast<uint16_t>(Le(image, offset + 6, 2));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = image.at(offset + 8 + i);
  return guid;
}

// The 8-bit sum of a file header with State (byte 23) and IntegrityCheck.File
// (byte 17) left out.
uint8_t HeaderSum(const std::vector<uint8_t>& image, size_t offset, size_t length) {
  // The header checksum at byte 16 is part of the sum, so a balanced header gives 0. Only the low
  // 8 bits matter, which is why the wide sum is cut down at the return. Callers pass 24 for the
  // ordinary header and 32 for the large one.
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i != 17 && i != 23) sum += image.at(offset + i);
  }
  return static_cast<uint8_t>(sum);
}

// Test data that starts at first and steps by 7 modulo 256. As 7 is odd, a value repeats only
// after 256 bytes, so data shifted by a few bytes does not compare equal. Bytes(3, 3) is 3, 10,
// 17, and a count of 0 gives an empty vector.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

// Attributes and state keep the defaults of FfsFile. The layout tests rely on these being no
// attributes and the state 0x07.
FfsFile OneSectionFile(const EFI_GUID& name, uint8_t type, std::vector<uint8_t> data) {
  FfsFile file;
  file.name = name;
  file.type = type;
  file.sections.push_back({EFI_SECTION_RAW, std::move(data)});
  return file;
}

// Each TEST_P of this fixture runs once per erase polarity. With true, erased flash reads as ones
// and free space is 0xFF; with false it is 0x00.
class BuilderByPolarity : public ::testing::TestWithParam<bool> {
 protected:
  // Four blocks unless a test asks for another size. Name and file system stay at their defaults,
  // which the header test expects to mean no extended header and FFS2.
  FirmwareVolumeOptions Options(uint32_t size = 0x4000) const {
    FirmwareVolumeOptions options;
    options.size = size;
    options.blockSize = 0x1000;
    options.erasePolarity = GetParam();
    return options;
  }
  uint8_t EraseByte() const { return GetParam() ? 0xFF : 0x00; }
};

TEST_P(BuilderByPolarity, VolumeHeaderFollowsTheFvFormat) {
  const std::vector<uint8_t> image = BuildFirmwareVolume({}, Options(0x6000));
  ASSERT_EQ(image.size(), 0x6000u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(image[i], 0) << "zero vector byte " << i;
  EXPECT_TRUE(bench::GuidEquals(GuidAt(image, 16), kFfs2));
  EXPECT_EQ(Le(image, 32, 8), 0x6000u);                 // FvLength
  EXPECT_EQ(Le(image, 40, 4), 0x4856465Fu);             // "_FVH"
  // Only the bit 0x800 follows the erase polarity; the rest of the attributes are the same for
  // both runs.
  const uint32_t expectedAttributes = 0x00030636u | (GetParam() ? 0x800u : 0u);
  EXPECT_EQ(Le(image, 44, 4), expectedAttributes);
  // 56 fixed bytes, one 8-byte block map entry and the 8-byte terminating entry make 72, or 0x48.
  // The first file starts right there, which is why 0x48 is the base offset in the tests below.
  EXPECT_EQ(Le(image, 48, 2), 0x48u);                   // HeaderLength
  EXPECT_EQ(Le(image, 52, 2), 0u);                      // ExtHeaderOffset
  EXPECT_EQ(image[54], 0);                              // Reserved
  EXPECT_EQ(image[55], 2);                              // Revision
  EXPECT_EQ(Le(image, 56, 4), 6u);                      // NumBlocks
  EXPECT_EQ(Le(image, 60, 4), 0x1000u);                 // Length
  EXPECT_EQ(Le(image, 64, 8), 0u);                      // terminating entry
  // The checksum at offset 50 is itself one of the words added, so a correct header sums to a
  // multiple of 0x10000.
  unsigned sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum += static_cast<unsigned>(Le(image, i, 2));
  EXPECT_EQ(sum & 0xFFFF, 0u) << "16-bit header sum";
  EXPECT_NE(Le(image, 50, 2), 0u) << "the checksum field carries the balance";
  // An ASSERT here stops at the first wrong byte, where an EXPECT could report thousands.
  for (size_t i = 0x48; i < image.size(); ++i) ASSERT_EQ(image[i], EraseByte()) << "free byte " << i;
}

TEST_P(BuilderByPolarity, FilesAreEightByteAlignedWithHeadersAndErasedGaps) {
  const std::vector<FfsFile> files = {
      OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, Bytes(1, 0x10)),       // 24 + 5 = 29
      OneSectionFile(kFileB, EFI_FV_FILETYPE_FREEFORM, Bytes(12, 0x20)), // 24 + 16 = 40
      OneSectionFile(kFileC, EFI_FV_FILETYPE_PEIM, {}),                  // 24 + 4 = 28
  };
  const std::vector<uint8_t> image = BuildFirmwareVolume(files, Options());

  struct Expected {
    size_t offset;
    uint32_t size;
  };
  // Each offset is the previous end rounded up to 8: 0x48 + 29 = 0x65 gives 0x68, while 0x68 + 40
  // = 0x90 is already aligned and leaves no gap. The sizes count header and sections but not the
  // gap that follows.
  const Expected expected[] = {{0x48, 29}, {0x68, 40}, {0x90, 28}};
  // The state 0x07 is stored as is when erased bits are 0 and complemented to 0xF8 when they are
  // 1.
  const uint8_t state = GetParam() ? 0xF8 : 0x07;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const size_t at = expected[i].offset;
    EXPECT_TRUE(bench::GuidEquals(GuidAt(image, at), files[i].name));
    EXPECT_EQ(HeaderSum(image, at, 24), 0) << "IntegrityCheck.Header balances the header";
    EXPECT_EQ(image[at + 17], 0xAA) << "IntegrityCheck.File without FFS_ATTRIB_CHECKSUM";
    EXPECT_EQ(image[at + 18], files[i].type);
    EXPECT_EQ(image[at + 19], 0) << "attributes";
    EXPECT_EQ(Le(image, at + 20, 3), expected[i].size);
    EXPECT_EQ(image[at + 23], state);
    // The one RAW section right behind the header.
    EXPECT_EQ(Le(image, at + 24, 3), expected[i].size - 24);
    EXPECT_EQ(image[at + 27], EFI_SECTION_RAW);
    // The third file has no data, so there the comparison is between two empty ranges and the
    // section is just its 4-byte header.
    const std::vector<uint8_t>& data = files[i].sections[0].data;
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at + 28),
                                   image.begin() + static_cast<std::ptrdiff_t>(at + 28 + data.size())),
              data);
  }
  // Gaps between files and the free space hold the erase byte.
  for (size_t i = 0x48 + 29; i < 0x68; ++i) EXPECT_EQ(image[i], EraseByte()) << "gap byte " << i;
  // The last file ends at 0x90 + 28 = 0xAC, and from there on the volume must be untouched.
  for (size_t i = 0x90 + 28; i < image.size(); ++i) ASSERT_EQ(image[i], EraseByte()) << "free byte " << i;
}

TEST_P(BuilderByPolarity, SectionsStartFourByteAlignedWithZeroGaps) {
  FfsFile file;
  file.name = kFileA;
  file.type = EFI_FV_FILETYPE_FREEFORM;
  // With 4-byte section headers these take 5, 6 and 7 bytes. The different lengths give gaps of
  // three and two bytes: 29 rounds up to 32, and 38 to 40. The last section ends at 47 and is not
  // padded.
  file.sections = {{EFI_SECTION_RAW, Bytes(1, 1)},
                   {EFI_SECTION_USER_INTERFACE, Bytes(2, 2)},
                   {EFI_SECTION_VERSION, Bytes(3, 3)}};
  const std::vector<uint8_t> image = BuildFirmwareVolume(std::vector{file}, Options());
  // Sections at file offsets 24 (5 bytes), 32 (6 bytes), 40 (7 bytes).
  const size_t file0 = 0x48;
  EXPECT_EQ(Le(image, file0 + 20, 3), 47u) << "the file ends with the last section";
  const size_t sectionAt[] = {24, 32, 40};
  for (size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE("section " + std::to_string(s));
    // Section s holds s + 1 bytes of data behind its 4-byte header, and its size field leaves out
    // the padding after it.
    EXPECT_EQ(Le(image, file0 + sectionAt[s], 3), 4 + s + 1);
    EXPECT_EQ(image[file0 + sectionAt[s] + 3], file.sections[s].type);
    EXPECT_EQ(image[file0 + sectionAt[s] + 4], file.sections[s].data[0]);
  }
  // Padding inside a file is zero for either polarity, unlike the gaps between files. Only the run
  // with erase byte 0xFF can tell the two apart.
  for (size_t gap : {size_t{29}, size_t{30}, size_t{31}, size_t{38}, size_t{39}}) {
    EXPECT_EQ(image[file0 + gap], 0) << "padding between sections at file offset " << gap;
  }
}

TEST_P(BuilderByPolarity, ChecksumAttributeBalancesTheData) {
  FfsFile file = OneSectionFile(kFileB, EFI_FV_FILETYPE_FREEFORM, Bytes(37, 0x5A));
  file.attributes = FFS_ATTRIB_CHECKSUM;
  const std::vector<uint8_t> image = BuildFirmwareVolume(std::vector{file}, Options());
  // Size bounds the summed range, so the erased bytes after the file stay out of the checksum.
  const size_t size = Le(image, 0x48 + 20, 3);
  // The sum starts with IntegrityCheck.File and adds all that follows the 24-byte header, section
  // headers included. The file header has its own checksum and is checked separately below.
  unsigned sum = image[0x48 + 17];
  for (size_t i = 24; i < size; ++i) sum += image[0x48 + i];
  EXPECT_EQ(sum & 0xFF, 0u);
  EXPECT_EQ(image[0x48 + 19], FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(HeaderSum(image, 0x48, 24), 0);
}

TEST_P(BuilderByPolarity, StateIsStoredForTheErasePolarity) {
  // The builder writes these states as given, although ParseFfsFile refuses a file in some of
  // them: 0x03 and 0x17 become 0xFC and 0xE8 under polarity one, the two bytes that ParseErrors
  // uses.
  for (const uint8_t state : {uint8_t{0x03}, uint8_t{0x17}, uint8_t{0x0F}}) {
    FfsFile file = OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, {});
    file.state = state;
    const std::vector<uint8_t> image = BuildFirmwareVolume(std::vector{file}, Options());
    // The complement is computed as an int, so the cast is needed to get back to one byte: 0x03
    // gives 0xFC.
    EXPECT_EQ(image[0x48 + 23], GetParam() ? static_cast<uint8_t>(~state) : state);
    EXPECT_EQ(HeaderSum(image, 0x48, 24), 0) << "the state is outside the header sum";
  }
}

// The bytes of a file must not depend on where it lies in the volume. One file carries a data
// checksum and the other the fixed 0xAA, so both forms are compared.
TEST_P(BuilderByPolarity, AFileBuiltAloneIsTheFileTheVolumeHolds) {
  FfsFile first = OneSectionFile(kFileA, EFI_FV_FILETYPE_FREEFORM, Bytes(13, 0x31));
  first.attributes = FFS_ATTRIB_CHECKSUM;
  const FfsFile second = OneSectionFile(kFileB, EFI_FV_FILETYPE_PEIM, Bytes(6, 0x42));
  const std::vector<uint8_t> image = BuildFirmwareVolume(std::vector{first, second}, Options());
  const std::vector<uint8_t> alone[] = {bench::BuildFfsFile(first, GetParam()),
                                        bench::BuildFfsFile(second, GetParam())};
  // 24 + 4 + 13 = 41 bytes at 0x48, the next file at the 8-byte boundary 0x78.
  ASSERT_EQ(alone[0].size(), 41u);
  ASSERT_EQ(alone[1].size(), 34u);
  const size_t at[] = {0x48, 0x78};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at[i]),
                                   image.begin() + static_cast<std::ptrdiff_t>(at[i] + alone[i].size())),
              alone[i])
        << "file " << i;
  }
}

TEST_P(BuilderByPolarity, ParsedFileIsBuiltBackByteForByte) {
  FfsFile file;
  file.name = kFileC;
  file.type = EFI_FV_FILETYPE_PEIM;
  file.attributes = FFS_ATTRIB_CHECKSUM;
  // The sizes make the parser cross padding and also an already aligned boundary: the sections
  // start at 24, 32, 328 and 336. The empty RAW section at the end shows that a section of only a
  // header is kept rather than dropped.
  file.sections = {{EFI_SECTION_PEI_DEPEX, {0x06, 0x08}},
                   {EFI_SECTION_PE32, Bytes(0x123, 9)},
                   {EFI_SECTION_USER_INTERFACE, {'A', 0, 0, 0}},
                   {EFI_SECTION_RAW, {}}};
  const std::vector<uint8_t> bytes = bench::BuildFfsFile(file, GetParam());
  const FfsFile parsed = bench::ParseFfsFile(bytes);
  EXPECT_TRUE(bench::GuidEquals(parsed.name, kFileC));
  EXPECT_EQ(parsed.type, EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(parsed.attributes, FFS_ATTRIB_CHECKSUM);
  // ParseFfsFile is not told the polarity. It has to accept both 0xF8 and 0x07 in the stored byte
  // and report the same state, or building the file again for either polarity would go wrong.
  EXPECT_EQ(parsed.state, 0x07) << "a complete, valid file whatever the polarity it was written for";
  ASSERT_EQ(parsed.sections.size(), file.sections.size());
  for (size_t i = 0; i < file.sections.size(); ++i) {
    EXPECT_EQ(parsed.sections[i].type, file.sections[i].type) << "section " << i;
    EXPECT_EQ(parsed.sections[i].data, file.sections[i].data) << "section " << i;
  }
  EXPECT_EQ(bench::BuildFfsFile(parsed, GetParam()), bytes);
  // Placed into a volume of the other polarity, only the state byte differs.
  std::vector<uint8_t> other = bench::BuildFfsFile(parsed, !GetParam());
  EXPECT_EQ(other[23], GetParam() ? 0x07 : 0xF8);
  // The state byte lies outside both checksums, so once it is copied over, the two files must
  // agree everywhere, checksum bytes included.
  other[23] = bytes[23];
  EXPECT_EQ(other, bytes);
}

TEST_P(BuilderByPolarity, NamedVolumeKeepsItsNameInAPadFileBehindTheHeader) {
  FirmwareVolumeOptions options = Options();
  // The first three fields are stored little-endian, so 0x5C7142A3 appears in the image as A3 42
  // 71 5C. The byte list further down spells this out without using GuidAt.
  options.name = EFI_GUID{0x5C7142A3, 0x73CC, 0x4BA9, {0xBB, 0xCA, 0x1F, 0x49, 0x80, 0x9F, 0x4C, 0x39}};
  const std::vector<uint8_t> image =
      BuildFirmwareVolume(std::vector{OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, Bytes(3, 1))}, options);
  EXPECT_EQ(Le(image, 48, 2), 0x48u) << "HeaderLength";
  // The extended header is the pad file's data itself, with no section header before it: 0x48 + 24
  // = 0x60. The offset counts from the start of the volume.
  EXPECT_EQ(Le(image, 52, 2), 0x60u) << "ExtHeaderOffset";
  unsigned sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum += static_cast<unsigned>(Le(image, i, 2));
  EXPECT_EQ(sum & 0xFFFF, 0u) << "16-bit header sum with the offset in it";
  // The pad file: name zero, type 0xF0, no attributes, 24 + 20 bytes.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(image[0x48 + i], 0) << "pad file name byte " << i;
  EXPECT_EQ(image[0x48 + 17], 0xAA);
  EXPECT_EQ(image[0x48 + 18], 0xF0);
  EXPECT_EQ(image[0x48 + 19], 0);
  EXPECT_EQ(Le(image, 0x48 + 20, 3), 0x2Cu);
  EXPECT_EQ(image[0x48 + 23], GetParam() ? 0xF8 : 0x07);
  EXPECT_EQ(HeaderSum(image, 0x48, 24), 0);
  // Its data, the extended header: FvName, ExtHeaderSize.
  const std::vector<uint8_t> name = {0xA3, 0x42, 0x71, 0x5C, 0xCC, 0x73, 0xA9, 0x4B,
                                     0xBB, 0xCA, 0x1F, 0x49, 0x80, 0x9F, 0x4C, 0x39};
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x60, image.begin() + 0x70), name);
  // 16 bytes of name and the 4-byte size field itself.
  EXPECT_EQ(Le(image, 0x70, 4), 20u);
  // The pad file ends at 0x48 + 44 = 0x74, and the next file is aligned to 0x78 like any other.
  for (size_t i = 0x74; i < 0x78; ++i) EXPECT_EQ(image[i], EraseByte()) << "gap byte " << i;
  EXPECT_TRUE(bench::GuidEquals(GuidAt(image, 0x78), kFileA)) << "the first file at 0x78";
  EXPECT_EQ(Le(image, 0x78 + 24, 3), 7u);
}

// The volume in use is the whole volume up to the end of its last file (or
// of its header and name), and the whole volume holds only the erase byte
// past it: with no files, files, and a name.
TEST_P(BuilderByPolarity, TheVolumeInUseEndsWithItsLastFile) {
  FirmwareVolumeOptions named = Options();
  named.name = EFI_GUID{0x5C7142A3, 0x73CC, 0x4BA9, {0xBB, 0xCA, 0x1F, 0x49, 0x80, 0x9F, 0x4C, 0x39}};
  const std::vector<FfsFile> files = {OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, Bytes(1, 0x10)),
                                      OneSectionFile(kFileB, EFI_FV_FILETYPE_FREEFORM, Bytes(12, 0x20))};
  struct Case {
    const char* name;
    std::vector<FfsFile> files;
    FirmwareVolumeOptions options;
    size_t inUse;  // 0x48 header; files of 29 and 40 bytes, the second at 0x68
  };
  // A name moves the files along by the aligned pad file: the first starts at 0x78 and ends at
  // 0x95, so the second starts at 0x98. Without files the end is not rounded up, which is why 0x48
  // + 44 stands as it is.
  const Case cases[] = {
      {"no files", {}, Options(), 0x48},
      {"two files", files, Options(), 0x68 + 40},
      {"named, no files", {}, named, 0x48 + 44},  // the pad file holding the name
      {"named, two files", files, named, 0x98 + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> whole = BuildFirmwareVolume(c.files, c.options);
    const std::vector<uint8_t> inUse = bench::BuildFirmwareVolumeInUse(c.files, c.options);
    // Both sizes are asserted before the comparisons, since the ranges below are valid only if the
    // part in use is no longer than the whole.
    ASSERT_EQ(inUse.size(), c.inUse);
    ASSERT_EQ(whole.size(), c.options.size);
    // The header is compared as well, so the shorter image still has to state the full volume size
    // in FvLength.
    EXPECT_TRUE(std::equal(inUse.begin(), inUse.end(), whole.begin()));
    EXPECT_TRUE(std::all_of(whole.begin() + static_cast<std::ptrdiff_t>(inUse.size()), whole.end(),
                            [this](uint8_t b) { return b == EraseByte(); }));
  }
}

// Bool() supplies false and true, and the lambda turns them into the suffixes Zero and One, naming
// the value of an erased bit.
INSTANTIATE_TEST_SUITE_P(ErasePolarity, BuilderByPolarity, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "One" : "Zero"; });

TEST(Builder, LargeFileHeaderCarriesTheExtendedSize) {
  FfsFile file = OneSectionFile(kFileC, EFI_FV_FILETYPE_FREEFORM, Bytes(9, 0x40));
  file.attributes = FFS_ATTRIB_LARGE_FILE;
  FirmwareVolumeOptions options;
  options.size = 0x2000;
  // The large form is accepted only in an FFS3 volume; the LargeFileOutsideFfs3 case below checks
  // the refusal.
  options.fileSystem = kFfs3;
  const std::vector<uint8_t> image = BuildFirmwareVolume(std::vector{file}, options);
  EXPECT_TRUE(bench::GuidEquals(GuidAt(image, 16), kFfs3));
  EXPECT_EQ(Le(image, 0x48 + 20, 3), 0u) << "Size is 0 in the large form";
  EXPECT_EQ(Le(image, 0x48 + 24, 8), 32u + 4 + 9) << "ExtendedSize";
  EXPECT_EQ(HeaderSum(image, 0x48, 32), 0) << "the sum covers the 32-byte header";
  EXPECT_EQ(Le(image, 0x48 + 32, 3), 13u) << "the section follows the 32-byte header";
  // The data starts after the 32-byte file header and the 4-byte section header, at file offset
  // 36.
  EXPECT_EQ(image[0x48 + 36], 0x40);
}

TEST(Builder, FileMayEndExactlyAtTheVolumeEnd) {
  // 0x1000 - 0x48 - 28 bytes of data: the file runs to the last byte.
  const std::vector<FfsFile> files = {OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, Bytes(0x1000 - 0x48 - 28, 0))};
  FirmwareVolumeOptions options;
  options.size = 0x1000;
  const std::vector<uint8_t> image = BuildFirmwareVolume(files, options);
  EXPECT_EQ(Le(image, 0x48 + 20, 3), 0x1000u - 0x48);
}

// The name becomes part of the test's name, so it must be unique within the list and made of
// letters, digits and underscores.
struct BuildErrorCase {
  const char* name;
  std::vector<FfsFile> files;
  FirmwareVolumeOptions options;
};

class BuildErrors : public ::testing::TestWithParam<BuildErrorCase> {};

// Only the exception type is checked, not which rule was broken. Each case therefore has to be
// right in all but the one respect it is named for.
TEST_P(BuildErrors, Throw) {
  EXPECT_THROW(BuildFirmwareVolume(GetParam().files, GetParam().options), FirmwareVolumeError);
}

FirmwareVolumeOptions Sized(uint32_t size, uint32_t blockSize = 0x1000) {
  FirmwareVolumeOptions options;
  options.size = size;
  options.blockSize = blockSize;
  return options;
}

FirmwareVolumeOptions Ffs3(FirmwareVolumeOptions options) {
  options.fileSystem = kFfs3;
  return options;
}

FfsFile WithAttributes(FfsFile file, uint8_t attributes) {
  file.attributes = attributes;
  return file;
}

// Each section can fit its own 24-bit size while the file as a whole does not. With 0x800000 bytes
// each, a section is 0x800004 bytes and the file 24 + 2 * 0x800004 = 0x1000020, beyond 0xFFFFFF.
FfsFile TwoSections(size_t eachSize) {
  FfsFile file;
  file.name = kFileA;
  file.sections = {{EFI_SECTION_RAW, std::vector<uint8_t>(eachSize)},
                   {EFI_SECTION_RAW, std::vector<uint8_t>(eachSize)}};
  return file;
}

// The sizes sit close to the limits. A volume of 0x40 is a whole block but shorter than the 0x48
// header. In SecondFileDoesNotFit the first file ends at 0x864, so the second starts at 0x868 and
// would end at 0x1084. The oversized section is 0xFFFFFC + 4 = 0x1000000 bytes, one more than its
// size field can hold. The 0x2000000 volumes are large enough that running out of room cannot be
// the cause of the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildErrors,
    ::testing::Values(
        BuildErrorCase{"SizeNotAMultipleOfTheBlock", {}, Sized(0x1800)},
        BuildErrorCase{"BlockSizeZero", {}, Sized(0x1000, 0)},
        BuildErrorCase{"NoRoomForTheHeader", {}, Sized(0x40, 0x40)},
        // One byte more than FileMayEndExactlyAtTheVolumeEnd.
        BuildErrorCase{"FileOneByteTooLarge",
                       {OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(0x1000 - 0x48 - 27))},
                       Sized(0x1000)},
        BuildErrorCase{"SecondFileDoesNotFit",
                       {OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(0x800)),
                        OneSectionFile(kFileB, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(0x800))},
                       Sized(0x1000)},
        // In a large file, so that only the section's own size can overflow.
        BuildErrorCase{"SectionBeyond24Bits",
                       {WithAttributes(OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(0xFFFFFC)),
                                       FFS_ATTRIB_LARGE_FILE)},
                       Ffs3(Sized(0x2000000))},
        BuildErrorCase{"FileBeyond24Bits", {TwoSections(0x800000)}, Sized(0x2000000)},
        BuildErrorCase{"DataAlignmentAttribute",
                       {WithAttributes(OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, {}), 0x08)},
                       Sized(0x1000)},
        BuildErrorCase{"LargeFileOutsideFfs3",
                       {WithAttributes(OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, {}), FFS_ATTRIB_LARGE_FILE)},
                       Sized(0x1000)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Builder, ANamedVolumeNeedsRoomForItsPadFile) {
  FirmwareVolumeOptions options = Sized(0x40, 0x40);
  options.name = kFileB;
  EXPECT_THROW(BuildFirmwareVolume({}, options), FirmwareVolumeError);
  // The pad file ends at 0x48 + 44 = 0x74, which leaves four bytes. The block size equals the
  // volume size so that the size is a whole number of blocks.
  options = Sized(0x78, 0x78);
  options.name = kFileB;
  EXPECT_EQ(BuildFirmwareVolume({}, options).size(), 0x78u) << "the pad file may end the volume";
}

// Files that ParseFfsFile refuses, each made from a good one by one change.
// The good file: a FREEFORM file without the checksum attribute, a RAW
// section of 5 bytes at 24, three zero padding bytes, a RAW section of 6
// bytes at 32: 38 bytes.
std::vector<uint8_t> GoodFile() {
  FfsFile file;
  file.name = kFileB;
  file.type = EFI_FV_FILETYPE_FREEFORM;
  file.sections = {{EFI_SECTION_RAW, Bytes(1, 0x11)}, {EFI_SECTION_RAW, Bytes(2, 0x22)}};
  return bench::BuildFfsFile(file);
}

// Sets IntegrityCheck.Header again after a change to the header.
void Rebalance(std::vector<uint8_t>& bytes) {
  // HeaderSum includes byte 16, so the old checksum has to be cleared first or it would be counted
  // in the new one. If the other bytes sum to 0x5C, 0xA4 is stored and the total is 0 modulo 256.
  // This covers only the 24-byte header.
  bytes[16] = 0;
  bytes[16] = static_cast<uint8_t>(-HeaderSum(bytes, 0, 24));
}

// A plain function pointer is enough, as the lambdas in the list capture nothing.
struct ParseErrorCase {
  const char* name;
  void (*change)(std::vector<uint8_t>&);
};

class ParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrors, Throw) {
  std::vector<uint8_t> bytes = GoodFile();
  // The changes write to fixed offsets such as 30 and 32, so the layout must be the expected one
  // before they run.
  ASSERT_EQ(bytes.size(), 38u);
  // Without this check, a parser that refused every file would pass all the cases.
  ASSERT_NO_THROW(bench::ParseFfsFile(bytes)) << "the file before the change";
  GetParam().change(bytes);
  EXPECT_THROW(bench::ParseFfsFile(bytes), FirmwareVolumeError);
}

// Bytes 17 and 23 lie outside the header sum, and without the checksum attribute no sum covers the
// sections, so changes there need no Rebalance. Changes to the attributes or the size do, or the
// header checksum would be refused before the intended rule is tested. For the section at 32, a
// size of 7 ends at 39 in a file of 38 bytes, and a size of 3 is less than its 4-byte header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrors,
    ::testing::Values(
        ParseErrorCase{"ShorterThanAHeader", [](std::vector<uint8_t>& b) { b.resize(20); }},
        ParseErrorCase{"OneByteMissing", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        ParseErrorCase{"OneByteTooMany", [](std::vector<uint8_t>& b) { b.push_back(0); }},
        ParseErrorCase{"HeaderChecksum", [](std::vector<uint8_t>& b) { b[3] ^= 1; }},
        ParseErrorCase{"FixedChecksumNotAA", [](std::vector<uint8_t>& b) { b[17] = 0xAB; }},
        ParseErrorCase{"DataChecksumWithTheAttribute",
                       [](std::vector<uint8_t>& b) {
                         // The bytes from 24 on sum to 0x99, so the balancing value would be 0x67
                         // and the 0xAA left in place is wrong.
                         b[19] = FFS_ATTRIB_CHECKSUM;  // IntegrityCheck.File stays 0xAA
                         Rebalance(b);
                       }},
        ParseErrorCase{"StateOfAHalfWrittenFile", [](std::vector<uint8_t>& b) { b[23] = 0xFC; }},
        ParseErrorCase{"StateOfADeletedFile", [](std::vector<uint8_t>& b) { b[23] = 0xE8; }},
        ParseErrorCase{"NonZeroPadding", [](std::vector<uint8_t>& b) { b[30] = 1; }},
        ParseErrorCase{"SectionBeyondTheFile", [](std::vector<uint8_t>& b) { b[32] = 7; }},
        ParseErrorCase{"SectionShorterThanItsHeader", [](std::vector<uint8_t>& b) { b[32] = 3; }},
        ParseErrorCase{"ExtendedSectionSize",
                       [](std::vector<uint8_t>& b) { b[32] = b[33] = b[34] = 0xFF; }},
        ParseErrorCase{"DataAlignmentAttribute",
                       [](std::vector<uint8_t>& b) {
                         b[19] = 0x08;
                         Rebalance(b);
                       }},
        ParseErrorCase{"TrailingBytesAfterTheLastSection",
                       [](std::vector<uint8_t>& b) {
                         // The section ends at 38, so two zeros up to 40 look just like padding
                         // before another section. Size is raised to 40 to match the new length,
                         // which leaves the missing section as the only thing wrong.
                         b.insert(b.end(), {0, 0});
                         b[20] = 40;
                         Rebalance(b);
                       }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Builder, SectionOfExactly24BitsIsAccepted) {
  // The largest section: 0xFFFFFF bytes with its header; the file is then
  // 0xFFFFFF + 24 bytes and needs the large form.
  FfsFile file = OneSectionFile(kFileA, EFI_FV_FILETYPE_RAW, std::vector<uint8_t>(0xFFFFFB));
  file.attributes = FFS_ATTRIB_LARGE_FILE;
  // The file takes 0xFFFFFF + 32 = 0x100001F bytes and ends at 0x1000067, inside a volume that is
  // a multiple of 0x1000.
  FirmwareVolumeOptions options = Sized(0x1010000);
  options.fileSystem = kFfs3;
  const std::vector<uint8_t> image = BuildFirmwareVolume(std::vector{file}, options);
  EXPECT_EQ(Le(image, 0x48 + 32, 3), 0xFFFFFFu);
  EXPECT_EQ(Le(image, 0x48 + 24, 8), 0xFFFFFFu + 32);
}

struct GuidTextCase {
  const char* text;
  bool valid;
};

class GuidText : public ::testing::TestWithParam<GuidTextCase> {};

TEST_P(GuidText, Parses) {
  const std::optional<EFI_GUID> guid = bench::GuidFromString(GetParam().text);
  // Stops on a mismatch, while a text that is rightly refused goes on with no GUID to compare. The
  // valid texts must all spell kFileA.
  ASSERT_EQ(guid.has_value(), GetParam().valid);
  if (guid) {
    EXPECT_TRUE(bench::GuidEquals(*guid, kFileA));
  }
}

// Both letter cases are accepted. The text with the moved hyphen and the one in braces still have
// 36 characters, so checking the length alone would let them through.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuidText,
    ::testing::Values(GuidTextCase{"9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3", true},
                      GuidTextCase{"9a1e0c57-9fa9-437b-84e6-8254fef3ace3", true},
                      GuidTextCase{"9A1E0C57-9FA9-437B-84E6-8254FEF3ACE", false},
                      GuidTextCase{"9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3 ", false},
                      GuidTextCase{"9A1E0C57-9FA9-437B-84E68-254FEF3ACE3", false},
                      GuidTextCase{"9A1E0C57-9FA9-437B-84E6-8254FEF3ACEG", false},
                      GuidTextCase{"{9A1E0C57-9FA9-437B-84E6-8254FEF3AC}", false},
                      GuidTextCase{"", false}));

TEST(Guid, FormatsInRegistryFormAndRoundTrips) {
  // The expected form has upper-case digits and no braces.
  EXPECT_EQ(bench::GuidToString(kFileC), "F1004391-BE0F-40F0-94A6-7C45154C9114");
  const std::optional<EFI_GUID> back = bench::GuidFromString(bench::GuidToString(kFileB));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(bench::GuidEquals(*back, kFileB));
}

TEST(Guid, EqualityLooksAtEveryByte) {
  // The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding, so flipping a bit in any byte of the
  // object changes the GUID's value.
  for (size_t byte = 0; byte < sizeof(EFI_GUID); ++byte) {
    EFI_GUID other = kFileA;
    reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
    EXPECT_FALSE(bench::GuidEquals(kFileA, other)) << "byte " << byte;
  }
  // Compares with a separate copy, so equality has to rest on the value and not on the address.
  EXPECT_TRUE(bench::GuidEquals(kFileA, EFI_GUID(kFileA)));
}

}  // namespace
