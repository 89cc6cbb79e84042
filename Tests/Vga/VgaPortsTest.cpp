// VGA register ports: index/data pairs, access widths, the attribute
// flip-flop, the DAC, CRTC addressing and write protection, status reads.
#include <gtest/gtest.h>

#include "VgaTestSupport.h"

namespace bench::testing {
namespace {

using VgaPorts = VgaFixture;

// Drives the VGA's I/O ports as a guest would and checks what reads back and which accesses are
// claimed. Index/data pairs share one parameterized suite; the attribute, DAC, CRTC and status
// ports have tests of their own. Much of the behaviour depends on hidden state: the attribute
// flip-flop, the DAC's position within a colour triple, and the miscellaneous output bit that
// moves the CRTC and status ports. Tests therefore put that state in a known position first,
// usually with a status read or an index write, and the order of port accesses matters.
struct IndexedPair {
  const char* name;
  uint16_t indexPort;
  uint16_t dataPort;
  uint8_t index;
  uint8_t value;
  uint8_t unusedIndex;  // an index naming no register
};

class IndexedRegisters : public VgaFixture, public ::testing::WithParamInterface<IndexedPair> {};

TEST_P(IndexedRegisters, ByteWritesOfIndexThenDataReadBack) {
  const IndexedPair& pair = GetParam();
  Out(pair.indexPort, pair.index);
  Out(pair.dataPort, pair.value);
  Out(pair.indexPort, 0);  // move away and come back
  // Register 0 still holds its power-on zero. Reading the value here would mean that the data port
  // echoes the last write and ignores the index.
  EXPECT_NE(In(pair.dataPort), pair.value);
  Out(pair.indexPort, pair.index);
  EXPECT_EQ(In(pair.indexPort), pair.index);
  EXPECT_EQ(In(pair.dataPort), pair.value);
}

TEST_P(IndexedRegisters, SixteenBitOutWritesIndexThenData) {
  const IndexedPair& pair = GetParam();
  Out16(pair.indexPort, static_cast<uint16_t>(pair.value << 8 | pair.index));
  EXPECT_EQ(In(pair.indexPort), pair.index);
  EXPECT_EQ(In(pair.dataPort), pair.value);
  uint32_t both = 0;
  ASSERT_TRUE(vga.LegacyIoRead(pair.indexPort, 2, both));
  EXPECT_EQ(both, static_cast<uint32_t>(pair.value << 8 | pair.index));
}

TEST_P(IndexedRegisters, IndexWithoutRegisterReadsOpenBusAndDropsWrites) {
  const IndexedPair& pair = GetParam();
  Out(pair.indexPort, pair.index);
  Out(pair.dataPort, pair.value);
  Out(pair.indexPort, pair.unusedIndex);
  // The zero must disappear. If it fell through to the previously selected register, the final
  // read would no longer return the case's value.
  Out(pair.dataPort, 0x00);
  EXPECT_EQ(In(pair.dataPort), 0xFF);
  Out(pair.indexPort, pair.index);
  EXPECT_EQ(In(pair.dataPort), pair.value);
}

// Each value must be nonzero and read back unmasked for the comparisons to hold. The CRTC pair
// uses register 0x0E, outside the range guarded by the protect bit.
INSTANTIATE_TEST_SUITE_P(Vga, IndexedRegisters,
                         ::testing::Values(IndexedPair{"Sequencer", 0x3C4, 0x3C5, 0x02, 0x0F, 0x07},
                                           IndexedPair{"Graphics", 0x3CE, 0x3CF, 0x08, 0x5A, 0x09},
                                           IndexedPair{"CrtcColour", 0x3D4, 0x3D5, 0x0E, 0x12, 0x19}),
                         CaseName());

TEST_F(VgaPorts, ThirtyTwoBitAccessesSplitIntoAscendingBytes) {
  Out(0x3C2, 0x63);
  Out(0x3CE, 0x05);
  Out(0x3CF, 0x40);
  uint32_t value = 0;
  ASSERT_TRUE(vga.LegacyIoRead(0x3CC, 4, value));
  // 0x3CC misc output, 0x3CD unused, 0x3CE GC index, 0x3CF GC data.
  EXPECT_EQ(value, 0x4005FF63u);

  ASSERT_TRUE(vga.LegacyIoWrite(0x3C4, 4, 0x00AA0F02));  // seq index, seq data, DAC mask, DAC read index
  Out(0x3C4, 0x02);
  EXPECT_EQ(In(0x3C5), 0x0F);
  EXPECT_EQ(In(0x3C6), 0xAA);
  EXPECT_EQ(In(0x3C7), 0x03);  // the DAC is in read mode
}

// Miscellaneous output 0x67 has bits 0 and 1 set, so the CRTC answers at its colour address and
// video RAM is enabled from the start.
TEST_F(VgaPorts, PowerOnState) {
  EXPECT_EQ(In(0x3CC), 0x67);
  EXPECT_EQ(In(0x3C3), 0x01);
  EXPECT_EQ(In(0x3C6), 0xFF);
  for (uint8_t index = 0; index < 5; ++index) {
    Out(0x3C4, index);
    EXPECT_EQ(In(0x3C5), 0x00) << int{index};
  }
  for (uint8_t index = 0; index < 9; ++index) {
    Out(0x3CE, index);
    EXPECT_EQ(In(0x3CF), 0x00) << int{index};
  }
  for (uint8_t index = 0; index < 25; ++index) EXPECT_EQ(CrtcRead(index), 0x00) << int{index};
}

TEST_F(VgaPorts, AttributeIndexAndDataAlternate) {
  In(0x3DA);
  Out(0x3C0, 0x01);
  Out(0x3C0, 0x39);
  Out(0x3C0, 0x10);
  Out(0x3C0, 0x0C);
  Out(0x3C0, 0x01);
  EXPECT_EQ(In(0x3C0), 0x01);
  EXPECT_EQ(In(0x3C1), 0x39);
  EXPECT_FALSE(vga.DisplayEnabled());  // palette address source clear: the CPU owns the palette
  Out(0x3C0, 0xFF);                    // data: palette registers keep six bits
  Out(0x3C0, 0x30);                    // index 0x10 with the palette address source
  EXPECT_EQ(In(0x3C0), 0x30);
  EXPECT_EQ(In(0x3C1), 0x0C);
  EXPECT_TRUE(vga.DisplayEnabled());
  // Rewrites register 0x10 with the value it already holds, just to turn the flip-flop back to
  // index for the next write.
  Out(0x3C0, 0x0C);
  Out(0x3C0, 0x21);
  EXPECT_EQ(In(0x3C1), 0x3F);
}

TEST_F(VgaPorts, ReadingInputStatusOneResetsTheAttributeFlipFlop) {
  In(0x3DA);
  Out(0x3C0, 0x02);  // index 2, flip-flop now at data
  In(0x3DA);         // back to index
  Out(0x3C0, 0x05);  // taken as an index, not as palette 2's value
  EXPECT_EQ(In(0x3C0), 0x05);
  Out(0x3C0, 0x2A);
  Out(0x3C0, 0x02);
  // Palette 2 was selected but never given data; a nonzero value would mean that the 0x05 above
  // had been stored in it.
  EXPECT_EQ(In(0x3C1), 0x00);
  In(0x3DA);
  Out(0x3C0, 0x05);
  EXPECT_EQ(In(0x3C1), 0x2A);
}

TEST_F(VgaPorts, ReadingAttributeDataDoesNotMoveTheFlipFlop) {
  In(0x3DA);
  Out(0x3C0, 0x03);
  In(0x3C1);
  In(0x3C0);
  Out(0x3C0, 0x11);  // still data for index 3
  Out(0x3C0, 0x03);
  EXPECT_EQ(In(0x3C1), 0x11);
}

// The low byte 0x07 is taken as the index and the high byte 0x15 as its data. The status read that
// follows makes the next write an index wherever the wide write left the flip-flop.
TEST_F(VgaPorts, SixteenBitOutToTheAttributePortWritesIndexAndData) {
  In(0x3DA);
  Out16(0x3C0, 0x1507);
  In(0x3DA);
  Out(0x3C0, 0x07);
  EXPECT_EQ(In(0x3C1), 0x15);
}

TEST_F(VgaPorts, MonoAddressingMovesInputStatusAndItsFlipFlopReset) {
  Out(0x3C2, 0x66);
  In(0x3BA);
  Out(0x3C0, 0x04);
  uint32_t ignored = 0;
  // If this unclaimed read did reset the flip-flop, the 0x1C below would become an index and
  // register 4 would never receive it.
  EXPECT_FALSE(vga.LegacyIoRead(0x3DA, 1, ignored));  // not decoded: no reset
  Out(0x3C0, 0x1C);                                   // data for index 4
  In(0x3BA);
  Out(0x3C0, 0x04);
  EXPECT_EQ(In(0x3C1), 0x1C);
}

// Three writes complete an entry and move to the next, so six writes from index 5 fill entries 5
// and 6 and leave the index at 7. Components keep six bits: 0xFF reads back as 0x3F and 0x40 as
// 0x00.
TEST_F(VgaPorts, DacWritesAndReadsAutoIncrementByTriples) {
  Out(0x3C8, 0x05);
  for (uint8_t value : {0x01, 0x02, 0x03, 0x3F, 0xFF, 0x40}) Out(0x3C9, value);
  EXPECT_EQ(In(0x3C8), 0x07);
  EXPECT_EQ(In(0x3C7), 0x00);  // write mode
  Out(0x3C7, 0x05);
  EXPECT_EQ(In(0x3C7), 0x03);  // read mode
  std::vector<uint8_t> read;
  for (int i = 0; i < 6; ++i) read.push_back(In(0x3C9));
  EXPECT_EQ(read, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x3F, 0x3F, 0x00}));
}

