#include "Bench/Trace/TraceJson.h"

#include <cstdio>
#include <string>

#include "Bench/Emulator/X86Emulator.h"
#include "Bench/Status.h"

namespace bench {
namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

nlohmann::ordered_json EventToJson(const Event& event, std::size_t seq) {
  nlohmann::ordered_json j;
  j["seq"] = seq;
  j["kind"] = std::string(ToString(event.kind));
  j["actor"] = std::string(ToString(event.actor));
  switch (event.kind) {
    case EventKind::PciConfigRead:
    case EventKind::PciConfigWrite:
    case EventKind::PciConfigModify:
      j["bus"] = event.pci.bus;
      j["device"] = event.pci.device;
      j["function"] = event.pci.function;
      j["reg"] = Hex(event.reg);
      j["width"] = event.width;
      if (event.kind == EventKind::PciConfigModify) {
        j["set"] = Hex(event.value);
        j["clear"] = Hex(event.extra);
      } else {
        j["value"] = Hex(event.value);
      }
      break;
    case EventKind::MsrRead:
    case EventKind::MsrWrite:
      j["msr"] = Hex(event.address);
      j["value"] = Hex(event.value);
      break;
    case EventKind::Cr0Read:
    case EventKind::Cr0Write:
      j["value"] = Hex(event.value);
      break;
    case EventKind::Wbinvd:
      break;
    case EventKind::Cpuid:
      j["leaf"] = Hex(event.address);
      j["subleaf"] = Hex(event.extra);
      j["eax"] = Hex(event.value);
      break;
    case EventKind::ReadIdtr:
      j["base"] = Hex(event.value);
      break;
    case EventKind::IoRead:
    case EventKind::IoWrite:
      j["port"] = Hex(event.address);
      j["width"] = event.width;
      j["value"] = Hex(event.value);
      break;
    case EventKind::MemRead:
    case EventKind::MemWrite:
      j["address"] = Hex(event.address);
      j["width"] = event.width;
      j["value"] = Hex(event.value);
      break;
    case EventKind::MemFill:
      j["address"] = Hex(event.address);
      j["length"] = event.extra;
      j["value"] = Hex(event.value);
      break;
    case EventKind::MemCopy:
      j["destination"] = Hex(event.address);
      j["source"] = Hex(event.value);
      j["length"] = event.extra;
      break;
    case EventKind::CallStart:
      j["address"] = Hex(event.address);
      j["argument"] = Hex(event.value);
      break;
    case EventKind::CallEnd:
      j["address"] = Hex(event.address);
      j["eax"] = Hex(event.value);
      j["outcome"] = std::string(ToString(static_cast<CallOutcome>(event.extra)));
      break;
    case EventKind::PeiService:
      j["service"] = std::string(ToString(event.service));
      j["status"] = StatusName(static_cast<EFI_STATUS>(event.value));
      j["status-code"] = Hex(event.value);
      break;
  }
  return j;
}

void WriteJsonLines(const Trace& trace, std::ostream& out) {
  std::size_t seq = 0;
  for (const Event& event : trace.Events()) {
    out << EventToJson(event, seq++).dump() << '\n';
  }
}

}  // namespace bench
