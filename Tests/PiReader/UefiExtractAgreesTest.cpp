// The reader's verdict on a file checked against a parser we did not write:
// UEFIExtract (Debian's uefitool-cli) calls the same damage invalid that the
// reader refuses, and finds nothing invalid where the reader finds none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "PiReader/Volume.h"
#include "Support/UefiExtract.h"

namespace {

using pi_reader::FileCheck;

constexpr size_t kFirstFile = 0x48;  // of an unnamed volume, written out

std::vector<uint8_t> ChecksummedVolume() {
  bench::FfsFile file;
  file.name = {0xA11CE000, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  file.type = EFI_FV_FILETYPE_FREEFORM;
  file.attributes = FFS_ATTRIB_CHECKSUM;
  file.sections.push_back({EFI_SECTION_RAW, std::vector<uint8_t>(0x40, 0x5A)});
  bench::FirmwareVolumeOptions options;
  options.size = 0x2000;
  return bench::BuildFirmwareVolume(std::vector<bench::FfsFile>{file}, options);
}

FileCheck ReaderVerdict(const std::vector<uint8_t>& image) {
  const pi_reader::PI_BYTES bytes = pi_reader::BytesInMemory(image.data(), image.size());
  pi_reader::VOLUME_INFO volume{};
  EXPECT_EQ(pi_reader::CheckVolume(bytes, &volume), pi_reader::VolumeCheck::Valid);
  pi_reader::FILE_WALK walk;
  pi_reader::StartFileWalk(&walk, bytes, volume);
  pi_reader::FILE_INFO file{};
  return pi_reader::NextFile(&walk, &file);
}

// Whether any info.txt of UEFIExtract's dump calls something invalid.
bool UefiExtractFindsInvalid(const std::vector<uint8_t>& image) {
  const uefiextract::ScratchDirectory scratch;
  const uefiextract::Extraction extraction = uefiextract::Extract(scratch, image);
  EXPECT_EQ(extraction.exitCode, 0) << extraction.output;
  EXPECT_FALSE(extraction.infoFiles.empty()) << extraction.output;
  for (const auto& info : extraction.infoFiles) {
    if (uefiextract::ReadText(info).find("invalid") != std::string::npos) return true;
  }
  return false;
}

class UefiExtractAgrees : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(uefiextract::kUefiExtract, X_OK) != 0) {
      GTEST_SKIP() << uefiextract::kUefiExtract << " is not installed (Debian package uefitool-cli)";
    }
  }
};

TEST_F(UefiExtractAgrees, OnAnIntactChecksummedFile) {
  const std::vector<uint8_t> image = ChecksummedVolume();
  EXPECT_EQ(ReaderVerdict(image), FileCheck::Valid);
  EXPECT_FALSE(UefiExtractFindsInvalid(image));
}

TEST_F(UefiExtractAgrees, OnAFlippedDataByte) {
  std::vector<uint8_t> image = ChecksummedVolume();
  image[kFirstFile + 24 + 4 + 0x10] ^= 0x01;
  EXPECT_EQ(ReaderVerdict(image), FileCheck::BadDataChecksum);
  EXPECT_TRUE(UefiExtractFindsInvalid(image));
}

TEST_F(UefiExtractAgrees, OnAFlippedHeaderByte) {
  std::vector<uint8_t> image = ChecksummedVolume();
  image[kFirstFile + 2] ^= 0x01;
  EXPECT_EQ(ReaderVerdict(image), FileCheck::BadHeaderChecksum);
  EXPECT_TRUE(UefiExtractFindsInvalid(image));
}

}  // namespace
