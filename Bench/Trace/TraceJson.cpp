#include "Bench/Trace/TraceJson.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "Bench/Emulator/X86Emulator.h"
#include "Bench/Pci/DecodeConflicts.h"
#include "Bench/Status.h"

namespace bench {
namespace {

// A value as "0x" and its hex digits in capitals, no leading zeros.
class Hex {
 public:
  explicit Hex(uint64_t value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    char* digit = std::end(text_);
    do {
      *--digit = kDigits[value & 0xF];
      value >>= 4;
    } while (value != 0);
    *--digit = 'x';
    *--digit = '0';
    begin_ = digit;
  }
  operator std::string_view() const { return {begin_, static_cast<std::size_t>(std::end(text_) - begin_)}; }

 private:
  char text_[18];
  const char* begin_;
};

// The fields of one event, in order, handed to a sink as numbers (counts) or
// text (names and hex values): the same list makes the JSON object and the
// line written straight to a stream.
template <typename Sink>
void VisitFields(const Event& event, std::size_t seq, Sink& sink) {
  sink.Number("seq", seq);
  sink.Text("kind", ToString(event.kind));
  sink.Text("actor", ToString(event.actor));
  switch (event.kind) {
    case EventKind::PciConfigRead:
    case EventKind::PciConfigWrite:
    case EventKind::PciConfigModify:
      sink.Number("bus", event.pci.bus);
      sink.Number("device", event.pci.device);
      sink.Number("function", event.pci.function);
      sink.Text("reg", Hex(event.reg));
      sink.Number("width", event.width);
      if (event.kind == EventKind::PciConfigModify) {
        sink.Text("set", Hex(event.value));
        sink.Text("clear", Hex(event.extra));
      } else {
        sink.Text("value", Hex(event.value));
      }
      break;
    case EventKind::MsrRead:
    case EventKind::MsrWrite:
      sink.Text("msr", Hex(event.address));
      sink.Text("value", Hex(event.value));
      break;
    case EventKind::MsrFault:
      sink.Text("msr", Hex(event.address));
      sink.Text("access", event.extra == 0 ? "rdmsr" : "wrmsr");
      if (event.extra != 0) sink.Text("value", Hex(event.value));
      sink.Text("exception", "#GP");
      break;
    case EventKind::Cr0Read:
    case EventKind::Cr0Write:
      sink.Text("value", Hex(event.value));
      break;
    case EventKind::Wbinvd:
      break;
    case EventKind::Cpuid:
      sink.Text("leaf", Hex(event.address));
      sink.Text("subleaf", Hex(event.extra));
      sink.Text("eax", Hex(event.value));
      break;
    case EventKind::ReadIdtr:
      sink.Text("base", Hex(event.value));
      break;
    case EventKind::IoRead:
    case EventKind::IoWrite:
      sink.Text("port", Hex(event.address));
      sink.Number("width", event.width);
      sink.Text("value", Hex(event.value));
      break;
    case EventKind::MemRead:
    case EventKind::MemWrite:
      sink.Text("address", Hex(event.address));
      sink.Number("width", event.width);
      sink.Text("value", Hex(event.value));
      break;
    case EventKind::MemFill:
      sink.Text("address", Hex(event.address));
      sink.Number("length", event.extra);
      sink.Text("value", Hex(event.value));
      break;
    case EventKind::MemCopy:
      sink.Text("destination", Hex(event.address));
      sink.Text("source", Hex(event.value));
      sink.Number("length", event.extra);
      break;
    case EventKind::CallStart:
      sink.Text("address", Hex(event.address));
      sink.Text("argument", Hex(event.value));
      break;
    case EventKind::CallEnd:
      sink.Text("address", Hex(event.address));
      sink.Text("eax", Hex(event.value));
      sink.Text("outcome", ToString(static_cast<CallOutcome>(event.extra)));
      break;
    case EventKind::PeiService:
      sink.Text("service", ToString(event.service));
      sink.Text("status", StatusName(static_cast<EFI_STATUS>(event.value)));
      sink.Text("status-code", Hex(event.value));
      break;
    case EventKind::DecodeConflict: {
      const DecodeConflict conflict = DecodeConflictOf(event);
      sink.Text("space", conflict.space == DecodeSpace::Io ? "io" : "memory");
      sink.Text("first", Hex(conflict.OverlapFirst()));
      sink.Text("last", Hex(conflict.OverlapLast()));
      sink.Text("description", Describe(conflict));
      break;
    }
  }
}

class ObjectSink {
 public:
  void Number(const char* name, uint64_t value) { object_[name] = value; }
  void Text(const char* name, std::string_view text) { object_[name] = std::string(text); }
  nlohmann::ordered_json Take() { return std::move(object_); }

 private:
  nlohmann::ordered_json object_;
};

// One event as the compact text of its JSON object, appended to a line.
class LineSink {
 public:
  explicit LineSink(std::string& line) : line_(line) {}
  void Number(const char* name, uint64_t value) {
    Name(name);
    char digits[24];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
    line_.append(digits, end);
  }
  void Text(const char* name, std::string_view text) {
    Name(name);
    Quoted(text);
  }
  void Close() { line_ += first_ ? "{}" : "}"; }

 private:
  void Name(const char* name) {
    line_ += first_ ? '{' : ',';
    first_ = false;
    Quoted(name);
    line_ += ':';
  }
  // Escaped as the JSON library escapes strings.
  void Quoted(std::string_view text) {
    line_ += '"';
    const auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
    if (std::all_of(text.begin(), text.end(), plain)) {
      line_.append(text);
      line_ += '"';
      return;
    }
    for (const char c : text) {
      switch (c) {
        case '"': line_ += "\\\""; break;
        case '\\': line_ += "\\\\"; break;
        case '\b': line_ += "\\b"; break;
        case '\f': line_ += "\\f"; break;
        case '\n': line_ += "\\n"; break;
        case '\r': line_ += "\\r"; break;
        case '\t': line_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            line_ += escape;
          } else {
            line_ += c;
          }
      }
    }
    line_ += '"';
  }

  std::string& line_;
  bool first_ = true;
};

}  // namespace

nlohmann::ordered_json EventToJson(const Event& event, std::size_t seq) {
  ObjectSink sink;
  VisitFields(event, seq, sink);
  return sink.Take();
}

std::string EventToJsonLine(const Event& event, std::size_t seq) {
  std::string line;
  LineSink sink(line);
  VisitFields(event, seq, sink);
  sink.Close();
  return line;
}

void WriteJsonLines(const Trace& trace, std::ostream& out) {
  // Lines gather in a buffer written out a block at a time.
  constexpr std::size_t kBlock = 64u << 10;
  std::string buffer;
  buffer.reserve(kBlock + 1024);
  std::size_t seq = 0;
  for (const Event& event : trace.Events()) {
    LineSink sink(buffer);
    VisitFields(event, seq++, sink);
    sink.Close();
    buffer += '\n';
    if (buffer.size() >= kBlock) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      buffer.clear();
    }
  }
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

}  // namespace bench
