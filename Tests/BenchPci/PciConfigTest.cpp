// Configuration cycles: routing by the bridges' bus numbers, the PCI
// configuration PPI, configuration mechanism #1 and their trace.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Pci/PciTree.h"
#include "Support/PciBuilders.h"

namespace bench {
namespace {

using support::AddFunction;
using support::BridgeIdentity;
using support::EndpointIdentity;
using support::kClassPciBridge;
using support::SetBusNumbers;

// Root bus: host bridge 0:0.0, a function at 0:18.3, root port A at 0:2.0
// with endpoint a at its 0.0, root port B at 0:3.0 with switch port C at its
// 0.0 and endpoint b at its 1.0, and endpoint c at C's 0.0. No bridge is
// numbered.
class PciConfigFixture : public testing::Test {
 protected:
  // Initialisers run in the order the members are declared, not in the order listed here. A port
  // must therefore be declared before the functions built on its SecondaryBus(): portA before a,
  // portB before switchC and b, switchC before c. The number given to an identity comes back in
  // the high word of register 0, so 0x1450 reads as 0x14501022.
  PciConfigFixture()
      : host(AddFunction(tree.Root(), 0x00, 0, EndpointIdentity(0x1450))),
        northbridge(AddFunction(tree.Root(), 0x18, 3, EndpointIdentity(0x1463))),
        portA(AddFunction(tree.Root(), 0x02, 0, BridgeIdentity(kClassPciBridge, 0xAAAA))),
        portB(AddFunction(tree.Root(), 0x03, 0, BridgeIdentity(kClassPciBridge, 0xBBBB))),
        a(AddFunction(portA.SecondaryBus(), 0, 0, EndpointIdentity(0xA0A0))),
        switchC(AddFunction(portB.SecondaryBus(), 0, 0, BridgeIdentity(kClassPciBridge, 0xCCCC))),
        b(AddFunction(portB.SecondaryBus(), 1, 0, EndpointIdentity(0xB1B1))),
        c(AddFunction(switchC.SecondaryBus(), 0, 0, EndpointIdentity(0xC0C0))) {}

  // Goes through the tree's routing, so each call adds a trace event and counts as an access.
  // Tests that check the trace size have to include these reads.
  uint32_t Read32(PciLocation at, uint8_t reg) { return tree.ConfigRead(at, reg, 4, Actor::Bench); }

