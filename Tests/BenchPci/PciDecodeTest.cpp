// Memory and I/O decode: BARs, expansion ROMs and bridge windows, and the
// legacy VGA ranges along VGA Enable routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Bench/Memory/PhysicalMemory.h"
#include "Bench/Pci/PciTree.h"

namespace bench {
namespace {

// Bits 0 and 1 of the PCI command register at config offset 0x04. The tests write the whole 16-bit
// register, so writing one of these bits alone also switches the other kind of decode off.
constexpr uint16_t kIoSpace = 0x1;
constexpr uint16_t kMemorySpace = 0x2;

// classCode packs base class, subclass and programming interface, so 0x030000 is a VGA controller
// and 0x060400 a PCI-to-PCI bridge. Header type 1 gives the function the bridge register layout.
// The IDs stay fixed because these tests vary class and header type.
PciIdentity Identity(uint32_t classCode, uint8_t headerType = 0) {
  PciIdentity id;
  id.vendorId = 0x1002;
  id.deviceId = 0x6789;
  id.classCode = classCode;
  id.headerType = headerType;
  return id;
}

// A function that records the cycles it is offered and answers with values
// that say which path they took.
class RecordingFunction : public PciFunction {
 public:
  using PciFunction::PciFunction;

  struct Cycle {
    bool write;
    bool legacy;
    unsigned bar;  // BAR cycles
    uint64_t where;  // BAR offset, or legacy address / port
    unsigned size;
    // Data of a write; reads log 0 here because they are recorded before they are answered.
    uint64_t value;
  };
  // In order of arrival. A later cycle may reallocate the vector, so take references into it only
  // once the accesses are done.
  std::vector<Cycle> cycles;
  // Clearing this makes the function withdraw its legacy range and refuse legacy memory and port
  // cycles, while its BARs keep answering.
  bool claimLegacy = true;

  uint64_t BarRead(unsigned bar, uint64_t offset, unsigned size) override {
    cycles.push_back({false, false, bar, offset, size, 0});
    // Puts the BAR number from bit 16 up and the offset below it: BAR 2, offset 4 reads as
    // 0xBA020004. Offsets of 0x10000 and above run into the BAR bits, so BAR 0 at 0xFFFFC reads as
    // 0xBA0FFFFC, and the two parts can be told apart only for small offsets or BAR 0.
    return 0xBA000000 | bar << 16 | offset;
  }
  void BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override {
    cycles.push_back({true, false, bar, offset, size, value});
  }
  std::optional<Window> LegacyMemoryRange() const override {
    if (!claimLegacy) return std::nullopt;
    // Both ends are inclusive, 128 KiB in all.
    return Window{0xA0000, 0xBFFFF};
  }
  bool LegacyMemoryRead(uint32_t address, unsigned size, uint64_t& value) override {
    // Logged before the claim is decided, so a refused cycle still shows up in the log.
    cycles.push_back({false, true, 0, address, size, 0});
    value = 0x1E6AC1;
    return claimLegacy;
  }
  bool LegacyMemoryWrite(uint32_t address, unsigned size, uint64_t value) override {
    cycles.push_back({true, true, 0, address, size, value});
    return claimLegacy;
  }
  bool LegacyIoRead(uint16_t port, unsigned size, uint32_t& value) override {
    cycles.push_back({false, true, 0, port, size, 0});
    value = 0x10;
    return claimLegacy;
  }
  bool LegacyIoWrite(uint16_t port, unsigned size, uint32_t value) override {
    cycles.push_back({true, true, 0, port, size, value});
    return claimLegacy;
  }
};

// Shared fixture: the helpers build a topology on the tree through config writes, as firmware
// would, and Load and In then send cycles in from the root. Placing a BAR or opening a window does
// not enable decode; the command register has to be written as well.
class PciDecode : public testing::Test {
 protected:
  static RecordingFunction& AddRecording(PciBus& bus, uint8_t device, uint32_t classCode) {
    auto fn = std::make_unique<RecordingFunction>(Identity(classCode));
    // Taken before the move. The bus then owns the function, and the reference stays good because
    // the heap object itself does not move.
    RecordingFunction& added = *fn;
    bus.Add(device, 0, std::move(fn));
    return added;
  }
  // A bridge with every window closed.
  static PciFunction& AddBridge(PciBus& bus, uint8_t device, uint16_t command) {
    PciFunction& bridge =
        bus.Add(device, 0, std::make_unique<PciFunction>(Identity(0x060400, 0x01)));
    // Each base lies above its limit, which closes the window. Leaving the registers at zero would
    // not do: a memory base and limit of 0 describe an open window over the first 1 MiB.
    Windows(bridge, 0xF0, 0x00, 0xFFF0, 0x0000, 0xFFF0, 0x0000);
    bridge.ConfigWrite(0x04, 2, command);
    return bridge;
  }
  // Takes raw register values. The top nibble of an I/O value is address bits 15 to 12, so 0xE0 to
  // 0xE0 spans ports 0xE000 to 0xEFFF. The top 12 bits of a memory value are address bits 31 to
  // 20, so 0xF600 to 0xF610 spans 0xF6000000 to 0xF61FFFFF; the limit covers its whole 1 MiB.
  static void Windows(PciFunction& bridge, uint8_t ioBase, uint8_t ioLimit, uint16_t memoryBase,
                      uint16_t memoryLimit, uint16_t prefetchableBase,
                      uint16_t prefetchableLimit) {
    bridge.ConfigWrite(0x1C, 1, ioBase);
    bridge.ConfigWrite(0x1D, 1, ioLimit);
    bridge.ConfigWrite(0x20, 2, memoryBase);
    bridge.ConfigWrite(0x22, 2, memoryLimit);
    bridge.ConfigWrite(0x24, 2, prefetchableBase);
    bridge.ConfigWrite(0x26, 2, prefetchableLimit);
  }
  static void PlaceBar(PciFunction& fn, unsigned index, const BarSpec& spec, uint64_t address) {
    // The spec comes first because it sets the kind and size of the BAR whose address is then
    // programmed.
    fn.SetBar(index, spec);
    const auto reg = static_cast<uint8_t>(0x10 + 4 * index);
    fn.ConfigWrite(reg, 4, static_cast<uint32_t>(address));
    // A 64-bit BAR takes two registers, so the one at index + 1 holds the upper half and cannot
    // serve as a BAR of its own.
    if (spec.kind == BarKind::Memory64) {
      fn.ConfigWrite(static_cast<uint8_t>(reg + 4), 4, static_cast<uint32_t>(address >> 32));
    }
  }

