#include "Bench/Cpu/Processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace bench {
namespace {

constexpr uint64_t kFixDramEn = Processor::kSyscfgMtrrFixDramEn;
constexpr uint64_t kFixDramModEn = Processor::kSyscfgMtrrFixDramModEn;

class ProcessorTest : public ::testing::Test {
 protected:
  Trace trace;
  Processor cpu{trace};
};

// ---------------------------------------------------------------------------
// CPUID.

struct CpuidCase {
  std::string name;
  CpuModel model;
  std::string vendor;
  uint32_t baseFamily;
  uint32_t extendedFamily;
  uint32_t displayFamily;
  friend void PrintTo(const CpuidCase& c, std::ostream* os) { *os << c.name; }
};

class CpuidTest : public ::testing::TestWithParam<CpuidCase> {
 protected:
  std::string Vendor(const CpuidResult& r) {
    char text[13] = {};
    std::memcpy(text, &r.ebx, 4);
    std::memcpy(text + 4, &r.edx, 4);
    std::memcpy(text + 8, &r.ecx, 4);
    return text;
  }
  static uint32_t DisplayFamily(uint32_t eax) {
    const uint32_t base = (eax >> 8) & 0xF;
    return base == 0xF ? base + ((eax >> 20) & 0xFF) : base;
  }
  Trace trace;
};

TEST_P(CpuidTest, AnswersForTheModel) {
  const CpuidCase& c = GetParam();
  Processor cpu(trace, c.model);
  const CpuidResult leaf0 = cpu.Cpuid(0, 0);
  EXPECT_EQ(Vendor(leaf0), c.vendor);
  EXPECT_GE(leaf0.eax, 1u);
  EXPECT_GE(cpu.Cpuid(0x80000000, 0).eax, 0x80000001u);

  for (uint32_t leaf : {1u, 0x80000001u}) {
    SCOPED_TRACE(leaf);
    const uint32_t eax = cpu.Cpuid(leaf, 0).eax;
    EXPECT_EQ((eax >> 8) & 0xF, c.baseFamily);
    EXPECT_EQ((eax >> 20) & 0xFF, c.extendedFamily);
    EXPECT_EQ(DisplayFamily(eax), c.displayFamily);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CpuidTest,
    ::testing::Values(CpuidCase{"Amd15h", CpuModel::AmdFamily15h, "AuthenticAMD", 0xF, 6, 0x15},
                      CpuidCase{"Amd17h", CpuModel::AmdFamily17h, "AuthenticAMD", 0xF, 8, 0x17},
                      CpuidCase{"Amd19h", CpuModel::AmdFamily19h, "AuthenticAMD", 0xF, 0xA, 0x19},
                      CpuidCase{"Amd10h", CpuModel::AmdFamily10h, "AuthenticAMD", 0xF, 1, 0x10},
                      CpuidCase{"Intel", CpuModel::IntelCore, "GenuineIntel", 6, 0, 6}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(ProcessorTest, CpuidOverrideReplacesOneLeafOnly) {
  const uint32_t original = cpu.Cpuid(1, 0).eax;
  cpu.SetCpuid(0x80000001, {0x00A00F00, 1, 2, 3});
  const CpuidResult r = cpu.Cpuid(0x80000001, 5);
  EXPECT_EQ(r.eax, 0x00A00F00u);
  EXPECT_EQ(r.edx, 3u);
  EXPECT_EQ(cpu.Cpuid(1, 0).eax, original);
  cpu.SetModel(CpuModel::AmdFamily15h);
  EXPECT_EQ(cpu.Cpuid(0x80000001, 0).eax, 0x00A00F00u) << "overrides outlive a model change";
  EXPECT_EQ((cpu.Cpuid(1, 0).eax >> 20) & 0xFF, 6u);
}

TEST_F(ProcessorTest, CpuidIsTracedWithLeafSubLeafAndEax) {
  const uint32_t eax = cpu.Cpuid(0x80000001, 3, Actor::Emulator).eax;
  ASSERT_EQ(trace.Size(), 1u);
  const Event& e = trace.Events()[0];
  EXPECT_EQ(e.kind, EventKind::Cpuid);
  EXPECT_EQ(e.actor, Actor::Emulator);
  EXPECT_EQ(e.address, 0x80000001u);
  EXPECT_EQ(e.extra, 3u);
  EXPECT_EQ(e.value, eax);
}

// ---------------------------------------------------------------------------
// MSRs.

class FixedMtrrTest : public ProcessorTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FixedMtrrTest, DramBitsAreHiddenAndKeptWithoutModEn) {
  const uint32_t msr = GetParam();
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn);
  cpu.PokeMsr(msr, 0x1E1E1E1E1E1E1E1Eull);

  EXPECT_EQ(cpu.ReadMsr(msr), 0x0606060606060606ull);
  cpu.WriteMsr(msr, 0x0000000000000001ull);
  EXPECT_EQ(cpu.PeekMsr(msr), 0x1818181818181819ull) << "types change, DRAM bits stay";
  cpu.PokeMsr(msr, 0);
  cpu.WriteMsr(msr, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(cpu.PeekMsr(msr), 0xE7E7E7E7E7E7E7E7ull) << "DRAM bits cannot be set";
}

TEST_P(FixedMtrrTest, DramBitsAreVisibleAndWritableWithModEn) {
  const uint32_t msr = GetParam();
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn | kFixDramModEn);
  cpu.WriteMsr(msr, 0x1E1E00181E1E1E1Eull);
  EXPECT_EQ(cpu.PeekMsr(msr), 0x1E1E00181E1E1E1Eull);
  EXPECT_EQ(cpu.ReadMsr(msr), 0x1E1E00181E1E1E1Eull);
  cpu.WriteMsr(msr, 0);
  EXPECT_EQ(cpu.ReadMsr(msr), 0u);
}

INSTANTIATE_TEST_SUITE_P(FixedRange, FixedMtrrTest,
                         ::testing::Values(0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu,
                                           0x26Cu, 0x26Du, 0x26Eu, 0x26Fu),
                         [](const auto& testInfo) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Msr%X", testInfo.param);
                           return std::string(name);
                         });

TEST_F(ProcessorTest, OtherMsrsArePlainRegisters) {
  for (uint32_t msr : {0x200u, 0x251u, 0x267u, 0x270u, 0x277u, 0x2FFu, 0xC0010010u, 0xC0010058u}) {
    SCOPED_TRACE(msr);
    EXPECT_EQ(cpu.ReadMsr(msr), 0u);
    cpu.WriteMsr(msr, 0x1818181818181818ull);
    EXPECT_EQ(cpu.ReadMsr(msr), 0x1818181818181818ull);
  }
}

TEST_F(ProcessorTest, TopMemIsReadOnlyToSoftware) {
  cpu.PokeMsr(Processor::kMsrTopMem, 0x80000000);
  cpu.WriteMsr(Processor::kMsrTopMem, 0x40000000);
  EXPECT_EQ(cpu.ReadMsr(Processor::kMsrTopMem), 0x80000000u);

  ASSERT_EQ(trace.Size(), 2u);
  EXPECT_EQ(trace.Events()[0].kind, EventKind::MsrWrite);
  EXPECT_EQ(trace.Events()[0].address, Processor::kMsrTopMem);
  EXPECT_EQ(trace.Events()[0].value, 0x40000000u) << "the attempt is what the trace shows";
  EXPECT_EQ(trace.Events()[1].kind, EventKind::MsrRead);
  EXPECT_EQ(trace.Events()[1].value, 0x80000000u);
}

// The shadowing sequence of firmware: MTRRs off, SYSCFG opened, DRAM bits
// set, SYSCFG restored, MTRRs on again. Whether the DRAM bits stick depends on
// whether SYSCFG was opened.
class ShadowSequenceTest : public ProcessorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShadowSequenceTest, RoutingFollowsTheBitsThatStuck) {
  const bool opened = GetParam();
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, 0xC00);

  cpu.WriteMsr(Processor::kMsrMtrrDefType, 0);
  const uint64_t syscfg = cpu.ReadMsr(Processor::kMsrSyscfg);
  cpu.WriteMsr(Processor::kMsrSyscfg, syscfg | (opened ? kFixDramModEn | kFixDramEn : 0));
  cpu.WriteMsr(0x268, cpu.ReadMsr(0x268) | 0x1818181818181818ull);
  EXPECT_FALSE(cpu.ReadsDram(0xC0000)) << "MTRRs are off during the update";
  cpu.WriteMsr(Processor::kMsrSyscfg, syscfg);
  cpu.WriteMsr(Processor::kMsrMtrrDefType, 0xC00);

  for (uint32_t a = 0xC0000; a < 0xC8000; a += 0x1000) {
    EXPECT_EQ(cpu.ReadsDram(a), opened) << std::hex << a;
    EXPECT_EQ(cpu.WritesDram(a + 0xFFF), opened) << std::hex << a;
  }
  EXPECT_FALSE(cpu.ReadsDram(0xC8000));
  EXPECT_FALSE(cpu.ReadsDram(0xBF000)) << "below the legacy region";
  EXPECT_EQ(cpu.ReadMsr(0x268), 0u) << "DRAM bits read as 0 once SYSCFG is closed";
}

