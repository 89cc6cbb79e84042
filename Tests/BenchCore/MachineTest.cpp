/*
 * Builds machines and checks three things: which one counts as current, how a configuration
 * reaches its parts, and how the Hw* functions act on it. Those functions take no machine
 * argument; they go to the current one, so a machine must be alive before they are called. The
 * tests share that process-wide choice and the module's globals, which is why machines are kept in
 * narrow scopes and several tests first assert that none is left. Results are read back through
 * the machine's own parts: memory, processor, ports, staging area and trace.
 */
#include "Bench/Machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "Hardware/Seam.h"
#include "RecoveryVideoPei/ModuleGlobals.h"

namespace bench {
namespace {

using ::testing::ElementsAre;

// ---------------------------------------------------------------------------
// The current machine.

TEST(MachineCurrentTest, IsTheNewestMachineStillAlive) {
  ASSERT_FALSE(Machine::HasCurrent());
  {
    Machine first;
    EXPECT_EQ(&Machine::Current(), &first);
    {
      Machine second;
      EXPECT_EQ(&Machine::Current(), &second);
    }
    EXPECT_EQ(&Machine::Current(), &first);
  }
  EXPECT_FALSE(Machine::HasCurrent());
}

// When c ends, its direct predecessor b is already gone, so the current machine has to fall back
// past b to a. A plain saved pointer to the previous machine would dangle here.
TEST(MachineCurrentTest, SurvivesMachinesEndingOutOfOrder) {
  auto a = std::make_unique<Machine>();
  auto b = std::make_unique<Machine>();
  auto c = std::make_unique<Machine>();
  b.reset();
  EXPECT_EQ(&Machine::Current(), c.get());
  c.reset();
  EXPECT_EQ(&Machine::Current(), a.get()) << "the chain must skip the machine that ended first";
  a.reset();
  EXPECT_FALSE(Machine::HasCurrent());
}

// The death test runs its statement in a child process and matches the text against that child's
// error output, so the test process itself survives.
TEST(MachineCurrentDeathTest, SeamWithoutAMachineEndsTheProcess) {
  ASSERT_FALSE(Machine::HasCurrent());
  EXPECT_DEATH(HwPhysRead8(0), "no Machine");
}

// ---------------------------------------------------------------------------
// Configuration.

TEST(MachineConfigTest, IsAppliedToTheComponents) {
  MachineConfig config;
  config.cpu = CpuModel::AmdFamily15h;
  config.topOfMemory = 0x40000000;
  config.bootMode = BOOT_WITH_FULL_CONFIGURATION;
  config.platformIgpuByte = 0x01;
  // The added 0x0400 shows that the whole value is passed through, not just the enable bit.
  config.syscfg = Processor::kSyscfgMtrrFixDramEn | 0x0400;
  config.mtrrDefType = 0xC06;
  Machine machine(config);

  EXPECT_EQ(machine.cpu.Model(), CpuModel::AmdFamily15h);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrTopMem), 0x40000000u);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrSyscfg), config.syscfg);
  EXPECT_EQ(machine.cpu.PeekMsr(Processor::kMsrMtrrDefType), 0xC06u);
  EXPECT_EQ(machine.memory.TopOfMemory(), 0x40000000u);
  EXPECT_EQ(machine.pei.BootMode(), BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(machine.memory.Read(memory_map::kPlatformIgpuByte, 1), 0x01u);
}

TEST(MachineConfigTest, WiresMemoryToTheProcessorAndFlash) {
  Machine machine;
  EXPECT_EQ(machine.flash.Base(), memory_map::kFlashBase);
  EXPECT_EQ(machine.flash.Size(), memory_map::kFlashSize);
  EXPECT_EQ(machine.memory.Read(0xFFFFFFF0, 4), 0xFFFFFFFFu);  // erased flash
  // The last MiB of flash also appears below 1 MiB: 0xFFFFFFF0 lies 0xFFFF0 bytes into that MiB,
  // so the byte is read back at 0xFFFF0.
  machine.flash.Program(0xFFFFFFF0, std::array<uint8_t, 1>{0xEA});
  EXPECT_EQ(machine.memory.Read(0xFFFF0, 1), 0xEAu) << "the BIOS alias";

  EXPECT_FALSE(machine.memory.ReadsDram(0xC0000));
  // MSR 0x268 holds one byte for each 4 KiB from 0xC0000 to 0xC7FFF. The value 0x18 fills the
  // lowest byte alone, so it routes reads and writes of 0xC0000-0xC0FFF to DRAM.
  machine.cpu.PokeMsr(0x268, 0x18);
  EXPECT_TRUE(machine.memory.ReadsDram(0xC0000)) << "the default SYSCFG and MTRRdefType enable it";
}

