/*
 * Models a VGA at register level: port writes fill the register files, and those registers decide
 * how CPU accesses to the video window reach the four planes. Memory reads load the latches, which
 * later writes may combine with the CPU's byte, so the order of accesses matters. Screen,
 * LoadedFont and TextPalette decode the same registers and planes into snapshots without changing
 * them. Ports and registers outside the standard set go to hooks, which in this class claim
 * nothing.
 */
#include "Bench/Vga/VgaController.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bench {
namespace {

// Ports of the 0x3Cx block.
constexpr uint16_t kAttributeIndexData = 0x3C0;
constexpr uint16_t kAttributeDataRead = 0x3C1;
constexpr uint16_t kMiscOutputWrite = 0x3C2;  // reads Input Status 0
constexpr uint16_t kVgaEnablePort = 0x3C3;
constexpr uint16_t kSequencerIndex = 0x3C4;
constexpr uint16_t kSequencerData = 0x3C5;
constexpr uint16_t kDacMask = 0x3C6;
constexpr uint16_t kDacReadIndex = 0x3C7;  // reads the DAC state
constexpr uint16_t kDacWriteIndex = 0x3C8;
constexpr uint16_t kDacData = 0x3C9;
constexpr uint16_t kFeatureControlRead = 0x3CA;
constexpr uint16_t kMiscOutputRead = 0x3CC;
constexpr uint16_t kGraphicsIndex = 0x3CE;
constexpr uint16_t kGraphicsData = 0x3CF;
constexpr uint16_t kBlockCFirst = 0x3C0;
constexpr uint16_t kBlockCLast = 0x3CF;
// Offsets inside the CRTC block (0x3B0 or 0x3D0).
constexpr uint16_t kCrtcIndexOffset = 0x4;
constexpr uint16_t kCrtcDataOffset = 0x5;
constexpr uint16_t kStatus1Offset = 0xA;  // reads Input Status 1, writes Feature Control
// The mono block ends at 0x3BB (0x3BC-0x3BF belong to a parallel port).
constexpr uint16_t kMonoBlockEnd = 0x3BB;
constexpr uint16_t kColourBlockEnd = 0x3DF;

constexpr uint8_t kOpenBus = 0xFF;

// Miscellaneous Output.
constexpr uint8_t kMiscRamEnable = 0x02;
// Sequencer registers.
constexpr uint8_t kSeqClockingMode = 1;
constexpr uint8_t kSeqMapMask = 2;
constexpr uint8_t kSeqCharacterMapSelect = 3;
constexpr uint8_t kSeqMemoryMode = 4;
constexpr uint8_t kScreenOff = 0x20;        // clocking mode
constexpr uint8_t kOddEvenWriteOff = 0x04;  // memory mode: 1 = sequential
constexpr uint8_t kChain4 = 0x08;           // memory mode
// Graphics controller registers.
constexpr uint8_t kGcSetReset = 0;
constexpr uint8_t kGcEnableSetReset = 1;
constexpr uint8_t kGcColourCompare = 2;
constexpr uint8_t kGcDataRotate = 3;
constexpr uint8_t kGcReadMapSelect = 4;
constexpr uint8_t kGcMode = 5;
constexpr uint8_t kGcMiscellaneous = 6;
constexpr uint8_t kGcColourDontCare = 7;
constexpr uint8_t kGcBitMask = 8;
constexpr uint8_t kReadModeCompare = 0x08;  // GC mode
constexpr uint8_t kOddEvenRead = 0x10;      // GC mode
constexpr uint8_t kGraphicsMode = 0x01;     // GC miscellaneous
// CRTC registers.
constexpr uint8_t kCrtcOverflow = 0x07;
constexpr uint8_t kCrtcMaxScanLine = 0x09;
constexpr uint8_t kCrtcCursorStart = 0x0A;
constexpr uint8_t kCrtcCursorEnd = 0x0B;
constexpr uint8_t kCrtcStartHigh = 0x0C;
constexpr uint8_t kCrtcStartLow = 0x0D;
constexpr uint8_t kCrtcCursorHigh = 0x0E;
constexpr uint8_t kCrtcCursorLow = 0x0F;
constexpr uint8_t kCrtcVerticalRetraceEnd = 0x11;
constexpr uint8_t kCrtcOffset = 0x13;
constexpr uint8_t kCrtcProtect = 0x80;         // vertical retrace end: CRTC 0-7 read-only
constexpr uint8_t kLineCompareBit8 = 0x10;     // overflow: writable despite the protect bit
constexpr uint8_t kCursorOff = 0x20;           // cursor start
constexpr uint8_t kScanLineBits = 0x1F;
// Attribute controller.
constexpr uint8_t kAttrPaletteCount = 16;
constexpr uint8_t kAttrModeControl = 0x10;
constexpr uint8_t kAttrColourPlaneEnable = 0x12;
constexpr uint8_t kAttrColourSelect = 0x14;
constexpr uint8_t kAttrIndexBits = 0x1F;
constexpr uint8_t kPaletteAddressSource = 0x20;
constexpr uint8_t kAttrGraphics = 0x01;      // mode control
constexpr uint8_t kAttrBlink = 0x08;         // mode control
constexpr uint8_t kAttrPalette54 = 0x80;     // mode control: bits 5:4 from colour select
constexpr uint8_t kPaletteBits = 0x3F;
// Input Status 1: display disabled and vertical retrace.
constexpr uint8_t kRetraceBits = 0x09;
// DAC.
constexpr uint8_t kDacComponentBits = 0x3F;
constexpr uint8_t kDacStateReading = 0x03;

// A glyph slot has this size whatever the glyph's height, so 256 characters take 8 KiB.
constexpr unsigned kFontStride = 32;  // plane 2 bytes per character
constexpr unsigned kDefaultPitch = TextScreen::kColumns;
// Serves as a wrap-around mask, which holds only while kPlaneSize is a power of two.
constexpr uint32_t kPlaneOffsetMask = VgaController::kPlaneSize - 1;

// The size must not be zero, since LegacyMemoryRange turns it into an inclusive limit: 0xB8000
// with 0x8000 ends at 0xBFFFF.
struct HostWindow {
  uint32_t base;
  uint32_t size;
};
// By GC miscellaneous bits 3:2.
constexpr std::array<HostWindow, 4> kWindows{{
    {0xA0000, 0x20000},
    {0xA0000, 0x10000},
    {0xB0000, 0x8000},
    {0xB8000, 0x8000},
}};

// Spreads one colour bit over the eight pixels of a plane byte, the form that set/reset and colour
// compare work on.
uint8_t Expand(bool bit) { return bit ? 0xFF : 0x00; }

// NUL counts as blank so that RowText can trim cleared cells. Other unprintable codes become a
// dot, which keeps one character per column.
uint8_t ShowAsText(uint8_t character) {
  if (character == 0) return ' ';
  return character >= 0x20 && character <= 0x7E ? character : '.';
}

}  // namespace

