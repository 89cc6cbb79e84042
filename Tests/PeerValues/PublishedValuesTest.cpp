// The values other firmware relies on, written out here as they are
// published (GUIDs as registry strings and as the bytes they are in memory,
// status codes, descriptor flags, the layouts of the thunk's control block,
// the helper's header and the memory allocation HOB), never taken from the
// headers the module is built with: each is compared with what the headers
// define and with what the module does on the bench. A typo in a header
// fails here even though the module and every other test agree with it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Bench/Board/Board.h"
#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "Bench/Status.h"
#include "PiFirmwareVolume.h"
#include "PiHob.h"
#include "Ppi/EndOfPeiPhase.h"
#include "Ppi/PciCfg2.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/ModuleServices.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"
#include "RecoveryVideoPei/RecoveryVideoPei.h"
#include "Support/TestThunk.h"

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// --- GUIDs ------------------------------------------------------------------

// The registry form and the 16 bytes as they lie in memory (the first three
// fields little-endian).
struct PublishedGuid {
  const char* name;
  const char* registry;
  Bytes16 bytes;
};

constexpr PublishedGuid kRecoveryVideoPpi = {
    "PEI_RECOVERY_VIDEO_PPI", "FE43B1DA-3074-4F58-A607-C0D43DD36849",
    {0xDA, 0xB1, 0x43, 0xFE, 0x74, 0x30, 0x58, 0x4F, 0xA6, 0x07, 0xC0, 0xD4, 0x3D, 0xD3, 0x68, 0x49}};
