// The option ROM stage: where the image comes from, its checks, the shadow
// copy at 0xC0000, the preserved copy with its HOB for AMD controllers, and
// the run through the thunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "ModuleRealMode/RecordingThunk.h"
#include "PiHob.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "ShadowRamDouble.h"
#include "Support/PciBuilders.h"

namespace {

using bench::Event;
using bench::EventKind;
using bench::FfsFile;
using bench::Machine;
using bench::PciFunction;
using bench::PeiServiceId;
namespace thunk = recording_thunk;

constexpr uint32_t kVolume = 0xFF800000;
constexpr uint32_t kRomBar = 0xF7000000;
constexpr uint32_t kShadow = 0xC0000;
constexpr uint16_t kAmd = support::kVendorAmd;
constexpr uint16_t kNvidia = support::kVendorNvidia;
constexpr uint32_t kVgaClass = support::kClassVga;
constexpr uint32_t kOtherDisplayClass = support::kClassOtherDisplay;

// A legacy option ROM image: 0x55 0xAA, size byte, a RETF at the entry, then
// a pattern; at least 512 bytes so that a size byte of 0 still has a header.
std::vector<uint8_t> RomImage(uint8_t sizeByte, uint8_t seed = 0x31) {
  std::vector<uint8_t> image(std::max<std::size_t>(sizeByte * 512u, 512u));
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(seed + i * 13);
  image[0] = 0x55;
  image[1] = 0xAA;
  image[2] = sizeByte;
  image[3] = 0xCB;
  return image;
}

FfsFile File(const EFI_GUID& name, std::vector<uint8_t> data) {
  return thunk::File(name, std::move(data));
}

struct Controller {
  uint16_t vendor = kNvidia;
  uint16_t device = 0x1234;
  uint32_t classCode = kVgaClass;
  uint8_t bus = 0, dev = 3, fn = 0;
};

class LoadOptionRomTest : public testing::Test {
 protected:
  LoadOptionRomTest() : machine(Config()) {
    shadow_double::Reset();
    mPciCfg = machine.pci.Ppi();
  }
  static bench::MachineConfig Config() {
    bench::MachineConfig config;
    config.platformIgpuByte = 1;  // the integrated controller is switched on
    return config;
  }

  // A controller on bus 0 whose expansion ROM decodes at kRomBar once enabled,
  // with memory decoding on, as the resource assignment leaves it.
  PciFunction& AddController(const Controller& c, std::vector<uint8_t> rom = {}) {
    PciFunction& fn = support::AddVga(machine.pci.Root(), c.dev, c.fn, {},
                                      support::DisplayIdentity(c.vendor, c.device, c.classCode));
    if (!rom.empty()) {
      fn.SetExpansionRom(std::move(rom));
      fn.Preset(0x30, 4, kRomBar);
    }
    fn.Preset(0x04, 2, 0x0002);
    info = VIDEO_DEVICE_INFO{c.bus, c.dev, c.fn, uint32_t{c.device} << 16 | c.vendor, 1, 0};
    return fn;
  }
  PciFunction& AddIntegrated() {
    Controller c{.vendor = kAmd, .device = 0x9874, .dev = 1};
    PciFunction& fn = AddController(c);
    info.UseExpansionRom = 0;
    return fn;
  }

  // The thunk, the helper and optionally more files in one volume.
  void AddVolume(std::vector<FfsFile> more = {}, bool withThunk = true, bool withHelper = true) {
    std::vector<FfsFile> files;
    if (withThunk) files.push_back(File(gRealModeThunkFileGuid, thunk::Image()));
    if (withHelper) files.push_back(File(gOpromCallHelperFileGuid, thunk::HelperImage()));
    for (auto& file : more) files.push_back(std::move(file));
    bench::FirmwareVolumeOptions options;
    options.size = 0x60000;
    machine.AddFirmwareVolume(kVolume, bench::BuildFirmwareVolume(files, options));
  }

  EFI_STATUS Load() {
    machine.trace.Clear();
    return LoadOptionRom(machine.pei.Services(), &info);
  }