TEST(MachineConfigTest, AddFirmwareVolumeProgramsTheFlash) {
  Machine machine;
  const std::array<uint8_t, 4> bytes{0x11, 0x22, 0x33, 0x44};
  machine.AddFirmwareVolume(0xFF800000, bytes);
  EXPECT_EQ(machine.memory.Read(0xFF800000, 4), 0x44332211u);
}

struct TopOfMemoryCase {
  uint64_t topOfMemory;
  bool accepted;
  friend void PrintTo(const TopOfMemoryCase& c, std::ostream* os) {
    *os << "0x" << std::hex << c.topOfMemory << (c.accepted ? " accepted" : " rejected");
  }
};

class TopOfMemoryTest : public ::testing::TestWithParam<TopOfMemoryCase> {};

TEST_P(TopOfMemoryTest, OutsideTheBenchLayoutIsRejected) {
  const auto [topOfMemory, accepted] = GetParam();
  MachineConfig config;
  config.topOfMemory = topOfMemory;
  if (accepted) {
    Machine machine(config);
    EXPECT_EQ(machine.memory.TopOfMemory(), topOfMemory);
  } else {
    EXPECT_THROW(Machine{config}, std::invalid_argument);
    // The exception leaves the constructor, so no destructor will run to withdraw the machine; had
    // it been registered, the current pointer would dangle.
    EXPECT_FALSE(Machine::HasCurrent()) << "a rejected machine never becomes current";
  }
}

// Both bounds are inclusive: the minimum and the flash base pass, while one 4 KiB page beyond
// either fails. 0x40000800 is within the range and fails because it is not a multiple of 4 KiB.
INSTANTIATE_TEST_SUITE_P(
    Values, TopOfMemoryTest,
    ::testing::Values(TopOfMemoryCase{memory_map::kMinimumTopOfMemory, true},
                      TopOfMemoryCase{memory_map::kMinimumTopOfMemory - 0x1000, false},
                      TopOfMemoryCase{0x00100000, false},
                      TopOfMemoryCase{0xC0000000, true},
                      TopOfMemoryCase{memory_map::kFlashBase, true},
                      TopOfMemoryCase{uint64_t{memory_map::kFlashBase} + 0x1000, false},
                      TopOfMemoryCase{0x40000800, false}));

// ---------------------------------------------------------------------------
// The module image.

TEST(ModuleImageTest, EveryMachineStartsWithTheGlobalsAsLoaded) {
  { Machine first; }
  // The globals are changed while no machine is alive and after one has already existed. A
  // pristine copy taken afresh by each constructor would pick up these values, and the checks
  // below would fail. The pointer given to mPciCfg only has to be non-null.
  mNextBusNumber = 5;
  mMemNext = 0x12345678;
  mIoNext = 0;
  mThunkBase = 0;
  mVideoDevice.RomExecuted = 1;
  mPciCfg = reinterpret_cast<const EFI_PEI_PCI_CFG2_PPI*>(&mMemNext);

  Machine machine;
  EXPECT_EQ(mNextBusNumber, 0);
  EXPECT_EQ(mMemNext, MEM_POOL_BASE);
  EXPECT_EQ(mPMemNext, PMEM_POOL_BASE);
  EXPECT_EQ(mIoNext, IO_POOL_BASE);
  EXPECT_EQ(mThunkBase, REAL_MODE_THUNK_BASE);
  EXPECT_EQ(mVideoDevice.RomExecuted, 0);
  EXPECT_EQ(mPciCfg, nullptr);
}

// ---------------------------------------------------------------------------
// The host seam.

class SeamTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so every one starts with its own machine, already
  // current when the body runs.
  Machine machine;
};

TEST_F(SeamTest, MemoryAccessesAreTheModules) {
  HwPhysWrite32(0x00300000, 0xCAFEF00D);
  // Little-endian order puts the upper half of 0xCAFEF00D at offset 2, hence 0xCAFE.
  EXPECT_EQ(HwPhysRead16(0x00300002), 0xCAFE);
  HwPhysWrite64(0x00300008, 0x0102030405060708ull);
  EXPECT_EQ(HwPhysRead64(0x00300008), 0x0102030405060708ull);
  HwPhysWrite8(0x00300010, 0x5A);
  EXPECT_EQ(HwPhysRead8(0x00300010), 0x5A);

  const auto writes = machine.trace.Of(EventKind::MemWrite, Actor::Module);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].address, 0x00300000u);
  EXPECT_EQ(writes[0].width, 4);
  EXPECT_EQ(writes[0].value, 0xCAFEF00Du);
  EXPECT_EQ(machine.trace.Of(EventKind::MemRead, Actor::Module).size(), 3u);
}