std::string TextScreen::RowText(unsigned row) const {
  std::string text;
  text.reserve(kColumns);
  for (unsigned column = 0; column < kColumns; ++column) text += static_cast<char>(ShowAsText(At(row, column).character));
  // For a blank row the search returns npos, and npos + 1 wraps to 0, so the whole string is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string TextScreen::Text() const {
  std::string text;
  // Blank rows still add their newline, so line n of the text is row n of the screen.
  for (unsigned row = 0; row < kRows; ++row) text += RowText(row) + "\n";
  return text;
}

VgaController::VgaController(const PciIdentity& identity) : PciFunction(identity) {}

// Video memory is taken at the first write: until then every plane reads 0,
// and a board with many controllers that are never written costs nothing.
void VgaController::TakePlanes() {
  // Plane 0 stands for all four, because they are only allocated together. Code that writes into
  // planes_ has to call this first.
  if (!planes_[0].empty()) return;
  for (std::vector<uint8_t>& plane : planes_) plane.assign(kPlaneSize, 0);
}

// Unwritten planes share one static block of zeros. A span taken before the first write keeps
// pointing at that block and does not show later writes, so it should be fetched anew. An index
// past the last plane throws.
std::span<const uint8_t> VgaController::Plane(unsigned index) const {
  static const std::vector<uint8_t> kUnwritten(kPlaneSize, 0);
  const std::vector<uint8_t>& plane = planes_.at(index);
  return plane.empty() ? std::span<const uint8_t>(kUnwritten) : std::span<const uint8_t>(plane);
}

// --- I/O ports ---

bool VgaController::LegacyIoRead(uint16_t port, unsigned size, uint32_t& value) {
  uint8_t byte = 0;
  // The first byte alone decides whether the access is claimed; a wider access can start here and
  // run into ports that nobody answers.
  if (size == 0 || size > 4 || !ReadPort(port, byte)) return false;
  value = byte;
  // Bytes are read in ascending port order, which matters because some reads have side effects,
  // such as the DAC data port moving to its next component.
  for (unsigned i = 1; i < size; ++i) {
    if (!ReadPort(static_cast<uint16_t>(port + i), byte)) byte = kOpenBus;
    value |= uint32_t{byte} << (8 * i);
  }
  return true;
}

