// FfsFindNextVolume and FfsFindNextFile of the bench's PEI Foundation over
// volumes built with BuildFirmwareVolume and programmed into flash, including
// volumes damaged on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Bench/Cpu/Processor.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Memory/Flash.h"
#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/MemoryMap.h"
#include "Bench/Pei/PeiFoundation.h"
#include "Bench/Trace/Trace.h"

namespace {

using bench::FfsFile;
using bench::FirmwareVolumeOptions;
namespace memory_map = bench::memory_map;

constexpr uint32_t kVolume0 = 0xFFE00000;
constexpr uint32_t kVolume1 = 0xFFF00000;
constexpr uint32_t kFirstFile = 0x48;

constexpr EFI_GUID NameOf(uint8_t n) { return {0xC0FFEE00u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0, 0, 0, n}}; }

FfsFile File(uint8_t n, uint8_t type = EFI_FV_FILETYPE_FREEFORM, size_t dataSize = 13) {
  FfsFile file;
  file.name = NameOf(n);
  file.type = type;
  file.sections.push_back({EFI_SECTION_RAW, std::vector<uint8_t>(dataSize, n)});
  return file;
}

FfsFile WithState(FfsFile file, uint8_t state) {
  file.state = state;
  return file;
}

// The offset of each file in a built volume: 0x48, then each next one behind
// the previous one's size rounded up to 8.
std::vector<uint32_t> Offsets(const std::vector<uint8_t>& image, size_t count) {
  std::vector<uint32_t> offsets;
  uint32_t at = kFirstFile;
  for (size_t i = 0; i < count; ++i) {
    offsets.push_back(at);
    const uint32_t size = image[at + 20] | (image[at + 21] << 8) | (image[at + 22] << 16);
    at += (size + 7) & ~7u;
  }
  return offsets;
}

// Sets IntegrityCheck.Header again after a header was edited.
void RebalanceFileHeader(std::vector<uint8_t>& image, uint32_t at, uint32_t headerSize = 24) {
  image[at + 16] = 0;
  unsigned sum = 0;
  for (uint32_t i = 0; i < headerSize; ++i) {
    if (i != 17 && i != 23) sum += image[at + i];
  }
  image[at + 16] = static_cast<uint8_t>(-static_cast<int>(sum));
}

void RebalanceVolumeHeader(std::vector<uint8_t>& image) {
  const unsigned length = image[48] | (image[49] << 8);
  image[50] = image[51] = 0;
  unsigned sum = 0;
  for (unsigned i = 0; i + 1 < length; i += 2) sum += image[i] | (image[i + 1] << 8);
  const auto checksum = static_cast<uint16_t>(-static_cast<int>(sum));
  image[50] = static_cast<uint8_t>(checksum);
  image[51] = static_cast<uint8_t>(checksum >> 8);
}

// Records every access the walk makes to flash, then lets the flash answer.
class ReadSpy final : public bench::MmioDevice {
 public:
  bool MmioRead(uint32_t address, unsigned size, uint64_t&) override {
    reads.push_back({address, size});
    return false;
  }
  bool MmioWrite(uint32_t, unsigned, uint64_t) override { return false; }
  struct Access {
    uint32_t address;
    unsigned size;
  };
  std::vector<Access> reads;
};

class FirmwareFiles : public ::testing::Test {
 protected:
  FirmwareFiles() {
    memory.Attach(&spy);
    memory.Attach(&flash);
  }

