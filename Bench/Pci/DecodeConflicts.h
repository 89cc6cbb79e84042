// Two decoders answering the same address or port on one bus segment: a
// fault on a board (both drive the bus, or the first to claim the cycle hides
// the other), which the hierarchy's routing would otherwise resolve silently
// by letting the first claimant in walk order win.
//
// The decoders a function puts on the segment it sits on: each memory BAR and
// the enabled expansion ROM while its memory decode is on, each I/O BAR while
// its I/O decode is on, and for a bridge its memory, prefetchable and I/O
// windows under the same enables (the cycles it takes from its primary side).
// Two of them overlap on one segment: that is a conflict, be they of two
// functions or of one (two BARs of a controller, a BAR and its ROM, a
// bridge's own BAR and its window). A bridge's memory and prefetchable
// windows are one forwarder and never conflict with each other, and a window
// never conflicts with what lies behind it: the BARs below a bridge are on
// another segment. Only addresses the processor reaches count: memory below
// 4 GiB, ports below 0x10000 (a BAR parked above them decodes nothing it
// could be asked for). The legacy VGA ranges are not compared.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Bench/Trace/Trace.h"

namespace bench {

class PciBus;
class PciFunction;

enum class DecodeSpace : uint8_t { Memory, Io };

// One decoder of a function: BAR 0-5 by index, or one of the others.
enum class DecoderId : uint8_t {
  Bar0, Bar1, Bar2, Bar3, Bar4, Bar5,
  ExpansionRom, IoWindow, MemoryWindow, PrefetchableWindow,
};

struct DecoderRange {
  PciLocation at;  // its bus is the segment's number (the secondary bus of the bridge above)
  DecoderId decoder = DecoderId::Bar0;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  // The function, while the hierarchy that was searched lives (nullptr in a
  // conflict read back from a trace event).
  const PciFunction* fn = nullptr;
  friend bool operator==(const DecoderRange&, const DecoderRange&) = default;
};

struct DecodeConflict {
  DecodeSpace space = DecodeSpace::Memory;
  DecoderRange first;   // the decoder that begins lower (or the same)
  DecoderRange second;
  // The addresses both decode.
  uint64_t OverlapFirst() const { return second.first; }
  uint64_t OverlapLast() const { return first.last < second.last ? first.last : second.last; }
  friend bool operator==(const DecodeConflict&, const DecodeConflict&) = default;
};

// Every conflict in the hierarchy below root as its registers stand, segment
// by segment in walk order, each segment's by address. Each overlapping
// decoder is reported at least once, against the decoder below it that
// reaches highest.
std::vector<DecodeConflict> FindDecodeConflicts(const PciBus& root);

std::string_view ToString(DecoderId decoder);  // "BAR0" ... "expansion ROM", "memory window"
// "memory 0xF0000000-0xF07FFFFF decoded by 00:01.3 BAR0 (0xF0000000-0xF7FFFFFF) and
// 00:01.3 BAR2 (0xF0000000-0xF07FFFFF)"
std::string Describe(const DecodeConflict& conflict);
std::string Describe(std::span<const DecodeConflict> conflicts);  // one a line

// A trace event for a conflict (EventKind::DecodeConflict, Actor::Bench) and
// back.
Event DecodeConflictEvent(const DecodeConflict& conflict);
DecodeConflict DecodeConflictOf(const Event& event);

// Where the conflicts of a Machine that ends without anyone taking them go:
// as for services faults (Bench/Pei/ServicesFault.h), the default prints them
// and aborts, the test programs fail the running test.
using UnhandledConflictHandler = std::function<void(const std::string& description)>;
UnhandledConflictHandler SetUnhandledConflictHandler(UnhandledConflictHandler handler);
void ReportUnhandledConflicts(std::span<const DecodeConflict> conflicts);

}  // namespace bench