  std::vector<uint8_t> Dram(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = machine.memory.PeekDram(address + i);
    return bytes;
  }
  uint32_t Dword(uint32_t address) const { return thunk::Dword(const_cast<Machine&>(machine), address); }

  // Every memory allocation HOB in the list. The foundation describes the
  // pages AllocatePages hands out with a HOB of its own, so the pages the
  // module keeps carry two: the foundation's, then the module's.
  std::vector<bench::HobRecord> AllocationHobs() const {
    std::vector<bench::HobRecord> hobs;
    for (const auto& hob : machine.pei.Hobs()) {
      if (hob.type == EFI_HOB_TYPE_MEMORY_ALLOCATION) hobs.push_back(hob);
    }
    return hobs;
  }
  EFI_HOB_MEMORY_ALLOCATION HobAt(uint32_t address) const {
    EFI_HOB_MEMORY_ALLOCATION hob;
    const std::vector<uint8_t> bytes = Dram(address, sizeof(hob));
    std::memcpy(&hob, bytes.data(), sizeof(hob));
    return hob;
  }

  std::vector<Event> CopiesTo(uint32_t destination) const {
    std::vector<Event> copies;
    for (const Event& e : machine.trace.Of(EventKind::MemCopy)) {
      if (e.address == destination) copies.push_back(e);
    }
    return copies;
  }
  // Index in the trace of the first event that matches, or npos.
  template <typename Match>
  std::size_t IndexOf(Match match) const {
    const auto events = machine.trace.Events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (match(events[i])) return i;
    }
    return std::string::npos;
  }
  template <typename Match>
  std::size_t LastIndexOf(Match match) const {
    const auto events = machine.trace.Events();
    for (std::size_t i = events.size(); i > 0; --i) {
      if (match(events[i - 1])) return i - 1;
    }
    return std::string::npos;
  }
  std::size_t ServiceCalls(PeiServiceId service) const {
    std::size_t count = 0;
    for (const Event& e : machine.trace.Of(EventKind::PeiService)) count += e.service == service;
    return count;
  }
  bool RomDecodeEnabled(const PciFunction& fn) const { return (fn.Peek(0x30, 4) & 1) != 0; }

  Machine machine;
  VIDEO_DEVICE_INFO info{};
};

// ---------------------------------------------------------------------------
// Expansion ROM path.

TEST_F(LoadOptionRomTest, ShadowsAndRunsTheExpansionRomImageWithDecodingOnOnlyWhileItIsRead) {
  const std::vector<uint8_t> rom = RomImage(0x40);
  PciFunction& fn = AddController({}, rom);
  AddVolume();

  ASSERT_EQ(Load(), EFI_SUCCESS);

  EXPECT_EQ(info.RomExecuted, 1);
  EXPECT_EQ(Dram(kShadow, static_cast<uint32_t>(rom.size())), rom);
  EXPECT_FALSE(RomDecodeEnabled(fn));
  EXPECT_EQ(fn.Peek(0x30, 4), kRomBar);
  EXPECT_EQ(shadow_double::requests, (std::vector<uint32_t>{0xC0000, 0xF0000}));
  EXPECT_TRUE(machine.io.PostCodes().empty());

  const auto copies = CopiesTo(kShadow);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].value, kRomBar);
  EXPECT_EQ(copies[0].extra, rom.size());

  // ROM decoding went on before the copy and off after it.
  const std::size_t on = IndexOf([](const Event& e) {
    return e.kind == EventKind::PciConfigModify && e.reg == 0x30 && e.value == 1 && e.extra == 0;
  });
  const std::size_t copy = IndexOf([](const Event& e) { return e.kind == EventKind::MemCopy && e.address == kShadow; });
  const std::size_t off = IndexOf([](const Event& e) {
    return e.kind == EventKind::PciConfigModify && e.reg == 0x30 && e.value == 0 && e.extra == 1;
  });
  ASSERT_NE(on, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  EXPECT_LT(on, copy);
  EXPECT_LT(copy, off);

  // The ROM's initialization got the device in AX; the helper its identity.
  ASSERT_EQ(thunk::Calls(machine), 3u);
  const auto romCall = thunk::Record(machine, 1);
  EXPECT_EQ(romCall.block.TargetSegment, 0xC000);
  EXPECT_EQ(romCall.block.TargetOffset, 0x0003);
  EXPECT_EQ(romCall.block.Regs.EAX, 0x0018u);  // 0:3.0
  EXPECT_EQ(machine.memory.PeekDram(0x80002) | machine.memory.PeekDram(0x80003) << 8, 0x0018);
  EXPECT_EQ(Dword(0x80004), 0x123410DEu);
}