  FirmwareVolumeOptions Options(bool erasePolarity = true, uint32_t size = 0x2000) const {
    FirmwareVolumeOptions options;
    options.size = size;
    options.erasePolarity = erasePolarity;
    return options;
  }
  void Place(uint32_t address, const std::vector<uint8_t>& image) {
    flash.Program(address, image);
    pei.AddFirmwareVolume(address);
  }
  const EFI_PEI_SERVICES** Services() const { return pei.Services(); }
  EFI_STATUS NextVolume(UINTN instance, uint32_t* volume) {
    EFI_PEI_FV_HANDLE handle = nullptr;
    const EFI_STATUS status = (*Services())->FfsFindNextVolume(Services(), instance, &handle);
    *volume = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    return status;
  }
  EFI_STATUS NextFile(uint32_t volume, uint8_t type, uint32_t* file) {
    EFI_PEI_FILE_HANDLE handle = reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t{*file});
    const EFI_STATUS status = (*Services())->FfsFindNextFile(
        Services(), type, reinterpret_cast<EFI_PEI_FV_HANDLE>(uintptr_t{volume}), &handle);
    *file = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    return status;
  }
  // The files a search returns, as offsets in the volume, and how it ended.
  struct Walk {
    std::vector<uint32_t> offsets;
    EFI_STATUS end = EFI_SUCCESS;
  };
  Walk WalkFiles(uint32_t volume, uint8_t type = EFI_FV_FILETYPE_ALL) {
    Walk walk;
    uint32_t file = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      const EFI_STATUS status = NextFile(volume, type, &file);
      if (status != EFI_SUCCESS) {
        walk.end = status;
        return walk;
      }
      walk.offsets.push_back(file - volume);
    }
    ADD_FAILURE() << "the walk did not end";
    return walk;
  }

  bench::Trace trace;
  bench::Processor cpu{trace};
  bench::PhysicalMemory memory{trace};
  ReadSpy spy;
  bench::Flash flash{memory_map::kFlashBase, memory_map::kFlashSize};
  bench::PeiFoundation pei{memory, cpu, nullptr, trace};
};

TEST_F(FirmwareFiles, VolumesInTheOrderAnnounced) {
  Place(kVolume1, bench::BuildFirmwareVolume({}, Options()));
  Place(kVolume0, bench::BuildFirmwareVolume({}, Options()));
  uint32_t volume = 0;
  EXPECT_EQ(NextVolume(0, &volume), EFI_SUCCESS);
  EXPECT_EQ(volume, kVolume1);
  EXPECT_EQ(NextVolume(1, &volume), EFI_SUCCESS);
  EXPECT_EQ(volume, kVolume0);
  EXPECT_EQ(NextVolume(2, &volume), EFI_NOT_FOUND);
  EXPECT_EQ(NextVolume(~UINTN{0}, &volume), EFI_NOT_FOUND);
  EXPECT_EQ((*Services())->FfsFindNextVolume(Services(), 0, nullptr), EFI_INVALID_PARAMETER);

  const auto events = trace.Of(bench::EventKind::PeiService);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].service, bench::PeiServiceId::FfsFindNextVolume);
  EXPECT_EQ(events[1].address, kVolume0);
  EXPECT_EQ(events[1].extra, 1u);
}

TEST_F(FirmwareFiles, NoVolumeAtAll) {
  uint32_t volume = 0;
  EXPECT_EQ(NextVolume(0, &volume), EFI_NOT_FOUND);
}

struct HeaderDamage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
};

class DamagedVolumeHeader : public FirmwareFiles, public ::testing::WithParamInterface<HeaderDamage> {};

