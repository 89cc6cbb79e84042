// The end-of-PEI teardown: when it acts, the scrub of the first MiB, and the
// walk that clears the display controller and the bridges on its path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "RecoveryVideoPei/ModuleGlobals.h"
#include "RecoveryVideoPei/ModuleServices.h"
#include "Support/ConfigTrace.h"
#include "Support/ModuleFixture.h"
#include "Support/PciBuilders.h"

namespace {

using bench::Actor;
using bench::EventKind;
using support::ConfigAccess;
using support::Loc;
using support::W16;
using support::W32;
using support::W8;
using testing::ElementsAreArray;
using testing::IsEmpty;

std::vector<ConfigAccess> DeviceClears(bench::PciLocation at) {
  std::vector<ConfigAccess> out = {W16(at, 0x04, 0)};
  for (uint16_t reg = 0x10; reg <= 0x30; reg += 4) out.push_back(W32(at, reg, 0));
  return out;
}

std::vector<ConfigAccess> BridgeClears(bench::PciLocation at) {
  return {W16(at, 0x04, 0), W16(at, 0x3E, 0), W8(at, 0x18, 0),  W8(at, 0x19, 0),  W8(at, 0x1A, 0),
          W8(at, 0x1C, 0),  W8(at, 0x1D, 0),  W16(at, 0x20, 0), W16(at, 0x22, 0), W16(at, 0x24, 0),
          W16(at, 0x26, 0), W32(at, 0x28, 0), W32(at, 0x2C, 0)};
}

std::vector<ConfigAccess> Concat(std::initializer_list<std::vector<ConfigAccess>> parts) {
  std::vector<ConfigAccess> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class EndOfPeiTest : public support::RecoveryModuleTest {
 protected:
  EndOfPeiTest() = default;
  explicit EndOfPeiTest(const bench::MachineConfig& config) : RecoveryModuleTest(config) {}

  // InitVideo finds and records the controller; its option ROM stage fails
  // on this bench (no ROM image, no thunk), which the teardown does not mind.
  void BringUp() {
    InitVideo();
    ASSERT_NE(mVideoDevice.VendorDeviceId, 0u) << "no controller was recorded";
    ClearTrace();
  }
  EFI_STATUS EndOfPei() {
    return EndOfPeiNotify(const_cast<EFI_PEI_SERVICES**>(Services()), nullptr, nullptr);
  }
  std::vector<bench::Event> Fills() const {
    return machine.trace.Of(EventKind::MemFill, Actor::Module);
  }
  std::vector<ConfigAccess> Writes() const { return support::ModuleConfigWrites(machine.trace); }
  void ExpectNothingDone() const {
    EXPECT_THAT(Fills(), IsEmpty());
    EXPECT_THAT(support::ModuleConfigAccesses(machine.trace), IsEmpty());
    EXPECT_EQ(mLowMemoryScrubbed, 0);
  }

  // 0:3.1 -> bus 1 -> 1:0.0 -> bus 2 -> controller 2:0.0, with a function on
  // bus 0 after the path.
  void BuildTwoBridgePath() {
    rootPort = &support::AddBridge(Root(), 3, 1);
    switchPort = &support::AddBridge(rootPort->SecondaryBus(), 0, 0);
    gpu = &support::AddVga(switchPort->SecondaryBus(), 0, 0,
                           {{0, support::MemBar32(16u << 20, true)}, {1, support::IoBar(256)}});
    afterPath = &support::AddFunction(Root(), 4, 0,
                                      support::Identity(0x8086, 0x1539, support::kClassNetwork));
  }

  bench::PciFunction* rootPort = nullptr;
  bench::PciFunction* switchPort = nullptr;
  bench::PciFunction* gpu = nullptr;
  bench::PciFunction* afterPath = nullptr;
};

// ---------------------------------------------------------------------------
// When the teardown does nothing.

TEST_F(EndOfPeiTest, NothingWhenTheBootModeIsNoLongerRecovery) {
  BuildTwoBridgePath();
  BringUp();
  machine.pei.SetBootMode(BOOT_WITH_FULL_CONFIGURATION);

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  ExpectNothingDone();
  EXPECT_EQ(rootPort->SecondaryBusNumber(), 1);
}

TEST_F(EndOfPeiTest, NothingWhenGetBootModeFails) {
  BuildTwoBridgePath();
  BringUp();
  machine.pei.FailService(bench::PeiServiceId::GetBootMode, EFI_DEVICE_ERROR);

  EXPECT_EQ(EndOfPei(), EFI_SUCCESS);

  ExpectNothingDone();
}

TEST_F(EndOfPeiTest, NothingWhenNoControllerWasFound) {
  support::AddBridge(Root(), 2, 0);
  EXPECT_EQ(InitVideo(), EFI_NOT_FOUND);
  ClearTrace();

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  ExpectNothingDone();
}

TEST_F(EndOfPeiTest, NothingWhenInitVideoWasNeverCalled) {
  BuildTwoBridgePath();
  ClearTrace();

  EXPECT_EQ(EndOfPei(), EFI_SUCCESS);

  ExpectNothingDone();
}

// ---------------------------------------------------------------------------
// The scrub.

TEST_F(EndOfPeiTest, ScrubsTheFirstMiBBeforeTheWalk) {
  BuildTwoBridgePath();
  BringUp();
  const uint8_t junk[] = {0xAA, 0xBB, 0xCC, 0xDD};
  for (const uint32_t address : {0x0u, 0x7C00u, 0x70000u, 0x80000u, 0x9FFFCu}) {
    machine.memory.PokeDram(address, junk);
  }

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  const auto fills = Fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].address, 0x00000u);
  EXPECT_EQ(fills[0].extra, 0xA0000u);
  EXPECT_EQ(fills[0].value, 0u);
  EXPECT_EQ(fills[1].address, 0xA0000u);
  EXPECT_EQ(fills[1].extra, 0x60000u);
  EXPECT_EQ(fills[1].value, 0u);
  for (const uint32_t address : {0x0u, 0x7C00u, 0x70000u, 0x80000u, 0x9FFFCu, 0x9FFFFu}) {
    EXPECT_EQ(machine.memory.PeekDram(address), 0) << std::hex << address;
  }
  // Both fills precede every configuration access.
  const auto events = machine.trace.Events();
  long lastFill = -1, firstConfig = -1;
  for (long i = 0; i < static_cast<long>(events.size()); ++i) {
    if (events[i].actor != Actor::Module) continue;
    if (events[i].kind == EventKind::MemFill) lastFill = i;
    if (firstConfig < 0 && support::IsConfigEvent(events[i])) firstConfig = i;
  }
  EXPECT_LT(lastFill, firstConfig);
  EXPECT_EQ(mLowMemoryScrubbed, 1);
}