constexpr PublishedGuid kEndOfPeiSignal = {
    "gEfiEndOfPeiSignalPpiGuid", "605EA650-C65C-42E1-BA80-91A52AB618C6",
    {0x50, 0xA6, 0x5E, 0x60, 0x5C, 0xC6, 0xE1, 0x42, 0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
constexpr PublishedGuid kThunkFile = {
    "gRealModeThunkFileGuid", "9A1E0C57-9FA9-437B-84E6-8254FEF3ACE3",
    {0x57, 0x0C, 0x1E, 0x9A, 0xA9, 0x9F, 0x7B, 0x43, 0x84, 0xE6, 0x82, 0x54, 0xFE, 0xF3, 0xAC, 0xE3}};
constexpr PublishedGuid kHelperFile = {
    "gOpromCallHelperFileGuid", "532CED8F-1BA8-46CB-A437-C6C2E9058A5A",
    {0x8F, 0xED, 0x2C, 0x53, 0xA8, 0x1B, 0xCB, 0x46, 0xA4, 0x37, 0xC6, 0xC2, 0xE9, 0x05, 0x8A, 0x5A}};
constexpr PublishedGuid kIntegratedVbiosFile = {
    "gIntegratedVbiosFileGuid", "F1004391-BE0F-40F0-94A6-7C45154C9114",
    {0x91, 0x43, 0x00, 0xF1, 0x0F, 0xBE, 0xF0, 0x40, 0x94, 0xA6, 0x7C, 0x45, 0x15, 0x4C, 0x91, 0x14}};
// Not produced or consumed by name by the module, but by every peer that
// builds or reads the volumes and finds the PCI PPI.
constexpr PublishedGuid kFileSystem2 = {
    "EFI_FIRMWARE_FILE_SYSTEM2_GUID", "8C8CE578-8A3D-4F1C-9935-896185C32DD3",
    {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr PublishedGuid kFileSystem3 = {
    "EFI_FIRMWARE_FILE_SYSTEM3_GUID", "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A",
    {0x7A, 0xC0, 0x73, 0x54, 0xCB, 0x3D, 0xCA, 0x4D, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
constexpr PublishedGuid kPciCfg2Ppi = {
    "EFI_PEI_PCI_CFG2_PPI_GUID", "057A449A-1FDC-4C06-BFC9-F53F6A99BB92",
    {0x9A, 0x44, 0x7A, 0x05, 0xDC, 0x1F, 0x06, 0x4C, 0xBF, 0xC9, 0xF5, 0x3F, 0x6A, 0x99, 0xBB, 0x92}};

EFI_GUID AsGuid(const Bytes16& bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

Bytes16 BytesOf(const EFI_GUID& guid) {
  Bytes16 bytes;
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

// The registry string read field by field: a check on the byte tables above.
Bytes16 FromRegistry(const std::string& text) {
  auto hex = [&text](std::size_t at, std::size_t digits) {
    return std::stoull(text.substr(at, digits), nullptr, 16);
  };
  Bytes16 bytes{};
  const uint64_t data1 = hex(0, 8), data2 = hex(9, 4), data3 = hex(14, 4);
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
  for (unsigned i = 0; i < 2; ++i) bytes[4 + i] = static_cast<uint8_t>(data2 >> (8 * i));
  for (unsigned i = 0; i < 2; ++i) bytes[6 + i] = static_cast<uint8_t>(data3 >> (8 * i));
  bytes[8] = static_cast<uint8_t>(hex(19, 2));
  bytes[9] = static_cast<uint8_t>(hex(21, 2));
  for (unsigned i = 0; i < 6; ++i) bytes[10 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return bytes;
}

struct DefinedGuid {
  const PublishedGuid* published;
  EFI_GUID defined;
};

TEST(PublishedGuids, TheHeadersAndTheModuleDefineThemAsPublished) {
  const DefinedGuid kDefined[] = {
      {&kRecoveryVideoPpi, PEI_RECOVERY_VIDEO_PPI_GUID},
      {&kRecoveryVideoPpi, gPeiRecoveryVideoPpiGuid},
      {&kEndOfPeiSignal, EFI_END_OF_PEI_SIGNAL_PPI_GUID},
      {&kEndOfPeiSignal, gEfiEndOfPeiSignalPpiGuid},
      {&kThunkFile, REAL_MODE_THUNK_FILE_GUID},
      {&kThunkFile, gRealModeThunkFileGuid},
      {&kHelperFile, OPROM_CALL_HELPER_FILE_GUID},
      {&kHelperFile, gOpromCallHelperFileGuid},
      {&kIntegratedVbiosFile, INTEGRATED_VBIOS_FILE_GUID},
      {&kIntegratedVbiosFile, gIntegratedVbiosFileGuid},
      {&kFileSystem2, EFI_FIRMWARE_FILE_SYSTEM2_GUID},
      {&kFileSystem3, EFI_FIRMWARE_FILE_SYSTEM3_GUID},
      {&kPciCfg2Ppi, EFI_PEI_PCI_CFG2_PPI_GUID},
  };
  for (const DefinedGuid& entry : kDefined) {
    SCOPED_TRACE(entry.published->name);
    EXPECT_EQ(FromRegistry(entry.published->registry), entry.published->bytes)
        << "the byte table disagrees with the registry string";
    EXPECT_EQ(BytesOf(entry.defined), entry.published->bytes);
  }
}

TEST(PublishedGuids, APeerFindsThePpiByTheGuidItKnows) {
  bench::Machine machine;
  ASSERT_EQ(machine.DispatchModule(), 0u);
  const EFI_PEI_SERVICES** services = machine.pei.Services();
  const EFI_GUID guid = AsGuid(kRecoveryVideoPpi.bytes);
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* found = nullptr;
  ASSERT_EQ((*services)->LocatePpi(services, &guid, 0, &descriptor, &found), 0u);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(BytesOf(*descriptor->Guid), kRecoveryVideoPpi.bytes);
  // It is the module's: before InitVideo, PrintString is not ready.
  const auto* ppi = static_cast<const PEI_RECOVERY_VIDEO_PPI*>(found);
  EXPECT_EQ(ppi->PrintString(services, "x"), 0x80000006u);
}

// The end of PEI as another platform signals it: a PPI installed under the
// published GUID through the services table reaches the module's teardown.
TEST(PublishedGuids, TheEndOfPeiSignalUnderItsGuidRunsTheTeardown) {
  const std::unique_ptr<bench::Machine> machine =
      bench::BuildMachine(*bench::FindBuiltInBoard("fam17h-dgpu"));
  ASSERT_EQ(machine->DispatchModule(), 0u);
  const EFI_PEI_SERVICES** services = machine->pei.Services();
  ASSERT_EQ(machine->RecoveryVideoPpi()->InitVideo(services), 0u);
  ASSERT_EQ(machine->memory.PeekDram(0xC0000), 0x55) << "the option ROM is shadowed";

  static const EFI_GUID endOfPei = AsGuid(kEndOfPeiSignal.bytes);
  static const EFI_PEI_PPI_DESCRIPTOR signal = {0x80000010u, const_cast<EFI_GUID*>(&endOfPei),
                                                nullptr};
  machine->trace.Clear();
  ASSERT_EQ((*services)->InstallPpi(services, &signal), 0u);
  ASSERT_EQ(machine->pei.Notifies().size(), 1u);
  const auto moduleNotify = reinterpret_cast<uintptr_t>(machine->pei.Notifies()[0]);
  std::vector<uint32_t> notified;
  for (const bench::Event& event : machine->trace.Of(bench::EventKind::PeiService)) {
    if (event.service == bench::PeiServiceId::NotifyCallback && event.address == moduleNotify) {
      notified.push_back(static_cast<uint32_t>(event.value));
    }
  }
  EXPECT_EQ(notified, std::vector<uint32_t>{0u}) << "the module's notify ran once, with success";
  EXPECT_EQ(machine->memory.PeekDram(0xC0000), 0x00) << "the first MiB was not scrubbed";
}

// The standard volume of the bench's boards carries the files under the
// published names, as the platform's flash must.
TEST(PublishedGuids, TheBenchsStandardVolumeNamesItsFilesAsPublished) {
  const std::vector<uint8_t> vbios(512, 0);
  const bench::FirmwareVolumeSpec volume = bench::StandardFirmwareVolume(&vbios);
  ASSERT_EQ(volume.files.size(), 3u);
  EXPECT_EQ(BytesOf(volume.files[0].name), kThunkFile.bytes);
  EXPECT_EQ(BytesOf(volume.files[1].name), kHelperFile.bytes);
  EXPECT_EQ(BytesOf(volume.files[2].name), kIntegratedVbiosFile.bytes);
}

// The APU board with its volume rebuilt from the published names: the
// module finds and runs what lies under them. One bit off in a name and the
// module must miss that file; the status says which.
struct FileNameCase {
  const char* name;
  std::size_t changedFile;  // 3: none
  uint32_t initVideo;
};

void PrintTo(const FileNameCase& value, std::ostream* out) { *out << value.name; }

class FilesUnderPublishedNames : public testing::TestWithParam<FileNameCase> {};

TEST_P(FilesUnderPublishedNames, AreWhatTheModuleLoads) {
  bench::BoardSpec board = *bench::FindBuiltInBoard("fam15h-apu");
  ASSERT_TRUE(board.imageAtFlashBase.empty()) << "the VBIOS must come from its file alone";
  ASSERT_EQ(board.volumes.size(), 1u);
  std::vector<bench::FirmwareFileSpec>& files = board.volumes[0].files;
  ASSERT_EQ(files.size(), 3u);  // thunk, helper, VBIOS
  const PublishedGuid* names[] = {&kThunkFile, &kHelperFile, &kIntegratedVbiosFile};
  for (std::size_t i = 0; i < files.size(); ++i) {
    Bytes16 bytes = names[i]->bytes;
    if (i == GetParam().changedFile) bytes[15] ^= 0x01;
    files[i].name = AsGuid(bytes);
  }
  const std::unique_ptr<bench::Machine> machine = bench::BuildMachine(board);
  ASSERT_EQ(machine->DispatchModule(), 0u);
  EXPECT_EQ(machine->RecoveryVideoPpi()->InitVideo(machine->pei.Services()), GetParam().initVideo);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FilesUnderPublishedNames,
    testing::Values(FileNameCase{"AllAsPublished", 3, 0x00000000},
                    FileNameCase{"ThunkMisnamed", 0, 0x80000001},   // EFI_LOAD_ERROR
                    FileNameCase{"HelperMisnamed", 1, 0x80000001},  // EFI_LOAD_ERROR
                    FileNameCase{"VbiosMisnamed", 2, 0x8000000E}),  // EFI_NOT_FOUND
    [](const testing::TestParamInfo<FileNameCase>& named) { return std::string(named.param.name); });

// --- Status codes -----------------------------------------------------------

struct PublishedStatus {
  const char* name;
  uint32_t value;
  EFI_STATUS defined;
};

TEST(PublishedStatuses, TheHeadersDefineThemAndReportsNameThem) {
  const PublishedStatus kStatuses[] = {
      {"EFI_SUCCESS", 0x00000000, EFI_SUCCESS},
      {"EFI_LOAD_ERROR", 0x80000001, EFI_LOAD_ERROR},
      {"EFI_INVALID_PARAMETER", 0x80000002, EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", 0x80000003, EFI_UNSUPPORTED},
      {"EFI_BAD_BUFFER_SIZE", 0x80000004, EFI_BAD_BUFFER_SIZE},
      {"EFI_BUFFER_TOO_SMALL", 0x80000005, EFI_BUFFER_TOO_SMALL},
      {"EFI_NOT_READY", 0x80000006, EFI_NOT_READY},
      {"EFI_DEVICE_ERROR", 0x80000007, EFI_DEVICE_ERROR},
      {"EFI_OUT_OF_RESOURCES", 0x80000009, EFI_OUT_OF_RESOURCES},
      {"EFI_VOLUME_CORRUPTED", 0x8000000A, EFI_VOLUME_CORRUPTED},
      {"EFI_NOT_FOUND", 0x8000000E, EFI_NOT_FOUND},
      {"EFI_ALREADY_STARTED", 0x80000014, EFI_ALREADY_STARTED},
  };
  for (const PublishedStatus& status : kStatuses) {
    SCOPED_TRACE(status.name);
    EXPECT_EQ(status.defined, status.value);
    EXPECT_EQ(sizeof(status.defined), 4u) << "statuses are 32-bit values";
    EXPECT_EQ(bench::StatusName(status.value), status.name);
    EXPECT_EQ(EFI_ERROR(status.value), status.value != 0);
  }
}

// What a caller of the PPI receives, as numbers.
TEST(PublishedStatuses, TheModuleReturnsThemAsNumbers) {
  const std::unique_ptr<bench::Machine> machine =
      bench::BuildMachine(*bench::FindBuiltInBoard("no-display"));
  EXPECT_EQ(machine->DispatchModule(), 0x00000000u);
  const PEI_RECOVERY_VIDEO_PPI* ppi = machine->RecoveryVideoPpi();
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(ppi->PrintString(machine->pei.Services(), "x"), 0x80000006u);  // not ready
  EXPECT_EQ(ppi->InitVideo(machine->pei.Services()), 0x8000000Eu);         // no controller
  EXPECT_EQ(machine->pei.SignalEndOfPei(), 0x00000000u);
}

// --- PEI definitions a peer shares ------------------------------------------

TEST(PublishedPeiValues, DescriptorFlagsBootModesAndSignature) {
  EXPECT_EQ(EFI_PEI_PPI_DESCRIPTOR_PIC, 0x00000001u);
  EXPECT_EQ(EFI_PEI_PPI_DESCRIPTOR_PPI, 0x00000010u);
  EXPECT_EQ(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, 0x00000020u);
  EXPECT_EQ(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, 0x00000040u);
  EXPECT_EQ(EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, 0x80000000u);
  EXPECT_EQ(BOOT_WITH_FULL_CONFIGURATION, 0x00u);
  EXPECT_EQ(BOOT_ON_S3_RESUME, 0x11u);
  EXPECT_EQ(BOOT_ON_FLASH_UPDATE, 0x12u);
  EXPECT_EQ(BOOT_IN_RECOVERY_MODE, 0x20u);
  EXPECT_EQ(PEI_SERVICES_SIGNATURE, 0x5652455320494550ull);  // "PEI SERV"
  EXPECT_EQ(static_cast<uint32_t>(EfiBootServicesCode), 3u);
  EXPECT_EQ(static_cast<uint32_t>(EfiConventionalMemory), 7u);
  EXPECT_EQ(static_cast<uint32_t>(EfiPeiPciCfgWidthUint8), 0u);
  EXPECT_EQ(static_cast<uint32_t>(EfiPeiPciCfgWidthUint16), 1u);
  EXPECT_EQ(static_cast<uint32_t>(EfiPeiPciCfgWidthUint32), 2u);
  EXPECT_EQ(static_cast<uint32_t>(EfiPeiPciCfgWidthUint64), 3u);
}

TEST(PublishedPeiValues, TheModulesDescriptorsCarryThePublishedFlags) {
  bench::Machine machine;
  ASSERT_EQ(machine.DispatchModule(), 0u);
  ASSERT_EQ(machine.pei.InstalledPpis().size(), 1u);
  ASSERT_EQ(machine.pei.Notifies().size(), 1u);
  EXPECT_EQ(machine.pei.InstalledPpis()[0]->Flags, 0x80000010u);
  EXPECT_EQ(BytesOf(*machine.pei.InstalledPpis()[0]->Guid), kRecoveryVideoPpi.bytes);
  EXPECT_EQ(machine.pei.Notifies()[0]->Flags, 0x80000020u);
  EXPECT_EQ(BytesOf(*machine.pei.Notifies()[0]->Guid), kEndOfPeiSignal.bytes);
}

TEST(PublishedPeiValues, HobTypesAndVersion) {
  EXPECT_EQ(EFI_HOB_TYPE_HANDOFF, 0x0001u);
  EXPECT_EQ(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x0002u);
  EXPECT_EQ(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x0003u);
  EXPECT_EQ(EFI_HOB_TYPE_GUID_EXTENSION, 0x0004u);
  EXPECT_EQ(EFI_HOB_TYPE_FV, 0x0005u);
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, 0xFFFFu);
  EXPECT_EQ(EFI_HOB_HANDOFF_TABLE_VERSION, 0x0009u);
}

// The HOB the module leaves for a later phase's display driver, read as
// that driver reads it.
TEST(PublishedPeiValues, TheModulesMemoryAllocationHobAtThePublishedOffsets) {
  const std::unique_ptr<bench::Machine> machine =
      bench::BuildMachine(*bench::FindBuiltInBoard("fam17h-dgpu"));  // an AMD controller
  ASSERT_EQ(machine->DispatchModule(), 0u);
  ASSERT_EQ(machine->RecoveryVideoPpi()->InitVideo(machine->pei.Services()), 0u);
  ASSERT_EQ(machine->pei.Allocations().size(), 1u);
  const bench::PageAllocation pages = machine->pei.Allocations()[0];
  auto dram = [&machine](uint32_t address, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint64_t{machine->memory.PeekDram(address + i)} << (8 * i);
    return value;
  };
  std::vector<uint32_t> found;
  for (const bench::HobRecord& hob : machine->pei.Hobs()) {
    if (dram(hob.address, 2) == 0x0002) found.push_back(hob.address);
  }
  // Two describe the pages: the foundation's from AllocatePages, then the
  // module's own; both at the same offsets.
  ASSERT_EQ(found.size(), 2u);
  for (const uint32_t hob : found) {
    SCOPED_TRACE(hob);
    EXPECT_EQ(dram(hob + 2, 2), 48u);  // HobLength
    EXPECT_EQ(dram(hob + 4, 4), 0u);   // Reserved
    EXPECT_EQ(dram(hob + 8, 8) | dram(hob + 16, 8), 0u) << "Name is all zero";
    EXPECT_EQ(dram(hob + 24, 8), pages.base);             // MemoryBaseAddress
    EXPECT_EQ(dram(hob + 32, 8), pages.pages * 0x1000);  // MemoryLength
    EXPECT_EQ(dram(hob + 40, 4), 3u);                     // MemoryType: EfiBootServicesCode
    EXPECT_EQ(dram(hob + 44, 4), 0u);                     // Reserved
  }
}

TEST(PublishedPeiValues, FirmwareVolumeAndFileValues) {
  EXPECT_EQ(EFI_FVH_SIGNATURE, 0x4856465Fu);  // "_FVH"
  EXPECT_EQ(EFI_FVH_REVISION, 0x02u);
  EXPECT_EQ(EFI_FVB2_ERASE_POLARITY, 0x00000800u);
  EXPECT_EQ(EFI_FV_FILETYPE_RAW, 0x01u);
  EXPECT_EQ(EFI_FV_FILETYPE_FREEFORM, 0x02u);
  EXPECT_EQ(EFI_FV_FILETYPE_PEIM, 0x06u);
  EXPECT_EQ(EFI_FV_FILETYPE_FFS_PAD, 0xF0u);
  EXPECT_EQ(FFS_ATTRIB_LARGE_FILE, 0x01u);
  EXPECT_EQ(FFS_ATTRIB_CHECKSUM, 0x40u);
  EXPECT_EQ(FFS_FIXED_CHECKSUM, 0xAAu);
  EXPECT_EQ(EFI_FILE_HEADER_CONSTRUCTION, 0x01u);
  EXPECT_EQ(EFI_FILE_HEADER_VALID, 0x02u);
  EXPECT_EQ(EFI_FILE_DATA_VALID, 0x04u);
  EXPECT_EQ(EFI_FILE_MARKED_FOR_UPDATE, 0x08u);
  EXPECT_EQ(EFI_FILE_DELETED, 0x10u);
  EXPECT_EQ(EFI_FILE_HEADER_INVALID, 0x20u);
  EXPECT_EQ(EFI_SECTION_PE32, 0x10u);
  EXPECT_EQ(EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0x18u);
  EXPECT_EQ(EFI_SECTION_RAW, 0x19u);
}

// A volume as the bench's builder writes it, read at the published offsets.
TEST(PublishedPeiValues, AVolumeAndItsFirstFileAtThePublishedOffsets) {
  bench::FfsFile file;
  file.name = AsGuid(kThunkFile.bytes);
  file.type = 0x02;
  file.sections = {{0x19, {0xC3, 0x90, 0x90, 0x90}}};
  const std::vector<uint8_t> volume = bench::BuildFirmwareVolume(std::vector<bench::FfsFile>{file});
  auto at = [&volume](std::size_t offset, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= uint64_t{volume.at(offset + i)} << (8 * i);
    return value;
  };
  EXPECT_EQ(at(0, 8) | at(8, 8), 0u) << "ZeroVector, 16 bytes";
  Bytes16 fileSystem{};
  std::memcpy(fileSystem.data(), volume.data() + 16, 16);
  EXPECT_EQ(fileSystem, kFileSystem2.bytes);
  EXPECT_EQ(at(32, 8), volume.size());  // FvLength
  EXPECT_EQ(at(40, 4), 0x4856465Fu);    // Signature "_FVH"
  EXPECT_EQ(at(48, 2), 0x48u);          // HeaderLength
  EXPECT_EQ(at(55, 1), 0x02u);          // Revision
  EXPECT_EQ(at(56, 4) * at(60, 4), volume.size()) << "the block map covers the volume";
  // The first file at HeaderLength: Name, Type at 18, Size at 20 (24 bits),
  // State at 23 (inverted, erase polarity 1), then its section: Size (24
  // bits) and Type at 3.
  const std::size_t f = 0x48;
  Bytes16 name{};
  std::memcpy(name.data(), volume.data() + f, 16);
  EXPECT_EQ(name, kThunkFile.bytes);
  EXPECT_EQ(at(f + 18, 1), 0x02u);
  EXPECT_EQ(at(f + 20, 3), 24u + 4u + 4u);
  EXPECT_EQ(at(f + 23, 1), static_cast<uint8_t>(~0x07u));
  EXPECT_EQ(at(f + 24, 3), 8u);
  EXPECT_EQ(at(f + 27, 1), 0x19u);
  EXPECT_EQ(at(f + 28, 4), 0x909090C3u);
}

// --- The thunk's control block and the helper's header ----------------------

class PublishedThunkLayout : public testing::Test {
 protected:
  PublishedThunkLayout() { support::TestThunk::Install(machine); }

  // Byte `offset` of the control block as call n of the thunk found it
  // (the stand-in thunk copies the first 64 bytes to 0x74000 + 64 * n).
  uint64_t Logged(uint32_t n, uint32_t offset, unsigned size) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      value |= uint64_t{machine.memory.PeekDram(0x74000 + 64 * n + offset + i)} << (8 * i);
    }
    return value;
  }

  bench::Machine machine;
};

TEST_F(PublishedThunkLayout, AFarCallFillsTheBlockAtItsOffsets) {
  THUNK_REGS regs{};
  regs.EAX = 0x11223344;
  regs.EBX = 0x55667788;
  const uint8_t parameter[3] = {1, 2, 3};
  ThunkFarCall(0xC000, 0x0003, &regs, parameter, sizeof parameter);
  ASSERT_EQ(support::TestThunk::Calls(machine), 1u);
  EXPECT_EQ(Logged(0, 4, 2), 0x0003u);       // TargetOffset
  EXPECT_EQ(Logged(0, 6, 2), 0xC000u);       // TargetSegment
  EXPECT_EQ(Logged(0, 8, 4), 0x11223344u);   // Regs: EAX, dword 0
  EXPECT_EQ(Logged(0, 20, 4), 0x55667788u);  // Regs: EBX, dword 3
  EXPECT_NE(Logged(0, 52, 4), 0u);           // ParamBuffer
  EXPECT_EQ(Logged(0, 56, 4), 3u);           // ParamSize
  EXPECT_EQ(Logged(0, 60, 1), 1u);           // Mode: far call
}

TEST_F(PublishedThunkLayout, ATeletypeRequestFillsTheBlockAtItsOffsets) {
  support::TestThunk::LeaveFarCallRequest(machine);
  mVideoDevice.RomExecuted = 1;
  ASSERT_EQ(PrintString(machine.pei.Services(), "A"), 0u);
  ASSERT_EQ(support::TestThunk::Calls(machine), 1u);
  EXPECT_EQ(Logged(0, 8, 1), 0x41u);   // AL: the character
  EXPECT_EQ(Logged(0, 9, 1), 0x0Eu);   // AH: teletype output
  EXPECT_EQ(Logged(0, 20, 2), 0u);     // BX
  EXPECT_EQ(Logged(0, 56, 4), 0u);     // ParamSize
  EXPECT_EQ(Logged(0, 60, 1), 0u);     // Mode: software interrupt
  EXPECT_EQ(Logged(0, 61, 1), 0x10u);  // Vector
}

// The init entry is found through the word at offset 2 of the loaded image.
TEST(PublishedThunkInit, IsCalledAtTheOffsetInTheWordAtTwo) {
  bench::Machine machine;
  std::vector<uint8_t> image(0x50, 0x90);
  image[0] = 0xC3;  // call entry: ret
  image[2] = 0x40;  // InitEntryOffset = 0x0040
  image[3] = 0x00;
  // At 0x40: mov dword [0x71000], 0x11223344 ; ret
  const uint8_t init[] = {0xC7, 0x05, 0x00, 0x10, 0x07, 0x00, 0x44, 0x33, 0x22, 0x11, 0xC3};
  std::memcpy(image.data() + 0x40, init, sizeof init);
  bench::FfsFile file;
  file.name = AsGuid(kThunkFile.bytes);
  file.sections = {{0x19, image}};
  machine.AddFirmwareVolume(0xFFE00000, bench::BuildFirmwareVolume(std::vector<bench::FfsFile>{file}));
  ASSERT_EQ(LoadRealModeThunk(machine.pei.Services()), 0u);
  uint32_t mark = 0;
  for (unsigned i = 0; i < 4; ++i) mark |= uint32_t{machine.memory.PeekDram(0x71000 + i)} << (8 * i);
  EXPECT_EQ(mark, 0x11223344u);
}

}  // namespace