TEST_P(DamagedVolumeHeader, AnswersCorruptedAndKeepsItsInstanceNumber) {
  std::vector<uint8_t> bad = bench::BuildFirmwareVolume(std::vector{File(1)}, Options());
  GetParam().apply(bad);
  Place(kVolume0, bad);
  Place(kVolume1, bench::BuildFirmwareVolume(std::vector{File(2)}, Options()));
  uint32_t volume = 0x1234;
  EXPECT_EQ(NextVolume(0, &volume), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(volume, 0u) << "no handle for a corrupted volume";
  EXPECT_EQ(NextVolume(1, &volume), EFI_SUCCESS);
  EXPECT_EQ(volume, kVolume1);
  uint32_t file = 0;
  EXPECT_EQ(NextFile(kVolume0, EFI_FV_FILETYPE_ALL, &file), EFI_VOLUME_CORRUPTED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedVolumeHeader,
    ::testing::Values(
        HeaderDamage{"Signature", [](std::vector<uint8_t>& v) { v[40] = 'X'; RebalanceVolumeHeader(v); }},
        HeaderDamage{"Checksum", [](std::vector<uint8_t>& v) { v[50] ^= 1; }},
        HeaderDamage{"BlockMapWithoutChecksum", [](std::vector<uint8_t>& v) { v[56] ^= 0x10; }},
        HeaderDamage{"HeaderLengthOdd", [](std::vector<uint8_t>& v) { v[48] = 0x49; RebalanceVolumeHeader(v); }},
        HeaderDamage{"HeaderLengthTooSmall", [](std::vector<uint8_t>& v) { v[48] = 0x40; RebalanceVolumeHeader(v); }},
        HeaderDamage{"FvLengthBelowHeader",
                     [](std::vector<uint8_t>& v) { v[32] = 0x40; v[33] = 0; RebalanceVolumeHeader(v); }},
        HeaderDamage{"FvLengthBeyond4GiB",
                     [](std::vector<uint8_t>& v) { v[34] = 0x20; RebalanceVolumeHeader(v); }},  // 0x200000+
        HeaderDamage{"Erased", [](std::vector<uint8_t>& v) { std::fill(v.begin(), v.begin() + 0x48, 0xFF); }},
        HeaderDamage{"RevisionOne", [](std::vector<uint8_t>& v) { v[55] = 1; RebalanceVolumeHeader(v); }},
        // 0x2000 bytes in blocks of 0x1000: one block short of FvLength.
        HeaderDamage{"BlockMapShortOfFvLength", [](std::vector<uint8_t>& v) { v[56] = 1; RebalanceVolumeHeader(v); }},
        HeaderDamage{"ExtendedHeaderPastTheVolume",
                     [](std::vector<uint8_t>& v) { v[52] = 0xF8; v[53] = 0xFF; RebalanceVolumeHeader(v); }}),
    [](const auto& test) { return std::string(test.param.name); });

class FileWalkByPolarity : public FirmwareFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(FileWalkByPolarity, ReturnsEveryValidFileInOrder) {
  const std::vector<FfsFile> files = {File(1, EFI_FV_FILETYPE_FREEFORM, 1), File(2, EFI_FV_FILETYPE_RAW, 30),
                                      File(3, EFI_FV_FILETYPE_PEIM, 0)};
  const std::vector<uint8_t> image = bench::BuildFirmwareVolume(files, Options(GetParam()));
  Place(kVolume0, image);
  const Walk walk = WalkFiles(kVolume0);
  EXPECT_EQ(walk.offsets, Offsets(image, 3));
  EXPECT_EQ(walk.end, EFI_NOT_FOUND);
  // The handle is the file's header: its name is there.
  for (size_t i = 0; i < walk.offsets.size(); ++i) {
    EXPECT_EQ(flash.Peek(kVolume0 + walk.offsets[i] + 15), i + 1);
  }
}

TEST_P(FileWalkByPolarity, SearchByTypeAndPadFiles) {
  const std::vector<FfsFile> files = {File(1, EFI_FV_FILETYPE_FFS_PAD), File(2, EFI_FV_FILETYPE_PEIM),
                                      File(3, EFI_FV_FILETYPE_FREEFORM), File(4, EFI_FV_FILETYPE_FFS_PAD),
                                      File(5, EFI_FV_FILETYPE_PEIM)};
  const std::vector<uint8_t> image = bench::BuildFirmwareVolume(files, Options(GetParam()));
  Place(kVolume0, image);
  const std::vector<uint32_t> at = Offsets(image, files.size());
  EXPECT_EQ(WalkFiles(kVolume0).offsets, (std::vector<uint32_t>{at[1], at[2], at[4]})) << "ALL skips pad files";
  EXPECT_EQ(WalkFiles(kVolume0, EFI_FV_FILETYPE_PEIM).offsets, (std::vector<uint32_t>{at[1], at[4]}));
  EXPECT_EQ(WalkFiles(kVolume0, EFI_FV_FILETYPE_FREEFORM).offsets, (std::vector<uint32_t>{at[2]}));
  EXPECT_EQ(WalkFiles(kVolume0, EFI_FV_FILETYPE_FFS_PAD).offsets, (std::vector<uint32_t>{at[0], at[3]}));
  EXPECT_TRUE(WalkFiles(kVolume0, EFI_FV_FILETYPE_DRIVER).offsets.empty());
}

TEST_P(FileWalkByPolarity, StatesDecideWhatIsReturned) {
  constexpr uint8_t kValid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  const std::vector<FfsFile> files = {
      WithState(File(1), kValid | EFI_FILE_DELETED),                                   // deleted
      WithState(File(2), EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID),        // data being written
      File(3),                                                                         // valid
      WithState(File(4), kValid | EFI_FILE_MARKED_FOR_UPDATE),                         // marked for update
      WithState(File(5), kValid | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED),      // deleted
      WithState(File(6), kValid | EFI_FILE_HEADER_INVALID),                            // header abandoned
      File(7),
  };
  const std::vector<uint8_t> image = bench::BuildFirmwareVolume(files, Options(GetParam()));
  Place(kVolume0, image);
  const std::vector<uint32_t> at = Offsets(image, files.size());
  // The abandoned header is stepped over by its 24 bytes only; what follows
  // it inside that file is its section header and data (13 bytes of 6), which
  // reads as neither a file nor free space, so the walk ends there.
  const Walk walk = WalkFiles(kVolume0);
  EXPECT_EQ(walk.offsets, (std::vector<uint32_t>{at[2], at[3]}));
  EXPECT_EQ(walk.end, EFI_NOT_FOUND);
}

TEST_P(FileWalkByPolarity, HeaderUnderConstructionIsSteppedOverByItsHeader) {
  // A header whose writing stopped after the construction bit: its size is
  // not to be trusted, so the walk goes on right behind the 24 bytes, where
  // the next file was written.
  std::vector<uint8_t> image = bench::BuildFirmwareVolume(std::vector{File(1), File(2)}, Options(GetParam()));
  std::vector<uint8_t> shifted(image.size(), GetParam() ? 0xFF : 0x00);
  std::copy(image.begin(), image.begin() + kFirstFile, shifted.begin());
  // A 24-byte header of file 9 with a wild size, then the two files.
  std::copy(image.begin() + kFirstFile, image.begin() + kFirstFile + 24, shifted.begin() + kFirstFile);
  shifted[kFirstFile + 15] = 9;
  shifted[kFirstFile + 20] = 0xF0;
  shifted[kFirstFile + 21] = 0xFF;
  shifted[kFirstFile + 23] = GetParam() ? static_cast<uint8_t>(~EFI_FILE_HEADER_CONSTRUCTION) : EFI_FILE_HEADER_CONSTRUCTION;
  std::copy(image.begin() + kFirstFile, image.end() - 24, shifted.begin() + kFirstFile + 24);
  Place(kVolume0, shifted);
  const std::vector<uint32_t> at = Offsets(image, 2);
  EXPECT_EQ(WalkFiles(kVolume0).offsets, (std::vector<uint32_t>{at[0] + 24, at[1] + 24}));
}

TEST_P(FileWalkByPolarity, FirstFileFollowsTheHeaderLengthRoundedUpToEight) {
  // Volumes as other tools write them: a longer block map, or a header
  // length that is not a multiple of 8. The built volume's files are moved
  // behind such a header.
  struct Layout {
    uint32_t address;
    std::vector<uint32_t> blockMap;  // {NumBlocks, Length} pairs, terminator included
    uint16_t headerLength;
  };
  const Layout layouts[] = {{kVolume0, {1, 0x1000, 1, 0x1000, 0, 0}, 0x50},
                            {kVolume1, {2, 0x1000, 0, 0}, 0x4C},
                            {kVolume0 + 0x10000, {1, 0x1000, 2, 0x800, 0, 0}, 0x5A}};
  const std::vector<uint8_t> built = bench::BuildFirmwareVolume(std::vector{File(1), File(2)}, Options(GetParam()));
  const std::vector<uint32_t> at = Offsets(built, 2);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE("HeaderLength " + std::to_string(layout.headerLength));
    const uint32_t firstFile = (layout.headerLength + 7u) & ~7u;
    std::vector<uint8_t> image(built.size(), GetParam() ? 0xFF : 0x00);
    std::copy(built.begin(), built.begin() + 56, image.begin());
    std::fill(image.begin() + 56, image.begin() + layout.headerLength, 0);
    for (size_t i = 0; i < layout.blockMap.size(); ++i) {
      std::memcpy(image.data() + 56 + 4 * i, &layout.blockMap[i], 4);
    }
    image[48] = static_cast<uint8_t>(layout.headerLength);
    RebalanceVolumeHeader(image);
    std::copy(built.begin() + kFirstFile, built.end() - (firstFile - kFirstFile), image.begin() + firstFile);
    Place(layout.address, image);
    EXPECT_EQ(WalkFiles(layout.address).offsets,
              (std::vector<uint32_t>{at[0] - kFirstFile + firstFile, at[1] - kFirstFile + firstFile}));
  }
}

TEST_P(FileWalkByPolarity, AChecksummedFileWhoseDataSumIsWrongIsPassedOver) {
  FfsFile checked = File(2, EFI_FV_FILETYPE_FREEFORM, 40);
  checked.attributes = FFS_ATTRIB_CHECKSUM;
  std::vector<uint8_t> image = bench::BuildFirmwareVolume(std::vector{File(1), checked, File(3)}, Options(GetParam()));
  const std::vector<uint32_t> at = Offsets(image, 3);
  Place(kVolume0, image);
  EXPECT_EQ(WalkFiles(kVolume0).offsets, at) << "intact, all three";
  image[at[1] + 24 + 4 + 20] ^= 0x01;  // a byte of its data
  Place(kVolume1, image);
  EXPECT_EQ(WalkFiles(kVolume1).offsets, (std::vector<uint32_t>{at[0], at[2]}));
}

TEST_P(FileWalkByPolarity, EmptyVolumeHasNoFiles) {
  Place(kVolume0, bench::BuildFirmwareVolume({}, Options(GetParam())));
  const Walk walk = WalkFiles(kVolume0);
  EXPECT_TRUE(walk.offsets.empty());
  EXPECT_EQ(walk.end, EFI_NOT_FOUND);
}

TEST_P(FileWalkByPolarity, WalksPastALargeFileInAnFfs3Volume) {
  FfsFile large = File(1, EFI_FV_FILETYPE_FREEFORM, 300);
  large.attributes = FFS_ATTRIB_LARGE_FILE;
  FirmwareVolumeOptions options = Options(GetParam());
  options.fileSystem = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  const std::vector<uint8_t> image = bench::BuildFirmwareVolume(std::vector{large, File(2)}, options);
  Place(kVolume0, image);
  // 32 + 4 + 300 = 336 bytes: the second file follows at 0x48 + 336.
  EXPECT_EQ(WalkFiles(kVolume0).offsets, (std::vector<uint32_t>{kFirstFile, kFirstFile + 336}));
}

INSTANTIATE_TEST_SUITE_P(ErasePolarity, FileWalkByPolarity, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "One" : "Zero"; });