// ---------------------------------------------------------------------------
// The walk.

TEST_F(EndOfPeiTest, ClearsTheControllerThenTheBridgesDeepestFirst) {
  BuildTwoBridgePath();
  rootPort->Preset(0x1B, 1, 0x40);        // secondary latency timer
  rootPort->Preset(0x30, 4, 0x00120034);  // I/O base/limit upper 16 bits
  BringUp();

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_THAT(Writes(),
              ElementsAreArray(Concat({DeviceClears(Loc(2, 0, 0)), BridgeClears(Loc(1, 0, 0)),
                                       BridgeClears(Loc(0, 3, 1))})));
  // Nothing on bus 0 after 0:3.1 was looked at.
  const auto accesses = support::ModuleConfigAccesses(machine.trace);
  ASSERT_FALSE(accesses.empty());
  EXPECT_EQ(accesses.back(), BridgeClears(Loc(0, 3, 1)).back());
  EXPECT_EQ(support::ModuleConfigCountAt(machine.trace, Loc(0, 3, 2)), 0u);
  EXPECT_EQ(support::ModuleConfigCountAt(machine.trace, Loc(0, 4, 0)), 0u);

  EXPECT_EQ(gpu->Command(), 0);
  EXPECT_EQ(gpu->BarAddress(0), 0u);
  for (const auto* bridge : {rootPort, switchPort}) {
    EXPECT_EQ(bridge->SecondaryBusNumber(), 0);
    EXPECT_EQ(bridge->SubordinateBusNumber(), 0);
    EXPECT_FALSE(bridge->VgaEnable());
    EXPECT_EQ(bridge->Command(), 0);
  }
  EXPECT_EQ(rootPort->Peek(0x1B, 1), 0x40u);
  EXPECT_EQ(rootPort->Peek(0x30, 4), 0x00120034u);
  EXPECT_EQ(mVideoPathDisabled, 1);
}

