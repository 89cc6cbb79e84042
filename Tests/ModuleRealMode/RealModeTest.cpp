// Loading the thunk into low memory, far calls through its control block,
// and the option ROM run between two helper calls, shown with the recording
// thunk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Bench/Firmware/FirmwareVolume.h"
#include "Bench/Machine.h"
#include "RecordingThunk.h"
#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/OptionRom/OptionRom.h"
#include "RecoveryVideoPei/RealMode/RealModeThunk.h"

namespace {

using bench::Event;
using bench::EventKind;
using bench::FfsFile;
using bench::Machine;
namespace thunk = recording_thunk;

constexpr uint32_t kVolume = 0xFF800000;
constexpr uint32_t kThunk = 0x70000;
constexpr uint8_t kDirt = 0xA5;

class RealModeTest : public testing::Test {
 protected:
  const EFI_PEI_SERVICES** Services() { return machine.pei.Services(); }

  void AddVolume(std::vector<FfsFile> files) {
    machine.AddFirmwareVolume(kVolume, bench::BuildFirmwareVolume(files));
  }
  void AddThunkAndHelper() {
    AddVolume({thunk::File(gRealModeThunkFileGuid, thunk::Image()),
               thunk::File(gOpromCallHelperFileGuid, thunk::HelperImage())});
  }

  void Dirty(uint32_t address, uint32_t length) {
    machine.memory.PokeDram(address, std::vector<uint8_t>(length, kDirt));
  }
  std::vector<uint8_t> Dram(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = machine.memory.PeekDram(address + i);
    return bytes;
  }
  uint32_t Dword(uint32_t address) { return thunk::Dword(machine, address); }
  uint16_t Word(uint32_t address) {
    return static_cast<uint16_t>(machine.memory.PeekDram(address) | machine.memory.PeekDram(address + 1) << 8);
  }
  std::vector<Event> CallStarts() const { return machine.trace.Of(EventKind::CallStart); }

  // Module memory accesses that touch [begin, end).
  std::size_t ModuleAccessesWithin(uint32_t begin, uint32_t end) const {
    std::size_t count = 0;
    for (const Event& e : machine.trace.Events()) {
      if (e.kind != EventKind::MemRead && e.kind != EventKind::MemWrite) continue;
      const uint64_t length = e.width != 0 ? e.width : e.extra;
      if (e.address < end && e.address + length > begin) ++count;
    }
    return count;
  }