TEST_F(FirmwareFiles, LargeFileAttributeMeansNothingInAnFfs2Volume) {
  // Written as a large file in an FFS3 volume, then relabelled FFS2: the
  // 24-bit Size (0) counts, which is no valid size, and the walk ends.
  FfsFile large = File(1);
  large.attributes = FFS_ATTRIB_LARGE_FILE;
  FirmwareVolumeOptions options = Options();
  options.fileSystem = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  std::vector<uint8_t> image = bench::BuildFirmwareVolume(std::vector{large, File(2)}, options);
  const EFI_GUID ffs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  std::memcpy(image.data() + 16, &ffs2, sizeof ffs2);
  RebalanceVolumeHeader(image);
  Place(kVolume0, image);
  const Walk walk = WalkFiles(kVolume0);
  EXPECT_TRUE(walk.offsets.empty());
  EXPECT_EQ(walk.end, EFI_NOT_FOUND);
}

TEST_F(FirmwareFiles, VolumeOfAnotherFileSystemHasNoFiles) {
  FirmwareVolumeOptions options = Options();
  options.fileSystem = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  Place(kVolume0, bench::BuildFirmwareVolume(std::vector{File(1)}, options));
  uint32_t volume = 0;
  EXPECT_EQ(NextVolume(0, &volume), EFI_SUCCESS);
  EXPECT_TRUE(WalkFiles(kVolume0).offsets.empty());
}