// The low byte goes out first, so a 16-bit write pairs an index with its data: 0x0F02 to 0x3C4
// selects sequencer register 2 and then stores 0x0F through 0x3C5. Refused upper bytes are
// dropped.
bool VgaController::LegacyIoWrite(uint16_t port, unsigned size, uint32_t value) {
  if (size == 0 || size > 4 || !WritePort(port, static_cast<uint8_t>(value))) return false;
  for (unsigned i = 1; i < size; ++i) WritePort(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
  return true;
}

bool VgaController::ReadPort(uint16_t port, uint8_t& value) {
  // Answered before the enable test, since a disabled adapter could otherwise not be enabled
  // again.
  if (port == kVgaEnablePort) {
    value = vgaEnable_;
    return true;
  }
  if ((vgaEnable_ & 1) == 0) return false;
  if (port >= kBlockCFirst && port <= kBlockCLast) {
    // The hook comes before the standard decoding and can therefore replace any port of this block
    // except 0x3C3, which is handled above.
    if (ReadChipPort(port, value)) return true;
    switch (port) {
      case kAttributeIndexData: value = attributeIndex_; break;
      case kAttributeDataRead: {
        const unsigned index = attributeIndex_ & kAttrIndexBits;
        // The index mask lets through values up to 31, so the count has to be checked before the
        // array is used.
        value = index < kAttributeCount ? attribute_[index] : kOpenBus;
        break;
      }
      case kMiscOutputWrite: value = 0x00; break;  // Input Status 0: no interrupt, no sense
      case kSequencerIndex: value = sequencerIndex_; break;
      case kSequencerData:
        value = sequencerIndex_ < kSequencerCount ? sequencer_[sequencerIndex_]
                                                  : ReadBeyondVga(RegisterFile::Sequencer, sequencerIndex_);
        break;
      case kDacMask: value = dacMask_; break;
      case kDacReadIndex: value = dacReading_ ? kDacStateReading : 0x00; break;
      case kDacWriteIndex: value = dacWriteIndex_; break;
      case kDacData: value = ReadDacData(); break;
      case kFeatureControlRead: value = featureControl_; break;
      case kMiscOutputRead: value = miscOutput_; break;
      case kGraphicsIndex: value = graphicsIndex_; break;
      case kGraphicsData:
        value = graphicsIndex_ < kGraphicsCount ? graphics_[graphicsIndex_]
                                                : ReadBeyondVga(RegisterFile::Graphics, graphicsIndex_);
        break;
      default: value = kOpenBus; break;
    }
    return true;
  }
  const uint16_t block = CrtcBlock();
  const uint16_t blockEnd = ColourAddressing() ? kColourBlockEnd : kMonoBlockEnd;
  // Only the block selected by the current addressing is claimed; ports of the other one return
  // false.
  if (port < block || port > blockEnd) return false;
  switch (port - block) {
    case kCrtcIndexOffset: value = crtcIndex_; break;
    case kCrtcDataOffset:
      value = crtcIndex_ < kCrtcCount ? crtc_[crtcIndex_]
                                      : ReadBeyondVga(RegisterFile::Crtc, crtcIndex_);
      break;
    case kStatus1Offset: value = ReadInputStatus1(); break;
    // Unassigned ports inside the block are still claimed and read as open bus.
    default: value = kOpenBus; break;
  }
  return true;
}

bool VgaController::WritePort(uint16_t port, uint8_t value) {
  if (port == kVgaEnablePort) {
    // Only bit 0 is kept, and it gates both the remaining ports and the memory window.
    vgaEnable_ = value & 1;
    return true;
  }
  if ((vgaEnable_ & 1) == 0) return false;
  if (port >= kBlockCFirst && port <= kBlockCLast) {
    if (WriteChipPort(port, value)) return true;
    switch (port) {
      // Writes to 0x3C1 go through the flip-flop like 0x3C0, so that a
      // 16-bit write to 0x3C0 carries an index and its data.
      case kAttributeIndexData:
      case kAttributeDataRead: WriteAttribute(value); break;
      case kMiscOutputWrite: miscOutput_ = value; break;
      case kSequencerIndex: sequencerIndex_ = value; break;
      case kSequencerData:
        if (sequencerIndex_ < kSequencerCount) {
          // Stored unmasked, so software reads back what it wrote; the code that uses a register
          // picks out its bits.
          sequencer_[sequencerIndex_] = value;
        } else {
          WriteExtension(RegisterFile::Sequencer, sequencerIndex_, value);
        }
        break;
      case kDacMask: dacMask_ = value; break;
      case kDacReadIndex:
        // Setting either DAC index restarts at the first component and drops an unfinished triple.
        // The component counter is shared by reads and writes.
        dacReadIndex_ = value;
        dacComponent_ = 0;
        dacReading_ = true;
        break;
      case kDacWriteIndex:
        dacWriteIndex_ = value;
        dacComponent_ = 0;
        dacReading_ = false;
        break;
      case kDacData: WriteDacData(value); break;
      case kGraphicsIndex: graphicsIndex_ = value; break;
      case kGraphicsData:
        if (graphicsIndex_ < kGraphicsCount) {
          graphics_[graphicsIndex_] = value;
        } else {
          WriteExtension(RegisterFile::Graphics, graphicsIndex_, value);
        }
        break;
      default: break;  // read-only or unused
    }
    return true;
  }
  const uint16_t block = CrtcBlock();
  const uint16_t blockEnd = ColourAddressing() ? kColourBlockEnd : kMonoBlockEnd;
  if (port < block || port > blockEnd) return false;
  switch (port - block) {
    case kCrtcIndexOffset: crtcIndex_ = value; break;
    case kCrtcDataOffset: WriteCrtc(value); break;
    case kStatus1Offset: featureControl_ = value; break;
    default: break;
  }
  return true;
}

// Reading this port has two side effects. It resets the attribute flip-flop, so the next write to
// 0x3C0 is taken as an index. It also toggles the returned bits between 0x09 and 0x00, so a loop
// polling for either state ends within two reads, without any clock.
uint8_t VgaController::ReadInputStatus1() {
  attributeData_ = false;
  retracePhase_ ^= 1;
  return retracePhase_ != 0 ? kRetraceBits : 0x00;
}

void VgaController::WriteCrtc(uint8_t value) {
  if (crtcIndex_ >= kCrtcCount) {
    WriteExtension(RegisterFile::Crtc, crtcIndex_, value);
    return;
  }
  // The protect bit sits in register 0x11, above the protected range, so software can always clear
  // it again.
  const bool protect = (crtc_[kCrtcVerticalRetraceEnd] & kCrtcProtect) != 0;
  if (protect && crtcIndex_ <= kCrtcOverflow) {
    if (crtcIndex_ == kCrtcOverflow) {
      // Only bit 4 passes: writing 0x00 over a stored 0x1F leaves 0x0F.
      crtc_[kCrtcOverflow] = static_cast<uint8_t>((crtc_[kCrtcOverflow] & ~kLineCompareBit8) | (value & kLineCompareBit8));
    }
    return;
  }
  crtc_[crtcIndex_] = value;
}

void VgaController::WriteAttribute(uint8_t value) {
  if (!attributeData_) {
    // Bit 5 is kept along with the index because DisplayEnabled reads it from here.
    attributeIndex_ = value & (kAttrIndexBits | kPaletteAddressSource);
  } else {
    const unsigned index = attributeIndex_ & kAttrIndexBits;
    if (index < kAttrPaletteCount) {
      // Palette entries hold six bits; the remaining attribute registers keep the full byte.
      attribute_[index] = value & kPaletteBits;
    } else if (index < kAttributeCount) {
      attribute_[index] = value;
    }
  }
  // Flips even when the data was dropped for an index out of range, so index and data writes stay
  // paired.
  attributeData_ = !attributeData_;
}

uint8_t VgaController::ReadDacData() {
  // Each entry takes three consecutive bytes: entry 5, component 2 is byte 17. The counter must
  // stay within 0-2 for this to hold.
  const uint8_t value = dac_[dacReadIndex_ * 3u + dacComponent_];
  if (++dacComponent_ == 3) {
    dacComponent_ = 0;
    // Moving on after the third component lets software read a run of entries after setting the
    // index once.
    ++dacReadIndex_;
  }
  return value;
}

void VgaController::WriteDacData(uint8_t value) {
  // Components wait here until the triple is complete, so an abandoned triple leaves the palette
  // entry as it was.
  dacPending_[dacComponent_] = value & kDacComponentBits;
  if (++dacComponent_ == 3) {
    std::copy(dacPending_.begin(), dacPending_.end(), dac_.begin() + dacWriteIndex_ * 3u);
    dacComponent_ = 0;
    ++dacWriteIndex_;
  }
}

// Asks the extension hook first. A read that it does not answer is counted per register file and
// index and returns open bus.
uint8_t VgaController::ReadBeyondVga(RegisterFile file, uint8_t index) {
  if (const std::optional<uint8_t> value = ReadExtension(file, index)) return *value;
  ++undefinedReads_[{file, index}];
  return kOpenBus;
}

// An empty result makes ReadBeyondVga count the read as undefined.
std::optional<uint8_t> VgaController::ReadExtension(RegisterFile, uint8_t) { return std::nullopt; }

// Writes to undefined registers vanish without being counted, unlike reads.
void VgaController::WriteExtension(RegisterFile, uint8_t, uint8_t) {}

// False lets ReadPort go on with the standard decoding.
bool VgaController::ReadChipPort(uint16_t, uint8_t&) { return false; }

// False lets WritePort go on with the standard decoding.
bool VgaController::WriteChipPort(uint16_t, uint8_t) { return false; }

// --- Video memory ---

std::optional<PciFunction::Window> VgaController::LegacyMemoryRange() const {
  // With no range every memory access is declined, and the contents of the planes stay as they
  // are.
  if ((vgaEnable_ & 1) == 0 || (miscOutput_ & kMiscRamEnable) == 0) return std::nullopt;
  // A register value of 0x0E has 3 in bits 3:2 and selects 0xB8000 to 0xBFFFF.
  const HostWindow& window = kWindows[(graphics_[kGcMiscellaneous] >> 2) & 3];
  return Window{window.base, window.base + window.size - 1};
}

// The bytes of an access at address that the window holds: those from
// address up to the window's end (0 when address lies outside it).
unsigned VgaController::BytesInWindow(uint32_t address, unsigned size, uint32_t& first) const {
  const std::optional<Window> range = LegacyMemoryRange();
  if (!range || address < range->base || address > range->limit) return 0;
  first = static_cast<uint32_t>(address - range->base);
  // Four bytes at 0xBFFFE in the window ending at 0xBFFFF give 2. The offset in first is set only
  // when the result is not 0.
  return static_cast<unsigned>(std::min<uint64_t>(size, range->limit - address + 1));
}

bool VgaController::LegacyMemoryRead(uint32_t address, unsigned size, uint64_t& value) {
  uint32_t first = 0;
  // More than eight bytes would not fit into value, so larger accesses are declined.
  const unsigned inside = size <= 8 ? BytesInWindow(address, size, first) : 0;
  if (inside == 0) return false;
  value = 0;
  for (unsigned i = 0; i < size; ++i) {
    // Every byte inside the window is a full video read, so afterwards the latches hold what the
    // last of them loaded.
    const uint8_t byte = i < inside ? ReadVideoByte(first + i) : kOpenBus;
    value |= uint64_t{byte} << (8 * i);
  }
  return true;
}

bool VgaController::LegacyMemoryWrite(uint32_t address, unsigned size, uint64_t value) {
  uint32_t first = 0;
  const unsigned inside = size <= 8 ? BytesInWindow(address, size, first) : 0;
  if (inside == 0) return false;
  // Checked once per access, as memory writes change none of the registers involved.
  if (!WritesStoreTheirByte()) {
    for (unsigned i = 0; i < inside; ++i) WriteVideoByte(first + i, static_cast<uint8_t>(value >> (8 * i)));
    return true;
  }
  // As WriteVideoByte would, with every plane taking the byte as it is.
  for (unsigned i = 0; i < inside; ++i) {
    const WriteTarget target = WriteTargetOf(first + i);
    if (target.planes == 0) continue;
    // Comes after the target test, so a write that no plane accepts does not allocate video
    // memory.
    TakePlanes();
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    for (unsigned p = 0; p < kPlaneCount; ++p) {
      if (((target.planes >> p) & 1) != 0) planes_[p][target.planeOffset] = byte;
    }
  }
  return true;
}

// Write mode 0 with no set/reset, no rotation, the replace function and
// every bit of the bit mask: what WrittenPlaneByte leaves in a plane is the
// CPU's byte, whatever the latches hold. What the BIOS's text output and
// screen clears use.
bool VgaController::WritesStoreTheirByte() const {
  // The 0x1F covers the rotate count in bits 2:0 and the function in bits 4:3. This must stay in
  // step with WrittenPlaneByte: a new influence there has to be excluded here too.
  return (graphics_[kGcMode] & 3) == 0 && (graphics_[kGcEnableSetReset] & 0xF) == 0 &&
         (graphics_[kGcDataRotate] & 0x1F) == 0 && graphics_[kGcBitMask] == 0xFF;
}

uint8_t VgaController::ReadVideoByte(uint32_t offset) {
  const uint8_t gcMode = graphics_[kGcMode];
  unsigned plane = graphics_[kGcReadMapSelect] & 3;
  uint32_t planeOffset = offset;
  if ((sequencer_[kSeqMemoryMode] & kChain4) != 0) {
    // Chain-4 spreads consecutive bytes over the planes: offset 6 reads plane 2 at offset 4.
    plane = offset & 3;
    planeOffset = offset & ~3u;
  } else if ((gcMode & kOddEvenRead) != 0) {
    // Bit 1 of the read map picks the plane pair and the low address bit its member: with map 0,
    // offset 5 reads plane 1 at offset 4.
    plane = (plane & 2) | (offset & 1);
    planeOffset = offset & ~1u;
  }
  planeOffset &= kPlaneOffsetMask;
  // All four latches are loaded whichever plane is returned, because the next write may use any of
  // them. CompareColour works on them too, so this has to come first.
  for (unsigned p = 0; p < kPlaneCount; ++p) latches_[p] = Plane(p)[planeOffset];
  return (gcMode & kReadModeCompare) != 0 ? CompareColour() : latches_[plane];
}

// Compares eight pixels at once and sets a bit where all planes that count match. With compare
// 0101 and all planes cared for, a pixel matches when planes 0 and 2 are set and 1 and 3 clear.
// With no plane cared for, the result is 0xFF.
uint8_t VgaController::CompareColour() const {
  const uint8_t compare = graphics_[kGcColourCompare];
  const uint8_t care = graphics_[kGcColourDontCare];
  uint8_t mismatch = 0;
  for (unsigned p = 0; p < kPlaneCount; ++p) {
    if ((care >> p) & 1) mismatch |= latches_[p] ^ Expand((compare >> p) & 1);
  }
  return static_cast<uint8_t>(~mismatch);
}

// Splits a window offset into the planes that accept the write and the offset inside them; the map
// mask applies in every mode. In odd/even mode with map mask 0011, offset 3 goes to plane 1 at
// offset 2. Characters and attributes thus both land on even offsets, where Screen looks for them.
VgaController::WriteTarget VgaController::WriteTargetOf(uint32_t offset) const {
  const uint8_t memoryMode = sequencer_[kSeqMemoryMode];
  unsigned planes = sequencer_[kSeqMapMask] & 0xF;
  uint32_t planeOffset = offset;
  if ((memoryMode & kChain4) != 0) {
    planes &= 1u << (offset & 3);
    planeOffset = offset & ~3u;
  } else if ((memoryMode & kOddEvenWriteOff) == 0) {
    planes &= (offset & 1) != 0 ? 0b1010u : 0b0101u;
    planeOffset = offset & ~1u;
  }
  return {planes, planeOffset & kPlaneOffsetMask};
}

// What a CPU write of value leaves in plane p: it depends on the registers
// and the latches, never on where in the window the write lands.
uint8_t VgaController::WrittenPlaneByte(unsigned p, uint8_t value) const {
  const uint8_t mode = graphics_[kGcMode] & 3;
  const uint8_t rotateAndFunction = graphics_[kGcDataRotate];
  const unsigned function = (rotateAndFunction >> 3) & 3;
  const uint8_t setReset = graphics_[kGcSetReset];
  const uint8_t enableSetReset = graphics_[kGcEnableSetReset];
  // Only modes 0 and 3 use the rotated byte; mode 2 takes the value as written.
  const uint8_t rotated = std::rotr(value, rotateAndFunction & 7);
  const uint8_t latch = latches_[p];
  uint8_t source = 0;
  uint8_t mask = graphics_[kGcBitMask];
  switch (mode) {
    case 0: source = ((enableSetReset >> p) & 1) != 0 ? Expand((setReset >> p) & 1) : rotated; break;
    // Copies what the last read latched and ignores the CPU's byte, the function and the bit mask,
    // so the result depends on the read before it.
    case 1: return latch;
    // The low four bits of the value are a colour, one bit for each plane.
    case 2: source = Expand((value >> p) & 1); break;
    default:
      // The colour comes from set/reset whatever its enable bits say, and the rotated CPU byte
      // narrows the bit mask to the pixels that change.
      source = Expand((setReset >> p) & 1);
      mask &= rotated;
      break;
  }
  uint8_t combined = source;
  switch (function) {
    case 1: combined = source & latch; break;
    case 2: combined = source | latch; break;
    case 3: combined = source ^ latch; break;
    default: break;
  }
  // Bits outside the mask come from the latch, not from the plane's present content: combined
  // 0xFF, mask 0x0F and latch 0x30 give 0x3F.
  return static_cast<uint8_t>((combined & mask) | (latch & ~mask));
}

// Leaves the latches alone, so one read can serve any number of writes after it.
void VgaController::WriteVideoByte(uint32_t offset, uint8_t value) {
  const WriteTarget target = WriteTargetOf(offset);
  if (target.planes == 0) return;
  TakePlanes();
  for (unsigned p = 0; p < kPlaneCount; ++p) {
    if (((target.planes >> p) & 1) != 0) planes_[p][target.planeOffset] = WrittenPlaneByte(p, value);
  }
}

void VgaController::LegacyMemoryWriteRange(uint32_t address, std::span<const uint8_t> bytes) {
  const std::optional<Window> range = LegacyMemoryRange();
  // An empty span must leave here, as the fill below reads the first byte.
  if (!range || address < range->base || address > range->limit || bytes.empty()) return;
  const auto first = static_cast<uint32_t>(address - range->base);
  // Bytes beyond the window's end are cut off rather than wrapped to its start.
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(bytes.size(), range->limit - address + 1));
  // Every byte equal to the one before it.
  const bool uniform = count < 2 || std::memcmp(bytes.data(), bytes.data() + 1, count - 1) == 0;
  if (!uniform) {
    // Mixed data takes the ordinary path byte by byte; only uniform data can share one computed
    // result per plane.
    for (uint32_t i = 0; i < count; ++i) WriteVideoByte(first + i, bytes[i]);
    return;
  }
  // A fill: every write leaves the same byte in a plane, so each plane gets
  // that byte at the offsets the addressing mode sends there.
  if ((sequencer_[kSeqMapMask] & 0xF) == 0) return;  // no plane takes writes
  TakePlanes();
  const uint8_t memoryMode = sequencer_[kSeqMemoryMode];
  // Chain-4 overrides the odd/even setting, as in WriteTargetOf, so both bits are needed to know
  // that offsets map one to one.
  const bool planar = (memoryMode & kChain4) == 0 && (memoryMode & kOddEvenWriteOff) != 0;
  for (unsigned p = 0; p < kPlaneCount; ++p) {
    if (((sequencer_[kSeqMapMask] >> p) & 1) == 0) continue;  // the map mask keeps it
    // Computed once per plane, since the fill changes neither registers nor latches.
    const uint8_t written = WrittenPlaneByte(p, bytes[0]);
    if (planar) {  // one plane byte per offset: contiguous, wrapping at the plane's end
      for (uint32_t done = 0; done < count;) {
        const uint32_t at = (first + done) & kPlaneOffsetMask;
        // A piece stops at the end of the fill or of the plane, whichever is nearer. It is at
        // least 1 because the masked offset is below kPlaneSize, so the loop always advances.
        const uint32_t piece = std::min(count - done, kPlaneSize - at);
        std::fill_n(planes_[p].begin() + at, piece, written);
        done += piece;
      }
      continue;
    }
    // Here several window offsets share one plane offset, so WriteTargetOf decides for each
    // whether this plane takes it.
    for (uint32_t offset = first; offset < first + count; ++offset) {
      const WriteTarget target = WriteTargetOf(offset);
      if (((target.planes >> p) & 1) != 0) planes_[p][target.planeOffset] = written;
    }
  }
}