TEST_F(VgaPorts, DacEntryChangesOnlyWhenItsBlueArrives) {
  Dac(0x09, 0x10, 0x20, 0x30);
  Out(0x3C8, 0x09);
  Out(0x3C9, 0x01);
  Out(0x3C9, 0x02);
  // Setting the read index abandons the unfinished triple, so entry 9 still shows all three of its
  // old components.
  Out(0x3C7, 0x09);
  EXPECT_EQ(In(0x3C9), 0x10);
  EXPECT_EQ(In(0x3C9), 0x20);
  EXPECT_EQ(In(0x3C9), 0x30);
}

TEST_F(VgaPorts, MiscOutputBitZeroSwitchesTheCrtcAddress) {
  Out(0x3D4, 0x0C);
  Out(0x3D5, 0x12);
  uint32_t value = 0;
  EXPECT_FALSE(vga.LegacyIoRead(0x3B4, 1, value));
  EXPECT_FALSE(vga.LegacyIoWrite(0x3B5, 1, 0x34));

  Out(0x3C2, 0x66);
  EXPECT_FALSE(vga.LegacyIoRead(0x3D5, 1, value));
  // Were this refused write to reach the index, the read through 0x3B4 below would return 0x0D.
  EXPECT_FALSE(vga.LegacyIoWrite(0x3D4, 1, 0x0D));
  EXPECT_EQ(In(0x3B4), 0x0C);  // one register file behind both addresses
  EXPECT_EQ(In(0x3B5), 0x12);
  Out(0x3B5, 0x34);

  Out(0x3C2, 0x67);
  EXPECT_EQ(In(0x3D5), 0x34);
}