TEST_F(FirmwareFiles, HandlesMustBeThisVolumesFiles) {
  const std::vector<uint8_t> image = bench::BuildFirmwareVolume(std::vector{File(1), File(2)}, Options());
  Place(kVolume0, image);
  Place(kVolume1, image);
  const std::vector<uint32_t> at = Offsets(image, 2);
  uint32_t file = kVolume1 + at[0];
  EXPECT_EQ(NextFile(kVolume0, EFI_FV_FILETYPE_ALL, &file), EFI_INVALID_PARAMETER) << "a file of another volume";
  file = kVolume0 + at[0] + 8;
  EXPECT_EQ(NextFile(kVolume0, EFI_FV_FILETYPE_ALL, &file), EFI_INVALID_PARAMETER) << "inside a file";
  file = kVolume0 + at[0];
  EXPECT_EQ(NextFile(kVolume0, EFI_FV_FILETYPE_ALL, &file), EFI_SUCCESS);
  EXPECT_EQ(file, kVolume0 + at[1]);
  file = 0;
  EXPECT_EQ(NextFile(kVolume0 + 0x1000, EFI_FV_FILETYPE_ALL, &file), EFI_INVALID_PARAMETER) << "not a volume";
  EXPECT_EQ((*Services())->FfsFindNextFile(Services(), EFI_FV_FILETYPE_ALL,
                                           reinterpret_cast<EFI_PEI_FV_HANDLE>(uintptr_t{kVolume0}), nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareFiles, TraceCarriesTheFileAndTheVolume) {
  const std::vector<uint8_t> image = bench::BuildFirmwareVolume(std::vector{File(1)}, Options());
  Place(kVolume0, image);
  WalkFiles(kVolume0);
  const auto events = trace.Of(bench::EventKind::PeiService);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].service, bench::PeiServiceId::FfsFindNextFile);
  EXPECT_EQ(events[0].actor, bench::Actor::Module);
  EXPECT_EQ(events[0].value, EFI_SUCCESS);
  EXPECT_EQ(events[0].address, kVolume0 + kFirstFile);
  EXPECT_EQ(events[0].extra, kVolume0);
  EXPECT_EQ(events[1].value, EFI_NOT_FOUND);
}