// --- Readout ---

TextScreen VgaController::Screen() const {
  TextScreen screen;
  // Start address and cursor position both count character cells, not bytes.
  const unsigned start = unsigned{crtc_[kCrtcStartHigh]} << 8 | crtc_[kCrtcStartLow];
  // The offset register counts words: two character cells per unit.
  const unsigned pitch = crtc_[kCrtcOffset] != 0 ? crtc_[kCrtcOffset] * 2u : kDefaultPitch;
  for (unsigned row = 0; row < TextScreen::kRows; ++row) {
    for (unsigned column = 0; column < TextScreen::kColumns; ++column) {
      // Cells lie two bytes apart in a plane: with start 0 and pitch 80, row 1, column 2 is at
      // offset 164. The mask wraps a screen that runs past the plane's end.
      const uint32_t offset = (2 * (start + row * pitch + column)) & kPlaneOffsetMask;
      TextCell& cell = screen.cells[row * TextScreen::kColumns + column];
      cell.character = Plane(0)[offset];
      cell.attribute = Plane(1)[offset];
    }
  }
  const unsigned cursor = unsigned{crtc_[kCrtcCursorHigh]} << 8 | crtc_[kCrtcCursorLow];
  const uint8_t cursorStart = crtc_[kCrtcCursorStart];
  screen.cursorFirstLine = cursorStart & kScanLineBits;
  screen.cursorLastLine = crtc_[kCrtcCursorEnd] & kScanLineBits;
  // Position relative to the first visible cell: cursor 165 with start 80 gives 85, which is row
  // 1, column 5 at pitch 80. A cursor before the start wraps to a large value here, hence the
  // separate comparison below.
  const unsigned relative = (cursor - start) & (kPlaneOffsetMask >> 1);
  screen.cursorRow = relative / pitch;
  screen.cursorColumn = relative % pitch;
  // A start line below the end line shows no cursor on a VGA.
  screen.cursorVisible = (cursorStart & kCursorOff) == 0 && screen.cursorFirstLine <= screen.cursorLastLine &&
                         cursor >= start && screen.cursorRow < TextScreen::kRows &&
                         screen.cursorColumn < TextScreen::kColumns;
  // A hidden cursor may have coordinates far outside the screen, so they are clamped to a valid
  // cell for callers that use them regardless.
  if (!screen.cursorVisible) {
    screen.cursorRow = std::min(screen.cursorRow, TextScreen::kRows - 1);
    screen.cursorColumn = std::min(screen.cursorColumn, TextScreen::kColumns - 1);
  }
  screen.blinkEnabled = (attribute_[kAttrModeControl] & kAttrBlink) != 0;
  return screen;
}