TEST_F(EndOfPeiTest, WhatTheTeardownDoesNotUndo) {
  BuildTwoBridgePath();
  BringUp();
  const VIDEO_DEVICE_INFO recorded = mVideoDevice;
  const uint32_t mem = mMemNext, pmem = mPMemNext, io = mIoNext;
  const uint8_t bus = mNextBusNumber;

  SignalEndOfPei();

  EXPECT_EQ(std::memcmp(&mVideoDevice, &recorded, sizeof recorded), 0);
  EXPECT_EQ(mMemNext, mem);
  EXPECT_EQ(mPMemNext, pmem);
  EXPECT_EQ(mIoNext, io);
  EXPECT_EQ(mNextBusNumber, bus);
  EXPECT_THAT(machine.trace.Of(EventKind::MsrWrite, Actor::Module), IsEmpty());
}

TEST_F(EndOfPeiTest, ASecondWalkReturnsAtOnce) {
  BuildTwoBridgePath();
  BringUp();
  SignalEndOfPei();
  ClearTrace();

  DisableVideoPath(Services(), 0);

  EXPECT_THAT(support::ModuleConfigAccesses(machine.trace), IsEmpty());
}

class IntegratedControllerTeardown : public EndOfPeiTest {
 protected:
  IntegratedControllerTeardown()
      : EndOfPeiTest(
            support::RecoveryConfig(bench::CpuModel::AmdFamily17h, /*platformIgpuByte=*/1)) {}
};

TEST_F(IntegratedControllerTeardown, OnlyTheControllerIsWritten) {
  // A bridge ahead of the controller that the search resets and that does
  // not decode.
  support::AddBridge(Root(), 0, 1);
  auto& igpu = support::AddVga(
      Root(), 1, 0, {{0, support::MemBar64(256u << 20)}, {5, support::MemBar32(256u << 10)}});
  BringUp();
  ASSERT_EQ(mVideoDevice.UseExpansionRom, 0);

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_EQ(Fills().size(), 2u);
  EXPECT_THAT(Writes(), ElementsAreArray(DeviceClears(Loc(0, 1, 0))));
  EXPECT_EQ(igpu.Command(), 0);
  EXPECT_EQ(igpu.BarAddress(0), 0u);
  EXPECT_EQ(igpu.BarAddress(5), 0u);
}

TEST_F(EndOfPeiTest, DecodingBridgeOffThePathIsWalkedButNotWritten) {
  auto& other = support::AddBridge(Root(), 2, 0);
  support::AddFunction(other.SecondaryBus(), 0, 0,
                       support::Identity(0x8086, 0x1539, support::kClassNetwork));
  BuildTwoBridgePath();
  BringUp();
  // Another module numbered and enabled the bridge after the search.
  other.ConfigWrite(0x18, 1, 0);
  other.ConfigWrite(0x19, 1, 5);
  other.ConfigWrite(0x1A, 1, 5);
  other.ConfigWrite(0x04, 2, 0x0006);

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_GT(support::ModuleConfigCountAt(machine.trace, Loc(5, 0, 0)), 0u)
      << "bus 5 was not walked";
  EXPECT_THAT(support::ModuleConfigWritesAt(machine.trace, Loc(0, 2, 0)), IsEmpty());
  EXPECT_EQ(other.SecondaryBusNumber(), 5);
  EXPECT_THAT(Writes(),
              ElementsAreArray(Concat({DeviceClears(Loc(2, 0, 0)), BridgeClears(Loc(1, 0, 0)),
                                       BridgeClears(Loc(0, 3, 1))})));
}

