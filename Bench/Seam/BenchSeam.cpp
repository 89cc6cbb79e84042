// The module's seam on the host: every function acts on the current Machine
// as the module (Actor::Module), so that the trace shows the module's own
// hardware traffic apart from the emulator's and the bench's.
#include <span>

#include "Bench/Machine.h"
#include "Hardware/Seam.h"

using bench::Actor;
using bench::Machine;

namespace {

Machine& M() { return Machine::Current(); }

}  // namespace

// ---------------------------------------------------------------------------
// Processor.

CPUID_RESULT HwCpuid(UINT32 Leaf, UINT32 SubLeaf) {
  const bench::CpuidResult r = M().cpu.Cpuid(Leaf, SubLeaf, Actor::Module);
  return CPUID_RESULT{r.eax, r.ebx, r.ecx, r.edx};
}

UINT64 HwReadMsr(UINT32 Index) { return M().cpu.ReadMsr(Index, Actor::Module); }
VOID HwWriteMsr(UINT32 Index, UINT64 Value) { M().cpu.WriteMsr(Index, Value, Actor::Module); }
UINT32 HwReadCr0(VOID) { return M().cpu.ReadCr0(Actor::Module); }
VOID HwWriteCr0(UINT32 Value) { M().cpu.WriteCr0(Value, Actor::Module); }
VOID HwWbinvd(VOID) { M().cpu.Wbinvd(Actor::Module); }
UINT32 HwReadIdtrBase(VOID) { return M().cpu.ReadIdtrBase(Actor::Module); }

// ---------------------------------------------------------------------------
// I/O ports.

UINT8 HwIoRead8(UINT16 Port) { return static_cast<UINT8>(M().io.Read(Port, 1, Actor::Module)); }
UINT16 HwIoRead16(UINT16 Port) { return static_cast<UINT16>(M().io.Read(Port, 2, Actor::Module)); }
UINT32 HwIoRead32(UINT16 Port) { return M().io.Read(Port, 4, Actor::Module); }
VOID HwIoWrite8(UINT16 Port, UINT8 Value) { M().io.Write(Port, 1, Value, Actor::Module); }
VOID HwIoWrite16(UINT16 Port, UINT16 Value) { M().io.Write(Port, 2, Value, Actor::Module); }
VOID HwIoWrite32(UINT16 Port, UINT32 Value) { M().io.Write(Port, 4, Value, Actor::Module); }

// ---------------------------------------------------------------------------
// Physical memory.

UINT8 HwPhysRead8(UINT32 Address) {
  return static_cast<UINT8>(M().memory.Read(Address, 1, Actor::Module));
}
UINT16 HwPhysRead16(UINT32 Address) {
  return static_cast<UINT16>(M().memory.Read(Address, 2, Actor::Module));
}
UINT32 HwPhysRead32(UINT32 Address) {
  return static_cast<UINT32>(M().memory.Read(Address, 4, Actor::Module));
}
UINT64 HwPhysRead64(UINT32 Address) { return M().memory.Read(Address, 8, Actor::Module); }
VOID HwPhysWrite8(UINT32 Address, UINT8 Value) { M().memory.Write(Address, 1, Value, Actor::Module); }
VOID HwPhysWrite16(UINT32 Address, UINT16 Value) {
  M().memory.Write(Address, 2, Value, Actor::Module);
}
VOID HwPhysWrite32(UINT32 Address, UINT32 Value) {
  M().memory.Write(Address, 4, Value, Actor::Module);
}
VOID HwPhysWrite64(UINT32 Address, UINT64 Value) {
  M().memory.Write(Address, 8, Value, Actor::Module);
}

VOID HwPhysFill(UINT32 Address, UINT32 Length, UINT8 Value) {
  M().memory.Fill(Address, Length, Value, Actor::Module);
}

VOID HwPhysCopy(UINT32 Destination, UINT32 Source, UINT32 Length) {
  M().memory.Copy(Destination, Source, Length, Actor::Module);
}

VOID HwPhysReadBuffer(UINT32 Address, VOID* Buffer, UINT32 Length) {
  M().memory.ReadBytes(Address, std::span(static_cast<UINT8*>(Buffer), Length), Actor::Module);
}

VOID HwPhysWriteBuffer(UINT32 Address, CONST VOID* Buffer, UINT32 Length) {
  M().memory.WriteBytes(Address, std::span(static_cast<const UINT8*>(Buffer), Length),
                        Actor::Module);
}

UINT32 HwPhysAddressOf(CONST VOID* Object, UINT32 Length) {
  return M().staging.Stage(Object, Length);
}

// ---------------------------------------------------------------------------
// Calls.

UINT32 HwCallPhysical(UINT32 Address, UINT32 Argument) {
  Machine& machine = M();
  machine.trace.Record({.kind = bench::EventKind::CallStart,
                        .actor = Actor::Module,
                        .address = Address,
                        .value = Argument});
  // The module may have filled in a staged object after taking its address.
  machine.staging.Refresh();
  const bench::CallResult result = machine.emulator.Call(Address, Argument);
  machine.trace.Record({.kind = bench::EventKind::CallEnd,
                        .actor = Actor::Module,
                        .address = Address,
                        .value = result.eax,
                        .extra = static_cast<uint64_t>(result.outcome)});
  machine.staging.Release();
  return result.eax;
}