  Machine machine;
};

// ---------------------------------------------------------------------------
// LoadRealModeThunk.

TEST_F(RealModeTest, LoadZeroesConventionalMemoryThenCopiesTheThunkThenRunsItsInit) {
  AddThunkAndHelper();
  for (uint32_t address : {0x0u, 0x400u, 0x6FFF0u, 0x70000u, 0x7FFF0u, 0x80000u, 0x9FFF0u}) {
    Dirty(address, 16);
  }
  Dirty(0xA0000, 16);  // the VGA window and the legacy region are not touched
  Dirty(0xC0000, 16);
  mThunkBase = 0x12340;

  ASSERT_EQ(LoadRealModeThunk(Services()), EFI_SUCCESS);

  EXPECT_EQ(mThunkBase, kThunk);
  for (uint32_t address : {0x0u, 0x400u, 0x6FFF0u, 0x80000u, 0x9FFF0u}) {
    EXPECT_EQ(Dram(address, 16), std::vector<uint8_t>(16, 0)) << std::hex << address;
  }
  EXPECT_EQ(Dram(0x7FFF0, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(Dram(0xA0000, 16), std::vector<uint8_t>(16, kDirt));
  EXPECT_EQ(Dram(0xC0000, 16), std::vector<uint8_t>(16, kDirt));
  const std::vector<uint8_t> image = thunk::Image();
  std::vector<uint8_t> loaded = Dram(kThunk, static_cast<uint32_t>(image.size()));
  // The init entry ran on the copy and left its mark in Regs.ESI.
  std::memset(loaded.data() + 8 + 24, 0, 4);
  EXPECT_EQ(loaded, image);
  EXPECT_EQ(Dword(kThunk + 8 + 24), thunk::kInitMarkerEsi);
  EXPECT_EQ(thunk::InitCalls(machine), 1u);
  EXPECT_EQ(thunk::InitArgument(machine), kThunk);
  EXPECT_EQ(thunk::Calls(machine), 0u);
}

TEST_F(RealModeTest, LoadFillsThenCopiesThenCallsTheInitEntryAtItsOffset) {
  AddThunkAndHelper();
  machine.trace.Clear();
  ASSERT_EQ(LoadRealModeThunk(Services()), EFI_SUCCESS);

  std::vector<std::string> steps;
  for (const Event& e : machine.trace.Events()) {
    if (e.kind == EventKind::MemFill) {
      steps.push_back("fill " + std::to_string(e.address) + "+" + std::to_string(e.extra) + "=" +
                      std::to_string(e.value));
    } else if (e.kind == EventKind::MemCopy) {
      steps.push_back("copy to " + std::to_string(e.address) + " " + std::to_string(e.extra));
    } else if (e.kind == EventKind::CallStart) {
      steps.push_back("call " + std::to_string(e.address) + "(" + std::to_string(e.value) + ")");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "fill 0+655360=0",
                       "copy to 458752 " + std::to_string(thunk::Image().size()),
                       "call " + std::to_string(kThunk + thunk::kInitEntryOffset) + "(458752)",
                   }));
}

TEST_F(RealModeTest, ASecondLoadZeroesAgainReloadsAndRunsInitAgain) {
  AddThunkAndHelper();
  ASSERT_EQ(LoadRealModeThunk(Services()), EFI_SUCCESS);
  Dirty(0x1000, 16);
  Dirty(kThunk + 64, 4);  // damage the thunk's code
  Dirty(0xC0000, 16);

  ASSERT_EQ(LoadRealModeThunk(Services()), EFI_SUCCESS);

  EXPECT_EQ(Dram(0x1000, 16), std::vector<uint8_t>(16, 0));
  const std::vector<uint8_t> image = thunk::Image();
  EXPECT_EQ(Dram(kThunk + 64, 4), std::vector<uint8_t>(image.begin() + 64, image.begin() + 68));
  EXPECT_EQ(Dram(0xC0000, 16), std::vector<uint8_t>(16, kDirt));
  EXPECT_EQ(thunk::InitCalls(machine), 2u);
}

TEST_F(RealModeTest, AMissingThunkIsNotFoundAfterZeroingAndItsInitIsNeverCalled) {
  AddVolume({thunk::File(gOpromCallHelperFileGuid, thunk::HelperImage())});
  Dirty(0x70000, 16);
  mThunkBase = 0x12340;
  machine.trace.Clear();

  EXPECT_EQ(LoadRealModeThunk(Services()), EFI_NOT_FOUND);

  EXPECT_TRUE(CallStarts().empty());
  EXPECT_EQ(mThunkBase, kThunk);
  EXPECT_EQ(Dram(0x70000, 16), std::vector<uint8_t>(16, 0));
}

struct BadThunk {
  const char* what;
  std::vector<uint8_t> image;
  EFI_STATUS status;
};

void PrintTo(const BadThunk& bad, std::ostream* os) { *os << bad.what; }

class RealModeBadThunk : public RealModeTest, public testing::WithParamInterface<BadThunk> {};

TEST_P(RealModeBadThunk, IsRefusedWithoutEnteringIt) {
  AddVolume({thunk::File(gRealModeThunkFileGuid, GetParam().image)});
  machine.trace.Clear();
  EXPECT_EQ(LoadRealModeThunk(Services()), GetParam().status);
  EXPECT_TRUE(CallStarts().empty());
  // Nothing reached the helper's place.
  EXPECT_EQ(Dram(0x80000, 16), std::vector<uint8_t>(16, 0));
}

std::vector<uint8_t> WithInitOffset(std::vector<uint8_t> image, uint16_t offset) {
  image[2] = static_cast<uint8_t>(offset);
  image[3] = static_cast<uint8_t>(offset >> 8);
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    Images, RealModeBadThunk,
    testing::Values(BadThunk{"empty", {}, EFI_LOAD_ERROR},
                    BadThunk{"shorter than the control block", std::vector<uint8_t>(61, 0x90), EFI_LOAD_ERROR},
                    BadThunk{"init entry past the image", WithInitOffset(thunk::Image(), 0x400), EFI_LOAD_ERROR},
                    BadThunk{"larger than the room below the helper", std::vector<uint8_t>(0x10001, 0x90),
                             EFI_BUFFER_TOO_SMALL}),
    [](const testing::TestParamInfo<BadThunk>& param) {
      std::string name;
      for (const char* c = param.param.what; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// ---------------------------------------------------------------------------
// ThunkFarCall.

class ThunkFarCallTest : public RealModeTest {
 protected:
  void SetUp() override {
    AddThunkAndHelper();
    ASSERT_EQ(LoadRealModeThunk(Services()), EFI_SUCCESS);
    machine.trace.Clear();
  }
};

TEST_F(ThunkFarCallTest, PassesTargetRegistersAndParameterBytesAndCopiesRegistersBack) {
  machine.memory.PokeDram(kThunk + 61, std::vector<uint8_t>{0x10});  // Vector of an earlier request
  machine.memory.PokeDram(kThunk + 60, std::vector<uint8_t>{0x00});  // Mode of an earlier request
  THUNK_REGS regs{};
  regs.EAX = 0x00001234;
  regs.ECX = 0x11111111;
  regs.EDI = 0x77777777;
  regs.ES = 0xB800;
  const uint8_t params[3] = {0xAB, 0xCD, 0xEF};

  ThunkFarCall(0x8000, 0x0010, &regs, params, sizeof(params));

  ASSERT_EQ(thunk::Calls(machine), 1u);
  const thunk::CallRecord record = thunk::Record(machine, 0);
  EXPECT_EQ(record.block.TargetSegment, 0x8000);
  EXPECT_EQ(record.block.TargetOffset, 0x0010);
  EXPECT_EQ(record.block.Mode, 1);
  EXPECT_EQ(record.block.Vector, 0x10);  // not written by a far call
  EXPECT_EQ(record.block.Regs.EAX, 0x00001234u);
  EXPECT_EQ(record.block.Regs.ECX, 0x11111111u);
  EXPECT_EQ(record.block.Regs.EDI, 0x77777777u);
  EXPECT_EQ(record.block.Regs.ES, 0xB800u);
  EXPECT_EQ(record.block.Regs.ESI, 0u);  // the init's mark was replaced by the image
  EXPECT_EQ(record.block.ParamSize, 3u);
  EXPECT_NE(record.block.ParamBuffer, 0u);
  EXPECT_EQ(record.params[0], 0xAB);
  EXPECT_EQ(record.params[1], 0xCD);
  EXPECT_EQ(record.params[2], 0xEF);
  // What the 16-bit side returned is in the caller's image.
  EXPECT_EQ(regs.EAX, 0x00001234u ^ thunk::kEaxFlip);
  EXPECT_EQ(regs.EBX, 1u);
  EXPECT_EQ(regs.ECX, 0x11111111u);

  const auto calls = CallStarts();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].address, kThunk);
  EXPECT_EQ(calls[0].value, kThunk);
}

TEST_F(ThunkFarCallTest, WithoutParameterBytesSizeIsZeroWhateverWasPassedAndTheOldBufferStays) {
  machine.memory.PokeDram(kThunk + 52, std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11});
  machine.memory.PokeDram(kThunk + 56, std::vector<uint8_t>{0x09, 0, 0, 0});
  THUNK_REGS regs{};

  ThunkFarCall(0xC000, 0x0003, &regs, nullptr, 7);

  const thunk::CallRecord record = thunk::Record(machine, 0);
  EXPECT_EQ(record.block.ParamSize, 0u);
  EXPECT_EQ(record.block.ParamBuffer, 0x11223344u);
}

TEST_F(ThunkFarCallTest, WithoutRegisterImageTheBlocksRegsAreNeitherFilledNorReadBack) {
  const uint8_t param = 1;
  ThunkFarCall(0x8000, 0x0000, nullptr, &param, 1);

  const thunk::CallRecord record = thunk::Record(machine, 0);
  // What the init entry left there.
  EXPECT_EQ(record.block.Regs.ESI, thunk::kInitMarkerEsi);
  EXPECT_EQ(ModuleAccessesWithin(kThunk + 8, kThunk + 52), 0u);
  EXPECT_EQ(record.params[0], 1);
}

TEST_F(ThunkFarCallTest, ARequestWritesItsFieldsThenCallsThenReadsRegsBack) {
  THUNK_REGS regs{};
  ThunkFarCall(0x8000, 0x0000, &regs, nullptr, 0);
  const auto events = machine.trace.Events();
  std::size_t call = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == EventKind::CallStart) call = i;
  }
  ASSERT_NE(call, 0u);
  std::size_t writesBefore = 0, readsAfter = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == EventKind::MemWrite && i < call) ++writesBefore;
    if (events[i].kind == EventKind::MemWrite && i > call) ADD_FAILURE() << "write after the call";
    if (events[i].kind == EventKind::MemRead && i > call && events[i].address == kThunk + 8) ++readsAfter;
  }
  EXPECT_EQ(writesBefore, 5u);  // segment, offset, mode, size, regs
  EXPECT_EQ(readsAfter, 1u);
}