INSTANTIATE_TEST_SUITE_P(SyscfgOpened, ShadowSequenceTest, ::testing::Bool());

TEST_F(ProcessorTest, RoutingTracksSyscfgAndMtrrDefTypeWrites) {
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, 0xC00);
  cpu.PokeMsr(0x26F, 0x1800000000000000ull);  // 0xFF000
  EXPECT_TRUE(cpu.ReadsDram(0xFF000));
  EXPECT_FALSE(cpu.ReadsDram(0xFE000));
  cpu.WriteMsr(Processor::kMsrMtrrDefType, 0x800);
  EXPECT_FALSE(cpu.ReadsDram(0xFF000));
  cpu.WriteMsr(Processor::kMsrMtrrDefType, 0xC06);
  EXPECT_TRUE(cpu.ReadsDram(0xFF000));
  cpu.WriteMsr(Processor::kMsrSyscfg, 0);
  EXPECT_FALSE(cpu.WritesDram(0xFF000));
}

// ---------------------------------------------------------------------------
// An Intel processor: AMD's MSRs and the fixed-range MTRRs' reserved memory
// types raise #GP; every AMD model answers them.

struct MsrAccessCase {
  std::string name;
  MsrAccess access;
  uint32_t index;
  uint64_t value;   // written, for a write
  bool intelFaults;
  friend void PrintTo(const MsrAccessCase& c, std::ostream* os) { *os << c.name; }
};

