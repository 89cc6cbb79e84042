// The QEMU board on its flash image damaged one field at a time: it never
// hangs, dispatches nothing it refused, and says what it refused and why;
// rvbench shows that in the JSON and the text. Among the damages, the two
// that used to hang the board (an FvLength near 2^64, a large file whose
// ExtendedSize is 2^64-1 or 2^64-8) and the module's PE32 image edited so
// that only the loader can refuse it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Tool/RvbenchProcess.h"

namespace {

using rvbench::testing::Describe;
using rvbench::testing::RunRvbench;
using rvbench::testing::ScratchDirectory;
using rvbench::testing::ToolRun;
using rvbench::testing::WriteBytes;

using Image = std::vector<uint8_t>;

// The module's file, and the layouts' offsets, written out.
constexpr uint8_t kModuleFileName[16] = {0x4F, 0xB1, 0x87, 0x6B, 0xB8, 0x6A, 0xD2, 0x43,
                                         0xA6, 0xF0, 0x5D, 0x79, 0xFF, 0xC8, 0xA1, 0xFB};
constexpr size_t kFvLength = 32, kHeaderLength = 48, kChecksum = 50, kRevision = 55, kFileSystem = 16;
constexpr size_t kFileAttributes = 19, kFileSize = 20, kFileState = 23, kFileHeaderSum = 16;
constexpr uint8_t kFfs3[16] = {0x7A, 0xC0, 0x73, 0x54, 0xCB, 0x3D, 0xCA, 0x4D,
                               0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A};

Image ReadImage(const char* path = RVP_QEMU_BOARD_IMAGE) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t Get(const Image& b, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | b[at + i - 1];
  return value;
}
void Put(Image& b, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The flash map in the image's last 32 bytes: "RVPFLASH", VolumesBase.
uint32_t VolumesBase(const Image& b) { return static_cast<uint32_t>(Get(b, b.size() - 32 + 8, 4)); }

// The first volume lies at the bottom of the image.
void FixVolumeChecksum(Image& b) {
  Put(b, kChecksum, 0, 2);
  uint16_t sum = 0;
  for (size_t i = 0; i < Get(b, kHeaderLength, 2); i += 2) sum = static_cast<uint16_t>(sum + Get(b, i, 2));
  Put(b, kChecksum, static_cast<uint16_t>(-sum), 2);
}

void FixFileHeaderSum(Image& b, size_t file, size_t headerSize) {
  b[file + kFileHeaderSum] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < headerSize; ++i) {
    if (i != kFileState && i != kFileHeaderSum + 1) sum = static_cast<uint8_t>(sum + b[file + i]);
  }
  b[file + kFileHeaderSum] = static_cast<uint8_t>(-sum);
}

// The module's file in the first volume, found by its name.
size_t ModuleFile(const Image& b) {
  for (size_t at = Get(b, kHeaderLength, 2); at + 24 <= Get(b, kFvLength, 8);) {
    if (std::memcmp(b.data() + at, kModuleFileName, 16) == 0) return at;
    const uint64_t size = Get(b, at + kFileSize, 3);
    if (size < 24) break;
    at = (at + size + 7) & ~size_t{7};
  }
  ADD_FAILURE() << "the module's file is not in the first volume";
  return 0;
}

// The module's file as a large file of an FFS3 volume, its ExtendedSize
// (over the first bytes of its data) saying `size`.
void LargeModuleFile(Image& b, uint64_t size) {
  std::memcpy(b.data() + kFileSystem, kFfs3, sizeof kFfs3);
  FixVolumeChecksum(b);
  const size_t file = ModuleFile(b);
  b[file + kFileAttributes] |= 0x01;
  Put(b, file + 24, size, 8);
  FixFileHeaderSum(b, file, 32);
}

// The PE32 image in the module's file (its PE32 section, type 0x10), edited
// by `edit` at offsets from the image's start; the file's data sum is made
// right again, so only the loader can refuse it.
void EditModuleImage(Image& b, const std::function<void(Image&, size_t pe)>& edit) {
  const size_t file = ModuleFile(b);
  const size_t end = file + Get(b, file + kFileSize, 3);
  size_t image = 0;
  for (size_t at = file + 24; at + 4 <= end;) {
    const uint64_t size = Get(b, at, 3);
    if (b[at + 3] == 0x10) image = at + 4;
    if (size < 4) break;
    at = (at + size + 3) & ~size_t{3};
  }
  ASSERT_NE(image, 0u) << "no PE32 section in the module's file";
  edit(b, image);
  uint8_t sum = 0;
  for (size_t i = file + 24; i < end; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[file + kFileHeaderSum + 1] = static_cast<uint8_t>(-sum);
}

// Offsets of the PE32 headers: e_lfanew at 0x3C, the COFF header behind
// "PE\0\0", the optional header 20 bytes behind it.
size_t Coff(const Image& b, size_t image) { return image + Get(b, image + 0x3C, 4) + 4; }
size_t Optional(const Image& b, size_t image) { return Coff(b, image) + 20; }

struct Rejection {
  const char* name;
  std::function<void(Image&)> damage;
  const char* kind;    // "volume" or "file": a rejection; "dispatch": a PEIM skipped
  const char* reason;  // as the board reports it
};

ToolRun Boot(const ScratchDirectory& scratch, const Image& image, bool json = true) {
  const auto path = scratch / "board.fd";
  WriteBytes(path, image);
  std::vector<std::string> arguments = {"--qemu", "--qemu-image", path.string(), "--qemu-timeout", "60"};
  if (json) arguments.push_back("--json");
  return RunRvbench(arguments, scratch);
}

class QemuRejection : public ::testing::TestWithParam<Rejection> {
 protected:
  ScratchDirectory scratch_;
};

TEST_P(QemuRejection, TheBoardFinishesDispatchesNothingAndSaysWhy) {
  Image image = ReadImage();
  ASSERT_EQ(image.size() % 0x10000, 0u) << RVP_QEMU_BOARD_IMAGE;
  GetParam().damage(image);
  const ToolRun run = Boot(scratch_, image);
  const auto json = run.Json();
  EXPECT_EQ(json["qemu"]["timed-out"], false) << Describe(run);
  EXPECT_EQ(json["qemu"]["finished"], true) << Describe(run);
  EXPECT_TRUE(json["entry-point"].is_null()) << Describe(run);
  bool found = false;
  for (const auto& r : json["rejected"]) {
    if (r["kind"] == GetParam().kind && r["reason"] == GetParam().reason) found = true;
  }
  for (const auto& d : json["dispatch"]) {
    if (std::string(GetParam().kind) == "dispatch" && d["skipped"] == GetParam().reason) found = true;
  }
  EXPECT_TRUE(found) << json["rejected"].dump() << json["dispatch"].dump();
  if (std::string(GetParam().kind) == "volume") {
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", VolumesBase(image));
    EXPECT_EQ(json["rejected"][0]["volume"], address) << json["rejected"].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuRejection,
    ::testing::Values(
        Rejection{"VolumeChecksum", [](Image& b) { b[0x10] ^= 0x01; }, "volume", "volume-checksum"},
        Rejection{"VolumeRevision",
                  [](Image& b) {
                    b[kRevision] = 1;
                    FixVolumeChecksum(b);
                  },
                  "volume", "volume-revision"},
        Rejection{"VolumeLengthNearTwoToThe64",
                  [](Image& b) {
                    Put(b, kFvLength, 0xFFFFFFFFFFFF8000ull, 8);
                    FixVolumeChecksum(b);
                  },
                  "volume", "volume-length"},
        Rejection{"UnknownFileSystem",
                  [](Image& b) {
                    b[kFileSystem] ^= 0xFF;
                    FixVolumeChecksum(b);
                  },
                  "volume", "unknown-file-system"},
        // The state bits of an erase polarity of 1 are stored inverted:
        // clearing bit 4 sets EFI_FILE_DELETED.
        Rejection{"ModuleDeleted", [](Image& b) { b[ModuleFile(b) + kFileState] &= static_cast<uint8_t>(~0x10); },
                  "file", "file-deleted"},
        Rejection{"ModuleHeaderChecksum", [](Image& b) { b[ModuleFile(b) + 3] ^= 0x01; }, "file",
                  "file-header-checksum"},
        // A byte of the module's code: the file asks for its data sum.
        Rejection{"ModuleCodeByteFlipped", [](Image& b) { b[ModuleFile(b) + 0x400] ^= 0x01; }, "file",
                  "file-data-checksum"},
        Rejection{"LargeFileSizeAllOnes", [](Image& b) { LargeModuleFile(b, ~uint64_t{0}); }, "file", "file-size"},
        Rejection{"LargeFileSizeTwoToThe64LessEight", [](Image& b) { LargeModuleFile(b, ~uint64_t{0} - 7); }, "file",
                  "file-size"},
        // The loader's refusals: a SectionAlignment of 64 KiB the board's
        // 4 KiB pages do not keep, IMAGE_FILE_RELOCS_STRIPPED with the
        // relocations still there, and no relocation directory for an image
        // linked at 0 and loaded elsewhere (it ran unrelocated before).
        Rejection{"ModuleSectionAlignment64KiB",
                  [](Image& b) { EditModuleImage(b, [](Image& i, size_t pe) { Put(i, Optional(i, pe) + 32, 0x10000, 4); }); },
                  "dispatch", "pe32-section-alignment"},
        Rejection{"ModuleRelocsStrippedWithRelocations",
                  [](Image& b) { EditModuleImage(b, [](Image& i, size_t pe) { i[Coff(i, pe) + 18] |= 0x01; }); },
                  "dispatch", "pe32-relocs-stripped-with-relocations"},
        Rejection{"ModuleWithoutRelocationDirectory",
                  [](Image& b) {
                    EditModuleImage(b, [](Image& i, size_t pe) { Put(i, Optional(i, pe) + 96 + 8 * 5 + 4, 0, 4); });
                  },
                  "dispatch", "pe32-not-relocatable"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(QemuRejectionText, SaysWhatWasRefusedInsteadOfAnEntryPointThatDidNotReturn) {
  Image image = ReadImage();
  image[ModuleFile(image) + 0x400] ^= 0x01;
  const ScratchDirectory scratch;
  const ToolRun run = Boot(scratch, image, false);
  EXPECT_NE(run.out.find("no PEIM was dispatched"), std::string::npos) << Describe(run);
  EXPECT_NE(run.out.find("rejected: file-data-checksum"), std::string::npos) << Describe(run);
  EXPECT_EQ(run.out.find("did not return"), std::string::npos) << Describe(run);
}

// The module refused by the loader after its pages were taken, in the image
// whose test volume needs a second pass (the waiter ahead of the installer):
// the module is set aside, not loaded again in the passes after, so the
// dispatcher's pages are described by one memory allocation HOB for each
// PEIM it loaded: the module, the installer and the waiter.
TEST(QemuRejectionPasses, APeimRefusedAfterItsPagesWereTakenIsNotLoadedAgain) {
  Image image = ReadImage(RVP_TEST_IMAGE_WAITERFIRST);
  ASSERT_FALSE(image.empty()) << RVP_TEST_IMAGE_WAITERFIRST;
  EditModuleImage(image, [](Image& i, size_t pe) { Put(i, Optional(i, pe) + 96 + 8 * 5 + 4, 0, 4); });
  const ScratchDirectory scratch;
  const ToolRun run = Boot(scratch, image);
  const auto json = run.Json();
  ASSERT_EQ(json["qemu"]["finished"], true) << Describe(run);
  std::vector<std::string> dispatched;
  for (const auto& d : json["dispatch"]) {
    dispatched.push_back(d["file"].get<std::string>() + " " +
                         (d["skipped"].is_null() ? d["status"]["code"].get<std::string>() : d["skipped"].get<std::string>()));
  }
  EXPECT_EQ(dispatched, (std::vector<std::string>{"B8F4DAC2-5E30-4F9B-87D6-2A1FAE9D8C7B 0x00000000",
                                                  "A7E3C9B1-4D2F-4E8A-B6C5-1F0E9D8C7B6A 0x00000000",
                                                  "6B87B14F-6AB8-43D2-A6F0-5D79FFC8A1FB pe32-not-relocatable"}))
      << Describe(run);
  constexpr int kBootServicesCode = 3;
  int codePages = 0;
  for (const auto& hob : json["hobs"]) {
    if (hob["type"] == "memory-allocation" && hob.contains("memory-type") && hob["memory-type"] == kBootServicesCode) {
      ++codePages;
    }
  }
  EXPECT_EQ(codePages, 3) << json["hobs"].dump();
}

}  // namespace