// ---------------------------------------------------------------------------
// ExecuteOptionRom.

struct Controller {
  uint32_t pciLocation;
  uint32_t vendorDeviceId;
};

class ExecuteOptionRomTest : public RealModeTest, public testing::WithParamInterface<Controller> {};

TEST_P(ExecuteOptionRomTest, CallsHelperRomHelperOnceEachWithTheControllersIdentity) {
  AddThunkAndHelper();
  const Controller& c = GetParam();

  ASSERT_EQ(ExecuteOptionRom(Services(), c.vendorDeviceId, static_cast<uint16_t>(c.pciLocation)),
            EFI_SUCCESS);

  EXPECT_EQ(Word(0x80002), c.pciLocation);
  EXPECT_EQ(Dword(0x80004), c.vendorDeviceId);
  const std::vector<uint8_t> helper = thunk::HelperImage();
  EXPECT_EQ(Dram(0x80000, 2), std::vector<uint8_t>(helper.begin(), helper.begin() + 2));
  EXPECT_EQ(Dram(0x80008, 4), std::vector<uint8_t>(helper.begin() + 8, helper.end()));

  ASSERT_EQ(thunk::InitCalls(machine), 1u);
  ASSERT_EQ(thunk::Calls(machine), 3u);
  const thunk::CallRecord before = thunk::Record(machine, 0);
  const thunk::CallRecord rom = thunk::Record(machine, 1);
  const thunk::CallRecord after = thunk::Record(machine, 2);

  EXPECT_EQ(before.block.TargetSegment, 0x8000);
  EXPECT_EQ(before.block.TargetOffset, 0x0000);
  EXPECT_EQ(before.block.Mode, 1);
  EXPECT_EQ(before.block.ParamSize, 1u);
  EXPECT_EQ(before.params[0], 0);

  EXPECT_EQ(rom.block.TargetSegment, 0xC000);
  EXPECT_EQ(rom.block.TargetOffset, 0x0003);
  EXPECT_EQ(rom.block.Mode, 1);
  EXPECT_EQ(rom.block.ParamSize, 0u);
  THUNK_REGS expected{};
  expected.EAX = c.pciLocation;
  EXPECT_EQ(std::memcmp(&rom.block.Regs, &expected, sizeof(expected)), 0)
      << "EAX " << std::hex << rom.block.Regs.EAX << " EBX " << rom.block.Regs.EBX << " ESI "
      << rom.block.Regs.ESI;

  EXPECT_EQ(after.block.TargetSegment, 0x8000);
  EXPECT_EQ(after.block.TargetOffset, 0x0000);
  EXPECT_EQ(after.block.ParamSize, 1u);
  EXPECT_EQ(after.params[0], 1);
}

