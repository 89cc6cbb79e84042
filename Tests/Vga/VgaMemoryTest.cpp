// Video memory through the legacy window: window decode, odd/even, chain-4
// and planar addressing, the write modes and the read modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "VgaTestSupport.h"

namespace bench::testing {
namespace {

using VgaMemory = VgaFixture;

// Checks how CPU accesses to the legacy window reach the four memory planes. The tests program
// sequencer and graphics controller registers, write through the window, then compare the planes,
// a read back or the decoded text screen with worked-out bytes. The map mask and bit mask power up
// as zero, so a test that programs its own mode must open both before CPU data can land. Planar
// tests also depend on the latches, which a read loads and later writes mix in. The fill tests run
// a range write and the same single writes on separate controllers and compare the planes.
struct WindowCase {
  uint8_t memoryMap;  // GC miscellaneous bits 3:2
  uint32_t address;
  bool claimed;
};

class MemoryMapSelect : public VgaFixture, public ::testing::WithParamInterface<WindowCase> {};

// The read expects the written 0x5A back, so the bit mask is fully open; at zero, the planes would
// receive latch bits instead of the data.
TEST_P(MemoryMapSelect, ClaimsExactlyTheSelectedWindow) {
  const WindowCase& c = GetParam();
  Sequencer(0x02, 0x0F);
  Sequencer(0x04, 0x06);  // planar
  Graphics(0x06, static_cast<uint8_t>(c.memoryMap << 2));
  Graphics(0x08, 0xFF);
  uint64_t value = 0;
  EXPECT_EQ(vga.LegacyMemoryWrite(c.address, 1, 0x5A), c.claimed);
  EXPECT_EQ(vga.LegacyMemoryRead(c.address, 1, value), c.claimed);
  if (c.claimed) {
    EXPECT_EQ(value, 0x5Au);
  }
  // Nothing unclaimed may reach the planes.
  unsigned written = 0;
  // Scans the planes in full, so a byte that landed at a wrong offset is counted too. A claimed
  // write under map mask 0x0F leaves one nonzero byte in each plane, hence 4.
  for (unsigned plane = 0; plane < 4; ++plane) {
    for (uint8_t byte : vga.Plane(plane)) written += byte != 0;
  }
  EXPECT_EQ(written, c.claimed ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Vga, MemoryMapSelect,
                         ::testing::Values(WindowCase{0, 0xA0000, true}, WindowCase{0, 0xBFFFF, true},
                                           WindowCase{0, 0x9FFFF, false}, WindowCase{0, 0xC0000, false},
                                           WindowCase{1, 0xA0000, true}, WindowCase{1, 0xAFFFF, true},
                                           WindowCase{1, 0xB0000, false}, WindowCase{1, 0xB8000, false},
                                           WindowCase{2, 0xB0000, true}, WindowCase{2, 0xB7FFF, true},
                                           WindowCase{2, 0xAFFFF, false}, WindowCase{2, 0xB8000, false},
                                           WindowCase{3, 0xB8000, true}, WindowCase{3, 0xBFFFF, true},
                                           WindowCase{3, 0xB7FFF, false}, WindowCase{3, 0xA0000, false}));

TEST_F(VgaMemory, RamEnableOffLeavesTheWindowToOpenBus) {
  SetTextMode();
  // 0x65 is the power-on value 0x67 with bit 1, the RAM enable, cleared. Bit 0 stays set, so only
  // the memory decode changes.
  Out(0x3C2, 0x65);
  uint64_t value = 0;
  EXPECT_FALSE(vga.LegacyMemoryWrite(0xB8000, 1, 0x41));
  EXPECT_FALSE(vga.LegacyMemoryRead(0xB8000, 1, value));
  Out(0x3C2, 0x67);
  // Reading zero after the window is back shows that the refused write was dropped, not merely
  // reported as unclaimed.
  EXPECT_EQ(Peek(0xB8000), 0x00);
}

// In odd/even mode address bit 0 picks the plane and is cleared in the plane offset. Row 1, column
// 1 of an 80-column screen is cell 81, so its character at byte 162 goes to plane 0 offset 162,
// and its attribute at byte 163 goes to plane 1, also at offset 162.
TEST_F(VgaMemory, OddEvenWritesSplitCharactersAndAttributes) {
  SetTextMode();
  Poke(0xB8000, 'A');
  Poke(0xB8001, 0x1F);
  Poke(0xB8000 + 2 * 81, 'z');
  Poke(0xB8000 + 2 * 81 + 1, 0x4E);
  EXPECT_EQ(vga.Plane(0)[0], 'A');
  EXPECT_EQ(vga.Plane(1)[0], 0x1F);
  EXPECT_EQ(vga.Plane(0)[162], 'z');
  EXPECT_EQ(vga.Plane(1)[162], 0x4E);
  EXPECT_EQ(vga.Plane(0)[1], 0x00);  // odd plane offsets stay unused
  EXPECT_EQ(vga.Plane(2)[0], 0x00);  // map mask 0x03 keeps the font plane out
  EXPECT_EQ(Peek(0xB8000), 'A');
  EXPECT_EQ(Peek(0xB8001), 0x1F);
  const TextScreen screen = vga.Screen();
  EXPECT_EQ(screen.At(0, 0).character, 'A');
  EXPECT_EQ(screen.At(0, 0).attribute, 0x1F);
  EXPECT_EQ(screen.At(1, 1).character, 'z');
  EXPECT_EQ(screen.At(1, 1).attribute, 0x4E);
}

TEST_F(VgaMemory, WideWritesAreByteCyclesInAscendingOrder) {
  SetTextMode();
  // The lowest byte goes to the lowest address: 0x48 lands at 0xB800A as the character and 0x1E at
  // 0xB800B as its attribute. Swapped bytes would exchange text and colour.
  ASSERT_TRUE(vga.LegacyMemoryWrite(0xB8000 + 2 * 5, 2, 0x1E48));  // 'H' on yellow-on-blue
  ASSERT_TRUE(vga.LegacyMemoryWrite(0xB8000 + 2 * 6, 4, 0x07690749));
  // The five cells before the text were never written; their zero characters come out as spaces.
  EXPECT_EQ(vga.Screen().RowText(0), "     HIi");
  EXPECT_EQ(vga.Screen().At(0, 5).attribute, 0x1E);
  uint64_t value = 0;
  ASSERT_TRUE(vga.LegacyMemoryRead(0xB8000 + 2 * 5, 8, value));
  EXPECT_EQ(value, 0x0000076907491E48u);  // cell 8 is still zero
}

// The window ends at 0xBFFFF, so only 0x11 and 0x22 have an address inside it. The access still
// counts as claimed, and the two bytes beyond the end read as 0xFF.
TEST_F(VgaMemory, AnAccessRunningOffTheWindowEndKeepsOnlyItsInsideBytes) {
  SetTextMode();
  ASSERT_TRUE(vga.LegacyMemoryWrite(0xBFFFE, 4, 0x44332211));
  uint64_t value = 0;
  ASSERT_TRUE(vga.LegacyMemoryRead(0xBFFFE, 4, value));
  EXPECT_EQ(value, 0xFFFF2211u);
}

// In chain-4 mode address bits 1:0 pick the plane and are cleared in the offset. Address 0xA0006,
// for example, goes to plane 2 at offset 4 and carries 0x16. Offsets 1 to 3 are therefore never
// filled, which the check of offset 1 relies on.
TEST_F(VgaMemory, ChainFourSpreadsConsecutiveBytesOverThePlanes) {
  Sequencer(0x02, 0x0F);
  Sequencer(0x04, 0x0E);
  Graphics(0x05, 0x40);
  Graphics(0x06, 0x05);
  Graphics(0x08, 0xFF);
  for (uint8_t i = 0; i < 8; ++i) Poke(0xA0000 + i, static_cast<uint8_t>(0x10 + i));
  for (unsigned plane = 0; plane < 4; ++plane) {
    EXPECT_EQ(vga.Plane(plane)[0], 0x10 + plane) << plane;
    EXPECT_EQ(vga.Plane(plane)[4], 0x14 + plane) << plane;
    EXPECT_EQ(vga.Plane(plane)[1], 0x00) << plane;
  }
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(Peek(0xA0000 + i), 0x10 + i);
  Sequencer(0x02, 0x01);  // plane 0 only: bytes for planes 1-3 are dropped
  Poke(0xA0008, 0xEE);
  Poke(0xA0009, 0xEE);
  EXPECT_EQ(vga.Plane(0)[8], 0xEE);
  EXPECT_EQ(vga.Plane(1)[8], 0x00);
}

// Memory map 0 opens 128 KiB over planes of 64 KiB. Address 0xB0010 is 0x10010 into the window and
// wraps to plane offset 0x0010, the same byte that 0xA0010 reaches.
TEST_F(VgaMemory, PlaneOffsetsWrapInTheLargeWindow) {
  Sequencer(0x02, 0x0F);
  Sequencer(0x04, 0x06);
  Graphics(0x06, 0x00);
  Graphics(0x08, 0xFF);
  Poke(0xB0010, 0x77);
  EXPECT_EQ(vga.Plane(0)[0x0010], 0x77);
  EXPECT_EQ(Peek(0xA0010), 0x77);
}

// --- Planar writes ---

struct WriteCase {
  const char* name;
  uint8_t mode;           // GC mode bits 1:0
  uint8_t setReset;       // GC 0
  // A set bit makes that plane take its setReset bit, spread over eight pixels, instead of the
  // rotated CPU data. The mode 3 cases leave this at zero and still expect setReset to apply.
  uint8_t enableSetReset; // GC 1
  uint8_t rotate;         // GC 3: function in bits 4:3, rotate count in 2:0
  uint8_t bitMask;        // GC 8
  uint8_t mapMask;        // sequencer 2
  uint8_t data;
  // Bytes at offset 1, plane 0 first. A plane closed by the map mask stays 0x00 there, since
  // nothing else writes that offset.
  std::array<uint8_t, 4> expected;
};

// Every case starts from these plane bytes, loaded into the latches by a read.
constexpr std::array<uint8_t, 4> kLatched{0x3C, 0xC3, 0x5A, 0x96};

// Seeds offset 0 with a different byte in each plane, so a result built from the wrong plane's
// latch shows up. Opening one plane at a time is what lets a single address receive four values.
class PlanarWrites : public VgaFixture, public ::testing::WithParamInterface<WriteCase> {
 protected:
  void SetUp() override {
    Sequencer(0x04, 0x06);  // planar, no chain-4, no odd/even
    Graphics(0x05, 0x00);
    Graphics(0x06, 0x04);   // 0xA0000, 64 KiB
    Graphics(0x08, 0xFF);
    for (unsigned plane = 0; plane < 4; ++plane) {
      Sequencer(0x02, static_cast<uint8_t>(1u << plane));
      Poke(0xA0000, kLatched[plane]);
    }
    // A fatal failure in SetUp keeps the test body from running, so the cases never start from
    // wrong latch contents.
    for (unsigned plane = 0; plane < 4; ++plane) ASSERT_EQ(vga.Plane(plane)[0], kLatched[plane]);
  }
};

TEST_P(PlanarWrites, CombineDataSetResetLatchesAndMasks) {
  const WriteCase& c = GetParam();
  Peek(0xA0000);  // load the latches
  Sequencer(0x02, c.mapMask);
  Graphics(0x00, c.setReset);
  Graphics(0x01, c.enableSetReset);
  Graphics(0x03, c.rotate);
  Graphics(0x05, c.mode);
  Graphics(0x08, c.bitMask);
  Poke(0xA0001, c.data);  // a fresh address: whatever is kept comes from the latches
  for (unsigned plane = 0; plane < 4; ++plane) {
    EXPECT_EQ(vga.Plane(plane)[1], c.expected[plane]) << "plane " << plane;
    // The source byte at offset 0 must survive, which shows that the write touched its own address
    // alone.
    EXPECT_EQ(vga.Plane(plane)[0], kLatched[plane]) << "plane " << plane;
  }
}

// Mode0BitMaskKeepsLatchBits, plane 0: the high half of latch 0x3C and the low half of data 0xA5
// give 0x35. Mode0SetReset: planes 0 and 1 are enabled and take bits 1 and 0, giving 0xFF and
// 0x00, while planes 2 and 3 keep the data. In mode 3 the rotated data is ANDed with the bit mask:
// 0xF0 and 0x3C leave 0x30, so plane 1, whose set/reset bit is 1, turns 0xC3 into 0xF3.
INSTANTIATE_TEST_SUITE_P(
    Vga, PlanarWrites,
    ::testing::Values(
        WriteCase{"Mode0Replace", 0, 0x0, 0x0, 0x00, 0xFF, 0xF, 0xA5, {0xA5, 0xA5, 0xA5, 0xA5}},
        WriteCase{"Mode0MapMask", 0, 0x0, 0x0, 0x00, 0xFF, 0x5, 0xA5, {0xA5, 0x00, 0xA5, 0x00}},
        WriteCase{"Mode0BitMaskKeepsLatchBits", 0, 0x0, 0x0, 0x00, 0x0F, 0xF, 0xA5, {0x35, 0xC5, 0x55, 0x95}},
        WriteCase{"Mode0SetReset", 0, 0x1, 0x3, 0x00, 0xFF, 0xF, 0xA5, {0xFF, 0x00, 0xA5, 0xA5}},
        WriteCase{"Mode0Rotate", 0, 0x0, 0x0, 0x04, 0xFF, 0xF, 0x12, {0x21, 0x21, 0x21, 0x21}},
        WriteCase{"Mode0And", 0, 0x0, 0x0, 0x08, 0xFF, 0xF, 0x0F, {0x0C, 0x03, 0x0A, 0x06}},
        WriteCase{"Mode0Or", 0, 0x0, 0x0, 0x10, 0xFF, 0xF, 0x01, {0x3D, 0xC3, 0x5B, 0x97}},
        WriteCase{"Mode0Xor", 0, 0x0, 0x0, 0x18, 0xFF, 0xF, 0xFF, {0xC3, 0x3C, 0xA5, 0x69}},
        WriteCase{"Mode0XorUnderBitMask", 0, 0x0, 0x0, 0x18, 0xF0, 0xF, 0xFF, {0xCC, 0x33, 0xAA, 0x66}},
        WriteCase{"Mode1CopiesLatches", 1, 0xF, 0xF, 0x18, 0x00, 0xF, 0x00, {0x3C, 0xC3, 0x5A, 0x96}},
        WriteCase{"Mode1MapMask", 1, 0x0, 0x0, 0x00, 0xFF, 0x6, 0x00, {0x00, 0xC3, 0x5A, 0x00}},
        WriteCase{"Mode2ColourPerPlane", 2, 0x0, 0x0, 0x00, 0xFF, 0xF, 0x05, {0xFF, 0x00, 0xFF, 0x00}},
        WriteCase{"Mode2BitMask", 2, 0x0, 0x0, 0x00, 0xF0, 0xF, 0x05, {0xFC, 0x03, 0xFA, 0x06}},
        WriteCase{"Mode2IgnoresRotateAndSetReset", 2, 0xF, 0xF, 0x03, 0xFF, 0xF, 0x0A, {0x00, 0xFF, 0x00, 0xFF}},
        WriteCase{"Mode2Xor", 2, 0x0, 0x0, 0x18, 0xFF, 0xF, 0x03, {0xC3, 0x3C, 0x5A, 0x96}},
        WriteCase{"Mode3SetResetUnderRotatedData", 3, 0x6, 0x0, 0x00, 0x3C, 0xF, 0xF0, {0x0C, 0xF3, 0x7A, 0x86}},
        WriteCase{"Mode3RotatesTheMask", 3, 0xF, 0x0, 0x04, 0xFF, 0xF, 0x0F, {0xFC, 0xF3, 0xFA, 0xF6}}),
    CaseName());

// --- Reads ---

struct ReadCase {
  const char* name;
  uint8_t mode;       // GC mode: bit 3 read mode
  uint8_t readMap;    // GC 4
  uint8_t compare;    // GC 2
  // Planes whose bit is clear are left out of the comparison. With all four clear, every pixel
  // matches.
  uint8_t care;       // GC 7
  uint8_t expected;
};

class PlanarReads : public VgaFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PlanarReads, ReadModeZeroPicksAPlaneReadModeOneComparesColours) {
  const ReadCase& c = GetParam();
  Sequencer(0x04, 0x06);
  Graphics(0x06, 0x04);
  Graphics(0x08, 0xFF);
  // Pixel colours, left to right: 0 1 2 3 4 5 6 7 ... as bits across planes.
  constexpr std::array<uint8_t, 4> kPlanes{0x55, 0x33, 0x0F, 0x00};
  // The planes are seeded before the case's registers go in, while the graphics mode register
  // still holds its power-on zero, plain write mode 0.
  for (unsigned plane = 0; plane < 4; ++plane) {
    Sequencer(0x02, static_cast<uint8_t>(1u << plane));
    Poke(0xA0000, kPlanes[plane]);
  }
  Graphics(0x05, c.mode);
  Graphics(0x04, c.readMap);
  Graphics(0x02, c.compare);
  Graphics(0x07, c.care);
  EXPECT_EQ(Peek(0xA0000), c.expected);
}

// Colour n sits at bit 7 - n, so colour 5 alone gives 0x04. With care 0xB plane 2 is ignored,
// colours 1 and 5 both match, and bits 6 and 2 make 0x44.
INSTANTIATE_TEST_SUITE_P(
    Vga, PlanarReads,
    ::testing::Values(ReadCase{"MapZero", 0x00, 0, 0, 0, 0x55}, ReadCase{"MapOne", 0x00, 1, 0, 0, 0x33},
                      ReadCase{"MapTwo", 0x00, 2, 0, 0, 0x0F}, ReadCase{"MapThree", 0x00, 3, 0, 0, 0x00},
                      // Bits are pixels 7..0 left to right: colours 0,1,2,3,4,5,6,7 reversed.
                      ReadCase{"CompareColourFive", 0x08, 0, 0x5, 0xF, 0x04},
                      ReadCase{"CompareColourZero", 0x08, 0, 0x0, 0xF, 0x80},
                      ReadCase{"CompareIgnoringPlaneTwo", 0x08, 0, 0x1, 0xB, 0x44},
                      ReadCase{"NothingCaredAboutMatchesAll", 0x08, 0, 0x7, 0x0, 0xFF}),
    CaseName());

// Read map select is still zero, so the read returns plane 0 only, yet it must load every latch.
// Each plane holds its own value, 0xA0 to 0xA3, and write mode 1 ignores the CPU's 0x00, so the
// copy can only come from the right latches.
TEST_F(VgaMemory, ReadsLoadAllFourLatches) {
  Sequencer(0x04, 0x06);
  Graphics(0x06, 0x04);
  Graphics(0x08, 0xFF);
  for (unsigned plane = 0; plane < 4; ++plane) {
    Sequencer(0x02, static_cast<uint8_t>(1u << plane));
    Poke(0xA0100, static_cast<uint8_t>(0xA0 + plane));
  }
  Sequencer(0x02, 0x0F);
  Graphics(0x05, 0x01);  // write mode 1: a block copy through the latches
  Peek(0xA0100);
  Poke(0xA0200, 0x00);
  for (unsigned plane = 0; plane < 4; ++plane) EXPECT_EQ(vga.Plane(plane)[0x200], 0xA0 + plane);
}

// Address bit 0 picks the plane within a pair and read map select picks the pair: with 2 selected,
// even addresses read plane 2 and odd ones plane 3.
TEST_F(VgaMemory, OddEvenReadsFollowReadMapSelectForThePlanePair) {
  Sequencer(0x02, 0x0F);
  Sequencer(0x04, 0x02);  // odd/even writes
  Graphics(0x05, 0x10);   // odd/even reads
  Graphics(0x06, 0x0E);
  Graphics(0x08, 0xFF);
  Poke(0xB8010, 0x12);  // even: planes 0 and 2
  Poke(0xB8011, 0x34);  // odd: planes 1 and 3
  EXPECT_EQ(vga.Plane(2)[0x10], 0x12);
  EXPECT_EQ(vga.Plane(3)[0x10], 0x34);
  Graphics(0x04, 0x02);
  EXPECT_EQ(Peek(0xB8010), 0x12);
  EXPECT_EQ(Peek(0xB8011), 0x34);
  // Planes 0 and 2 both hold 0x12 so far, so the reads above can't tell them apart. Changing plane
  // 0 alone makes the two map selections give different answers.
  Sequencer(0x02, 0x01);
  Poke(0xB8010, 0x56);  // plane 0 only
  Graphics(0x04, 0x00);
  EXPECT_EQ(Peek(0xB8010), 0x56);
  Graphics(0x04, 0x02);
  EXPECT_EQ(Peek(0xB8010), 0x12);
}


// --- Fills ---

// A fill through the window (the teardown's scrub, a BIOS clearing the
// screen) must leave the planes exactly as the same writes made one by one.
struct FillCase {
  const char* name;
  uint8_t memoryMode;  // sequencer 4
  uint8_t mapMask;     // sequencer 2
  uint8_t gcMode;      // graphics 5: write mode in bits 1:0
  uint8_t rotate;      // graphics 3: function and rotate count
  uint8_t setReset;
  uint8_t enableSetReset;
  uint8_t bitMask;
  uint32_t address;
  uint32_t length;
  uint8_t value;
};

// Programs controllers into identical states, so that any difference after the fill comes from the
// way it was written. The memory map is left at its power-on zero, which keeps the 128 KiB window
// open for each case's address range.
class FillMatchesSingleWrites : public ::testing::TestWithParam<FillCase> {
 protected:
  static void Program(VgaController& vga, const FillCase& c) {
    const auto set = [&](uint16_t port, uint8_t index, uint8_t value) {
      ASSERT_TRUE(vga.LegacyIoWrite(port, 2, static_cast<uint16_t>(value << 8 | index)));
    };
    // Known plane contents, and latches loaded by a read, so modes that mix
    // in the latches show it.
    set(0x3C4, 0x02, 0x0F);
    set(0x3C4, 0x04, 0x06);
    set(0x3CE, 0x05, 0x00);
    set(0x3CE, 0x08, 0xFF);
    // Writes each plane offset once, with the same pattern in all four planes.
    for (uint32_t address = 0xA0000; address < 0xB0000; ++address) {
      ASSERT_TRUE(vga.LegacyMemoryWrite(address, 1, (address * 37) >> 3 & 0xFF));
    }
    uint64_t latched = 0;
    // This read must stay the last access before the case's registers are set. It loads 0x35 into
    // all four latches: 0xA1235 * 37 >> 3, low byte. In SetResetXorWithLatches, planes 2 and 3
    // then get 0x5A ^ 0x35 = 0x6F under mask 0x3C, with the latch elsewhere, which is 0x2D.
    ASSERT_TRUE(vga.LegacyMemoryRead(0xA1235, 1, latched));
    set(0x3C4, 0x04, c.memoryMode);
    set(0x3C4, 0x02, c.mapMask);
    set(0x3CE, 0x05, c.gcMode);
    set(0x3CE, 0x03, c.rotate);
    set(0x3CE, 0x00, c.setReset);
    set(0x3CE, 0x01, c.enableSetReset);
    set(0x3CE, 0x08, c.bitMask);
  }
};

TEST_P(FillMatchesSingleWrites, PlanesEndTheSame) {
  const FillCase& c = GetParam();
  VgaController filled(VgaIdentity());
  VgaController single(VgaIdentity());
  Program(filled, c);
  Program(single, c);
  // Equal bytes make this a fill; a range of differing bytes is covered by the VgaFill test.
  const std::vector<uint8_t> bytes(c.length, c.value);
  filled.LegacyMemoryWriteRange(c.address, bytes);
  for (uint32_t i = 0; i < c.length; ++i) single.LegacyMemoryWrite(c.address + i, 1, c.value);
  unsigned changed = 0;
  for (unsigned plane = 0; plane < VgaController::kPlaneCount; ++plane) {
    const std::span<const uint8_t> got = filled.Plane(plane);
    const std::span<const uint8_t> want = single.Plane(plane);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "plane " << plane;
    // A third controller, programmed but never filled, supplies the contents from before the fill.
    VgaController untouched(VgaIdentity());
    Program(untouched, c);
    const std::span<const uint8_t> before = untouched.Plane(plane);
    for (size_t i = 0; i < got.size(); ++i) changed += got[i] != before[i];
  }
  // Without this check two controllers that both ignored the writes would pass. A closed map mask
  // is the one case where no byte may change.
  EXPECT_EQ(changed > 0, c.mapMask != 0) << "the fill reaches the planes the map mask opens";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FillMatchesSingleWrites,
    ::testing::Values(
        FillCase{"PlanarWholeWindowWrapsThePlanes", 0x06, 0x0F, 0x00, 0x00, 0, 0, 0xFF, 0xA0000, 0x20000, 0x00},
        FillCase{"PlanarSomePlanesOddStart", 0x06, 0x05, 0x00, 0x00, 0, 0, 0xFF, 0xA0003, 0x1FFD, 0xC3},
        FillCase{"OddEvenText", 0x02, 0x03, 0x10, 0x00, 0, 0, 0xFF, 0xB8001, 0x7FFF, 0x20},
        FillCase{"Chain4", 0x0E, 0x0F, 0x40, 0x00, 0, 0, 0xFF, 0xA0002, 0xFFF1, 0x7E},
        FillCase{"SetResetXorWithLatches", 0x06, 0x0F, 0x00, 0x18, 0x0A, 0x03, 0x3C, 0xA0100, 0x900, 0x5A},
        FillCase{"WriteMode1CopiesLatches", 0x06, 0x0F, 0x01, 0x00, 0, 0, 0xFF, 0xA4000, 0x800, 0x00},
        FillCase{"WriteMode2AndRotate", 0x06, 0x0F, 0x02, 0x0B, 0, 0, 0xF0, 0xA8000, 0x1000, 0x09},
        FillCase{"WriteMode3", 0x06, 0x0F, 0x03, 0x02, 0x05, 0, 0x81, 0xAC000, 0x400, 0xA5},
        FillCase{"MapMaskClosed", 0x06, 0x00, 0x00, 0x00, 0, 0, 0xFF, 0xA0000, 0x20000, 0xFF}),
    CaseName());

// Uses differing bytes, so each must land at its own offset. From 0xBFFFE, byte 1 goes to offset
// 0x7FFE, byte 2 to 0x7FFF, and 3 and 4 are dropped.
TEST(VgaFill, CopiesGoByteByByteAndStopAtTheWindowEnd) {
  VgaController vga(VgaIdentity());
  ASSERT_TRUE(vga.LegacyIoWrite(0x3C4, 2, 0x0F02));
  ASSERT_TRUE(vga.LegacyIoWrite(0x3C4, 2, 0x0604));
  ASSERT_TRUE(vga.LegacyIoWrite(0x3CE, 2, 0xFF08));
  ASSERT_TRUE(vga.LegacyIoWrite(0x3CE, 2, 0x0C06));  // window 0xB8000-0xBFFFF
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  vga.LegacyMemoryWriteRange(0xBFFFE, bytes);
  EXPECT_EQ(vga.Plane(0)[0x7FFE], 1);
  EXPECT_EQ(vga.Plane(3)[0x7FFF], 2);
  EXPECT_EQ(vga.Plane(0)[0], 0) << "nothing past the window wraps to its start";
  // If the start address wrapped into the window, 0xB7FFF would map to offset 0x7FFF and put 1
  // over the 2 left by the previous write.
  vga.LegacyMemoryWriteRange(0xB7FFF, bytes);
  EXPECT_EQ(vga.Plane(0)[0x7FFF], 2) << "below the window: nothing written";
}

}  // namespace
}  // namespace bench::testing
