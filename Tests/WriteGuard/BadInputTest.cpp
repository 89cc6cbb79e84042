// Bad input under the write guard: whatever the module is handed (a ROM it
// cannot use, companion files that are missing or malformed, a damaged
// volume, failing PEI services, a boot mode it does not serve), it gives the
// status it documents and writes nothing outside the map on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Bench/RecoveryClient.h"
#include "Firmware/Images.h"
#include "GuardTestSupport.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"

namespace guard_test {
namespace {

using ::testing::IsEmpty;

// Runs a recovery boot for each row of kBadInput, with one thing damaged, and compares the
// statuses and the write guard's record with what the row expects. Damage to the ROM, the firmware
// files or the boot mode is done on the board description before BuildMachine; damage to flash
// contents or PEI services needs the built machine. The guard is enabled after both, just before
// the boot. SetRom, RemoveFile and ResizeFile edit the description in place for the rows.
constexpr uint32_t kStandardVolume = 0xFFE00000;
// The header has a 16-byte zero vector, a 16-byte GUID and an 8-byte length before the signature,
// hence 40.
constexpr uint32_t kSignatureOffset = 40;  // "_FVH" in the volume header

// Both damage functions are called for every case, so the one a case does not need must be Nothing
// or NothingToMachine; an empty std::function would throw when called.
struct BadInputCase {
  std::string name;
  std::string board;
  std::function<void(bench::BoardSpec&)> damageBoard;
  std::function<void(bench::Machine&)> damageMachine;
  EFI_STATUS entry;
  std::optional<EFI_STATUS> initVideo;  // absent: the PPI is not published
};

// Found by argument-dependent lookup, so it has to stay in the namespace of BadInputCase. It makes
// failure messages show the name instead of raw bytes.
void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

// Returns a fresh copy, so a case can change bytes without touching the image other cases use.
std::vector<uint8_t> Sample() {
  const auto image = firmware::SampleVgaBios();
  return {image.begin(), image.end()};
}

// The sample image with its size byte changed, padded to the size it claims.
std::vector<uint8_t> SampleOfSize(uint8_t sizeByte) {
  std::vector<uint8_t> image = Sample();
  image[2] = sizeByte;
  // Only grows the image: 0x90 claims 144 * 512 = 73,728 bytes, while size byte 0 keeps the full
  // sample behind a header that claims nothing.
  if (image.size() < sizeByte * 512u) image.resize(sizeByte * 512u, 0);
  return image;
}

// 0xAA55, 2 KiB, and an initialisation entry that jumps to itself.
std::vector<uint8_t> RomThatNeverReturns() {
  std::vector<uint8_t> image(2048, 0);
  image[0] = 0x55;
  image[1] = 0xAA;
  image[2] = 4;
  // The entry is at offset 3. The displacement 0xFE is -2, counted from the end of the two-byte
  // jump, so it lands on itself; only the instruction budget ends the run.
  image[3] = 0xEB;  // jmp $
  image[4] = 0xFE;
  return image;
}

void SetRom(bench::BoardSpec& board, std::vector<uint8_t> image) {
  // A lambda cannot name itself, so it is passed in as self. The walk is depth first and stops at
  // the first node with a ROM, so any later ROM keeps its image.
  const auto put = [&image](const auto& self, std::vector<bench::PciNodeSpec>& bus) -> bool {
    for (bench::PciNodeSpec& node : bus) {
      if (!node.expansionRom.empty()) {
        node.expansionRom = image;
        // The decode size of the old image goes with it, since the new one can be much larger:
        // size byte 0xFF claims 130,560 bytes.
        node.expansionRomDecodeSize = 0;
        return true;
      }
      if (self(self, node.children)) return true;
    }
    return false;
  };
  // A board without a ROM is recorded as a failure, so a case cannot pass with its damage not
  // done.
  ASSERT_TRUE(put(put, board.rootBus)) << board.name << " has no expansion ROM";
}

// Returns the first match in volume order, or null. The pointer goes into the board's own vectors,
// so removing or adding files can invalidate it.
bench::FirmwareFileSpec* FileOf(bench::BoardSpec& board, const EFI_GUID& name) {
  for (bench::FirmwareVolumeSpec& volume : board.volumes) {
    for (bench::FirmwareFileSpec& file : volume.files) {
      if (std::memcmp(&file.name, &name, sizeof(name)) == 0) return &file;
    }
  }
  return nullptr;
}

// Removes the file from every volume that has it, so no second copy can be found in its place. A
// name that occurs nowhere changes nothing.
void RemoveFile(bench::BoardSpec& board, const EFI_GUID& name) {
  for (bench::FirmwareVolumeSpec& volume : board.volumes) {
    std::erase_if(volume.files, [&name](const bench::FirmwareFileSpec& file) {
      return std::memcmp(&file.name, &name, sizeof(name)) == 0;
    });
  }
}

// Cuts the file or extends it with zeros. Size 0 leaves the file in its volume without contents,
// unlike RemoveFile; 0x10001 and 0x20001 are one byte more than 64 KiB and 128 KiB.
void ResizeFile(bench::BoardSpec& board, const EFI_GUID& name, std::size_t size) {
  bench::FirmwareFileSpec* file = FileOf(board, name);
  ASSERT_NE(file, nullptr);
  file->data.resize(size, 0);
}

const EFI_GUID kThunk = REAL_MODE_THUNK_FILE_GUID;
const EFI_GUID kHelper = OPROM_CALL_HELPER_FILE_GUID;
const EFI_GUID kIntegrated = INTEGRATED_VBIOS_FILE_GUID;

void Nothing(bench::BoardSpec&) {}
void NothingToMachine(bench::Machine&) {}

class BadInputUnderGuard : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputUnderGuard, GivesItsStatusAndWritesNothingOutsideTheMap) {
  const BadInputCase& c = GetParam();
  bench::BoardSpec board = Board(c.board);
  c.damageBoard(board);
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  machine->emulator.SetInstructionBudget(1'000'000);  // the sample BIOS needs far less
  c.damageMachine(*machine);
  // Enabled last, so nothing the damage functions write can count against the module.
  machine->writeGuard.Enable();

