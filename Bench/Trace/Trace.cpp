#include "Bench/Trace/Trace.h"

#include <algorithm>
#include <cstdio>

namespace bench {

std::string_view ToString(EventKind kind) {
  switch (kind) {
    case EventKind::PciConfigRead: return "pci-read";
    case EventKind::PciConfigWrite: return "pci-write";
    case EventKind::PciConfigModify: return "pci-modify";
    case EventKind::MsrRead: return "msr-read";
    case EventKind::MsrWrite: return "msr-write";
    case EventKind::MsrFault: return "msr-fault";
    case EventKind::Cr0Read: return "cr0-read";
    case EventKind::Cr0Write: return "cr0-write";
    case EventKind::Wbinvd: return "wbinvd";
    case EventKind::Cpuid: return "cpuid";
    case EventKind::ReadIdtr: return "sidt";
    case EventKind::IoRead: return "io-read";
    case EventKind::IoWrite: return "io-write";
    case EventKind::MemRead: return "mem-read";
    case EventKind::MemWrite: return "mem-write";
    case EventKind::MemFill: return "mem-fill";
    case EventKind::MemCopy: return "mem-copy";
    case EventKind::CallStart: return "call";
    case EventKind::CallEnd: return "call-end";
    case EventKind::PeiService: return "pei-service";
    case EventKind::DecodeConflict: return "decode-conflict";
  }
  return "unknown";
}

std::string_view ToString(Actor actor) {
  switch (actor) {
    case Actor::Module: return "module";
    case Actor::Emulator: return "emulator";
    case Actor::Bench: return "bench";
  }
  return "unknown";
}

std::string ToString(PciLocation location) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", location.bus, location.device, location.function);
  return text;
}

std::string_view ToString(PeiServiceId service) {
  switch (service) {
    case PeiServiceId::None: return "none";
    case PeiServiceId::InstallPpi: return "InstallPpi";
    case PeiServiceId::LocatePpi: return "LocatePpi";
    case PeiServiceId::NotifyPpi: return "NotifyPpi";
    case PeiServiceId::GetBootMode: return "GetBootMode";
    case PeiServiceId::GetHobList: return "GetHobList";
    case PeiServiceId::CreateHob: return "CreateHob";
    case PeiServiceId::FfsFindNextVolume: return "FfsFindNextVolume";
    case PeiServiceId::FfsFindNextFile: return "FfsFindNextFile";
    case PeiServiceId::AllocatePages: return "AllocatePages";
    case PeiServiceId::NotifyCallback: return "NotifyCallback";
    case PeiServiceId::Dispatch: return "Dispatch";
  }
  return "unknown";
}

std::vector<Event> Trace::Of(EventKind kind) const {
  std::vector<Event> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [kind](const Event& e) { return e.kind == kind; });
  return out;
}

std::vector<Event> Trace::Of(EventKind kind, Actor actor) const {
  std::vector<Event> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [kind, actor](const Event& e) { return e.kind == kind && e.actor == actor; });
  return out;
}

std::size_t Trace::Count(EventKind kind) const {
  return static_cast<std::size_t>(std::count_if(
      events_.begin(), events_.end(), [kind](const Event& e) { return e.kind == kind; }));
}

std::vector<Event> Trace::ConfigAccessesAt(PciLocation location) const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    const bool config = e.kind == EventKind::PciConfigRead || e.kind == EventKind::PciConfigWrite ||
                        e.kind == EventKind::PciConfigModify;
    if (config && e.pci == location) out.push_back(e);
  }
  return out;
}

}  // namespace bench