  // Has to stay above tree, which is constructed from it, just as tree has to stay above the
  // references into its hierarchy.
  Trace trace;
  PciTree tree{trace};
  PciFunction& host;
  PciFunction& northbridge;
  PciFunction& portA;
  PciFunction& portB;
  PciFunction& a;
  PciFunction& switchC;
  PciFunction& b;
  PciFunction& c;
};

// --- Routing ---

using PciRouting = PciConfigFixture;

TEST_F(PciRouting, RootBusAnswersWithoutAnyBridge) {
  EXPECT_EQ(Read32({0, 0, 0}, 0x00), 0x14501022u);
  EXPECT_EQ(Read32({0, 0x18, 3}, 0x00), 0x14631022u);
  EXPECT_EQ(tree.Resolve({0, 2, 0}), &portA);
}

// The all-ones answer is cut to the access size. The absent targets differ in kind: a free device,
// a missing function of a device that exists, and device 32, which is past the five-bit device
// range and must not wrap round to the host bridge at device 0.
TEST_F(PciRouting, NothingAnswersMeansAllOnes) {
  EXPECT_EQ(tree.Resolve({0, 5, 0}), nullptr);
  EXPECT_EQ(tree.ConfigRead({0, 5, 0}, 0x00, 4, Actor::Bench), 0xFFFFFFFFu);
  EXPECT_EQ(tree.ConfigRead({0, 0x18, 2}, 0x02, 2, Actor::Bench), 0xFFFFu);
  EXPECT_EQ(tree.ConfigRead({0, 0, 1}, 0x0B, 1, Actor::Bench), 0xFFu);
  EXPECT_EQ(tree.ConfigRead({0, 32, 0}, 0x00, 4, Actor::Bench), 0xFFFFFFFFu);
}

TEST_F(PciRouting, UnnumberedBridgesHideTheirSubtrees) {
  // The counter is wider than a byte because a uint8_t would wrap from 0xFF to 0 and the loop
  // would not end.
  for (unsigned bus = 1; bus <= 0xFF; ++bus) {
    // Devices 0 and 1 are the ones populated behind the ports, so a segment that leaked through
    // would give a hit here.
    for (uint8_t device : {0, 1}) {
      EXPECT_EQ(tree.Resolve({static_cast<uint8_t>(bus), device, 0}), nullptr) << bus;
    }
  }
}

TEST_F(PciRouting, BehindOneBridge) {
  SetBusNumbers(portA, 0, 1, 1);
  EXPECT_EQ(tree.Resolve({1, 0, 0}), &a);
  EXPECT_EQ(Read32({1, 0, 0}, 0x00), 0xA0A01022u);
  // Bus 1 is reached but has no device 1; the check after it fails earlier, because no bridge
  // takes bus 2.
  EXPECT_EQ(tree.Resolve({1, 1, 0}), nullptr);
  EXPECT_EQ(tree.Resolve({2, 0, 0}), nullptr) << "beyond the subordinate bus";
}

// Bus 2 lies in portB's range 1 to 2 but is not its secondary bus, so the walk goes on among the
// bridges on bus 1 and finds switchC, whose secondary is 2.
TEST_F(PciRouting, BehindTwoBridges) {
  SetBusNumbers(portB, 0, 1, 2);
  SetBusNumbers(switchC, 1, 2, 2);
  EXPECT_EQ(tree.Resolve({1, 0, 0}), &switchC);
  EXPECT_EQ(tree.Resolve({1, 1, 0}), &b);
  EXPECT_EQ(tree.Resolve({2, 0, 0}), &c);
  EXPECT_EQ(Read32({2, 0, 0}, 0x00), 0xC0C01022u);
}

TEST_F(PciRouting, SubordinateBusBoundsWhatABridgeForwards) {
  SetBusNumbers(portB, 0, 1, 1);
  SetBusNumbers(switchC, 1, 2, 2);
  // switchC already claims bus 2, but portB above it stops at bus 1, so the walk does not get as
  // far as switchC.
  EXPECT_EQ(tree.Resolve({2, 0, 0}), nullptr);
  portB.ConfigWrite(0x1A, 1, 0xFF);  // as during a search behind it
  // With the subordinate at 0xFF, portB takes buses 1 to 255 and switchC becomes reachable without
  // being written again.
  EXPECT_EQ(tree.Resolve({2, 0, 0}), &c);
  EXPECT_EQ(tree.Resolve({3, 0, 0}), nullptr) << "nothing numbered 3 behind C";
}

TEST_F(PciRouting, FirstBridgeInDeviceOrderWins) {
  SetBusNumbers(portA, 0, 1, 1);
  SetBusNumbers(portB, 0, 1, 2);
  SetBusNumbers(switchC, 1, 2, 2);
  EXPECT_EQ(tree.Resolve({1, 0, 0}), &a) << "A comes before B";
  // The first bridge whose range holds the bus settles the route. Endpoint b does sit at device 1
  // behind portB, but a miss behind portA does not fall back to it.
  EXPECT_EQ(tree.Resolve({1, 1, 0}), nullptr);
  EXPECT_EQ(tree.Resolve({2, 0, 0}), &c) << "only B's range holds bus 2";
}

TEST_F(PciRouting, RenumberingTakesEffectAtOnce) {
  SetBusNumbers(portA, 0, 1, 1);
  ASSERT_EQ(tree.Resolve({1, 0, 0}), &a);
  // The write is itself a configuration cycle, sent to portA at 0:2.0. It leaves the range 0 to 1,
  // which still contains bus 1, but a secondary of 0 is not above the root bus the port sits on,
  // so nothing is forwarded.
  tree.ConfigWrite({0, 2, 0}, 0x19, 1, 0, Actor::Bench);
  EXPECT_EQ(tree.Resolve({1, 0, 0}), nullptr);
}

// Routing is kept per bus between changes; every way the hierarchy changes
// must show at once: a direct register write, a preset, an added function,
// the same numbers in another tree.
TEST_F(PciRouting, EveryChangeOfTheHierarchyReroutesAtOnce) {
  // Each change below follows lookups of the same buses, so an answer kept from before the change
  // would show up as a failure.
  SetBusNumbers(portA, 0, 1, 1);
  ASSERT_EQ(tree.Resolve({1, 0, 0}), &a);
  portA.ConfigWrite(0x1A, 1, 0);  // subordinate below secondary: forwards nothing
  EXPECT_EQ(tree.Resolve({1, 0, 0}), nullptr);
  EXPECT_EQ(tree.Resolve({2, 0, 0}), nullptr);
  // Register bytes run from low to high: 0x18 primary 0, 0x19 secondary 2, 0x1A subordinate 2. The
  // endpoint moves from bus 1 to bus 2 without a configuration write.
  portA.Preset(0x18, 4, 0x00020200);  // secondary and subordinate 2
  EXPECT_EQ(tree.Resolve({1, 0, 0}), nullptr);
  EXPECT_EQ(tree.Resolve({2, 0, 0}), &a);
  // Asks for the empty slot before it is filled, so the next check also proves that an earlier
  // miss does not outlive the added function.
  EXPECT_EQ(tree.Resolve({2, 5, 0}), nullptr);
  PciFunction& added = AddFunction(portA.SecondaryBus(), 5, 0, EndpointIdentity(0xA5A5));
  EXPECT_EQ(tree.Resolve({2, 5, 0}), &added);

  Trace otherTrace;
  PciTree other(otherTrace);
  PciFunction& otherPort = AddFunction(other.Root(), 0x02, 0, BridgeIdentity(kClassPciBridge, 0xAAAA));
  PciFunction& otherEndpoint = AddFunction(otherPort.SecondaryBus(), 0, 0, EndpointIdentity(0xA0A0));
  // Gives the second tree the same shape, identities and bus numbers as the first, so only the
  // tree itself tells the two routes apart.
  SetBusNumbers(otherPort, 0, 2, 2);
  EXPECT_EQ(other.Resolve({2, 0, 0}), &otherEndpoint);
  EXPECT_EQ(tree.Resolve({2, 0, 0}), &a) << "each tree routes by its own bridges";
}

// Numbers for portB and for switchC behind it, plus a bus that portB's range holds but that must
// stay unreachable through switchC.
struct LoopCase {
  std::string name;
  uint8_t bSecondary, bSubordinate, cSecondary, cSubordinate;
  uint8_t bus;  // asked for
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class PciRoutingLoops : public PciConfigFixture, public testing::WithParamInterface<LoopCase> {};

TEST_P(PciRoutingLoops, ABridgeNeverForwardsToABusAtOrBelowItsOwn) {
  const LoopCase& p = GetParam();
  SetBusNumbers(portB, 0, p.bSecondary, p.bSubordinate);
  // The primary number matches the bus switchC really sits on, so the secondary and subordinate
  // numbers alone decide the outcome.
  SetBusNumbers(switchC, p.bSecondary, p.cSecondary, p.cSubordinate);
  EXPECT_EQ(tree.Resolve({p.bus, 0, 0}), nullptr);
  EXPECT_EQ(Read32({p.bus, 0, 0}, 0x00), 0xFFFFFFFFu);
}

// In the first case portB forwards bus 3 to its segment, bus 1. There switchC's range 1 to 5 holds
// bus 3, but its secondary 1 is not above bus 1, so the walk ends. The last case is different: 5
// to 4 is an empty range. The names become test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Numbers, PciRoutingLoops,
    testing::Values(LoopCase{"SecondaryEqualsItsBus", 1, 5, 1, 5, 3},
                    LoopCase{"SecondaryBelowItsBus", 3, 9, 2, 9, 4},
                    LoopCase{"SecondaryZeroUnderAFullRange", 1, 0xFF, 0, 0xFF, 0x80},
                    LoopCase{"SecondaryAboveSubordinate", 1, 9, 5, 4, 5}),
    [](const testing::TestParamInfo<LoopCase>& testCase) { return testCase.param.name; });

TEST_F(PciRouting, ABridgeRepeatingItsBusNumberEndsTheWalk) {
  // C claims bus 1 again although it sits on bus 1; D behind it would take
  // bus 3, but the walk does not go through C.
  PciFunction& switchD = AddFunction(switchC.SecondaryBus(), 1, 0, BridgeIdentity(kClassPciBridge, 0xDDDD));
  PciFunction& d = AddFunction(switchD.SecondaryBus(), 0, 0, EndpointIdentity(0xD0D0));
  SetBusNumbers(portB, 0, 1, 5);
  SetBusNumbers(switchC, 1, 1, 5);
  SetBusNumbers(switchD, 1, 3, 3);
  EXPECT_EQ(tree.Resolve({3, 0, 0}), nullptr);
  // LocationOf has to agree with Resolve: a function that no configuration cycle can reach has no
  // location, even though it is in the tree.
  EXPECT_FALSE(tree.LocationOf(d).has_value());
  SetBusNumbers(switchC, 1, 2, 5);
  // switchD still has primary bus 1 although it now sits on bus 2, and the route works: the walk
  // does not depend on the primary number.
  EXPECT_EQ(tree.Resolve({3, 0, 0}), &d) << "numbered properly, the same path works";
  EXPECT_EQ(tree.Resolve({2, 1, 0}), &switchD);
}

TEST_F(PciRouting, WritesReachTheRoutedFunctionAndMasterAbortsAreDropped) {
  // This write must vanish, not wait for the bridge to be numbered; the zero read back after the
  // numbering proves it.
  tree.ConfigWrite({1, 0, 0}, 0x3C, 1, 0x0B, Actor::Bench);  // A not numbered yet
  SetBusNumbers(portA, 0, 1, 1);
  EXPECT_EQ(a.ConfigRead(0x3C, 1), 0u);
  tree.ConfigWrite({1, 0, 0}, 0x3C, 1, 0x0B, Actor::Bench);
  EXPECT_EQ(a.ConfigRead(0x3C, 1), 0x0Bu);
}

TEST_F(PciRouting, InvalidSizesAreRefused) {
  // A word at register 3 would cross into the next dword.
  EXPECT_THROW(tree.ConfigRead({0, 0, 0}, 0x03, 2, Actor::Bench), std::out_of_range);
  // Nothing sits at 0:5.0, so the size is checked even when the cycle would end in a master abort.
  EXPECT_THROW(tree.ConfigWrite({0, 5, 0}, 0x00, 8, 0, Actor::Bench), std::out_of_range);
}

TEST_F(PciRouting, LocationOfFollowsTheBusNumbers) {
  EXPECT_EQ(tree.LocationOf(northbridge), (PciLocation{0, 0x18, 3}));
  EXPECT_FALSE(tree.LocationOf(c).has_value());
  SetBusNumbers(portB, 0, 1, 2);
  SetBusNumbers(switchC, 1, 2, 2);
  EXPECT_EQ(tree.LocationOf(c), (PciLocation{2, 0, 0}));
  EXPECT_EQ(tree.LocationOf(b), (PciLocation{1, 1, 0}));
  SetBusNumbers(portA, 0, 1, 1);
  // portB still has bus 1 as its secondary, but portA comes first in device order and takes the
  // cycles. A location is given only if a cycle sent there would arrive at the function.
  EXPECT_FALSE(tree.LocationOf(b).has_value()) << "A now takes bus 1";
  PciFunction stranger(EndpointIdentity(0x1234));
  EXPECT_FALSE(tree.LocationOf(stranger).has_value());
}

TEST_F(PciRouting, ConfigCyclesAreTracedAndCounted) {
  // Numbering the bridge directly leaves no trace event, so the first of the three expected events
  // is the write that follows.
  SetBusNumbers(portA, 0, 1, 1);
  tree.ConfigWrite({1, 0, 0}, 0x04, 2, 0x0002, Actor::Bench);
  tree.ConfigRead({1, 0, 0}, 0x04, 2, Actor::Emulator);
  tree.ConfigRead({4, 0, 0}, 0x00, 4, Actor::Module);
  // An assertion and not an expectation, because the lines below index into the events.
  ASSERT_EQ(trace.Size(), 3u);
  const Event& write = trace.Events()[0];
  EXPECT_EQ(write.kind, EventKind::PciConfigWrite);
  EXPECT_EQ(write.actor, Actor::Bench);
  EXPECT_EQ(write.pci, (PciLocation{1, 0, 0}));
  EXPECT_EQ(write.reg, 0x04u);
  EXPECT_EQ(write.width, 2u);
  EXPECT_EQ(write.value, 0x0002u);
  const Event& read = trace.Events()[1];
  EXPECT_EQ(read.kind, EventKind::PciConfigRead);
  EXPECT_EQ(read.actor, Actor::Emulator);
  EXPECT_EQ(read.value, 0x0002u);
  EXPECT_EQ(trace.Events()[2].value, 0xFFFFFFFFu) << "a master abort is traced as read";
  EXPECT_EQ(tree.ConfigAccessCount(), 3u);

  trace.SetEnabled(false);
  tree.ConfigRead({0, 0, 0}, 0x00, 4, Actor::Module);
  EXPECT_EQ(trace.Size(), 3u);
  EXPECT_EQ(tree.ConfigAccessCount(), 4u) << "counted while the trace is off";
}

// --- EFI_PEI_PCI_CFG2_PPI ---

constexpr UINT64 Address(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
  // Each field takes a whole byte: register in bits 0 to 7, function from 8, device from 16, bus
  // from 24, so Address(1, 0, 0, 0x04) is 0x01000004. The fields are widened before the shift
  // because a uint8_t promotes to int, where a bus of 0x80 or more would reach the sign bit.
  return UINT64{reg} | UINT64{function} << 8 | UINT64{device} << 16 | UINT64{bus} << 24;
}

class PciPpi : public PciConfigFixture {
 protected:
  // The base fixture is complete by now, so portA can be numbered; this puts endpoint a at 1:0.0,
  // where most PPI tests aim.
  PciPpi() { SetBusNumbers(portA, 0, 1, 1); }