// Damage to the second of three files; the walk returns what lies before it
// and ends there, reading nothing outside the volume.
struct FileDamage {
  const char* name;
  std::function<void(std::vector<uint8_t>&, uint32_t second)> apply;
  size_t filesFound;
};

class DamagedFile : public FirmwareFiles, public ::testing::WithParamInterface<FileDamage> {};

TEST_P(DamagedFile, EndsTheWalkInsideTheVolume) {
  constexpr uint32_t kSize = 0x1000;
  // The last file fills the volume to its end; right behind the volume lies
  // another valid volume whose files must never be seen.
  // Files 1 and 2 take 41 bytes each, 48 with their alignment.
  const std::vector<FfsFile> files = {File(1), File(2), File(3, EFI_FV_FILETYPE_FREEFORM, kSize - 0x48 - 2 * 48 - 28)};
  std::vector<uint8_t> image = bench::BuildFirmwareVolume(files, Options(true, kSize));
  const std::vector<uint32_t> at = Offsets(image, 3);
  ASSERT_EQ(at[2] + 28 + files[2].sections[0].data.size(), kSize);
  GetParam().apply(image, at[1]);
  Place(kVolume0, image);
  flash.Program(kVolume0 + kSize, bench::BuildFirmwareVolume(std::vector{File(4)}, Options(true, kSize)));

  spy.reads.clear();
  const Walk walk = WalkFiles(kVolume0);
  EXPECT_EQ(walk.offsets, std::vector<uint32_t>(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(GetParam().filesFound)));
  EXPECT_EQ(walk.end, EFI_NOT_FOUND);
  ASSERT_FALSE(spy.reads.empty());
  for (const ReadSpy::Access& read : spy.reads) {
    EXPECT_GE(read.address, kVolume0);
    EXPECT_LE(read.address + read.size, kVolume0 + kSize) << "read at " << std::hex << read.address;
  }
}