TEST_F(EndOfPeiTest, BridgeThatDecodesNothingIsNotFollowed) {
  auto& other = support::AddBridge(Root(), 2, 0);
  support::AddFunction(other.SecondaryBus(), 0, 0,
                       support::Identity(0x8086, 0x1539, support::kClassNetwork));
  BuildTwoBridgePath();
  BringUp();
  other.ConfigWrite(0x19, 1, 5);
  other.ConfigWrite(0x1A, 1, 5);  // numbered, but Command stays 0

  SignalEndOfPei();

  EXPECT_EQ(support::ModuleConfigCountAt(machine.trace, Loc(5, 0, 0)), 0u);
  EXPECT_THAT(support::ModuleConfigWritesAt(machine.trace, Loc(0, 2, 0)), IsEmpty());
}

// An empty root port that earlier firmware left decoding: the search gives
// its numbers back, so its secondary bus reads 0 at the end of PEI. Followed,
// it would lead the walk back into bus 0 for ever.
TEST_F(EndOfPeiTest, DecodingBridgeLeftAtSecondaryZeroIsNotFollowed) {
  auto& empty = support::AddBridge(Root(), 2, 1);
  empty.Preset(0x04, 2, 0x0007);
  BuildTwoBridgePath();
  BringUp();
  ASSERT_EQ(empty.SecondaryBusNumber(), 0);

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_THAT(support::ModuleConfigWritesAt(machine.trace, Loc(0, 2, 1)), IsEmpty());
  EXPECT_THAT(Writes(),
              ElementsAreArray(Concat({DeviceClears(Loc(2, 0, 0)), BridgeClears(Loc(1, 0, 0)),
                                       BridgeClears(Loc(0, 3, 1))})));
}

// A bridge on the controller's bus whose secondary bus was rewritten to a bus
// at or above it in the tree.
class RewrittenSecondaryBus
    : public support::RecoveryModuleFixture<testing::TestWithParam<uint8_t>> {};