std::optional<GlyphFont> VgaController::LoadedFont(bool attributeBit3) const {
  // Character map B (attribute bit 3 clear): select bits 1:0 pick a 16 KiB
  // quarter of plane 2, bit 4 its upper 8 KiB; map A (bit 3 set) the same
  // from bits 3:2 and bit 5.
  const uint8_t select = sequencer_[kSeqCharacterMapSelect];
  const unsigned quarter = attributeBit3 ? (select >> 2) & 3u : select & 3u;
  const unsigned upper = attributeBit3 ? (select >> 5) & 1u : (select >> 4) & 1u;
  // A select value of 0x11 puts map B at 0x6000 and map A at 0. The highest base is 0xE000, so the
  // table ends at 0x10000 at the latest.
  const uint32_t base = quarter * 0x4000 + upper * 0x2000;
  const std::span<const uint8_t> table = Plane(2).subspan(base, GlyphFont::kGlyphs * kFontStride);
  // A table of zeros counts as no font loaded, which is also what unwritten video memory gives.
  if (std::all_of(table.begin(), table.end(), [](uint8_t byte) { return byte == 0; })) return std::nullopt;
  GlyphFont font;
  // The register holds the height minus one: 0x0F means 16 rows. Five bits allow 32 at most, which
  // still fits a glyph slot.
  font.height = (crtc_[kCrtcMaxScanLine] & kScanLineBits) + 1u;
  font.rows.reserve(GlyphFont::kGlyphs * font.height);
  for (unsigned glyph = 0; glyph < GlyphFont::kGlyphs; ++glyph) {
    // Copies only the rows in use and skips the rest of the slot, so the glyphs lie packed in the
    // result.
    const auto rows = table.subspan(glyph * kFontStride, font.height);
    font.rows.insert(font.rows.end(), rows.begin(), rows.end());
  }
  return font;
}