TEST_F(LoadOptionRomTest, NonAmdControllerGetsNoPagesAndNoHob) {
  AddController({.vendor = kNvidia}, RomImage(0x10));
  AddVolume();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(ServiceCalls(PeiServiceId::AllocatePages), 0u);
  EXPECT_TRUE(machine.pei.Allocations().empty());
  EXPECT_TRUE(AllocationHobs().empty());
}

TEST_F(LoadOptionRomTest, AmdControllerThatTheProbeRejectsGetsNoPages) {
  AddController({.vendor = kAmd, .classCode = kOtherDisplayClass}, RomImage(0x10));
  AddVolume();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_TRUE(machine.pei.Allocations().empty());
  EXPECT_TRUE(AllocationHobs().empty());
}

class ExpansionRomSignature : public LoadOptionRomTest,
                              public testing::WithParamInterface<std::pair<uint8_t, uint8_t>> {};

TEST_P(ExpansionRomSignature, MissingPostsCCCCAndLeavesDecodingOn) {
  std::vector<uint8_t> rom = RomImage(0x10);
  rom[0] = GetParam().first;
  rom[1] = GetParam().second;
  PciFunction& fn = AddController({.vendor = kAmd}, rom);
  AddVolume();

  EXPECT_EQ(Load(), EFI_NOT_FOUND);

  EXPECT_EQ(std::vector<uint32_t>(machine.io.PostCodes().begin(), machine.io.PostCodes().end()),
            std::vector<uint32_t>{0xCCCC});
  const auto posts = machine.trace.Of(EventKind::IoWrite);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].address, 0x80u);
  EXPECT_EQ(posts[0].width, 2);
  EXPECT_TRUE(RomDecodeEnabled(fn));
  EXPECT_TRUE(shadow_double::requests.empty());
  EXPECT_EQ(machine.trace.Count(EventKind::MemCopy), 0u);
  EXPECT_EQ(ServiceCalls(PeiServiceId::AllocatePages), 0u);
  EXPECT_EQ(info.RomExecuted, 0);
}

INSTANTIATE_TEST_SUITE_P(Signatures, ExpansionRomSignature,
                         testing::Values(std::pair<uint8_t, uint8_t>{0xAA, 0x55},  // bytes swapped
                                         std::pair<uint8_t, uint8_t>{0x00, 0x00},
                                         std::pair<uint8_t, uint8_t>{0x55, 0x00},
                                         std::pair<uint8_t, uint8_t>{0xFF, 0xFF}));

// An expansion ROM BAR that the resource assignment could not place holds 0.
// Enabled there the ROM would lie over DRAM at 0: it stays off, and the
// controller counts as holding no image.
TEST_F(LoadOptionRomTest, AnExpansionRomLeftAtZeroIsNeverEnabled) {
  PciFunction& fn = AddController({.vendor = kAmd}, RomImage(0x10));
  fn.Preset(0x30, 4, 0);
  AddVolume();

  EXPECT_EQ(Load(), EFI_NOT_FOUND);

  EXPECT_EQ(std::vector<uint32_t>(machine.io.PostCodes().begin(), machine.io.PostCodes().end()),
            std::vector<uint32_t>{0xCCCC});
  EXPECT_FALSE(RomDecodeEnabled(fn));
  EXPECT_EQ(machine.trace.Count(EventKind::PciConfigModify), 0u);
  EXPECT_EQ(machine.trace.Count(EventKind::MemCopy), 0u);
  EXPECT_TRUE(shadow_double::requests.empty());
  EXPECT_EQ(info.RomExecuted, 0);
}