INSTANTIATE_TEST_SUITE_P(Controllers, ExecuteOptionRomTest,
                         testing::Values(Controller{0x0008, 0x98741002},    // 0:1.0
                                         Controller{0x0100, 0x687F1002},    // 1:0.0
                                         Controller{0xFFFF, 0xFFFFFFFF}));  // 255:31.7

TEST_F(RealModeTest, ExecuteSwitchesF0000ToDramBeforeZeroingAndLoading) {
  AddThunkAndHelper();
  machine.trace.Clear();
  ASSERT_EQ(ExecuteOptionRom(Services(), 0x10DE1234, 0x0018), EFI_SUCCESS);

  EXPECT_TRUE(machine.memory.ReadsDram(0xF0000));
  EXPECT_TRUE(machine.memory.WritesDram(0xFFFFF));
  EXPECT_FALSE(machine.memory.ReadsDram(0xEF000));
  std::size_t lastMsrWrite = 0, fill = 0;
  const auto events = machine.trace.Events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == EventKind::MsrWrite) lastMsrWrite = i;
    if (events[i].kind == EventKind::MemFill && fill == 0) fill = i;
  }
  EXPECT_LT(lastMsrWrite, fill);
  EXPECT_EQ(machine.trace.Count(EventKind::MemFill), 1u);
}