std::array<uint32_t, 16> VgaController::TextPalette() const {
  std::array<uint32_t, 16> palette{};
  const uint8_t modeControl = attribute_[kAttrModeControl];
  const uint8_t colourSelect = attribute_[kAttrColourSelect];
  const uint8_t planeEnable = attribute_[kAttrColourPlaneEnable] & 0xF;
  for (unsigned colour = 0; colour < palette.size(); ++colour) {
    // Plane enable works on the colour number before the lookup: with 0111, colour 12 uses entry
    // 4.
    const uint8_t entry = attribute_[colour & planeEnable];
    unsigned index = entry & kPaletteBits;
    // Colour select bits 1:0 replace bits 5:4 of the entry, so the entry contributes only its low
    // four bits.
    if ((modeControl & kAttrPalette54) != 0) index = (entry & 0x0F) | (colourSelect & 3u) << 4;
    // Colour select bits 3:2 become index bits 7:6: entry 0x07 with colour select 0x0C gives 0xC7.
    // The DAC mask comes last and applies to the complete index.
    index |= (colourSelect & 0x0Cu) << 4;
    index &= dacMask_;
    uint32_t rgb = 0;
    for (unsigned component = 0; component < 3; ++component) {
      const uint32_t six = dac_[index * 3 + component];
      // Repeating the top two bits at the bottom stretches six bits over the full range: 0x3F
      // becomes 0xFF and 0x2A becomes 0xAA.
      rgb = rgb << 8 | (six << 2 | six >> 4);
    }
    palette[colour] = rgb;
  }
  return palette;
}

// The attribute and graphics controllers each have their own graphics bit, and either one being
// set rules out text mode.
bool VgaController::InTextMode() const {
  return (attribute_[kAttrModeControl] & kAttrGraphics) == 0 && (graphics_[kGcMiscellaneous] & kGraphicsMode) == 0;
}

// Writing an attribute index without bit 5 blanks the display until an index with 0x20 set is
// written; the sequencer's screen-off bit blanks it independently.
bool VgaController::DisplayEnabled() const {
  return (attributeIndex_ & kPaletteAddressSource) != 0 && (sequencer_[kSeqClockingMode] & kScreenOff) == 0;
}

}  // namespace bench