const MsrAccessCase kMsrAccesses[] = {
    {"ReadSyscfg", MsrAccess::Read, 0xC0010010, 0, true},
    {"WriteSyscfg", MsrAccess::Write, 0xC0010010, 0x40000, true},
    {"ReadTopMem", MsrAccess::Read, 0xC001001A, 0, true},
    {"WriteTopMem2", MsrAccess::Write, 0xC001001D, 0x100000000ull, true},
    {"ReadFirstAmdMsr", MsrAccess::Read, 0xC0010000, 0, true},
    {"ReadLastAmdMsr", MsrAccess::Read, 0xC001FFFF, 0, true},
    {"ReadEfer", MsrAccess::Read, 0xC0000080, 0, false},
    {"ReadPastTheAmdRange", MsrAccess::Read, 0xC0020000, 0, false},
    {"WriteFixedWriteBack", MsrAccess::Write, 0x268, 0x0606060606060606ull, false},
    {"WriteFixedEveryIntelType", MsrAccess::Write, 0x26F, 0x0605040100060504ull, false},
    {"WriteFixedRdWrDramWriteBack", MsrAccess::Write, 0x268, 0x1E1E1E1E1E1E1E1Eull, true},
    {"WriteFixedWrDramAlone", MsrAccess::Write, 0x26E, 0x0000000000000800ull, true},
    {"WriteFixed64kType2InTopByte", MsrAccess::Write, 0x250, 0x0200000000000000ull, true},
    {"WriteFixed16kType3", MsrAccess::Write, 0x258, 0x0000000300000000ull, true},
    {"WriteFixed16kType7", MsrAccess::Write, 0x259, 0x0000000000070000ull, true},
    {"WriteFixedHighBit", MsrAccess::Write, 0x26B, 0x0080000000000000ull, true},
    {"WriteNextToTheFixedMtrrs", MsrAccess::Write, 0x251, 0x1E1E1E1E1E1E1E1Eull, false},
    {"ReadFixedMtrr", MsrAccess::Read, 0x26A, 0, false},
};