TEST_P(RewrittenSecondaryBus, IsNotFollowedAndThePathIsStillCleared) {
  auto& rootPort = support::AddBridge(Root(), 3, 1);
  auto& switchPort = support::AddBridge(rootPort.SecondaryBus(), 0, 0);
  auto& loop = support::AddBridge(switchPort.SecondaryBus(), 0, 0);
  support::AddVga(switchPort.SecondaryBus(), 1, 0);
  InitVideo();
  ASSERT_EQ(mVideoDevice.Bus, 2);
  ASSERT_EQ(mVideoDevice.Device, 1);
  loop.ConfigWrite(0x04, 2, 0x0007);
  loop.ConfigWrite(0x18, 1, 2);
  loop.ConfigWrite(0x19, 1, GetParam());
  loop.ConfigWrite(0x1A, 1, GetParam());
  machine.trace.Clear();

  EXPECT_EQ(machine.pei.SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_THAT(support::ModuleConfigWritesAt(machine.trace, Loc(2, 0, 0)), IsEmpty());
  EXPECT_THAT(support::ModuleConfigWrites(machine.trace),
              ElementsAreArray(Concat({DeviceClears(Loc(2, 1, 0)), BridgeClears(Loc(1, 0, 0)),
                                       BridgeClears(Loc(0, 3, 1))})));
  EXPECT_EQ(mVideoPathDisabled, 1);
}

// Back to the root bus, to the bus above, and to its own bus.
INSTANTIATE_TEST_SUITE_P(SecondaryBus, RewrittenSecondaryBus, testing::Values(0, 1, 2));

class EndOfPeiWithIntegratedGated : public EndOfPeiTest {};

TEST_F(EndOfPeiWithIntegratedGated, DisplayFunctionElsewhereIsNotWritten) {
  // Gated off during the search, enabled and decoding by the end of PEI.
  auto& igpu = support::AddVga(Root(), 1, 0);
  igpu.Preset(0x04, 2, 0x0007);
  BuildTwoBridgePath();
  BringUp();
  ASSERT_EQ(mVideoDevice.Bus, 2);
  machine.platform.Set(0xFED81682, 1);

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_GT(support::ModuleConfigCountAt(machine.trace, Loc(0, 1, 0)), 0u);
  EXPECT_THAT(support::ModuleConfigWritesAt(machine.trace, Loc(0, 1, 0)), IsEmpty());
  EXPECT_EQ(igpu.Command(), 0x0007);
  EXPECT_THAT(Writes(),
              ElementsAreArray(Concat({DeviceClears(Loc(2, 0, 0)), BridgeClears(Loc(1, 0, 0)),
                                       BridgeClears(Loc(0, 3, 1))})));
}

TEST_F(EndOfPeiTest, ControllerThatNoLongerDecodesIsNotMatchedAndNothingIsCleared) {
  BuildTwoBridgePath();
  BringUp();
  gpu->ConfigWrite(0x04, 2, 0);

  EXPECT_EQ(SignalEndOfPei(), EFI_SUCCESS);

  EXPECT_EQ(Fills().size(), 2u);
  EXPECT_THAT(Writes(), IsEmpty());
  // The walk still went down the path.
  EXPECT_GT(support::ModuleConfigCountAt(machine.trace, Loc(2, 0, 0)), 0u);
  EXPECT_EQ(rootPort->SecondaryBusNumber(), 1);
  EXPECT_EQ(mVideoPathDisabled, 0);
}

TEST_F(EndOfPeiTest, ControllerMovedAwayIsNotMatched) {
  BuildTwoBridgePath();
  BringUp();
  // The switch port now leads to another bus number: the controller is no
  // longer at the recorded 2:0.0.
  switchPort->ConfigWrite(0x19, 1, 3);
  switchPort->ConfigWrite(0x1A, 1, 3);
  rootPort->ConfigWrite(0x1A, 1, 3);

  SignalEndOfPei();

  EXPECT_GT(support::ModuleConfigCountAt(machine.trace, Loc(3, 0, 0)), 0u);
  EXPECT_THAT(Writes(), IsEmpty());
}

TEST_F(EndOfPeiTest, NotifyIsTheOneRegisteredAndReportsSuccess) {
  BuildTwoBridgePath();
  BringUp();

  SignalEndOfPei();

  const auto callbacks = machine.trace.Of(EventKind::PeiService);
  long notified = 0;
  for (const auto& e : callbacks) {
    if (e.service == bench::PeiServiceId::NotifyCallback) {
      ++notified;
      EXPECT_EQ(e.value, EFI_SUCCESS);
    }
  }
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(Writes().empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// Controllers at locations other than device 0, function 0, with other
// display-class functions around them that decode: the walk clears the
// recorded function and nothing else. On the root bus 0:1.0 is gated off
// during the search and switched on by the end of PEI, so the walk meets a
// decoding display function before the controller that the search passed
// over: only the match on the recorded device and function tells them apart.

namespace {

constexpr uint32_t kClassAudio = 0x040300;

struct TeardownCase {
  const char* name;
  bench::PciLocation controller;
  // Other display-class functions, decoding (Command 0x0007) at the end of
  // PEI; 0:1.0 among them is gated during the search.
  std::vector<bench::PciLocation> others;
  // The bridge above the controller, if any (at 0:3.1).
  bool behindRootPort;
};

void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

class TeardownLocations : public support::RecoveryModuleFixture<testing::TestWithParam<TeardownCase>> {
 protected:
  EFI_STATUS EndOfPei() {
    return EndOfPeiNotify(const_cast<EFI_PEI_SERVICES**>(Services()), nullptr, nullptr);
  }
};

TEST_P(TeardownLocations, ClearOnlyTheRecordedFunction) {
  const TeardownCase& c = GetParam();
  bench::PciBus* bus = &Root();
  if (c.behindRootPort) bus = &support::AddBridge(Root(), 3, 1).SecondaryBus();
  // The controller's device is a multi-function card: a function 0 of its
  // own (audio) when the controller is not function 0 and no other display
  // function sits there.
  std::vector<bench::PciFunction*> untouched;
  const bench::PciLocation functionZero{c.controller.bus, c.controller.device, 0};
  if (c.controller.function != 0 && std::find(c.others.begin(), c.others.end(), functionZero) == c.others.end()) {
    auto& audio = support::AddFunction(*bus, c.controller.device, 0,
                                       support::Identity(0x1002, 0xAAE0, kClassAudio));
    audio.Preset(0x04, 2, 0x0006);
    untouched.push_back(&audio);
  }
  auto& gpu = support::AddVga(*bus, c.controller.device, c.controller.function,
                              {{0, support::MemBar32(16u << 20, true)}, {1, support::IoBar(256)}});
  // Each other function decodes a MiB of its own below the pools, so that no
  // two decoders answer the same address.
  uint32_t otherBase = 0xF5000000;
  for (const bench::PciLocation& at : c.others) {
    bench::PciBus& on = at.bus == 0 ? Root() : *bus;
    auto& other = support::AddVga(on, at.device, at.function, {{0, support::MemBar32(1u << 20)}},
                                  support::DisplayIdentity(0x1002, 0x9874));
    other.Preset(0x04, 2, 0x0007);
    other.Preset(0x10, 4, otherBase);
    otherBase += 1u << 20;
    untouched.push_back(&other);
  }
  InitVideo();
  ASSERT_EQ(mVideoDevice.Bus, c.controller.bus);
  ASSERT_EQ(mVideoDevice.Device, c.controller.device);
  ASSERT_EQ(mVideoDevice.Function, c.controller.function);
  machine.platform.Set(0xFED81682, 1);
  std::vector<uint32_t> before;
  for (const bench::PciFunction* fn : untouched) before.push_back(fn->Peek(0x04, 2) | fn->Peek(0x10, 4));
  machine.trace.Clear();

  EXPECT_EQ(EndOfPei(), EFI_SUCCESS);

  std::vector<ConfigAccess> expected = DeviceClears(c.controller);
  if (c.behindRootPort) {
    const std::vector<ConfigAccess> bridge = BridgeClears(Loc(0, 3, 1));
    expected.insert(expected.end(), bridge.begin(), bridge.end());
  }
  EXPECT_THAT(support::ModuleConfigWrites(machine.trace), ElementsAreArray(expected));
  EXPECT_EQ(gpu.Command(), 0);
  EXPECT_EQ(gpu.BarAddress(0), 0u);
  for (std::size_t i = 0; i < untouched.size(); ++i) {
    EXPECT_EQ(untouched[i]->Peek(0x04, 2) | untouched[i]->Peek(0x10, 4), before[i]) << "function " << i;
  }
}

const TeardownCase kTeardowns[] = {
    // Same device as the gated 0:1.0, another function.
    {"FunctionOneBesideTheGatedIntegratedController", {0, 1, 1}, {{0, 1, 0}}, false},
    // Same function number as the gated 0:1.0, another device; another
    // display function after the controller on the same bus.
    {"DeviceThreeAfterTheGatedIntegratedController", {0, 3, 0}, {{0, 1, 0}, {0, 5, 0}}, false},
    {"FunctionTwoOfACardOnTheRootBus", {0, 4, 2}, {{0, 1, 0}, {0, 4, 5}}, false},
    // Behind a root port: a display function at another device of the
    // controller's bus, after it.
    {"FunctionTwoOfACardBehindARootPort", {1, 0, 2}, {{0, 1, 0}, {1, 4, 0}}, true},
    // The device and function numbers of the gated 0:1.0 on the bus behind a
    // root port: the walk meets 0:1.0 first, and only the bus tells them
    // apart.
    {"DeviceOneFunctionZeroBehindARootPort", {1, 1, 0}, {{0, 1, 0}}, true},
};

INSTANTIATE_TEST_SUITE_P(Boards, TeardownLocations, testing::ValuesIn(kTeardowns),
                         [](const testing::TestParamInfo<TeardownCase>& p) { return std::string(p.param.name); });

}  // namespace