// ---------------------------------------------------------------------------
// Integrated controller.

TEST_F(LoadOptionRomTest, IntegratedImageIsReadInPlaceFromItsFirmwareFile) {
  AddIntegrated();
  const std::vector<uint8_t> rom = RomImage(0x08, 0x77);
  AddVolume({File(gIntegratedVbiosFileGuid, rom)});

  ASSERT_EQ(Load(), EFI_SUCCESS);

  EXPECT_EQ(info.RomExecuted, 1);
  EXPECT_EQ(Dram(kShadow, static_cast<uint32_t>(rom.size())), rom);
  const auto copies = CopiesTo(kShadow);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_GT(copies[0].value, kVolume);  // in the volume, no copy of its own
  EXPECT_LT(copies[0].value, kVolume + 0x60000);
  EXPECT_EQ(thunk::Record(machine, 1).block.Regs.EAX, 0x0008u);  // 0:1.0
  // An AMD controller: pages, the foundation's HOB and the module's.
  EXPECT_EQ(machine.pei.Allocations().size(), 1u);
  EXPECT_EQ(AllocationHobs().size(), 2u);
  EXPECT_EQ(machine.trace.Count(EventKind::PciConfigModify), 0u);  // no ROM BAR on this path
}

TEST_F(LoadOptionRomTest, IntegratedFileWithoutSignatureIsNotFoundWithoutPostCode) {
  AddIntegrated();
  std::vector<uint8_t> rom = RomImage(0x08);
  rom[1] = 0x00;
  AddVolume({File(gIntegratedVbiosFileGuid, rom)});
  // A good image at the fallback address must not be used instead.
  machine.flash.Program(0xFF000000, RomImage(0x08));

  EXPECT_EQ(Load(), EFI_NOT_FOUND);
  EXPECT_TRUE(machine.io.PostCodes().empty());
  EXPECT_TRUE(shadow_double::requests.empty());
  EXPECT_EQ(machine.trace.Count(EventKind::MemCopy), 0u);
  EXPECT_EQ(info.RomExecuted, 0);
}

// The integrated controller's file is there but its first section is
// malformed (a Size below 4, or one that runs past its file): a load error,
// and the image at 0xFF000000, kept for a missing file, is not run instead.
class IntegratedFileMalformed : public LoadOptionRomTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(IntegratedFileMalformed, IsALoadErrorAndTheImageAtFF000000IsNotUsed) {
  AddIntegrated();
  std::vector<FfsFile> files = {File(gRealModeThunkFileGuid, thunk::Image()),
                                File(gOpromCallHelperFileGuid, thunk::HelperImage()),
                                File(gIntegratedVbiosFileGuid, RomImage(0x08))};
  bench::FirmwareVolumeOptions options;
  options.size = 0x60000;
  std::vector<uint8_t> volume = bench::BuildFirmwareVolume(files, options);
  const auto name = reinterpret_cast<const uint8_t*>(&gIntegratedVbiosFileGuid);
  const auto header = std::search(volume.begin(), volume.end(), name, name + sizeof(EFI_GUID));
  ASSERT_NE(header, volume.end());
  const std::size_t section = static_cast<std::size_t>(header - volume.begin()) + 24;
  for (unsigned byte = 0; byte < 3; ++byte) volume[section + byte] = static_cast<uint8_t>(GetParam() >> (8 * byte));
  machine.AddFirmwareVolume(kVolume, volume);
  machine.flash.Program(0xFF000000, RomImage(0x08, 0x55));

  EXPECT_EQ(Load(), EFI_LOAD_ERROR);

  EXPECT_TRUE(shadow_double::requests.empty());
  EXPECT_EQ(machine.trace.Count(EventKind::MemCopy), 0u);
  EXPECT_TRUE(machine.io.PostCodes().empty());
  EXPECT_EQ(thunk::InitCalls(machine), 0u);
  EXPECT_EQ(info.RomExecuted, 0);
}

// 0 and 3: no room for the section header; 0x1005: one byte past the file's 24 + 4 + 4096
// bytes; 0xFFFFFF: the largest 24-bit Size.
INSTANTIATE_TEST_SUITE_P(SectionSizes, IntegratedFileMalformed, testing::Values(0u, 3u, 0x1005u, 0xFFFFFFu));