class IntelMsrTest : public ::testing::TestWithParam<MsrAccessCase> {
 protected:
  Trace trace;
  Processor cpu{trace, CpuModel::IntelCore};
};

TEST_P(IntelMsrTest, AmdOnlyAccessesRaiseGeneralProtectionAndChangeNothing) {
  const MsrAccessCase& c = GetParam();
  cpu.PokeMsr(c.index, 0x0101010101010101ull);
  const std::optional<uint64_t> read =
      c.access == MsrAccess::Read ? cpu.TryReadMsr(c.index) : std::optional<uint64_t>{};
  const bool written = c.access == MsrAccess::Write && cpu.TryWriteMsr(c.index, c.value);
  ASSERT_EQ(trace.Size(), 1u);
  const Event& event = trace.Events()[0];
  EXPECT_EQ(event.address, c.index);
  if (c.intelFaults) {
    EXPECT_FALSE(read.has_value());
    EXPECT_FALSE(written);
    EXPECT_EQ(event.kind, EventKind::MsrFault);
    EXPECT_EQ(event.extra, c.access == MsrAccess::Read ? 0u : 1u);
    EXPECT_EQ(event.value, c.value);
    EXPECT_EQ(cpu.PeekMsr(c.index), 0x0101010101010101ull) << "a faulting write changed the MSR";
  } else if (c.access == MsrAccess::Read) {
    EXPECT_EQ(read, 0x0101010101010101ull);
    EXPECT_EQ(event.kind, EventKind::MsrRead);
  } else {
    EXPECT_TRUE(written);
    EXPECT_EQ(event.kind, EventKind::MsrWrite);
    EXPECT_EQ(cpu.PeekMsr(c.index), c.value);
  }
  EXPECT_TRUE(cpu.MsrFaults().empty()) << "Try* leave the fault to their caller";
}