// With bit 7 of register 0x11 set, writes to registers 0 to 7 are dropped except for bit 4 of
// register 7. Writing 0xAA over 0x55 clears that bit alone, giving 0x45, while register 8 takes
// the whole byte.
TEST_F(VgaPorts, CrtcProtectBitGuardsRegistersZeroToSeven) {
  for (uint8_t index = 0; index <= 8; ++index) Crtc(index, 0x55);
  Crtc(0x11, 0x80);
  for (uint8_t index = 0; index <= 8; ++index) Crtc(index, 0xAA);
  for (uint8_t index = 0; index <= 6; ++index) EXPECT_EQ(CrtcRead(index), 0x55) << int{index};
  EXPECT_EQ(CrtcRead(7), 0x45);  // line compare bit 8 (bit 4) stays writable
  EXPECT_EQ(CrtcRead(8), 0xAA);
  Crtc(0x11, 0x00);
  Crtc(0x00, 0x5F);
  EXPECT_EQ(CrtcRead(0), 0x5F);
}

TEST_F(VgaPorts, InputStatusOneRetraceBitsToggleSoWaitLoopsEnd) {
  // Returns how many reads it took to see the wanted state, or 0 if four weren't enough. The bound
  // lets a stuck bit fail the test instead of hanging it.
  auto readsUntil = [&](bool inRetrace) {
    for (int reads = 1; reads <= 4; ++reads) {
      if (((In(0x3DA) & 0x08) != 0) == inRetrace) return reads;
    }
    return 0;
  };
  // Wait for the end of a retrace, then for the start of the next, twice.
  for (int round = 0; round < 2; ++round) {
    // The starting phase isn't known here, so more than one read is allowed. After that the state
    // must flip on each read, which makes the counts exactly 1.
    EXPECT_NE(readsUntil(false), 0);
    EXPECT_EQ(readsUntil(true), 1);
    EXPECT_EQ(readsUntil(false), 1);
  }
  const uint8_t first = In(0x3DA), second = In(0x3DA);
  EXPECT_EQ((first ^ second) & 0x09, 0x09);
}