TEST_F(SeamTest, BulkAndBufferAccessesReachMemory) {
  const std::array<uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
  HwPhysWriteBuffer(0x00400000, bytes.data(), bytes.size());
  // Bytes 1 2 3 4 move up by two, giving 1 2 1 2 3 4. A naive ascending byte loop would reread
  // what it had just written and give 1 2 1 2 1 2.
  HwPhysCopy(0x00400002, 0x00400000, 4);  // overlapping, destination above
  HwPhysFill(0x00400006, 2, 0xEE);
  std::array<uint8_t, 8> back{};
  HwPhysReadBuffer(0x00400000, back.data(), back.size());
  EXPECT_THAT(back, ElementsAre(1, 2, 1, 2, 3, 4, 0xEE, 0xEE));
  EXPECT_EQ(machine.trace.Count(EventKind::MemCopy), 1u);
  EXPECT_EQ(machine.trace.Count(EventKind::MemFill), 1u);
}

TEST_F(SeamTest, ProcessorAndPortsAreTheModules) {
  // Drops earlier events so that the loop at the end judges just the accesses made below.
  machine.trace.Clear();
  // Bits 20-27 are the extended family; 8 plus the base family 0xF gives family 0x17, the default
  // processor.
  EXPECT_EQ((HwCpuid(0x80000001, 0).Eax >> 20) & 0xFF, 8u);
  HwWriteMsr(0x2FF, 0xC06);
  EXPECT_EQ(HwReadMsr(0x2FF), 0xC06u);
  HwWriteCr0(HwReadCr0() | 0x60000000);
  EXPECT_EQ(machine.cpu.Cr0() & 0x60000000, 0x60000000u);
  HwWbinvd();
  EXPECT_EQ(machine.cpu.WbinvdCount(), 1u);
  EXPECT_EQ(HwReadIdtrBase(), machine.cpu.IdtrBase());
  // A 16-bit write is kept as one post code, not split into two bytes.
  HwIoWrite16(0x80, 0xCCCC);
  EXPECT_THAT(machine.io.PostCodes(), ElementsAre(0xCCCCu));
  EXPECT_EQ(HwIoRead8(0x3C0), 0xFF);

  // Without this check, an empty trace would let the loop pass having tested nothing.
  ASSERT_GT(machine.trace.Size(), 0u);
  for (const Event& e : machine.trace.Events()) EXPECT_EQ(e.actor, Actor::Module) << ToString(e.kind);
}

TEST_F(SeamTest, AddressOfStagesAModuleObject) {
  const uint32_t value = 0x11223344;
  // The first object staged on a new machine lands at the very start of the staging area.
  const uint32_t address = HwPhysAddressOf(&value, sizeof value);
  EXPECT_EQ(address, memory_map::kStagingBase);
  EXPECT_EQ(machine.memory.Read(address, 4), 0x11223344u);
}

// A 32-bit cdecl function: stores 0x12345678 into the dword its argument
// points to and returns the dword after it.
//   mov ecx, [esp+4] / mov dword [ecx], 0x12345678 / mov eax, [ecx+4] / ret
constexpr std::array<uint8_t, 14> kStoreAndLoad{0x8B, 0x4C, 0x24, 0x04, 0xC7, 0x01, 0x78,
                                                0x56, 0x34, 0x12, 0x8B, 0x41, 0x04, 0xC3};
constexpr uint32_t kCodeAddress = 0x00200000;

TEST_F(SeamTest, CallPhysicalLendsStagedObjectsToTheCode) {
  machine.memory.PokeDram(kCodeAddress, kStoreAndLoad);
  // The field order matters: out at offset 0 is the dword the code stores to, and in at offset 4
  // is the one it returns.
  struct {
    uint32_t out = 0;
    uint32_t in = 0;
  } block;
  const uint32_t address = HwPhysAddressOf(&block, sizeof block);
  block.in = 0xABCD;  // stored after the address was taken: the code still sees it

  // The argument is the staged address, since the 32-bit code cannot use the host pointer. The
  // object's current bytes must reach the staging area before the code runs, and the result must
  // be copied back afterwards for block.out to change.
  const uint32_t eax = HwCallPhysical(kCodeAddress, address);

  EXPECT_EQ(eax, 0xABCDu);
  EXPECT_EQ(block.out, 0x12345678u);
  const auto starts = machine.trace.Of(EventKind::CallStart);
  const auto ends = machine.trace.Of(EventKind::CallEnd);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(starts[0].address, kCodeAddress);
  // The start event carries the argument in value; the end event carries EAX in value and the
  // outcome in extra.
  EXPECT_EQ(starts[0].value, address);
  EXPECT_EQ(ends[0].value, 0xABCDu);
  EXPECT_EQ(ends[0].extra, static_cast<uint64_t>(CallOutcome::Returned));
  EXPECT_EQ(machine.staging.Count(), 0u) << "slots are freed after the call";
}

}  // namespace
}  // namespace bench