TEST_P(IntelMsrTest, TheModulesFaultsAreKeptUntilTaken) {
  const MsrAccessCase& c = GetParam();
  if (c.access == MsrAccess::Read) {
    EXPECT_EQ(cpu.ReadMsr(c.index), 0u);
  } else {
    cpu.WriteMsr(c.index, c.value);
  }
  ASSERT_EQ(cpu.MsrFaults().size(), c.intelFaults ? 1u : 0u);
  if (!c.intelFaults) return;
  EXPECT_EQ(cpu.MsrFaults()[0].access, c.access);
  EXPECT_EQ(cpu.MsrFaults()[0].index, c.index);
  EXPECT_EQ(cpu.MsrFaults()[0].value, c.value);
  EXPECT_EQ(cpu.TakeMsrFaults().size(), 1u);
  EXPECT_TRUE(cpu.MsrFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(Accesses, IntelMsrTest, ::testing::ValuesIn(kMsrAccesses),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Families 10h, 15h, 17h and 19h all have SYSCFG, TOP_MEM and the DRAM bits.
class AmdMsrTest : public ::testing::TestWithParam<CpuModel> {};

TEST_P(AmdMsrTest, AnswersEveryAccessAnIntelProcessorRefuses) {
  Trace trace;
  Processor cpu(trace, GetParam());
  EXPECT_TRUE(cpu.IsAmd());
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn | kFixDramModEn);
  for (const MsrAccessCase& c : kMsrAccesses) {
    SCOPED_TRACE(c.name);
    if (c.access == MsrAccess::Read) {
      EXPECT_TRUE(cpu.TryReadMsr(c.index).has_value());
    } else if (c.index != Processor::kMsrSyscfg) {
      EXPECT_TRUE(cpu.TryWriteMsr(c.index, c.value));
    }
  }
  EXPECT_EQ(trace.Count(EventKind::MsrFault), 0u);
  EXPECT_EQ(cpu.PeekMsr(0x268), 0x1E1E1E1E1E1E1E1Eull);
}

INSTANTIATE_TEST_SUITE_P(Models, AmdMsrTest,
                         ::testing::Values(CpuModel::AmdFamily10h, CpuModel::AmdFamily15h,
                                           CpuModel::AmdFamily17h, CpuModel::AmdFamily19h));

TEST(IntelProcessor, NeverRoutesTheLegacyRegionToDram) {
  Trace trace;
  Processor cpu(trace, CpuModel::AmdFamily17h);
  cpu.PokeMsr(Processor::kMsrSyscfg, kFixDramEn);
  cpu.PokeMsr(Processor::kMsrMtrrDefType, 0xC00);
  cpu.PokeMsr(0x268, 0x1818181818181818ull);
  EXPECT_TRUE(cpu.ReadsDram(0xC0000));
  cpu.SetModel(CpuModel::IntelCore);
  EXPECT_FALSE(cpu.IsAmd());
  EXPECT_FALSE(cpu.ReadsDram(0xC0000));
  EXPECT_FALSE(cpu.WritesDram(0xC7FFF));
  EXPECT_EQ(cpu.ReadMsr(0x268), 0x1818181818181818ull) << "nothing of the bits is hidden";
}

TEST(MsrFaultText, NamesTheAccessTheMsrAndTheReason) {
  Trace trace;
  Processor cpu(trace, CpuModel::IntelCore);
  cpu.ReadMsr(0xC0010010);
  cpu.WriteMsr(0x268, 0x1E1E1E1E1E1E1E1Eull);
  cpu.WriteMsr(0x26F, 0x0003000000000000ull);
  EXPECT_EQ(Describe(cpu.MsrFaults()),
            "rdmsr 0xC0010010 raised #GP: the MSR does not exist on this processor (AMD's range "
            "0xC0010000-0xC001FFFF)\n"
            "wrmsr 0x00000268 value 0x1E1E1E1E1E1E1E1E raised #GP: byte 0 holds 0x1E, a reserved memory "
            "type on this processor (0, 1, 4, 5 and 6 only; RdDram and WrDram are AMD's)\n"
            "wrmsr 0x0000026F value 0x0003000000000000 raised #GP: byte 6 holds 0x03, a reserved memory "
            "type on this processor (0, 1, 4, 5 and 6 only; RdDram and WrDram are AMD's)\n");
}

// ---------------------------------------------------------------------------
// CR0, WBINVD, IDTR.

TEST_F(ProcessorTest, ControlRegisterCacheAndIdtrAreTraced) {
  EXPECT_EQ(cpu.ReadCr0(), 0x33u);
  cpu.WriteCr0(0x60000033);
  EXPECT_EQ(cpu.Cr0(), 0x60000033u);
  cpu.Wbinvd();
  cpu.Wbinvd(Actor::Emulator);
  EXPECT_EQ(cpu.WbinvdCount(), 2u);
  cpu.SetIdtr(0x01001000, 0x7FF);
  EXPECT_EQ(cpu.ReadIdtrBase(), 0x01001000u);
  EXPECT_EQ(cpu.IdtrLimit(), 0x7FF);

  std::vector<EventKind> kinds;
  for (const Event& e : trace.Events()) kinds.push_back(e.kind);
  EXPECT_THAT(kinds, ::testing::ElementsAre(EventKind::Cr0Read, EventKind::Cr0Write, EventKind::Wbinvd,
                                            EventKind::Wbinvd, EventKind::ReadIdtr));
  EXPECT_EQ(trace.Events()[1].value, 0x60000033u);
  EXPECT_EQ(trace.Events()[3].actor, Actor::Emulator);
  EXPECT_EQ(trace.Events()[4].value, 0x01001000u);
}

}  // namespace
}  // namespace bench