TEST_F(VgaPorts, FeatureControlIsWrittenAtStatusPortAndReadAt3CA) {
  Out(0x3DA, 0x02);
  EXPECT_EQ(In(0x3CA), 0x02);
  Out(0x3C2, 0x66);
  Out(0x3BA, 0x01);
  EXPECT_EQ(In(0x3CA), 0x01);
}

// These ports are claimed even though no register is behind them: writes succeed without effect
// and reads give 0xFF, unlike ports outside the ranges, which are refused.
TEST_F(VgaPorts, UnknownPortsInsideDecodedBlocksReadAllOnes) {
  for (uint16_t port : {0x3CB, 0x3CD, 0x3D0, 0x3D3, 0x3D8, 0x3DB, 0x3DF}) {
    EXPECT_TRUE(vga.LegacyIoWrite(port, 1, 0x00)) << std::hex << port;
    EXPECT_EQ(In(port), 0xFF) << std::hex << port;
  }
  Out(0x3C2, 0x66);
  for (uint16_t port : {0x3B0, 0x3B8, 0x3BB}) EXPECT_EQ(In(port), 0xFF) << std::hex << port;
}

TEST_F(VgaPorts, VgaEnableOffStopsEveryDecodeButItsOwnPort) {
  SetTextMode();
  Out(0x3C3, 0x00);
  uint32_t value = 0;
  uint64_t memory = 0;
  EXPECT_FALSE(vga.LegacyIoRead(0x3C4, 1, value));
  EXPECT_FALSE(vga.LegacyIoWrite(0x3D4, 1, 0x0E));
  EXPECT_FALSE(vga.LegacyMemoryRead(0xB8000, 1, memory));
  EXPECT_FALSE(vga.LegacyMemoryWrite(0xB8000, 1, 0x41));
  // The enable port has to keep answering while everything else is off, or software could never
  // switch the VGA back on.
  EXPECT_EQ(In(0x3C3), 0x00);
  Out(0x3C3, 0x01);
  EXPECT_TRUE(vga.LegacyMemoryRead(0xB8000, 1, memory));
  EXPECT_EQ(memory, 0x00u);  // the dropped write never reached plane 0
}

TEST_F(VgaPorts, PortsOutsideTheVgaRangesAreNotClaimed) {
  uint32_t value = 0;
  // 0x3AF and 0x3E0 sit directly outside the decoded blocks, and 0x3BC directly follows 0x3BB, so
  // an off-by-one in a range check shows here.
  for (uint16_t port : {0x3AF, 0x3BC, 0x3E0, 0x1CE}) {
    EXPECT_FALSE(vga.LegacyIoRead(port, 1, value)) << std::hex << port;
    EXPECT_FALSE(vga.LegacyIoWrite(port, 1, 0)) << std::hex << port;
  }
}

}  // namespace
}  // namespace bench::testing