TEST_F(LoadOptionRomTest, WithoutItsFileTheIntegratedImageIsTakenFromFF000000) {
  AddIntegrated();
  const std::vector<uint8_t> rom = RomImage(0x08, 0x55);
  machine.flash.Program(0xFF000000, rom);
  AddVolume();

  ASSERT_EQ(Load(), EFI_SUCCESS);

  EXPECT_EQ(info.RomExecuted, 1);
  EXPECT_EQ(Dram(kShadow, static_cast<uint32_t>(rom.size())), rom);
  const auto copies = CopiesTo(kShadow);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].value, 0xFF000000u);
}

TEST_F(LoadOptionRomTest, WithoutFileOrImageTheErasedFlashFailsTheCheckAtC0000) {
  AddIntegrated();
  AddVolume();  // 0xFF000000 stays erased: 0xFF, size byte 0xFF

  EXPECT_EQ(Load(), EFI_NOT_FOUND);

  // 130,560 bytes of 0xFF went to 0xC0000 over both 64 KiB stretches.
  EXPECT_EQ(shadow_double::requests, (std::vector<uint32_t>{0xC0000, 0xD0000}));
  const auto copies = CopiesTo(kShadow);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].extra, 0xFFu * 512);
  EXPECT_TRUE(machine.io.PostCodes().empty());
  EXPECT_EQ(thunk::InitCalls(machine), 0u);
  EXPECT_EQ(info.RomExecuted, 0);
}

// ---------------------------------------------------------------------------
// Shadowing.

TEST_F(LoadOptionRomTest, AnImageBeyond0xCFFFFAlsoShadows0xD0000SoAllOfItLandsInDram) {
  const std::vector<uint8_t> rom = RomImage(0x90);  // 73,728 bytes: up to 0xD1FFF
  AddController({.vendor = kAmd}, rom);
  AddVolume();

  ASSERT_EQ(Load(), EFI_SUCCESS);

  EXPECT_EQ(shadow_double::requests, (std::vector<uint32_t>{0xC0000, 0xD0000, 0xF0000}));
  EXPECT_EQ(Dram(kShadow, static_cast<uint32_t>(rom.size())), rom);
  ASSERT_EQ(machine.pei.Allocations().size(), 1u);
  EXPECT_EQ(machine.pei.Allocations()[0].pages, 19u);
}

TEST_F(LoadOptionRomTest, AnImageOfExactly64KiBShadowsOneStretch) {
  AddController({.vendor = kNvidia}, RomImage(0x80));
  AddVolume();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(shadow_double::requests, (std::vector<uint32_t>{0xC0000, 0xF0000}));
}

struct ShadowFailure {
  uint32_t sizeByte;
  uint32_t failingAddress;
};

class LoadOptionRomShadowFailure : public LoadOptionRomTest,
                                   public testing::WithParamInterface<ShadowFailure> {};

TEST_P(LoadOptionRomShadowFailure, ReturnsItsStatusBeforeAnythingIsCopied) {
  PciFunction& fn =
      AddController({.vendor = kAmd}, RomImage(static_cast<uint8_t>(GetParam().sizeByte)));
  AddVolume();
  shadow_double::failures[GetParam().failingAddress] = EFI_INVALID_PARAMETER;

  EXPECT_EQ(Load(), EFI_INVALID_PARAMETER);

  EXPECT_EQ(shadow_double::requests.back(), GetParam().failingAddress);
  EXPECT_EQ(machine.trace.Count(EventKind::MemCopy), 0u);
  EXPECT_EQ(ServiceCalls(PeiServiceId::AllocatePages), 0u);
  EXPECT_TRUE(RomDecodeEnabled(fn));
  EXPECT_EQ(info.RomExecuted, 0);
  EXPECT_TRUE(machine.io.PostCodes().empty());
}

INSTANTIATE_TEST_SUITE_P(Stretches, LoadOptionRomShadowFailure,
                         testing::Values(ShadowFailure{0x40, 0xC0000}, ShadowFailure{0x90, 0xC0000},
                                         ShadowFailure{0x90, 0xD0000}));