  EFI_STATUS Read(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, void* buffer) {
    return ppi->Read(services, ppi, width, address, buffer);
  }
  EFI_STATUS Write(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, void* buffer) {
    return ppi->Write(services, ppi, width, address, buffer);
  }
  // The masks arrive by value and are passed on by address, as the PPI takes pointers. Both are
  // always four bytes long, so for narrower widths the tests can fill the upper bytes and check
  // that they are ignored.
  EFI_STATUS Modify(EFI_PEI_PCI_CFG_PPI_WIDTH width, UINT64 address, uint32_t set, uint32_t clear) {
    return ppi->Modify(services, ppi, width, address, &set, &clear);
  }

  // Initialised from tree, which is in the base class and therefore already built.
  const EFI_PEI_PCI_CFG2_PPI* ppi = tree.Ppi();
  // Gives the calls a valid services pointer that leads to a null table; the PPI calls here have
  // to work without any PEI service.
  const EFI_PEI_SERVICES* servicesTable = nullptr;
  const EFI_PEI_SERVICES** services = &servicesTable;
};

TEST_F(PciPpi, IsARealTableForSegmentZero) {
  ASSERT_NE(ppi, nullptr);
  EXPECT_NE(ppi->Read, nullptr);
  EXPECT_NE(ppi->Write, nullptr);
  EXPECT_NE(ppi->Modify, nullptr);
  EXPECT_EQ(ppi->Segment, 0u);
  EXPECT_EQ(tree.Ppi(), ppi) << "one PPI for the life of the tree";
}

// The PPI functions take no tree argument, so the table passed as the first parameter after the
// services has to lead to the right tree.
TEST_F(PciPpi, EachTreeAnswersThroughItsOwnPpi) {
  Trace otherTrace;
  PciTree other(otherTrace);
  other.Root().Add(0, 0, std::make_unique<PciFunction>(EndpointIdentity(0x0777)));
  uint32_t mine = 0, theirs = 0;
  ASSERT_EQ(Read(EfiPeiPciCfgWidthUint32, Address(0, 0, 0, 0), &mine), EFI_SUCCESS);
  // Called directly because the Read helper is bound to the first tree's PPI. The plain 0 is bus
  // 0, device 0, function 0, register 0.
  ASSERT_EQ(other.Ppi()->Read(services, other.Ppi(), EfiPeiPciCfgWidthUint32, 0, &theirs),
            EFI_SUCCESS);
  EXPECT_EQ(mine, 0x14501022u);
  EXPECT_EQ(theirs, 0x07771022u);
  EXPECT_EQ(trace.Size(), 1u);
  EXPECT_EQ(otherTrace.Size(), 1u);
}

struct PpiAddressCase {
  std::string name;
  UINT64 address;
  EFI_PEI_PCI_CFG_PPI_WIDTH width;
  uint32_t expected;
};

class PciPpiAddress : public PciPpi, public testing::WithParamInterface<PpiAddressCase> {};

TEST_P(PciPpiAddress, FieldsSelectBusDeviceFunctionAndRegister) {
  const PpiAddressCase& p = GetParam();
  // Starts at zero so that a byte or word read, which leaves the upper bytes alone, can be
  // compared as a full dword.
  uint32_t value = 0;
  ASSERT_EQ(Read(p.width, p.address, &value), EFI_SUCCESS);
  EXPECT_EQ(value, p.expected);
}

// Several addresses are written as literals, so the layout is tested without relying on Address.
// 0x00180302 is bus 0, device 0x18, function 3, register 2, the upper word of 0x14631022, hence
// 0x1463.
INSTANTIATE_TEST_SUITE_P(
    Layout, PciPpiAddress,
    testing::Values(
        PpiAddressCase{"HostBridge", Address(0, 0, 0, 0), EfiPeiPciCfgWidthUint32, 0x14501022},
        PpiAddressCase{"DeviceAndFunction", 0x00180300, EfiPeiPciCfgWidthUint32, 0x14631022},
        PpiAddressCase{"RegisterOffset", 0x00180302, EfiPeiPciCfgWidthUint16, 0x1463},
        PpiAddressCase{"ByteRegister", 0x00180301, EfiPeiPciCfgWidthUint8, 0x10},
        PpiAddressCase{"ClassWord", Address(0, 2, 0, 0x0A), EfiPeiPciCfgWidthUint16, 0x0604},
        PpiAddressCase{"BusField", 0x01000000, EfiPeiPciCfgWidthUint32, 0xA0A01022},
        PpiAddressCase{"FunctionWithoutDevice", 0x00000300, EfiPeiPciCfgWidthUint32, 0xFFFFFFFF},
        PpiAddressCase{"DeviceOutOfRange", Address(0, 0x20, 0, 0), EfiPeiPciCfgWidthUint32,
                       0xFFFFFFFF},
        PpiAddressCase{"UnreachableBus", Address(7, 0, 0, 0), EfiPeiPciCfgWidthUint16, 0xFFFF}),
    [](const testing::TestParamInfo<PpiAddressCase>& testCase) { return testCase.param.name; });

// Five bytes of 0xEE leave at least one guard byte past the widest read. Registers 0 to 3 of the
// host bridge hold 22 10 50 14, low byte first, so a byte read at register 2 gives 0x50 and a word
// read gives 50 14.
TEST_F(PciPpi, ReadFillsExactlyTheWidth) {
  struct Case {
    EFI_PEI_PCI_CFG_PPI_WIDTH width;
    uint8_t reg;
    std::vector<uint8_t> expected;
  };
  for (const Case& w : {Case{EfiPeiPciCfgWidthUint8, 0x02, {0x50, 0xEE, 0xEE, 0xEE, 0xEE}},
                        Case{EfiPeiPciCfgWidthUint16, 0x02, {0x50, 0x14, 0xEE, 0xEE, 0xEE}},
                        Case{EfiPeiPciCfgWidthUint32, 0x00, {0x22, 0x10, 0x50, 0x14, 0xEE}}}) {
    std::vector<uint8_t> buffer(5, 0xEE);
    ASSERT_EQ(Read(w.width, Address(0, 0, 0, w.reg), buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer, w.expected) << "width " << w.width;
  }
}

TEST_F(PciPpi, MasterAbortReadSucceedsWithAllOnes) {
  uint32_t value = 0x12345678;
  EXPECT_EQ(Read(EfiPeiPciCfgWidthUint8, Address(0, 9, 0, 0), &value), EFI_SUCCESS);
  // Only the low byte becomes ones; 0x123456 is what the caller had there before.
  EXPECT_EQ(value, 0x123456FFu);
  value = 0;
  EXPECT_EQ(Read(EfiPeiPciCfgWidthUint32, Address(3, 0, 0, 0), &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(PciPpi, WriteUsesOnlyTheLowBytesOfTheBuffer) {
  a.Preset(0x06, 2, 0xF900);  // status errors that a stray write of ones would clear
  // The upper half stands where the status register would be in a dword write. If it went out, its
  // ones would clear the preset 0xF900.
  uint32_t value = 0xFFFF0007;
  ASSERT_EQ(Write(EfiPeiPciCfgWidthUint16, Address(1, 0, 0, 0x04), &value), EFI_SUCCESS);
  EXPECT_EQ(a.ConfigRead(0x04, 2), 0x0007u);
  EXPECT_EQ(a.ConfigRead(0x06, 2), 0xF900u);
  SetBusNumbers(portB, 0, 0, 2);
  // Only 0x02 may go to register 0x19. The 0x03 in the next byte would land in 0x1A and turn the
  // subordinate number from 2 into 3.
  value = 0x00000302;
  ASSERT_EQ(Write(EfiPeiPciCfgWidthUint8, Address(0, 3, 0, 0x19), &value), EFI_SUCCESS);
  EXPECT_EQ(portB.SecondaryBusNumber(), 2u);
  EXPECT_EQ(portB.SubordinateBusNumber(), 2u);
}

TEST_F(PciPpi, WriteToNothingSucceedsAndIsTraced) {
  uint32_t value = 0x7;
  EXPECT_EQ(Write(EfiPeiPciCfgWidthUint16, Address(5, 0, 0, 0x04), &value), EFI_SUCCESS);
  ASSERT_EQ(trace.Size(), 1u);
  EXPECT_EQ(trace.Events()[0].kind, EventKind::PciConfigWrite);
  EXPECT_EQ(trace.Events()[0].pci, (PciLocation{5, 0, 0}));
}

// The before and after values cover command and status together, whichever register and width the
// call uses, so side effects on the neighbouring word show as well.
struct ModifyCase {
  std::string name;
  EFI_PEI_PCI_CFG_PPI_WIDTH width;
  uint8_t reg;
  uint32_t before;  // preset dword 0x04
  uint32_t set;
  uint32_t clear;
  uint32_t after;  // dword 0x04
};

class PciPpiModify : public PciPpi, public testing::WithParamInterface<ModifyCase> {};

TEST_P(PciPpiModify, IsOneReadModifyWrite) {
  const ModifyCase& p = GetParam();
  // Preset puts the status bits in place directly; a configuration write could not, since writing
  // ones there clears them.
  a.Preset(0x04, 4, p.before);
  ASSERT_EQ(Modify(p.width, Address(1, 0, 0, p.reg), p.set, p.clear), EFI_SUCCESS);
  EXPECT_EQ(a.ConfigRead(0x04, 4), p.after);
}

// ClearThenSet: 0x0547 without 0x0405 is 0x0142, and setting 0x0400 gives 0x0542, so a bit in both
// masks ends up set. StatusWrittenBackClears: the word 0x8000 is written back unchanged, and its
// one clears the bit. ClearMaskCannotClearStatus: the mask takes bit 31 out of the value written,
// so the register receives a zero there and keeps the bit.
INSTANTIATE_TEST_SUITE_P(
    Masks, PciPpiModify,
    testing::Values(
        ModifyCase{"SetKeepsOtherBits", EfiPeiPciCfgWidthUint16, 0x04, 0x0100, 0x0007, 0, 0x0107},
        ModifyCase{"ClearThenSet", EfiPeiPciCfgWidthUint16, 0x04, 0x0547, 0x0400, 0x0405, 0x0542},
        ModifyCase{"HighMaskBytesIgnored", EfiPeiPciCfgWidthUint8, 0x04, 0x0000, 0xFF07, 0, 0x0007},
        ModifyCase{"HighClearBytesIgnored", EfiPeiPciCfgWidthUint8, 0x04, 0x0145, 0, 0xFFFF, 0x0100},
        ModifyCase{"StatusWrittenBackClears", EfiPeiPciCfgWidthUint16, 0x06, 0x80000002, 0, 0,
                   0x00000002},
        ModifyCase{"ClearMaskCannotClearStatus", EfiPeiPciCfgWidthUint32, 0x04, 0x80000000, 0x6,
                   0x80000000, 0x80000006}),
    [](const testing::TestParamInfo<ModifyCase>& testCase) { return testCase.param.name; });

TEST_F(PciPpi, ModifyIsTracedOnceWithItsMasks) {
  // Each mask has a bit above the 16-bit width. The trace must show the masks as applied:
  // 0x00010008 becomes 0x0008, and 0x00020000 becomes 0.
  ASSERT_EQ(Modify(EfiPeiPciCfgWidthUint16, Address(0, 2, 0, 0x3E), 0x00010008, 0x00020000),
            EFI_SUCCESS);
  ASSERT_EQ(trace.Size(), 1u);
  const Event& e = trace.Events()[0];
  EXPECT_EQ(e.kind, EventKind::PciConfigModify);
  EXPECT_EQ(e.actor, Actor::Module);
  EXPECT_EQ(e.pci, (PciLocation{0, 2, 0}));
  EXPECT_EQ(e.reg, 0x3Eu);
  EXPECT_EQ(e.width, 2u);
  EXPECT_EQ(e.value, 0x0008u);
  EXPECT_EQ(e.extra, 0x0000u);
  EXPECT_TRUE(portA.VgaEnable());
  // The read and the write inside a modify count as one access.
  EXPECT_EQ(tree.ConfigAccessCount(), 1u);
}

TEST_F(PciPpi, ModifyOfNothingSucceeds) {
  EXPECT_EQ(Modify(EfiPeiPciCfgWidthUint16, Address(9, 0, 0, 0x04), 7, 0), EFI_SUCCESS);
  EXPECT_EQ(trace.Count(EventKind::PciConfigModify), 1u);
}

TEST_F(PciPpi, CallsAreTracedAsModuleAccesses) {
  uint32_t value = 0;
  Read(EfiPeiPciCfgWidthUint32, Address(1, 0, 0, 0x00), &value);
  value = 0x0B;
  Write(EfiPeiPciCfgWidthUint8, Address(1, 0, 0, 0x3C), &value);
  ASSERT_EQ(trace.Size(), 2u);
  const Event& read = trace.Events()[0];
  EXPECT_EQ(read.kind, EventKind::PciConfigRead);
  EXPECT_EQ(read.actor, Actor::Module);
  EXPECT_EQ(read.pci, (PciLocation{1, 0, 0}));
  EXPECT_EQ(read.reg, 0x00u);
  EXPECT_EQ(read.width, 4u);
  EXPECT_EQ(read.value, 0xA0A01022u);
  const Event& write = trace.Events()[1];
  EXPECT_EQ(write.kind, EventKind::PciConfigWrite);
  EXPECT_EQ(write.reg, 0x3Cu);
  EXPECT_EQ(write.width, 1u);
  EXPECT_EQ(write.value, 0x0Bu);
  EXPECT_EQ(tree.ConfigAccessCount(), 2u);
}

// The width is a plain unsigned so that a case can carry a value the enumeration does not define,
// such as 0x10; the test casts it just before the calls.
struct RejectedCase {
  std::string name;
  unsigned width;
  UINT64 address;
  bool nullBuffer = false;
  bool nullThis = false;
};

class PciPpiRejected : public PciPpi, public testing::WithParamInterface<RejectedCase> {};

TEST_P(PciPpiRejected, InvalidParameterWithoutAnyAccess) {
  const RejectedCase& p = GetParam();
  const auto width = static_cast<EFI_PEI_PCI_CFG_PPI_WIDTH>(p.width);
  const EFI_PEI_PCI_CFG2_PPI* self = p.nullThis ? nullptr : ppi;
  // The register starts at zero and the set mask below is all ones, so a write that slipped
  // through would leave bits behind.
  a.Preset(0x04, 4, 0x00000000);
  // Eight bytes, so that even a 64-bit read that was wrongly accepted would stay inside the buffer
  // and show up as a changed pattern.
  uint64_t buffer = 0x1111111111111111ull;
  uint32_t set = 0xFFFFFFFF, clear = 0;
  void* data = p.nullBuffer ? nullptr : &buffer;

  EXPECT_EQ(ppi->Read(services, self, width, p.address, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(buffer, 0x1111111111111111ull) << "buffer untouched";
  EXPECT_EQ(ppi->Write(services, self, width, p.address, data), EFI_INVALID_PARAMETER);
  // The clear mask stays valid here; the case with only that mask missing has its own test.
  EXPECT_EQ(ppi->Modify(services, self, width, p.address, p.nullBuffer ? nullptr : &set, &clear),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(a.Peek(0x04, 4), 0u) << "no register written";
  // Some cases aim at 0x3C or 0x3D, so this dword is checked along with the command register.
  EXPECT_EQ(a.Peek(0x3C, 4), 0u);
  EXPECT_EQ(trace.Size(), 0u);
  // Rejected calls are turned away before the access is counted, unlike master aborts, which are
  // counted and traced.
  EXPECT_EQ(tree.ConfigAccessCount(), 0u);
}

// In the two extended cases the low 32 bits form a valid address on their own. An implementation
// that dropped the upper half would access register 0x04 or 0x3C and succeed.
INSTANTIATE_TEST_SUITE_P(
    Calls, PciPpiRejected,
    testing::Values(
        RejectedCase{"Width64", EfiPeiPciCfgWidthUint64, Address(1, 0, 0, 0x04)},
        RejectedCase{"WidthMaximum", EfiPeiPciCfgWidthMaximum, Address(1, 0, 0, 0x04)},
        RejectedCase{"UndefinedWidth", 0x10, Address(1, 0, 0, 0x04)},
        RejectedCase{"Word At Odd Register", EfiPeiPciCfgWidthUint16, Address(1, 0, 0, 0x05)},
        RejectedCase{"DwordAtWordRegister", EfiPeiPciCfgWidthUint32, Address(1, 0, 0, 0x06)},
        RejectedCase{"DwordAtOddRegister", EfiPeiPciCfgWidthUint32, Address(1, 0, 0, 0x3D)},
        RejectedCase{"ExtendedRegister", EfiPeiPciCfgWidthUint32,
                     Address(1, 0, 0, 0x04) | (UINT64{1} << 32)},
        RejectedCase{"ExtendedRegisterHighBits", EfiPeiPciCfgWidthUint8,
                     Address(1, 0, 0, 0x3C) | (UINT64{0x80000000} << 32)},
        RejectedCase{"NullBuffer", EfiPeiPciCfgWidthUint16, Address(1, 0, 0, 0x04), true},
        RejectedCase{"NullThis", EfiPeiPciCfgWidthUint16, Address(1, 0, 0, 0x04), false, true}),
    [](const testing::TestParamInfo<RejectedCase>& testCase) {
      std::string name = testCase.param.name;
      // One case name contains spaces, which GoogleTest does not accept in a parameterised test
      // name.
      std::erase(name, ' ');
      return name;
    });

TEST_F(PciPpi, ModifyWithoutAClearMaskIsRejected) {
  uint32_t set = 7;
  EXPECT_EQ(ppi->Modify(services, ppi, EfiPeiPciCfgWidthUint16, Address(1, 0, 0, 4), &set,
                        nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(a.Command(), 0u);
  EXPECT_EQ(trace.Size(), 0u);
}

TEST_F(PciPpi, LastRegisterOfTheSpaceIsReachable) {
  a.Preset(0xFC, 4, 0xA1B2C3D4);
  uint32_t value = 0;
  ASSERT_EQ(Read(EfiPeiPciCfgWidthUint32, Address(1, 0, 0, 0xFC), &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xA1B2C3D4u);
  // Register 0xFF holds the top byte of the dword at 0xFC, 0xA1.
  ASSERT_EQ(Read(EfiPeiPciCfgWidthUint8, Address(1, 0, 0, 0xFF), &value), EFI_SUCCESS);
  // Masked because the byte read leaves the upper three bytes from the dword read before it.
  EXPECT_EQ(value & 0xFF, 0xA1u);
}

// --- Configuration mechanism #1 ---

constexpr uint32_t ConfigAddress(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
  // Packs the fields tighter than the PPI address does: device from bit 11, function from bit 8,
  // and bit 31 as the enable bit. ConfigAddress(0, 0x18, 3, 0) is 0x8000C300. Nothing is masked,
  // so a device above 31 would spill into the bus field.
  return 0x80000000u | uint32_t{bus} << 16 | uint32_t{device} << 11 | uint32_t{function} << 8 | reg;
}

class PciMechanism1 : public PciConfigFixture {
 protected:
  PciMechanism1() { SetBusNumbers(portA, 0, 1, 1); }

  // A failed ASSERT in a helper returns from the helper only; the test is marked as failed but
  // runs on.
  void Latch(uint32_t address) { ASSERT_TRUE(tree.IoWrite(0xCF8, 4, address)); }
  // An empty result means the tree did not claim the port access, which differs from a claimed
  // read that found no function and gave all ones.
  std::optional<uint32_t> In(uint16_t port, unsigned size) {
    uint32_t value = 0;
    if (!tree.IoRead(port, size, value)) return std::nullopt;
    return value;
  }
};

// The mask that results is 0x80FFFFFC: bits 24 to 30 and the two lowest read back as zero. The
// second value sets just those bits, so nothing of it remains.
TEST_F(PciMechanism1, AddressLatchKeepsOnlyItsDefinedBits) {
  Latch(0xFFFFFFFF);
  EXPECT_EQ(In(0xCF8, 4), 0x80FFFFFCu);
  Latch(0x7F000003);
  EXPECT_EQ(In(0xCF8, 4), 0u);
}

struct DataPortCase {
  std::string name;
  uint32_t latch;
  uint16_t port;
  unsigned size;
  uint32_t expected;
};

class PciMechanism1Data : public PciMechanism1, public testing::WithParamInterface<DataPortCase> {};

TEST_P(PciMechanism1Data, ReadsTheRegisterAtLatchPlusPortOffset) {
  const DataPortCase& p = GetParam();
  Latch(p.latch);
  EXPECT_EQ(In(p.port, p.size), p.expected);
}

// The register is the latched dword plus the port's distance from 0xCFC. Port 0xCFF with 0x08
// latched reads register 0x0B, the base class 0x06 of the bridge.
INSTANTIATE_TEST_SUITE_P(
    Ports, PciMechanism1Data,
    testing::Values(
        DataPortCase{"Dword", ConfigAddress(0, 0x18, 3, 0x00), 0xCFC, 4, 0x14631022},
        DataPortCase{"UpperWord", ConfigAddress(0, 0x18, 3, 0x00), 0xCFE, 2, 0x1463},
        DataPortCase{"SecondByte", ConfigAddress(0, 0x18, 3, 0x00), 0xCFD, 1, 0x10},
        DataPortCase{"HighByte", ConfigAddress(0, 2, 0, 0x08), 0xCFF, 1, 0x06},
        DataPortCase{"BehindBridge", ConfigAddress(1, 0, 0, 0x00), 0xCFC, 4, 0xA0A01022},
        DataPortCase{"NothingThere", ConfigAddress(0, 9, 0, 0x00), 0xCFC, 4, 0xFFFFFFFF}),
    [](const testing::TestParamInfo<DataPortCase>& testCase) { return testCase.param.name; });

TEST_F(PciMechanism1, DataWritesReachTheRegister) {
  Latch(ConfigAddress(1, 0, 0, 0x04));
  ASSERT_TRUE(tree.IoWrite(0xCFC, 2, 0x0006));
  EXPECT_EQ(a.Command(), 0x0006u);
  Latch(ConfigAddress(1, 0, 0, 0x3C));
  ASSERT_TRUE(tree.IoWrite(0xCFC, 1, 0x0A));
  EXPECT_EQ(a.ConfigRead(0x3C, 1), 0x0Au);
}

TEST_F(PciMechanism1, WithoutTheEnableBitTheDataPortsAreOrdinaryIo) {
  // Clears bit 31 and leaves the rest of the address valid, so the missing enable bit is the only
  // reason for the refusal.
  Latch(ConfigAddress(1, 0, 0, 0x04) & 0x7FFFFFFF);
  EXPECT_FALSE(In(0xCFC, 4).has_value());
  EXPECT_FALSE(tree.IoWrite(0xCFC, 2, 0x0006));
  EXPECT_EQ(a.Command(), 0u);
  EXPECT_EQ(trace.Size(), 0u);
}

TEST_F(PciMechanism1, OnlyDwordAccessesReachTheAddressLatch) {
  Latch(ConfigAddress(0, 0, 0, 0x00));
  EXPECT_FALSE(tree.IoWrite(0xCF8, 1, 0x00));
  EXPECT_FALSE(tree.IoWrite(0xCF8, 2, 0x00));
  EXPECT_FALSE(In(0xCF8, 2).has_value());
  // The refused byte and word writes must also leave the latched address as it was.
  EXPECT_EQ(In(0xCF8, 4), ConfigAddress(0, 0, 0, 0x00));
}

TEST_F(PciMechanism1, AccessesPastTheDataDwordAreNotConfigCycles) {
  Latch(ConfigAddress(0, 0, 0, 0x00));
  // Four bytes from 0xCFE would end at 0xD01, past the last data port 0xCFF; the word at 0xCFF
  // runs over by one byte.
  EXPECT_FALSE(In(0xCFE, 4).has_value());
  EXPECT_FALSE(In(0xCFF, 2).has_value());
  EXPECT_EQ(trace.Size(), 0u);
}

TEST_F(PciMechanism1, CyclesAreTracedAsEmulatorAccesses) {
  Latch(ConfigAddress(1, 0, 0, 0x04));
  In(0xCFE, 2);
  tree.IoWrite(0xCFD, 1, 0x01);
  // Writing the latch is not a configuration cycle, so the trace holds just the two data accesses,
  // at registers 0x04 + 2 and 0x04 + 1.
  ASSERT_EQ(trace.Size(), 2u);
  const Event& read = trace.Events()[0];
  EXPECT_EQ(read.kind, EventKind::PciConfigRead);
  EXPECT_EQ(read.actor, Actor::Emulator);
  EXPECT_EQ(read.pci, (PciLocation{1, 0, 0}));
  EXPECT_EQ(read.reg, 0x06u);
  EXPECT_EQ(read.width, 2u);
  const Event& write = trace.Events()[1];
  EXPECT_EQ(write.kind, EventKind::PciConfigWrite);
  EXPECT_EQ(write.actor, Actor::Emulator);
  EXPECT_EQ(write.reg, 0x05u);
  EXPECT_EQ(write.value, 0x01u);
  EXPECT_EQ(tree.ConfigAccessCount(), 2u);
}

TEST_F(PciMechanism1, PortsAndPpiReachTheSameModel) {
  uint32_t value = 0x0007;
  // Written through the PPI and read back through the ports, so a separate copy of the registers
  // behind either path would fail. The services pointer is null here, and the write has to work
  // without it.
  tree.Ppi()->Write(nullptr, tree.Ppi(), EfiPeiPciCfgWidthUint16, Address(1, 0, 0, 0x04), &value);
  Latch(ConfigAddress(1, 0, 0, 0x04));
  EXPECT_EQ(In(0xCFC, 2), 0x0007u);
}

}  // namespace
}  // namespace bench
