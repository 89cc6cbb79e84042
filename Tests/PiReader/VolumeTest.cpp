// The PI reader's volume check and file walk on volumes built by the bench's
// builder and then damaged one field at a time: each corruption gives its own
// reason, each size that would overflow ends the walk, and every walk ends
// with its files inside the volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "PiReader/Volume.h"

namespace {

using pi_reader::FileCheck;
using pi_reader::VolumeCheck;

// Offsets of the volume and file headers, written out as the layouts give them.
constexpr size_t kFvLength = 32, kSignature = 40, kHeaderLength = 48, kChecksum = 50, kExtHeaderOffset = 52,
                 kRevision = 55, kBlockMap = 56;
constexpr size_t kFirstFile = 0x48;
constexpr size_t kFileState = 23, kFileSize = 20, kFileHeaderSum = 16, kExtendedSize = 24;
constexpr uint32_t kVolumeSize = 0x4000, kBlockSize = 0x1000;
// {5473C07A-3DCB-4DCA-BD6F-1E9689E7349A}
constexpr EFI_GUID kFfs3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

using Image = std::vector<uint8_t>;

void Put(Image& image, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint64_t Get(const Image& image, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | image[at + i - 1];
  return value;
}

// The header sum made right again after an edit.
void FixVolumeChecksum(Image& image) {
  Put(image, kChecksum, 0, 2);
  const size_t length = std::min<size_t>(Get(image, kHeaderLength, 2), image.size()) & ~size_t{1};
  uint16_t sum = 0;
  for (size_t i = 0; i < length; i += 2) sum = static_cast<uint16_t>(sum + Get(image, i, 2));
  Put(image, kChecksum, static_cast<uint16_t>(-sum), 2);
}

void FixFileHeaderSum(Image& image, size_t file, size_t headerSize = 24) {
  image[file + kFileHeaderSum] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < headerSize; ++i) {
    if (i != kFileState && i != kFileHeaderSum + 1) sum = static_cast<uint8_t>(sum + image[file + i]);
  }
  image[file + kFileHeaderSum] = static_cast<uint8_t>(-sum);
}

bench::FfsFile File(uint8_t n, size_t dataSize = 13, uint8_t attributes = 0) {
  bench::FfsFile file;
  file.name = {0xF11E0000u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0, 0, 0, n}};
  file.type = EFI_FV_FILETYPE_FREEFORM;
  file.attributes = attributes;
  file.sections.push_back({EFI_SECTION_RAW, std::vector<uint8_t>(dataSize, static_cast<uint8_t>(0x30 + n))});
  return file;
}

// Three files of 13, 40 and 7 data bytes: at 0x48, 0x78 and 0xC0.
constexpr size_t kSecond = 0x78;

bench::FirmwareVolumeOptions Options(uint32_t size = kVolumeSize) {
  bench::FirmwareVolumeOptions options;
  options.size = size;
  options.blockSize = kBlockSize;
  return options;
}

Image Volume(std::vector<bench::FfsFile> files = {File(1), File(2, 40), File(3, 7)},
             bench::FirmwareVolumeOptions options = Options()) {
  return bench::BuildFirmwareVolume(files, options);
}