TEST_F(LoadOptionRomTest, NoSignatureAtC0000AfterTheCopyIsNotFoundWithDecodingOff) {
  const std::vector<uint8_t> rom = RomImage(0x10);
  PciFunction& fn = AddController({.vendor = kAmd}, rom);
  AddVolume();
  shadow_double::switchesDram = false;  // the copy to 0xC0000 goes nowhere

  EXPECT_EQ(Load(), EFI_NOT_FOUND);

  EXPECT_FALSE(RomDecodeEnabled(fn));
  EXPECT_TRUE(machine.io.PostCodes().empty());
  EXPECT_EQ(thunk::InitCalls(machine), 0u);
  EXPECT_EQ(info.RomExecuted, 0);
  // The preserved copy came from the image itself, not from 0xC0000.
  ASSERT_EQ(machine.pei.Allocations().size(), 1u);
  const uint32_t pages = static_cast<uint32_t>(machine.pei.Allocations()[0].base);
  EXPECT_EQ(Dram(pages, static_cast<uint32_t>(rom.size())), rom);
  EXPECT_EQ(AllocationHobs().size(), 2u);  // the foundation's and the module's
}

// ---------------------------------------------------------------------------
// The preserved copy and its HOB.

struct SizeCase {
  uint64_t sizeByte;
  uint64_t pages;
  uint64_t hobLength;
};

class LoadOptionRomSize : public LoadOptionRomTest, public testing::WithParamInterface<SizeCase> {
 protected:
  // The foundation hands out HOB memory full of 0xA5 behind the header, as
  // memory nobody cleared would be: every descriptor byte must be written.
  static EFI_STATUS EFIAPI DirtyCreateHob(CONST EFI_PEI_SERVICES** services, UINT16 type,
                                         UINT16 length, VOID** hob) {
    const EFI_STATUS status = realCreateHob(services, type, length, hob);
    if (status == EFI_SUCCESS) {
      const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*hob));
      Machine::Current().memory.PokeDram(address + 8, std::vector<uint8_t>(length - 8u, 0xA5));
    }
    return status;
  }
  void UseDirtyHobMemory() {
    auto* table = const_cast<EFI_PEI_SERVICES*>(*machine.pei.Services());
    realCreateHob = table->CreateHob;
    table->CreateHob = &DirtyCreateHob;
  }
  static inline EFI_PEI_CREATE_HOB realCreateHob = nullptr;
};