TEST_F(RealModeTest, EveryRunRepeatsTheLoadsAndTheThreeCalls) {
  AddThunkAndHelper();
  ASSERT_EQ(ExecuteOptionRom(Services(), 1, 8), EFI_SUCCESS);
  Dirty(0x80002, 6);
  ASSERT_EQ(ExecuteOptionRom(Services(), 2, 0x100), EFI_SUCCESS);
  EXPECT_EQ(thunk::InitCalls(machine), 2u);
  EXPECT_EQ(thunk::Calls(machine), 6u);
  EXPECT_EQ(Word(0x80002), 0x100);
  EXPECT_EQ(Dword(0x80004), 2u);
}

TEST_F(RealModeTest, ExecuteWithoutThunkMakesNoCallAtAll) {
  AddVolume({thunk::File(gOpromCallHelperFileGuid, thunk::HelperImage())});
  machine.trace.Clear();
  EXPECT_EQ(ExecuteOptionRom(Services(), 0x10DE1234, 0x0018), EFI_NOT_FOUND);
  EXPECT_TRUE(CallStarts().empty());
  EXPECT_EQ(Dram(0x80000, 8), std::vector<uint8_t>(8, 0));
}

TEST_F(RealModeTest, ExecuteWithoutHelperFailsAfterTheThunkWasLoadedAndInitialized) {
  AddVolume({thunk::File(gRealModeThunkFileGuid, thunk::Image())});
  EXPECT_EQ(ExecuteOptionRom(Services(), 0x10DE1234, 0x0018), EFI_NOT_FOUND);
  EXPECT_EQ(thunk::InitCalls(machine), 1u);
  EXPECT_EQ(thunk::Calls(machine), 0u);
  EXPECT_EQ(Dram(kThunk, 2), (std::vector<uint8_t>{0xEB, 0x3E}));
  EXPECT_EQ(Word(0x80002), 0);  // no identity was written
}

TEST_F(RealModeTest, ExecuteWithAHelperShorterThanItsHeaderMakesNoCall) {
  AddVolume({thunk::File(gRealModeThunkFileGuid, thunk::Image()),
             thunk::File(gOpromCallHelperFileGuid, {0xCB, 0x90, 0x90, 0x90})});
  EXPECT_EQ(ExecuteOptionRom(Services(), 0x10DE1234, 0x0018), EFI_LOAD_ERROR);
  EXPECT_EQ(thunk::Calls(machine), 0u);
  EXPECT_EQ(Dram(0x80000, 8), (std::vector<uint8_t>{0xCB, 0x90, 0x90, 0x90, 0, 0, 0, 0}));
}

}  // namespace