void SetSize(std::vector<uint8_t>& image, uint32_t file, uint32_t size) {
  image[file + 20] = static_cast<uint8_t>(size);
  image[file + 21] = static_cast<uint8_t>(size >> 8);
  image[file + 22] = static_cast<uint8_t>(size >> 16);
  RebalanceFileHeader(image, file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        FileDamage{"Intact", [](std::vector<uint8_t>&, uint32_t) {}, 3},
        FileDamage{"SizeZero", [](std::vector<uint8_t>& v, uint32_t f) { SetSize(v, f, 0); }, 1},
        FileDamage{"SizeBelowTheHeader", [](std::vector<uint8_t>& v, uint32_t f) { SetSize(v, f, 23); }, 1},
        FileDamage{"SizePastTheVolumeEnd",
                   [](std::vector<uint8_t>& v, uint32_t f) { SetSize(v, f, 0x1000 - f + 1); }, 1},
        FileDamage{"SizeToTheVolumeEnd", [](std::vector<uint8_t>& v, uint32_t f) { SetSize(v, f, 0x1000 - f); }, 2},
        FileDamage{"HeaderChecksum", [](std::vector<uint8_t>& v, uint32_t f) { v[f + 16] ^= 0x01; }, 1},
        FileDamage{"NameWithoutChecksum", [](std::vector<uint8_t>& v, uint32_t f) { v[f + 3] ^= 0x40; }, 1},
        FileDamage{"NoStateBitsAtAll", [](std::vector<uint8_t>& v, uint32_t f) { v[f + 23] = 0xFF; }, 1},
        FileDamage{"ReservedStateBit", [](std::vector<uint8_t>& v, uint32_t f) { v[f + 23] = 0x78; }, 1},
        FileDamage{"ErasedFromHere",
                   [](std::vector<uint8_t>& v, uint32_t f) { std::fill(v.begin() + f, v.end(), 0xFF); }, 1},
        FileDamage{"LastHeaderCutByTheEnd",
                   [](std::vector<uint8_t>& v, uint32_t f) {
                     // The second file's size leaves 16 bytes behind it: too
                     // few for a header, and not erased.
                     SetSize(v, f, 0x1000 - f - 16);
                   },
                   2}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