TEST_P(LoadOptionRomSize, AllocatesWholePagesOneMoreThanTheSizeRoundedDownAndDescribesThem) {
  const SizeCase& c = GetParam();
  const std::vector<uint8_t> rom = RomImage(static_cast<uint8_t>(c.sizeByte));
  AddController({.vendor = kAmd}, rom);
  AddVolume();
  UseDirtyHobMemory();
  machine.memory.PokeDram(kShadow, RomImage(0x01));  // what 0xC0000 held before

  ASSERT_EQ(Load(), EFI_SUCCESS);

  ASSERT_EQ(machine.pei.Allocations().size(), 1u);
  const bench::PageAllocation& pages = machine.pei.Allocations()[0];
  EXPECT_EQ(pages.pages, c.pages);
  EXPECT_EQ(pages.type, EfiBootServicesCode);
  const uint32_t romSize = static_cast<uint32_t>(c.sizeByte) * 512u;
  EXPECT_EQ(Dram(static_cast<uint32_t>(pages.base), romSize),
            std::vector<uint8_t>(rom.begin(), rom.begin() + romSize));

  // The foundation's HOB from AllocatePages, then the module's: both
  // describe the pages alike.
  const auto hobs = AllocationHobs();
  ASSERT_EQ(hobs.size(), 2u);
  for (const bench::HobRecord& record : hobs) {
    SCOPED_TRACE(record.address);
    EXPECT_EQ(record.length, 48u);
    const EFI_HOB_MEMORY_ALLOCATION hob = HobAt(record.address);
    EXPECT_EQ(hob.Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
    const std::vector<uint8_t> name(reinterpret_cast<const uint8_t*>(&hob.AllocDescriptor.Name),
                                    reinterpret_cast<const uint8_t*>(&hob.AllocDescriptor.Name) + 16);
    EXPECT_EQ(name, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(hob.AllocDescriptor.MemoryBaseAddress, pages.base);
    EXPECT_EQ(hob.AllocDescriptor.MemoryLength, c.hobLength);
    EXPECT_EQ(hob.AllocDescriptor.MemoryType, EfiBootServicesCode);
    EXPECT_EQ(std::vector<uint8_t>(hob.AllocDescriptor.Reserved, hob.AllocDescriptor.Reserved + 4),
              std::vector<uint8_t>(4, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(SizeBytes, LoadOptionRomSize,
                         testing::Values(SizeCase{0x80, 17, 69632}, SizeCase{0x7F, 16, 65536},
                                         SizeCase{0x08, 2, 8192}, SizeCase{0x07, 1, 4096},
                                         SizeCase{0x00, 1, 4096}));

TEST_F(LoadOptionRomTest, SizeByteZeroCopiesNothingAndLetsWhatC0000HeldDecide) {
  AddController({.vendor = kAmd}, RomImage(0x00));
  AddVolume();  // 0xC0000 holds zeros

  EXPECT_EQ(Load(), EFI_NOT_FOUND);
  EXPECT_TRUE(CopiesTo(kShadow).empty());
  ASSERT_EQ(machine.pei.Allocations().size(), 1u);
  EXPECT_EQ(machine.pei.Allocations()[0].pages, 1u);
  EXPECT_EQ(AllocationHobs().size(), 2u);  // the foundation's and the module's
}

TEST_F(LoadOptionRomTest, StepsRunInOrderFromRomBarToTheThunk) {
  AddController({.vendor = kAmd}, RomImage(0x10));
  AddVolume();
  ASSERT_EQ(Load(), EFI_SUCCESS);

  ASSERT_EQ(machine.pei.Allocations().size(), 1u);
  const uint32_t pages = static_cast<uint32_t>(machine.pei.Allocations()[0].base);
  const std::vector<std::size_t> order = {
      IndexOf([](const Event& e) { return e.kind == EventKind::PciConfigRead && e.reg == 0x30; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::PciConfigModify && e.value == 1; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::MemCopy && e.address == kShadow; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::PeiService && e.service == PeiServiceId::AllocatePages; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::ReadIdtr; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::PeiService && e.service == PeiServiceId::CreateHob; }),
      IndexOf([pages](const Event& e) { return e.kind == EventKind::MemCopy && e.address == pages; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::PciConfigModify && e.extra == 1; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::MemRead && e.address == kShadow && e.width == 2; }),
      // The last read of dword 0 (the probe reads it too, earlier).
      LastIndexOf([](const Event& e) { return e.kind == EventKind::PciConfigRead && e.reg == 0x00 && e.width == 4; }),
      IndexOf([](const Event& e) { return e.kind == EventKind::CallStart; }),
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(order[i], std::string::npos);
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]);
    }
  }
}

TEST_F(LoadOptionRomTest, FailedAllocatePagesSkipsTheCopyAndTheHobAndIsNotReported) {
  AddController({.vendor = kAmd}, RomImage(0x10));
  AddVolume();
  machine.pei.FailService(PeiServiceId::AllocatePages, EFI_OUT_OF_RESOURCES);

  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(info.RomExecuted, 1);
  EXPECT_EQ(ServiceCalls(PeiServiceId::AllocatePages), 1u);
  EXPECT_EQ(ServiceCalls(PeiServiceId::CreateHob), 0u);
  EXPECT_TRUE(AllocationHobs().empty());
  EXPECT_EQ(machine.trace.Count(EventKind::ReadIdtr), 0u);
}

TEST_F(LoadOptionRomTest, FailedCreateHobStillFillsThePages) {
  const std::vector<uint8_t> rom = RomImage(0x10);
  AddController({.vendor = kAmd}, rom);
  AddVolume();
  machine.pei.FailService(PeiServiceId::CreateHob, EFI_OUT_OF_RESOURCES);

  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(info.RomExecuted, 1);
  // Only the foundation's HOB from AllocatePages describes the pages.
  EXPECT_EQ(AllocationHobs().size(), 1u);
  ASSERT_EQ(machine.pei.Allocations().size(), 1u);
  EXPECT_EQ(Dram(static_cast<uint32_t>(machine.pei.Allocations()[0].base), static_cast<uint32_t>(rom.size())),
            rom);
}

TEST_F(LoadOptionRomTest, EveryRunAllocatesNewPagesWithAFurtherHob) {
  AddController({.vendor = kAmd}, RomImage(0x10));
  AddVolume();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  ASSERT_EQ(machine.pei.Allocations().size(), 2u);
  EXPECT_NE(machine.pei.Allocations()[0].base, machine.pei.Allocations()[1].base);
  EXPECT_EQ(AllocationHobs().size(), 4u);  // the foundation's and the module's for each
}

TEST_F(LoadOptionRomTest, TheHobIsCreatedThroughThePointerBelowTheIdt) {
  // Move the IDT: the services pointer must be found below the new base.
  constexpr uint32_t kIdt = 0x00480000;
  const auto services = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(machine.pei.Services()));
  machine.cpu.SetIdtr(kIdt, 0x7FF);
  machine.memory.PokeDram(kIdt - 4, std::vector<uint8_t>{static_cast<uint8_t>(services),
                                                          static_cast<uint8_t>(services >> 8),
                                                          static_cast<uint8_t>(services >> 16),
                                                          static_cast<uint8_t>(services >> 24)});
  machine.trace.Clear();

  BuildMemoryAllocationHob(0x1234000, 0x3000);

  const auto reads = machine.trace.Of(EventKind::MemRead);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].address, kIdt - 4);
  EXPECT_EQ(reads[0].width, 4);
  const auto hobs = AllocationHobs();
  ASSERT_EQ(hobs.size(), 1u);
  const EFI_HOB_MEMORY_ALLOCATION hob = HobAt(hobs[0].address);
  EXPECT_EQ(hob.AllocDescriptor.MemoryBaseAddress, 0x1234000u);
  EXPECT_EQ(hob.AllocDescriptor.MemoryLength, 0x3000u);
  EXPECT_EQ(hob.AllocDescriptor.MemoryType, EfiBootServicesCode);
}