  // An empty result means nobody claimed the read, which keeps it apart from a claimed read that
  // returned 0.
  std::optional<uint64_t> Load(uint32_t address, unsigned size = 4) {
    uint64_t value = 0;
    if (!tree.MmioRead(address, size, value)) return std::nullopt;
    return value;
  }
  std::optional<uint32_t> In(uint16_t port, unsigned size = 1) {
    uint32_t value = 0;
    if (!tree.IoRead(port, size, value)) return std::nullopt;
    return value;
  }

  // Declared before the tree, which is built on it, so that it is also destroyed after the tree.
  Trace trace;
  PciTree tree{trace};
};

const BarSpec kMemory1MiB{BarKind::Memory32, false, 1u << 20, {}};
const BarSpec kIo256{BarKind::Io, false, 256, {}};

// --- BARs on the root bus ---

TEST_F(PciDecode, MemoryBarIsClaimedOnlyWithMemoryDecode) {
  RecordingFunction& fn = AddRecording(tree.Root(), 1, 0x020000);
  PlaceBar(fn, 0, kMemory1MiB, 0xF6000000);
  // The BAR has its address, but the command register has not been written yet.
  EXPECT_FALSE(Load(0xF6000010).has_value());
  fn.ConfigWrite(0x04, 2, kIoSpace);
  EXPECT_FALSE(Load(0xF6000010).has_value());
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_EQ(Load(0xF6000010), 0xBA000010u);
  EXPECT_EQ(Load(0xF60FFFFC), 0xBA0FFFFCu) << "last dword";
  EXPECT_FALSE(Load(0xF6100000).has_value()) << "past the end";
  EXPECT_FALSE(Load(0xF5FFFFFC).has_value()) << "below the base";
  EXPECT_TRUE(tree.MmioWrite(0xF6000020, 2, 0xBEEF));
  ASSERT_FALSE(fn.cycles.empty());
  const RecordingFunction::Cycle& last = fn.cycles.back();
  EXPECT_TRUE(last.write);
  EXPECT_EQ(last.bar, 0u);
  EXPECT_EQ(last.where, 0x20u);
  EXPECT_EQ(last.size, 2u);
  EXPECT_EQ(last.value, 0xBEEFu);
}

TEST_F(PciDecode, IoBarIsClaimedOnlyWithIoDecode) {
  RecordingFunction& fn = AddRecording(tree.Root(), 1, 0x020000);
  PlaceBar(fn, 2, kIo256, 0xE000);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_FALSE(In(0xE004).has_value());
  fn.ConfigWrite(0x04, 2, kIoSpace);
  // The tree hands back the function's answer as it is, so a 2-byte read still shows the full
  // marker with its BAR number.
  EXPECT_EQ(In(0xE004, 2), 0xBA020004u);
  EXPECT_FALSE(In(0xE100).has_value());
  EXPECT_TRUE(tree.IoWrite(0xE0FF, 1, 0x5A));
  EXPECT_EQ(fn.cycles.back().where, 0xFFu);
  EXPECT_FALSE(Load(0xE000).has_value()) << "an I/O BAR decodes no memory";
}

TEST_F(PciDecode, SixtyFourBitBarDecodesItsFullAddress) {
  RecordingFunction& fn = AddRecording(tree.Root(), 1, 0x030000);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  PlaceBar(fn, 2, {BarKind::Memory64, true, 8u << 20, {}}, 0xE8000000);
  EXPECT_EQ(Load(0xE8000100), 0xBA020100u);
  // 0x1C is the upper half of BAR 2, so the base becomes 0x1E8000000. The low 32 bits still match
  // the old address, and a decoder that compared only those would go on claiming it.
  fn.ConfigWrite(0x1C, 4, 1);  // moved above 4 GiB
  EXPECT_FALSE(Load(0xE8000100).has_value());
}

// Uses a plain PciFunction, so the accesses reach the base class's own BAR handling instead of the
// recorder's overrides.
TEST_F(PciDecode, DefaultMemoryBarIsRamThroughTheTree) {
  PciFunction& fn = tree.Root().Add(3, 0, std::make_unique<PciFunction>(Identity(0x020000)));
  PlaceBar(fn, 1, {BarKind::Memory32, false, 64u << 10, {}}, 0xF6010000);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_TRUE(tree.MmioWrite(0xF6010080, 8, 0)) << "zeros into RAM never written";
  EXPECT_EQ(Load(0xF6010080, 8), 0u);
  EXPECT_TRUE(tree.MmioWrite(0xF6010040, 4, 0x12345678));
  EXPECT_EQ(Load(0xF6010040), 0x12345678u);
  EXPECT_EQ(Load(0xF6010042, 2), 0x1234u);
  // Bytes are little-endian: 0x12345678 at offset 0x40 puts 0x34 at 0x42, so clearing that one
  // byte leaves 0x12005678.
  EXPECT_TRUE(tree.MmioWrite(0xF6010042, 1, 0));
  EXPECT_EQ(Load(0xF6010040), 0x12005678u) << "zeros over what was written";
}

TEST_F(PciDecode, FirstClaimantInDeviceOrderWins) {
  // Device 5 is added before device 2, so the test would fail if the order of adding decided the
  // winner.
  RecordingFunction& later = AddRecording(tree.Root(), 5, 0x020000);
  RecordingFunction& earlier = AddRecording(tree.Root(), 2, 0x020000);
  for (RecordingFunction* fn : {&later, &earlier}) {
    PlaceBar(*fn, 0, kMemory1MiB, 0xF6000000);
    fn->ConfigWrite(0x04, 2, kMemorySpace);
  }
  EXPECT_TRUE(Load(0xF6000000).has_value());
  EXPECT_EQ(earlier.cycles.size(), 1u);
  EXPECT_TRUE(later.cycles.empty());
}

TEST_F(PciDecode, BridgeOwnBarIsDecodedOnItsPrimarySide) {
  PciFunction& bridge = AddBridge(tree.Root(), 1, kMemorySpace);
  // The bridge's windows are all closed here, so the claim can come only from its own BAR.
  PlaceBar(bridge, 0, {BarKind::Memory32, false, 16u << 10, {}}, 0xF7000000);
  EXPECT_TRUE(tree.MmioWrite(0xF7000000, 4, 0xAABBCCDD));
  EXPECT_EQ(Load(0xF7000000), 0xAABBCCDDu);
}

// --- Through bridges ---

struct WindowCase {
  std::string name;
  uint16_t bridgeCommand;
  // Register values as Windows takes them; a base above its limit means closed.
  uint16_t memoryBase, memoryLimit, prefetchableBase, prefetchableLimit;
  bool claimed;
};

class PciDecodeWindows : public PciDecode, public testing::WithParamInterface<WindowCase> {};

TEST_P(PciDecodeWindows, MemoryReachesAFunctionBehindABridgeOnlyThroughAnOpenWindow) {
  const WindowCase& p = GetParam();
  PciFunction& bridge = AddBridge(tree.Root(), 2, p.bridgeCommand);
  Windows(bridge, 0xF0, 0x00, p.memoryBase, p.memoryLimit, p.prefetchableBase,
          p.prefetchableLimit);
  RecordingFunction& fn = AddRecording(bridge.SecondaryBus(), 0, 0x020000);
  // The BAR spans 0xF6100000 to 0xF61FFFFF and the function has memory decode on, so the outcome
  // depends on the bridge alone.
  PlaceBar(fn, 0, kMemory1MiB, 0xF6100000);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_EQ(Load(0xF6100008).has_value(), p.claimed);
  EXPECT_EQ(tree.MmioWrite(0xF6100008, 4, 1), p.claimed);
}

// The near misses sit right at the BAR's edges: a limit of 0xF600 ends at 0xF60FFFFF, one byte
// below it, and a base of 0xF620 starts at 0xF6200000, one byte past it. The prefetchable case
// spans 0xF0000000 to 0xF7FFFFFF and must forward although the BAR is not 64-bit.
INSTANTIATE_TEST_SUITE_P(
    Windows, PciDecodeWindows,
    testing::Values(
        WindowCase{"MemoryWindow", kMemorySpace, 0xF600, 0xF610, 0xFFF0, 0x0000, true},
        WindowCase{"WindowWithoutMemoryEnable", kIoSpace, 0xF600, 0xF610, 0xFFF0, 0x0000, false},
        WindowCase{"WindowEndsBelow", kMemorySpace, 0xF600, 0xF600, 0xFFF0, 0x0000, false},
        WindowCase{"WindowStartsAbove", kMemorySpace, 0xF620, 0xF700, 0xFFF0, 0x0000, false},
        WindowCase{"PrefetchableWindow", kMemorySpace, 0xFFF0, 0x0000, 0xF000, 0xF7F0, true},
        WindowCase{"AllClosed", kMemorySpace | kIoSpace, 0xFFF0, 0x0000, 0xFFF0, 0x0000, false}),
    [](const testing::TestParamInfo<WindowCase>& testCase) { return testCase.param.name; });

TEST_F(PciDecode, EveryBridgeOnThePathMustForward) {
  PciFunction& root = AddBridge(tree.Root(), 1, kMemorySpace);
  PciFunction& inner = AddBridge(root.SecondaryBus(), 0, kMemorySpace);
  RecordingFunction& fn = AddRecording(inner.SecondaryBus(), 0, 0x020000);
  PlaceBar(fn, 0, kMemory1MiB, 0xF6000000);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  Windows(root, 0xF0, 0x00, 0xF600, 0xF600, 0xFFF0, 0x0000);
  EXPECT_FALSE(Load(0xF6000000).has_value()) << "inner window closed";
  Windows(inner, 0xF0, 0x00, 0xF600, 0xF600, 0xFFF0, 0x0000);
  EXPECT_TRUE(Load(0xF6000000).has_value());
  // Clears the command register but leaves the window registers open, so it is the missing memory
  // enable that stops the cycle.
  root.ConfigWrite(0x04, 2, 0);
  EXPECT_FALSE(Load(0xF6000000).has_value()) << "outer bridge stops decoding";
  // Of the three loads only the middle one arrived; the blocked ones were not offered to the
  // function at all.
  EXPECT_EQ(fn.cycles.size(), 1u);
}

TEST_F(PciDecode, BusNumbersDoNotGateMemoryOrIo) {
  PciFunction& bridge = AddBridge(tree.Root(), 1, kMemorySpace | kIoSpace);
  // The bus numbers are left unprogrammed on purpose: config cycles are routed by bus number,
  // memory and I/O cycles by address.
  ASSERT_EQ(bridge.SecondaryBusNumber(), 0u);
  Windows(bridge, 0xE0, 0xE0, 0xF600, 0xF600, 0xFFF0, 0x0000);
  RecordingFunction& fn = AddRecording(bridge.SecondaryBus(), 0, 0x020000);
  PlaceBar(fn, 0, kMemory1MiB, 0xF6000000);
  PlaceBar(fn, 1, kIo256, 0xE000);
  fn.ConfigWrite(0x04, 2, kMemorySpace | kIoSpace);
  EXPECT_TRUE(Load(0xF6000000).has_value());
  EXPECT_EQ(In(0xE010, 4), 0xBA010010u);
}

TEST_F(PciDecode, IoWindowGatesIoBars) {
  PciFunction& bridge = AddBridge(tree.Root(), 1, kIoSpace);
  RecordingFunction& fn = AddRecording(bridge.SecondaryBus(), 0, 0x020000);
  PlaceBar(fn, 0, kIo256, 0xE000);
  fn.ConfigWrite(0x04, 2, kIoSpace);
  EXPECT_FALSE(In(0xE000).has_value());
  Windows(bridge, 0xE0, 0xE0, 0xFFF0, 0, 0xFFF0, 0);
  EXPECT_TRUE(In(0xE000).has_value());
  // Replaces I/O enable with memory enable while the I/O window stays open.
  bridge.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_FALSE(In(0xE000).has_value()) << "I/O enable is off";
}

// Forwarding is not claiming: the windows are open, but the secondary bus is empty, so the result
// must still be a miss.
TEST_F(PciDecode, AForwardedCycleNobodyClaimsStaysUnclaimed) {
  PciFunction& bridge = AddBridge(tree.Root(), 1, kMemorySpace | kIoSpace);
  Windows(bridge, 0xE0, 0xE0, 0xF600, 0xF600, 0xFFF0, 0x0000);
  EXPECT_FALSE(Load(0xF6000000).has_value());
  EXPECT_FALSE(tree.MmioWrite(0xF6000000, 4, 0));
  EXPECT_FALSE(In(0xE000).has_value());
}

// --- Expansion ROM ---

class PciDecodeRom : public PciDecode {
 protected:
  PciDecodeRom() : fn(AddRecording(tree.Root(), 4, 0x030000)) {
    image = std::vector<uint8_t>(0x1000);
    // 7 is odd, so any 256 consecutive bytes of the pattern are all different and a read from a
    // nearby wrong offset shows up.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    image[0] = 0x55;
    image[1] = 0xAA;
    // The image is 4 KiB inside a 64 KiB decode range, which leaves a tail that is decoded but has
    // no image bytes behind it.
    fn.SetExpansionRom(image, 64u << 10);
  }
  RecordingFunction& fn;
  std::vector<uint8_t> image;
};

TEST_F(PciDecodeRom, NeedsEnableBitAndMemoryDecode) {
  fn.ConfigWrite(0x30, 4, 0xF6100000);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_FALSE(Load(0xF6100000).has_value()) << "enable bit clear";
  // Same address, now with bit 0, the ROM enable, set.
  fn.ConfigWrite(0x30, 4, 0xF6100001);
  EXPECT_EQ(Load(0xF6100000, 2), 0xAA55u);
  fn.ConfigWrite(0x04, 2, kIoSpace);
  EXPECT_FALSE(Load(0xF6100000).has_value()) << "memory decode off";
}

TEST_F(PciDecodeRom, ReadsTheImageThenOnesUpToTheDecodeSize) {
  fn.ConfigWrite(0x30, 4, 0xF6100001);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_EQ(Load(0xF6100123, 1), image[0x123]);
  // Straddles the end of the image at 0x1000: the low two bytes are the last image bytes, 0xF2 and
  // 0xF9, and the upper two are filled with ones, giving 0xFFFFF9F2.
  EXPECT_EQ(Load(0xF6100FFE, 4), 0xFFFF0000u | image[0xFFF] << 8 | image[0xFFE]);
  EXPECT_EQ(Load(0xF610FFFC, 4), 0xFFFFFFFFu);
  EXPECT_FALSE(Load(0xF6110000).has_value()) << "past the decode size";
}

TEST_F(PciDecodeRom, WritesAreClaimedAndIgnored) {
  fn.ConfigWrite(0x30, 4, 0xF6100001);
  fn.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_TRUE(tree.MmioWrite(0xF6100000, 2, 0));
  EXPECT_EQ(Load(0xF6100000, 2), 0xAA55u);
  EXPECT_TRUE(fn.cycles.empty()) << "the ROM is not a BAR";
}

// The fixture's own function sits on the root bus, but its command register is not written here,
// so only the ROM behind the bridge can answer.
TEST_F(PciDecodeRom, RomBehindABridgeNeedsTheWindow) {
  PciFunction& bridge = AddBridge(tree.Root(), 1, kMemorySpace);
  PciFunction& gpu = bridge.SecondaryBus().Add(
      0, 0, std::make_unique<PciFunction>(Identity(0x030000)));
  gpu.SetExpansionRom(image);
  gpu.ConfigWrite(0x30, 4, 0xF6200001);
  gpu.ConfigWrite(0x04, 2, kMemorySpace);
  EXPECT_FALSE(Load(0xF6200000, 2).has_value());
  Windows(bridge, 0xF0, 0, 0xF600, 0xF620, 0xFFF0, 0);
  EXPECT_EQ(Load(0xF6200000, 2), 0xAA55u);
}

// --- Ranges ---

// Fills and copies go run by run: the same accesses must reach the same
// functions as when each naturally aligned piece is offered on its own.
class PciRanges : public PciDecode {
 protected:
  // One of two identically built trees, one driven by ranges and the other by single accesses. The
  // recorder pointers refer to functions the tree owns.
  struct Twin {
    Trace trace;
    PciTree tree{trace};
    std::vector<RecordingFunction*> recorders;
  };
  // Decoders that start, end and overlap inside the ranges the tests cover:
  // a BAR in the VGA window ahead of the VGA function, BARs, a ROM and a
  // 64-bit BAR behind a bridge window, and an earlier BAR over that window.
  static void Build(Twin& twin) {
    PciBus& root = twin.tree.Root();
    RecordingFunction& early = AddRecording(root, 0, 0x020000);
    // Covers 0xA0040 to 0xA004F. Device 0 comes before the VGA function, so these 16 bytes are cut
    // out of the middle of the legacy window.
    PlaceBar(early, 0, {BarKind::Memory32, false, 16, {}}, 0xA0040);
    // Lies inside the bridge window of 0xF0000000 to 0xF00FFFFF and is offered the cycle before
    // the bridge.
    PlaceBar(early, 1, {BarKind::Memory32, false, 16, {}}, 0xF0000020);
    early.ConfigWrite(0x04, 2, kMemorySpace);
    RecordingFunction& vga = AddRecording(root, 1, 0x030000);
    vga.ConfigWrite(0x04, 2, kMemorySpace);
    PciFunction& bridge = AddBridge(root, 2, kMemorySpace);
    Windows(bridge, 0xF0, 0x00, 0xF000, 0xF000, 0xFFF0, 0x0000);
    bridge.ConfigWrite(0x19, 1, 1);
    bridge.ConfigWrite(0x1A, 1, 1);
    RecordingFunction& behind = AddRecording(bridge.SecondaryBus(), 0, 0x020000);
    PlaceBar(behind, 0, {BarKind::Memory32, false, 256, {}}, 0xF0000100);
    // The last 16 bytes of the second page of the window, so a decoder ends exactly on a page
    // boundary.
    PlaceBar(behind, 2, {BarKind::Memory64, false, 16, {}}, 0xF0001FF0);
    behind.SetExpansionRom(std::vector<uint8_t>(0x800, 0x5A));
    behind.ConfigWrite(0x30, 4, 0xF0000801);
    behind.ConfigWrite(0x04, 2, kMemorySpace);
    twin.recorders = {&early, &vga, &behind};
  }
  // Turns cycles into tuples, which compare and print without operators having to be written for
  // Cycle.
  static std::vector<std::tuple<bool, bool, unsigned, uint64_t, unsigned, uint64_t>> Log(
      const RecordingFunction& fn) {
    std::vector<std::tuple<bool, bool, unsigned, uint64_t, unsigned, uint64_t>> log;
    for (const RecordingFunction::Cycle& c : fn.cycles) {
      log.emplace_back(c.write, c.legacy, c.bar, c.where, c.size, c.value);
    }
    return log;
  }
  // The pieces PhysicalMemory cuts a range into: pages, then naturally
  // aligned accesses.
  template <typename Access>
  static void ForEachPiece(uint32_t address, uint32_t length, Access access) {
    // Counts in 64 bits so that a range ending at 4 GiB does not wrap its end to 0. As an example,
    // 0xA003D with length 0x27 splits into 1 byte at 0x3D, 2 at 0x3E, four 8-byte pieces from 0x40
    // and 4 bytes at 0x60, low address bits shown.
    for (uint64_t at = address, end = uint64_t{address} + length; at < end;) {
      const uint64_t pageEnd = (at | 0xFFF) + 1;
      const unsigned size = AlignedPiece(static_cast<uint32_t>(at), std::min(end, pageEnd) - at);
      access(static_cast<uint32_t>(at), size);
      at += size;
    }
  }
};

TEST_F(PciRanges, FillsAndCopiesReachWhatSingleAccessesReach) {
  struct Range {
    uint32_t address;
    uint32_t length;
  };
  // In turn: a whole VGA page around the small BAR; an unaligned start just below that BAR; an
  // unaligned run over three pages behind the bridge; and a range that starts one page below the
  // bridge window and stops at 0xF0000800, right where the ROM begins.
  const Range kRanges[] = {{0xA0000, 0x1000}, {0xA003D, 0x27}, {0xF0000003, 0x2FF9}, {0xEFFFF000, 0x1800}};
  Twin ranged;
  Twin single;
  Build(ranged);
  Build(single);
  PhysicalMemory memory(ranged.trace);
  memory.Attach(&ranged.tree);
  for (const Range& range : kRanges) {
    memory.Fill(range.address, range.length, 0xC3);
    ForEachPiece(range.address, range.length, [&](uint32_t at, unsigned size) {
      // The 8-byte mask is a case of its own because shifting a 64-bit value by 64 is undefined.
      single.tree.MmioWrite(at, size, 0xC3C3C3C3C3C3C3C3ull & (size == 8 ? ~0ull : (1ull << (8 * size)) - 1));
    });
    std::vector<uint8_t> bytes(range.length);
    memory.ReadBytes(range.address, bytes);
    // Bytes that no function claims must read back as 0xFF, so only claimed pieces overwrite this
    // fill.
    std::vector<uint8_t> expected(range.length, 0xFF);
    ForEachPiece(range.address, range.length, [&](uint32_t at, unsigned size) {
      uint64_t value = 0;
      if (single.tree.MmioRead(at, size, value)) std::memcpy(&expected[at - range.address], &value, size);
    });
    EXPECT_EQ(bytes, expected) << std::hex << range.address;
  }
  for (size_t i = 0; i < ranged.recorders.size(); ++i) {
    // Guards the comparison below, which would also pass if both logs were empty.
    EXPECT_FALSE(single.recorders[i]->cycles.empty()) << "function " << i << " is reached";
    EXPECT_EQ(Log(*ranged.recorders[i]), Log(*single.recorders[i])) << "function " << i;
  }
}

// --- Legacy VGA routing ---

struct BridgeOnPath {
  uint16_t command;
  bool vgaEnable;
  bool windowsCoverLegacy = false;  // memory window 0-0xFFFFF, I/O window 0-0xFFF
};

// Describes one route from the root bus to a VGA function, and whether legacy memory and port
// cycles should get there. An empty path puts the function on the root bus itself.
struct VgaCase {
  std::string name;
  std::vector<BridgeOnPath> path;  // outermost first
  uint16_t vgaCommand;
  bool memoryReaches;
  bool ioReaches;
};

class PciVgaRouting : public PciDecode, public testing::WithParamInterface<VgaCase> {
 protected:
  RecordingFunction& BuildPath(const VgaCase& c) {
    PciBus* bus = &tree.Root();
    for (const BridgeOnPath& hop : c.path) {
      // Each bridge goes on the bus behind the previous one, so using device 3 every time causes
      // no clash.
      PciFunction& bridge = AddBridge(*bus, 3, hop.command);
      if (hop.windowsCoverLegacy) Windows(bridge, 0x00, 0x00, 0x0000, 0x0000, 0xFFF0, 0x0000);
      // Bit 3 of the Bridge Control register at 0x3E is VGA Enable.
      bridge.ConfigWrite(0x3E, 2, hop.vgaEnable ? 0x0008 : 0x0000);
      bus = &bridge.SecondaryBus();
    }
    RecordingFunction& vga = AddRecording(*bus, 0, 0x030000);
    vga.ConfigWrite(0x04, 2, c.vgaCommand);
    return vga;
  }
};

TEST_P(PciVgaRouting, LegacyMemoryFollowsVgaEnable) {
  const VgaCase& c = GetParam();
  RecordingFunction& vga = BuildPath(c);
  for (uint32_t address : {0xA0000u, 0xB8000u, 0xBFFFCu}) {
    EXPECT_EQ(Load(address).has_value(), c.memoryReaches) << std::hex << address;
    EXPECT_EQ(tree.MmioWrite(address, 2, 0x0741), c.memoryReaches) << std::hex << address;
  }
  if (c.memoryReaches) {
    // Three addresses, each read and then written. The check comes before the next Load, which
    // adds a seventh cycle.
    ASSERT_EQ(vga.cycles.size(), 6u);
    EXPECT_EQ(Load(0xB8000), 0x1E6AC1u);
    // Index 1 is the write to the first address, following its read. The reference is taken after
    // the last access because a new cycle could move the vector.
    const RecordingFunction::Cycle& write = vga.cycles[1];
    EXPECT_TRUE(write.legacy);
    EXPECT_TRUE(write.write);
    EXPECT_EQ(write.where, 0xA0000u);
    EXPECT_EQ(write.size, 2u);
    EXPECT_EQ(write.value, 0x0741u);
  } else {
    EXPECT_TRUE(vga.cycles.empty());
  }
}

TEST_P(PciVgaRouting, LegacyPortsFollowVgaEnable) {
  const VgaCase& c = GetParam();
  RecordingFunction& vga = BuildPath(c);
  // Covers both ends of the two legacy port ranges, 0x3B0 to 0x3BB and 0x3C0 to 0x3DF.
  for (uint16_t port : {0x3B0, 0x3B4, 0x3BB, 0x3C0, 0x3C5, 0x3D4, 0x3DF}) {
    EXPECT_EQ(In(port).has_value(), c.ioReaches) << std::hex << port;
    EXPECT_EQ(tree.IoWrite(port, 1, 0x0E), c.ioReaches) << std::hex << port;
  }
  if (c.ioReaches) {
    EXPECT_EQ(In(0x3D5), 0x10u);
    EXPECT_EQ(vga.cycles[1].where, 0x3B0u);
    EXPECT_EQ(vga.cycles[1].value, 0x0Eu);
  } else {
    EXPECT_TRUE(vga.cycles.empty());
  }
}

constexpr uint16_t kBoth = kIoSpace | kMemorySpace;

// A legacy cycle gets through only if every bridge on the path has VGA Enable and the matching
// decode bit, and the function decodes that space too. Ordinary windows that happen to cover the
// ranges do not stand in for VGA Enable, whether the bridge lacking it is the outer or the inner
// one.
INSTANTIATE_TEST_SUITE_P(
    Paths, PciVgaRouting,
    testing::Values(
        VgaCase{"RootBusDecodingBoth", {}, kBoth, true, true},
        VgaCase{"RootBusMemoryOnly", {}, kMemorySpace, true, false},
        VgaCase{"RootBusIoOnly", {}, kIoSpace, false, true},
        VgaCase{"RootBusNotDecoding", {}, 0, false, false},
        VgaCase{"OneBridgeWithVgaEnable", {{kBoth, true}}, kBoth, true, true},
        VgaCase{"OneBridgeMemoryEnableOnly", {{kMemorySpace, true}}, kBoth, true, false},
        VgaCase{"OneBridgeIoEnableOnly", {{kIoSpace, true}}, kBoth, false, true},
        VgaCase{"OneBridgeNotDecoding", {{0, true}}, kBoth, false, false},
        VgaCase{"OneBridgeWithoutVgaEnable", {{kBoth, false}}, kBoth, false, false},
        VgaCase{"WindowsCoverButNoVgaEnable", {{kBoth, false, true}}, kBoth, false, false},
        VgaCase{"DeviceNotDecodingBehindBridge", {{kBoth, true}}, 0, false, false},
        VgaCase{"TwoBridgesWithVgaEnable", {{kBoth, true}, {kBoth, true}}, kBoth, true, true},
        VgaCase{"OuterBridgeWithoutVgaEnable", {{kBoth, false, true}, {kBoth, true}}, kBoth,
                false, false},
        VgaCase{"InnerBridgeWithoutVgaEnable", {{kBoth, true}, {kBoth, false, true}}, kBoth,
                false, false}),
    [](const testing::TestParamInfo<VgaCase>& testCase) { return testCase.param.name; });

TEST_F(PciDecode, OnlyTheVgaRangesAreLegacy) {
  RecordingFunction& vga = AddRecording(tree.Root(), 1, 0x030000);
  vga.ConfigWrite(0x04, 2, kBoth);
  for (uint32_t address : {0x9FFFCu, 0xC0000u, 0xF0000u}) {
    EXPECT_FALSE(Load(address).has_value()) << std::hex << address;
  }
  // 0x3BC to 0x3BF is the gap between the two VGA port ranges; 0x3AF and 0x3E0 are the ports just
  // outside them.
  for (uint16_t port : {0x3AF, 0x3BC, 0x3BF, 0x3E0, 0x1CE}) {
    EXPECT_FALSE(In(port).has_value()) << std::hex << port;
  }
  EXPECT_TRUE(vga.cycles.empty());
}

TEST_F(PciDecode, LegacyRangesReachOnlyVgaClassFunctions) {
  RecordingFunction& display3d = AddRecording(tree.Root(), 1, 0x030200);
  RecordingFunction& other = AddRecording(tree.Root(), 2, 0x038000);
  // Placed last in device order, so both display functions that are not VGA class get their chance
  // to claim first.
  RecordingFunction& preClass = AddRecording(tree.Root(), 3, 0x000100);
  for (RecordingFunction* fn : {&display3d, &other, &preClass}) fn->ConfigWrite(0x04, 2, kBoth);
  EXPECT_TRUE(Load(0xA0000).has_value());
  EXPECT_TRUE(In(0x3CC).has_value());
  EXPECT_TRUE(display3d.cycles.empty());
  EXPECT_TRUE(other.cycles.empty());
  // One memory read and one port read.
  EXPECT_EQ(preClass.cycles.size(), 2u) << "class word 0x0001 is VGA-compatible";
}

TEST_F(PciDecode, FirstVgaFunctionThatClaimsWins) {
  RecordingFunction& first = AddRecording(tree.Root(), 1, 0x030000);
  PciFunction& bridge = AddBridge(tree.Root(), 2, kBoth);
  bridge.ConfigWrite(0x3E, 2, 0x0008);
  RecordingFunction& behind = AddRecording(bridge.SecondaryBus(), 0, 0x030000);
  first.ConfigWrite(0x04, 2, kBoth);
  behind.ConfigWrite(0x04, 2, kBoth);
  EXPECT_TRUE(Load(0xB8000).has_value());
  EXPECT_EQ(first.cycles.size(), 1u);
  EXPECT_TRUE(behind.cycles.empty());
  first.claimLegacy = false;  // a controller that leaves its legacy decoder off
  // With the first controller declining, the search must carry on to the next device and through
  // the bridge.
  EXPECT_TRUE(Load(0xB8000).has_value());
  EXPECT_EQ(behind.cycles.size(), 1u);
}

TEST_F(PciDecode, VgaEnableForwardsTheRangesWhateverTheWindowsSay) {
  PciFunction& bridge = AddBridge(tree.Root(), 2, kBoth);  // windows closed
  bridge.ConfigWrite(0x3E, 2, 0x0008);
  RecordingFunction& vga = AddRecording(bridge.SecondaryBus(), 0, 0x030000);
  vga.ConfigWrite(0x04, 2, kBoth);
  // The function decodes memory and its BAR is programmed, so the closed window is all that keeps
  // the last load from being claimed.
  PlaceBar(vga, 0, kMemory1MiB, 0xF6000000);
  EXPECT_TRUE(Load(0xA0000).has_value());
  EXPECT_TRUE(In(0x3C0).has_value());
  EXPECT_FALSE(Load(0xF6000000).has_value()) << "VGA Enable forwards only the legacy ranges";
}

}  // namespace
}  // namespace bench