  const bench::RecoveryBootReport report = bench::RunRecoveryBoot(*machine, "x");

  EXPECT_EQ(report.entryPoint, c.entry);
  // An absent value equals only another absent one, so publishing the PPI when it should not be
  // fails the case just as a wrong status does.
  EXPECT_EQ(report.initVideo, c.initVideo);
  // The end of PEI has to succeed in every case, even where the entry point itself returned an
  // error.
  EXPECT_EQ(report.endOfPei, EFI_SUCCESS);
  EXPECT_THAT(machine->writeGuard.Violations(), IsEmpty())
      << bench::Describe(machine->writeGuard.Violations());
}

// The columns are name, board, board damage, machine damage, entry status and InitVideo status.
// The entry point fails only when the boot mode cannot be read. With no usable ROM, InitVideo
// gives EFI_NOT_FOUND; with a thunk, helper or volume it cannot use, EFI_LOAD_ERROR. A ROM that
// never returns and failing page or HOB allocation still give EFI_SUCCESS.
const BadInputCase kBadInput[] = {
    {"NoDisplayController", "no-display", Nothing, NothingToMachine, EFI_SUCCESS, EFI_NOT_FOUND},
    {"BootModeNotRecovery", "fam17h-dgpu",
     [](bench::BoardSpec& b) { b.machine.bootMode = BOOT_WITH_FULL_CONFIGURATION; }, NothingToMachine,
     EFI_SUCCESS, std::nullopt},
    {"GetBootModeFails", "fam17h-dgpu", Nothing,
     [](bench::Machine& m) { m.pei.FailService(bench::PeiServiceId::GetBootMode, EFI_DEVICE_ERROR); },
     EFI_DEVICE_ERROR, std::nullopt},
    {"RomWithoutSignature", "fam17h-dgpu",
     [](bench::BoardSpec& b) {
       std::vector<uint8_t> image = Sample();
       // Clears the 0x55 alone; half a signature must be refused like none.
       image[0] = 0;
       SetRom(b, image);
     },
     NothingToMachine, EFI_SUCCESS, EFI_NOT_FOUND},
    {"IntegratedFileWithoutSignature", "fam15h-apu",
     [](bench::BoardSpec& b) { FileOf(b, kIntegrated)->data[1] = 0; }, NothingToMachine, EFI_SUCCESS,
     EFI_NOT_FOUND},
    {"IntegratedFileMissingAndErasedFlash", "fam15h-apu",
     [](bench::BoardSpec& b) { RemoveFile(b, kIntegrated); }, NothingToMachine, EFI_SUCCESS, EFI_NOT_FOUND},
    {"RomSizeByteZero", "fam17h-dgpu", [](bench::BoardSpec& b) { SetRom(b, SampleOfSize(0)); },
     NothingToMachine, EFI_SUCCESS, EFI_NOT_FOUND},
    {"RomSizeByte0x90", "fam17h-dgpu", [](bench::BoardSpec& b) { SetRom(b, SampleOfSize(0x90)); },
     NothingToMachine, EFI_SUCCESS, EFI_SUCCESS},
    {"RomSizeByte0xFF", "fam17h-dgpu", [](bench::BoardSpec& b) { SetRom(b, SampleOfSize(0xFF)); },
     NothingToMachine, EFI_SUCCESS, EFI_SUCCESS},
    {"RomThatNeverReturns", "fam17h-dgpu", [](bench::BoardSpec& b) { SetRom(b, RomThatNeverReturns()); },
     NothingToMachine, EFI_SUCCESS, EFI_SUCCESS},
    {"MissingThunk", "fam17h-dgpu", [](bench::BoardSpec& b) { RemoveFile(b, kThunk); }, NothingToMachine,
     EFI_SUCCESS, EFI_LOAD_ERROR},
    {"MissingHelper", "fam17h-dgpu", [](bench::BoardSpec& b) { RemoveFile(b, kHelper); }, NothingToMachine,
     EFI_SUCCESS, EFI_LOAD_ERROR},
    {"ThunkLargerThanItsRoom", "fam17h-dgpu", [](bench::BoardSpec& b) { ResizeFile(b, kThunk, 0x10001); },
     NothingToMachine, EFI_SUCCESS, EFI_LOAD_ERROR},
    {"HelperLargerThanItsRoom", "fam17h-dgpu", [](bench::BoardSpec& b) { ResizeFile(b, kHelper, 0x20001); },
     NothingToMachine, EFI_SUCCESS, EFI_LOAD_ERROR},
    {"EmptyThunk", "fam17h-dgpu", [](bench::BoardSpec& b) { ResizeFile(b, kThunk, 0); }, NothingToMachine,
     EFI_SUCCESS, EFI_LOAD_ERROR},
    {"CorruptVolume", "fam17h-dgpu", Nothing,
     [](bench::Machine& m) {
       // The span needs an object to point at. The byte replaces the underscore at 0xFFE00028, so
       // the signature reads "XFVH".
       const uint8_t damaged = 'X';
       m.flash.Program(kStandardVolume + kSignatureOffset, std::span(&damaged, 1));
     },
     EFI_SUCCESS, EFI_LOAD_ERROR},
    {"AllocatePagesFails", "fam17h-dgpu", Nothing,
     [](bench::Machine& m) { m.pei.FailService(bench::PeiServiceId::AllocatePages, EFI_OUT_OF_RESOURCES); },
     EFI_SUCCESS, EFI_SUCCESS},
    {"CreateHobFails", "fam17h-dgpu", Nothing,
     [](bench::Machine& m) { m.pei.FailService(bench::PeiServiceId::CreateHob, EFI_OUT_OF_RESOURCES); },
     EFI_SUCCESS, EFI_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputUnderGuard, ::testing::ValuesIn(kBadInput), ByName{});

}  // namespace
}  // namespace guard_test