// ---------------------------------------------------------------------------
// Execution.

TEST_F(LoadOptionRomTest, AFailedRunIsALoadErrorAndRomExecutedStaysZero) {
  AddController({.vendor = kAmd}, RomImage(0x10));
  AddVolume({}, /*withThunk=*/false);
  EXPECT_EQ(Load(), EFI_LOAD_ERROR);
  EXPECT_EQ(info.RomExecuted, 0);
}

TEST_F(LoadOptionRomTest, AMissingHelperIsALoadErrorToo) {
  AddController({.vendor = kAmd}, RomImage(0x10));
  AddVolume({}, /*withThunk=*/true, /*withHelper=*/false);
  EXPECT_EQ(Load(), EFI_LOAD_ERROR);
  EXPECT_EQ(info.RomExecuted, 0);
  EXPECT_EQ(thunk::Calls(machine), 0u);
}

TEST_F(LoadOptionRomTest, WritesNoFieldOfTheRecordButRomExecuted) {
  AddController({.vendor = kNvidia}, RomImage(0x10));
  AddVolume();
  info.VendorDeviceId = 0xDEADBEEF;  // a stale record value, not used for the run
  const VIDEO_DEVICE_INFO before = info;
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(Dword(0x80004), 0x123410DEu);  // read afresh from the controller
  EXPECT_EQ(info.Bus, before.Bus);
  EXPECT_EQ(info.Device, before.Device);
  EXPECT_EQ(info.Function, before.Function);
  EXPECT_EQ(info.VendorDeviceId, before.VendorDeviceId);
  EXPECT_EQ(info.UseExpansionRom, before.UseExpansionRom);
  EXPECT_EQ(info.RomExecuted, 1);
}

}  // namespace