// A buffer exactly the image's bytes long, so the sanitizer build sees any
// read past them.
struct Held {
  explicit Held(const Image& image) : bytes(std::make_unique<uint8_t[]>(image.size())), size(image.size()) {
    std::memcpy(bytes.get(), image.data(), image.size());
  }
  pi_reader::PI_BYTES Bytes() const { return pi_reader::BytesInMemory(bytes.get(), size); }
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

struct Entry {
  FileCheck check;
  uint64_t offset;
};

// Walks the whole volume, checking what holds for any contents: each entry
// lies inside the volume, each step moves forward, the walk ends within the
// volume's length in 8-byte steps, and the end repeats once reached.
std::vector<Entry> Walk(const Image& image) {
  Held held(image);
  pi_reader::VOLUME_INFO volume{};
  EXPECT_EQ(pi_reader::CheckVolume(held.Bytes(), &volume), VolumeCheck::Valid);
  pi_reader::FILE_WALK walk;
  pi_reader::StartFileWalk(&walk, held.Bytes(), volume);
  std::vector<Entry> entries;
  uint64_t last = 0;
  for (uint64_t step = 0; step <= volume.Length / 8 + 1; ++step) {
    pi_reader::FILE_INFO file{};
    const FileCheck check = pi_reader::NextFile(&walk, &file);
    EXPECT_EQ(file.Check, check);
    entries.push_back({check, file.Offset});
    if (pi_reader::EndsWalk(check)) {
      pi_reader::FILE_INFO again{};
      EXPECT_EQ(pi_reader::NextFile(&walk, &again), check) << "the end does not repeat";
      return entries;
    }
    EXPECT_TRUE(step == 0 || file.Offset > last) << "no progress at 0x" << std::hex << file.Offset;
    EXPECT_LE(file.Offset + file.HeaderSize, volume.Length);
    EXPECT_LE(file.Offset + file.Size, volume.Length);
    last = file.Offset;
  }
  ADD_FAILURE() << "the walk did not end";
  return entries;
}

std::vector<FileCheck> Checks(const std::vector<Entry>& entries) {
  std::vector<FileCheck> checks;
  for (const Entry& e : entries) checks.push_back(e.check);
  return checks;
}

struct VolumeCase {
  const char* name;
  std::function<void(Image&)> damage;
  VolumeCheck check;
  const char* reason;
};

class VolumeTable : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeTable, GivesItsReason) {
  Image image = Volume();
  GetParam().damage(image);
  Held held(image);
  pi_reader::VOLUME_INFO volume{};
  EXPECT_EQ(pi_reader::CheckVolume(held.Bytes(), &volume), GetParam().check);
  EXPECT_STREQ(pi_reader::VolumeCheckName(GetParam().check), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeTable,
    ::testing::Values(
        VolumeCase{"Intact", [](Image&) {}, VolumeCheck::Valid, "volume-valid"},
        VolumeCase{"NoSignature", [](Image& b) { b[kSignature] = 'X'; }, VolumeCheck::NoSignature,
                   "volume-no-signature"},
        VolumeCase{"ShorterThanTheFixedHeader", [](Image& b) { b.resize(40); }, VolumeCheck::NoSignature,
                   "volume-no-signature"},
        VolumeCase{"FlippedByteInTheHeader", [](Image& b) { b[16] ^= 0x01; }, VolumeCheck::BadChecksum,
                   "volume-checksum"},
        VolumeCase{"RevisionOne",
                   [](Image& b) {
                     b[kRevision] = 1;
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::UnsupportedRevision, "volume-revision"},
        VolumeCase{"HeaderLengthOdd",
                   [](Image& b) {
                     Put(b, kHeaderLength, 0x49, 2);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadHeaderLength, "volume-header-length"},
        VolumeCase{"HeaderLengthWithoutRoomForTheBlockMap",
                   [](Image& b) {
                     Put(b, kHeaderLength, 0x40, 2);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadHeaderLength, "volume-header-length"},
        // The length that, added to a flash address in 64 bits, wrapped the
        // QEMU platform's walk back onto the same volume.
        VolumeCase{"LengthNearTwoToThe64",
                   [](Image& b) {
                     Put(b, kFvLength, 0xFFFFFFFFFFFF8000ull, 8);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadLength, "volume-length"},
        VolumeCase{"LengthPastTheBytesThereAre",
                   [](Image& b) {
                     Put(b, kFvLength, kVolumeSize + 8, 8);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadLength, "volume-length"},
        VolumeCase{"LengthBelowTheHeader",
                   [](Image& b) {
                     Put(b, kFvLength, 0x40, 8);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadLength, "volume-length"},
        VolumeCase{"BlockMapShortOfTheLength",
                   [](Image& b) {
                     Put(b, kBlockMap, kVolumeSize / kBlockSize - 1, 4);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadBlockMap, "volume-block-map"},
        VolumeCase{"BlockMapEntryOfNoBlocks",
                   [](Image& b) {
                     Put(b, kBlockMap, 0, 4);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadBlockMap, "volume-block-map"},
        VolumeCase{"BlockMapWithoutTerminatorInTheHeader",
                   [](Image& b) {
                     Put(b, kBlockMap, kVolumeSize / kBlockSize / 2, 4);
                     Put(b, kBlockMap + 8, kVolumeSize / kBlockSize / 2, 4);
                     Put(b, kBlockMap + 12, kBlockSize, 4);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadBlockMap, "volume-block-map"},
        VolumeCase{"ExtendedHeaderInsideTheHeader",
                   [](Image& b) {
                     Put(b, kExtHeaderOffset, 0x20, 2);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadExtHeader, "volume-extended-header"},
        VolumeCase{"ExtendedHeaderPastTheVolume",
                   [](Image& b) {
                     Put(b, kExtHeaderOffset, 0xFFF8, 2);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadExtHeader, "volume-extended-header"},
        // ExtHeaderSize (16 bytes into the extended header at 0x60) of
        // 2^32-1 and of less than the extended header itself.
        VolumeCase{"ExtendedHeaderSizeAllOnes",
                   [](Image& b) {
                     Put(b, kExtHeaderOffset, 0x60, 2);
                     Put(b, 0x70, 0xFFFFFFFF, 4);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadExtHeader, "volume-extended-header"},
        VolumeCase{"ExtendedHeaderSizeBelowItsHeader",
                   [](Image& b) {
                     Put(b, kExtHeaderOffset, 0x60, 2);
                     Put(b, 0x70, 4, 4);
                     FixVolumeChecksum(b);
                   },
                   VolumeCheck::BadExtHeader, "volume-extended-header"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(VolumeHeader, ReportsTheLayoutItChecked) {
  bench::FirmwareVolumeOptions options = Options();
  options.erasePolarity = false;
  options.fileSystem = kFfs3;
  options.name = EFI_GUID{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const Image image = Volume({File(1)}, options);
  Held held(image);
  pi_reader::VOLUME_INFO volume{};
  ASSERT_EQ(pi_reader::CheckVolume(held.Bytes(), &volume), VolumeCheck::Valid);
  EXPECT_EQ(volume.Length, kVolumeSize);
  EXPECT_EQ(volume.HeaderLength, 0x48u);
  EXPECT_EQ(volume.FirstFile, 0x48u);  // the pad file that holds the extended header
  EXPECT_FALSE(volume.ErasePolarity);
  EXPECT_EQ(volume.System, pi_reader::FileSystem::Ffs3);
  EXPECT_EQ(Checks(Walk(image)), (std::vector<FileCheck>{FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}));
}

// An extended header right behind the volume header, in no file, is stepped
// over: the walk starts behind it.
TEST(VolumeHeader, AnExtendedHeaderOutsideAnyFileIsSteppedOver) {
  Image image = Volume({File(1)});
  Image moved(image.begin(), image.begin() + kFirstFile);
  const uint8_t ext[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 0, 0, 0};
  moved.insert(moved.end(), ext, ext + sizeof ext);
  moved.resize(0x60, 0xFF);
  moved.insert(moved.end(), image.begin() + kFirstFile, image.end() - 0x18);
  Put(moved, kExtHeaderOffset, kFirstFile, 2);
  FixVolumeChecksum(moved);
  const std::vector<Entry> entries = Walk(moved);
  ASSERT_EQ(Checks(entries), (std::vector<FileCheck>{FileCheck::Valid, FileCheck::FreeSpace}));
  EXPECT_EQ(entries[0].offset, 0x60u);
}

struct WalkCase {
  const char* name;
  std::function<Image()> image;
  std::vector<FileCheck> checks;
};

class WalkTable : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTable, GivesEachFileItsCheckAndEnds) { EXPECT_EQ(Checks(Walk(GetParam().image())), GetParam().checks); }

// The state byte of a file as an erase polarity of 1 stores it.
Image WithState(Image image, size_t file, uint8_t state) {
  image[file + kFileState] = static_cast<uint8_t>(~state);
  return image;
}

Image Ffs3Volume(std::vector<bench::FfsFile> files) {
  bench::FirmwareVolumeOptions options = Options();
  options.fileSystem = kFfs3;
  return Volume(std::move(files), options);
}

// A large file at the first file's place whose ExtendedSize says `size`.
Image LargeFileOfSize(uint64_t size) {
  Image image = Ffs3Volume({File(1, 13, FFS_ATTRIB_LARGE_FILE), File(2)});
  Put(image, kFirstFile + kExtendedSize, size, 8);
  FixFileHeaderSum(image, kFirstFile, 32);
  return image;
}

constexpr uint8_t kComplete = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

INSTANTIATE_TEST_SUITE_P(
    Cases, WalkTable,
    ::testing::Values(
        WalkCase{"Intact", [] { return Volume(); },
                 {FileCheck::Valid, FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}},
        WalkCase{"ErasePolarityZero",
                 [] {
                   bench::FirmwareVolumeOptions options = Options();
                   options.erasePolarity = false;
                   return Volume({File(1), File(2)}, options);
                 },
                 {FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}},
        // One file fills the volume to its last byte: no free space behind it.
        WalkCase{"FilledToTheEnd", [] { return Volume({File(1, 0x1000 - 0x48 - 28)}, Options(0x1000)); },
                 {FileCheck::Valid, FileCheck::EndOfVolume}},
        WalkCase{"Deleted", [] { return WithState(Volume(), kSecond, kComplete | EFI_FILE_DELETED); },
                 {FileCheck::Valid, FileCheck::Deleted, FileCheck::Valid, FileCheck::FreeSpace}},
        WalkCase{"MarkedForUpdateIsHandedOut",
                 [] { return WithState(Volume(), kSecond, kComplete | EFI_FILE_MARKED_FOR_UPDATE); },
                 {FileCheck::Valid, FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}},
        WalkCase{"DataNotYetValid",
                 [] { return WithState(Volume(), kSecond, EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID); },
                 {FileCheck::Valid, FileCheck::DataNotValid, FileCheck::Valid, FileCheck::FreeSpace}},
        // A header still being written is stepped over by 24 bytes, its size
        // untrusted; a file of no sections is its header alone.
        WalkCase{"HeaderUnderConstruction",
                 [] {
                   bench::FfsFile empty = File(2);
                   empty.sections.clear();
                   return WithState(Volume({File(1), empty, File(3)}), kSecond, EFI_FILE_HEADER_CONSTRUCTION);
                 },
                 {FileCheck::Valid, FileCheck::HeaderNotValid, FileCheck::Valid, FileCheck::FreeSpace}},
        WalkCase{"NoStateBit", [] { return WithState(Volume(), kSecond, 0); }, {FileCheck::Valid, FileCheck::BadState}},
        WalkCase{"ReservedStateBit", [] { return WithState(Volume(), kSecond, kComplete | 0x40); },
                 {FileCheck::Valid, FileCheck::BadState}},
        WalkCase{"FlippedHeaderByte",
                 [] {
                   Image image = Volume();
                   image[kSecond + 3] ^= 0x10;
                   return image;
                 },
                 {FileCheck::Valid, FileCheck::BadHeaderChecksum}},
        WalkCase{"ChecksummedDataIntact", [] { return Volume({File(1), File(2, 40, FFS_ATTRIB_CHECKSUM), File(3)}); },
                 {FileCheck::Valid, FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}},
        // The fault the QEMU platform dispatched: a flipped byte in the data
        // of a file that asks for its data to be checked.
        WalkCase{"ChecksummedDataFlipped",
                 [] {
                   Image image = Volume({File(1), File(2, 40, FFS_ATTRIB_CHECKSUM), File(3)});
                   image[kSecond + 24 + 4 + 17] ^= 0x01;
                   return image;
                 },
                 {FileCheck::Valid, FileCheck::BadDataChecksum, FileCheck::Valid, FileCheck::FreeSpace}},
        // Without FFS_ATTRIB_CHECKSUM the data is not summed.
        WalkCase{"UncheckedDataFlipped",
                 [] {
                   Image image = Volume();
                   image[kSecond + 24 + 4 + 17] ^= 0x01;
                   return image;
                 },
                 {FileCheck::Valid, FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}},
        WalkCase{"SizeBelowTheHeader",
                 [] {
                   Image image = Volume();
                   Put(image, kSecond + kFileSize, 0x10, 3);
                   FixFileHeaderSum(image, kSecond);
                   return image;
                 },
                 {FileCheck::Valid, FileCheck::BadSize}},
        WalkCase{"SizePastTheVolume",
                 [] {
                   Image image = Volume();
                   Put(image, kSecond + kFileSize, kVolumeSize - kSecond + 1, 3);
                   FixFileHeaderSum(image, kSecond);
                   return image;
                 },
                 {FileCheck::Valid, FileCheck::BadSize}},
        // A deleted file's size is trusted for the step but still bounded.
        WalkCase{"DeletedWithSizePastTheVolume",
                 [] {
                   Image image = WithState(Volume(), kSecond, kComplete | EFI_FILE_DELETED);
                   Put(image, kSecond + kFileSize, 0xFFFFFF, 3);
                   return image;
                 },
                 {FileCheck::Valid, FileCheck::BadSize}},
        WalkCase{"LargeFileInFfs3",
                 [] { return Ffs3Volume({File(1, 13, FFS_ATTRIB_LARGE_FILE), File(2)}); },
                 {FileCheck::Valid, FileCheck::Valid, FileCheck::FreeSpace}},
        // The two sizes that wrapped the QEMU platform's offset + size.
        WalkCase{"LargeFileSizeAllOnes", [] { return LargeFileOfSize(~uint64_t{0}); },
                 {FileCheck::BadSize}},
        WalkCase{"LargeFileSizeTwoToThe64LessEight", [] { return LargeFileOfSize(~uint64_t{0} - 7); },
                 {FileCheck::BadSize}},
        WalkCase{"LargeFileSizeBelowItsHeader", [] { return LargeFileOfSize(24); }, {FileCheck::BadSize}},
        // In FFS2 the attribute means nothing: the 24-bit Size (0 in a large
        // file's header) counts.
        WalkCase{"LargeFileAttributeInFfs2",
                 [] {
                   Image image = Ffs3Volume({File(1, 13, FFS_ATTRIB_LARGE_FILE)});
                   const EFI_GUID ffs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
                   std::memcpy(image.data() + 16, &ffs2, sizeof ffs2);
                   FixVolumeChecksum(image);
                   return image;
                 },
                 {FileCheck::BadSize}},
        WalkCase{"UnknownFileSystem",
                 [] {
                   Image image = Volume();
                   image[16] ^= 0xFF;
                   FixVolumeChecksum(image);
                   return image;
                 },
                 {FileCheck::UnknownFileSystem}}),
    [](const auto& test) { return std::string(test.param.name); });

// The words reports carry for each check, as rvbench shows them.
TEST(CheckNames, AreTheReportsWords) {
  const std::pair<FileCheck, const char*> kFiles[] = {
      {FileCheck::Valid, "file-valid"},
      {FileCheck::Deleted, "file-deleted"},
      {FileCheck::DataNotValid, "file-data-not-valid"},
      {FileCheck::HeaderNotValid, "file-header-not-valid"},
      {FileCheck::BadDataChecksum, "file-data-checksum"},
      {FileCheck::FreeSpace, "free-space"},
      {FileCheck::EndOfVolume, "end-of-volume"},
      {FileCheck::BadState, "file-state"},
      {FileCheck::BadSize, "file-size"},
      {FileCheck::BadHeaderChecksum, "file-header-checksum"},
      {FileCheck::UnknownFileSystem, "unknown-file-system"},
  };
  for (const auto& [check, name] : kFiles) EXPECT_STREQ(pi_reader::FileCheckName(check), name);
  EXPECT_FALSE(pi_reader::IsRejection(FileCheck::Valid));
  EXPECT_FALSE(pi_reader::IsRejection(FileCheck::FreeSpace));
  EXPECT_FALSE(pi_reader::IsRejection(FileCheck::EndOfVolume));
  EXPECT_TRUE(pi_reader::IsRejection(FileCheck::Deleted));
  EXPECT_TRUE(pi_reader::IsRejection(FileCheck::BadSize));
}

}  // namespace
