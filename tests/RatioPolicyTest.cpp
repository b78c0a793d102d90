#include <gtest/gtest.h>

#include <numeric>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;
using Reads = std::vector<uint8_t>;
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// The three ratios differ from each other and from the 0x1F the MSRs start with, so the final MSR
// value tells which one was applied, or that none was.
constexpr uint8_t Primary = 0x20;
constexpr uint8_t Secondary = 0x18;
constexpr uint8_t Limited = 0x0C;
// Equals 0x100009F23: ratio 0x1F, with bit 15 set directly above the field and 0x23 below it, so a
// write that spills out of 14:8 changes a visible bit.
constexpr uint64_t PerfCtlBefore = (1ULL << 32) | (1u << 15) | (0x1F << 8) | 0x23;

// Expected MSR value after a ratio is applied: the field is cleared, then filled. Limited (0x0C)
// turns 0x100009F23 into 0x100008C23.
uint64_t PerfCtlWith(uint8_t Ratio) { return (PerfCtlBefore & ~0x7F00ULL) | (uint64_t{Ratio} << 8); }

// A booted platform with the ratio policy on and every CPU's IA32_PERF_CTL
// holding a value with bits on both sides of 14:8.
std::unique_ptr<sim::Platform> BootedWithPolicy(unsigned Cpus, bool PolicyOn = true, bool WithConfig = true) {
  sim::PlatformOptions Options;
  Options.Firmware.Cpus = Cpus;
  Options.Firmware.PlatformConfig = WithConfig;
  auto P = std::make_unique<sim::Platform>(Options);
  P->Config(0xD5C) = 0x61;
  P->Config(0xD5D) = 0x62;
  P->Config(0xDF7) = PolicyOn ? 0xF1 : 0xF0; // only bit 0 counts
  P->Config(0xDFC) = Primary;
  P->Config(0xDFD) = Secondary;
  P->Config(0xDFE) = Limited;
  // Written before Boot, so an MSR write made while booting would also show up as a difference
  // from PerfCtlBefore.
  for (unsigned Cpu = 0; Cpu < Cpus; Cpu++) {
    P->M.Msr(Cpu, 0x199) = PerfCtlBefore;
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  // After a failed boot the test goes on with the platform returned here.
  EXPECT_EQ(P->Boot(), EFI_SUCCESS);
  return P;
}

// EC RAM traffic of one event, after the query itself.
struct EventTraffic {
  Reads ReadOffsets;
  Writes RamWrites;
};

EventTraffic RunEvent(sim::Platform &P, uint8_t Event) {
  // The log keeps growing over the platform's life. Remembering its length cuts off boot and
  // earlier events, which lets a test call RunEvent repeatedly on one platform.
  const size_t Before = P.Ec.Seen.RamLog.size();
  P.EcEvent(Event);
  EventTraffic T;
  for (size_t I = Before; I < P.Ec.Seen.RamLog.size(); I++) {
    const auto &R = P.Ec.Seen.RamLog[I];
    if (R.Write) {
      T.RamWrites.emplace_back(R.Offset, R.Value);
    } else {
      T.ReadOffsets.push_back(R.Offset);
    }
  }
  return T;
}

// EC RAM states that decide PowerLimitActive and event 0x40's own test.
struct EcState {
  const char *Name;
  std::vector<std::pair<uint8_t, uint8_t>> Ram;
};
// 0x46 clear ends the limit test after a single read, with no limit.
const EcState NoLimit46Clear = {"NoLimit46Clear", {{0x46, 0x00}}};
// With 0x46 set the test goes on to 0x34, where 0x80 means limited, so nothing after it is read.
const EcState LimitBy34 = {"LimitBy34", {{0x46, 0x10}, {0x34, 0x80}}};
// 45 in 0xC9 ends the limit test at the third read with no limit; the Source states hold 30 there,
// which lets it go on to 0x38 and 0x39.
const EcState NoLimitHot = {"NoLimitC9", {{0x46, 0x10}, {0x34, 0x00}, {0xC9, 45}}};
// 0x46 is clear, so the power test finds no limit and a Limited result can come only from the
// thermal bytes.
const EcState Thermal88 = {"Thermal88", {{0x46, 0x00}, {0x88, 0x01}}};
// Each bit of the mask 0x77, spread over the four bytes; and bits 3 and 7
// in all four, which are not in it.
const EcState Thermal89Bit1 = {"Thermal89Bit1", {{0x46, 0x00}, {0x89, 0x02}}};
const EcState Thermal8ABit2 = {"Thermal8ABit2", {{0x46, 0x00}, {0x8A, 0x04}}};
const EcState Thermal8BBit4 = {"Thermal8BBit4", {{0x46, 0x00}, {0x8B, 0x10}}};
const EcState Thermal8BBit5 = {"Thermal8BBit5", {{0x46, 0x00}, {0x8B, 0x20}}};
const EcState Thermal8ABit6 = {"Thermal8ABit6", {{0x46, 0x00}, {0x8A, 0x40}}};
const EcState ThermalBits3And7 = {"ThermalBits3And7", {{0x46, 0x00}, {0x88, 0x88}, {0x89, 0x88}, {0x8A, 0x88}, {0x8B, 0x88}}};
// The power-source test takes bits 2:0 as the level: 0x84 qualifies (level
// 4), 0x88 does not (level 0, bit 3 is no part of it).
const EcState Source84 = {"Source84", {{0x46, 0x10}, {0x34, 0x00}, {0xC9, 30}, {0x38, 0x84}, {0x39, 0x00}}};
// Neither byte qualifies, so the limit test runs to its end and reports a limit.
const EcState Source88 = {"Source88", {{0x46, 0x10}, {0x34, 0x00}, {0xC9, 30}, {0x38, 0x88}, {0x39, 0x88}}};
// Only the second byte qualifies (0x84 & 7 = 4), which is enough for no limit.
const EcState Source39Is84 = {"Source39Is84", {{0x46, 0x10}, {0x34, 0x00}, {0xC9, 30}, {0x38, 0x88}, {0x39, 0x84}}};

// One row: the event, the EC RAM it finds, and the ratio, reads and writes expected from it. Reads
// are compared in order and with repeats.
struct ChoiceCase {
  const char *Name;
  uint8_t Event;
  EcState State;
  uint8_t Ratio;
  Reads ReadOffsets;
  Writes RamWrites;
};

class RatioChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RatioChoiceTest, ChoosesAppliesAndReadsInOrder) {
  const ChoiceCase &C = GetParam();
  auto P = BootedWithPolicy(2);
  for (const auto &[Offset, Value] : C.State.Ram) {
    // Preset after boot, so that the state is there for the event and not for the startup code.
    P->Ec.Presets.Ram[Offset] = Value;
  }
  const EventTraffic T = RunEvent(*P, C.Event);
  EXPECT_EQ(T.ReadOffsets, C.ReadOffsets);
  EXPECT_EQ(T.RamWrites, C.RamWrites);
  for (unsigned Cpu = 0; Cpu < 2; Cpu++) {
    EXPECT_EQ(P->M.Msr(Cpu, 0x199), PerfCtlWith(C.Ratio)) << "CPU " << Cpu;
  }
}

// Event 0x40 reads all four bytes even when the first already has a bit of the mask, as E40Thermal
// expects; a hit then skips the power test altogether.
const Reads Thermal = {0x88, 0x89, 0x8A, 0x8B};
// The longest path through the limit test. 0x39 is read even when 0x38 has already qualified, as
// in E26Source84.
const Reads AllFive = {0x46, 0x34, 0xC9, 0x38, 0x39};
Reads Cat(Reads A, const Reads &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Event 0x27 takes Secondary and 0x48 takes Limited without reading anything. Events 0x49 and 0x4A
// run the limit test and, when there is no limit, read 0x46 a second time to choose:
// E49NoLimit46Set reads 0x46, 0x34, 0xC9, then 0x46 again, finds it set and takes Primary, while a
// clear 0x46 gives Secondary. The writes to 0xC8 belong to 0x26 and 0x27 and carry configuration
// bytes 0xD5C and 0xD5D.
INSTANTIATE_TEST_SUITE_P(
    Choices, RatioChoiceTest,
    ::testing::Values(
        ChoiceCase{"E26NoLimit", 0x26, NoLimit46Clear, Primary, {0x46}, {{0xC8, 0x61}}},
        ChoiceCase{"E26Limit", 0x26, LimitBy34, Limited, {0x46, 0x34}, {{0xC8, 0x61}}},
        ChoiceCase{"E26NoLimitC9", 0x26, NoLimitHot, Primary, {0x46, 0x34, 0xC9}, {{0xC8, 0x61}}},
        ChoiceCase{"E27Always", 0x27, LimitBy34, Secondary, {}, {{0xC8, 0x62}}},
        ChoiceCase{"E48Always", 0x48, NoLimit46Clear, Limited, {}, {}},
        ChoiceCase{"E49NoLimit46Clear", 0x49, NoLimit46Clear, Secondary, {0x46, 0x46}, {}},
        ChoiceCase{"E49Limit", 0x49, LimitBy34, Limited, {0x46, 0x34}, {}},
        ChoiceCase{"E49NoLimit46Set", 0x49, NoLimitHot, Primary, {0x46, 0x34, 0xC9, 0x46}, {}},
        ChoiceCase{"E4ANoLimit46Clear", 0x4A, NoLimit46Clear, Secondary, {0x46, 0x46}, {}},
        ChoiceCase{"E4CLimit", 0x4C, LimitBy34, Limited, {0x46, 0x34}, {}},
        ChoiceCase{"E40NoLimit", 0x40, NoLimit46Clear, Primary, Cat(Thermal, {0x46}), {}},
        ChoiceCase{"E40Limit", 0x40, LimitBy34, Limited, Cat(Thermal, {0x46, 0x34}), {}},
        ChoiceCase{"E40NoLimit46Set", 0x40, NoLimitHot, Primary, Cat(Thermal, {0x46, 0x34, 0xC9}), {}},
        ChoiceCase{"E40Thermal", 0x40, Thermal88, Limited, Thermal, {}},
        ChoiceCase{"E49Thermal", 0x49, Thermal88, Secondary, {0x46, 0x46}, {}},
        ChoiceCase{"E40Thermal89Bit1", 0x40, Thermal89Bit1, Limited, Thermal, {}},
        ChoiceCase{"E40Thermal8ABit2", 0x40, Thermal8ABit2, Limited, Thermal, {}},
        ChoiceCase{"E40Thermal8BBit4", 0x40, Thermal8BBit4, Limited, Thermal, {}},
        ChoiceCase{"E40Thermal8BBit5", 0x40, Thermal8BBit5, Limited, Thermal, {}},
        ChoiceCase{"E40Thermal8ABit6", 0x40, Thermal8ABit6, Limited, Thermal, {}},
        ChoiceCase{"E40ThermalBits3And7", 0x40, ThermalBits3And7, Primary, Cat(Thermal, {0x46}), {}},
        ChoiceCase{"E26Source84", 0x26, Source84, Primary, AllFive, {{0xC8, 0x61}}},
        ChoiceCase{"E26Source88", 0x26, Source88, Limited, AllFive, {{0xC8, 0x61}}},
        ChoiceCase{"E49Source39Is84", 0x49, Source39Is84, Primary, Cat(AllFive, {0x46}), {}}),
    test::CaseName());

class EndToEndTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(EndToEndTest, Event49CapsEveryCpuAndOnlyBits14To8) {
  const unsigned Cpus = GetParam();
  auto P = BootedWithPolicy(Cpus);
  // Leads through all five reads to a limit: 0x46 is set, 30 in 0xC9 lets the test go on, and the
  // source levels are 0x81 & 7 = 1 and 0x92 & 7 = 2, neither of which qualifies.
  P->Ec.Presets.Ram[0x46] = 0x10;
  P->Ec.Presets.Ram[0xC9] = 30;
  P->Ec.Presets.Ram[0x38] = 0x81;
  P->Ec.Presets.Ram[0x39] = 0x92;
  // The checks below index the port trace from its start, so boot's accesses must be gone before
  // the event.
  P->M.Trace.clear();
  P->Fw.ApStartCalls.clear();
  const EventTraffic T = RunEvent(*P, 0x49);

  // The query: drain, wait for input, 0x56, wait for output, the event.
  const auto Query = test::PortOps(P->M, sim::Route::SmmIo);
  // Five is the shortest query: two status reads, the command, one status read and the event byte.
  // The loop over busy readings then has no rounds.
  ASSERT_GE(Query.size(), 5u);
  EXPECT_EQ(Query[0], (test::PortOp{'R', 0x66, 0x00}));
  EXPECT_EQ(Query[1], (test::PortOp{'R', 0x66, 0x00}));
  EXPECT_EQ(Query[2], (test::PortOp{'W', 0x66, 0x56}));
  for (size_t I = 3; I + 2 < Query.size(); I++) {
    EXPECT_EQ(Query[I], (test::PortOp{'R', 0x66, 0x02})) << "the EC is still taking the command";
  }
  EXPECT_EQ(Query[Query.size() - 2], (test::PortOp{'R', 0x66, 0x01}));
  EXPECT_EQ(Query.back(), (test::PortOp{'R', 0x62, 0x49}));
  EXPECT_EQ(T.ReadOffsets, AllFive);
  EXPECT_TRUE(T.RamWrites.empty());
  std::vector<unsigned> WrittenCpus;
  for (const auto &A : P->M.TraceOf(sim::Route::Msr)) {
    EXPECT_EQ(A.Address, 0x199u);
    if (A.Dir == sim::Direction::Write) {
      WrittenCpus.push_back(A.Cpu);
      EXPECT_EQ(A.Value, PerfCtlWith(Limited));
    }
  }
  std::vector<unsigned> All(Cpus);
  std::iota(All.begin(), All.end(), 0u);
  // Equality with 0, 1, 2... demands one write per CPU in ascending order; a repeated, missing or
  // swapped CPU fails.
  EXPECT_EQ(WrittenCpus, All);
  // CPU 0 writes its own MSR without being started, so 8 CPUs give 7 starts and a single CPU gives
  // none.
  EXPECT_EQ(P->Fw.ApStartCalls.size(), Cpus - 1);
}

INSTANTIATE_TEST_SUITE_P(Cpus, EndToEndTest, ::testing::Values(1u, 2u, 8u));

TEST(RatioPolicyTest, DisabledPolicyOnlyWritesC8) {
  auto P = BootedWithPolicy(2, false);
  // This state would mean a limit if the policy ran, so the missing reads and MSR accesses come
  // from the switch alone.
  P->Ec.Presets.Ram[0x46] = 0x10;
  P->Ec.Presets.Ram[0x34] = 0x80;
  EXPECT_EQ(RunEvent(*P, 0x26).RamWrites, (Writes{{0xC8, 0x61}}));
  EXPECT_EQ(RunEvent(*P, 0x27).RamWrites, (Writes{{0xC8, 0x62}}));
  for (uint8_t Event : {0x40, 0x48, 0x49, 0x4A, 0x4C}) {
    const EventTraffic T = RunEvent(*P, Event);
    EXPECT_TRUE(T.ReadOffsets.empty()) << int(Event);
    EXPECT_TRUE(T.RamWrites.empty()) << int(Event);
  }
  EXPECT_TRUE(P->M.TraceOf(sim::Route::Msr).empty());
}

TEST(RatioPolicyTest, NoConfigurationProtocolMeansNoPolicyAndNoC8Write) {
  auto P = BootedWithPolicy(2, true, false);
  for (uint8_t Event : {0x26, 0x27, 0x40, 0x48, 0x49}) {
    const EventTraffic T = RunEvent(*P, Event);
    EXPECT_TRUE(T.ReadOffsets.empty()) << int(Event);
    EXPECT_TRUE(T.RamWrites.empty()) << int(Event);
  }
  EXPECT_TRUE(P->M.TraceOf(sim::Route::Msr).empty());
}

TEST(RatioPolicyTest, RatioZeroStartsEveryCpuButWritesNoMsr) {
  auto P = BootedWithPolicy(4);
  P->Config(0xDFE) = 0;
  RunEvent(*P, 0x48);
  // Not even a read of the MSR is expected; the zero is noticed before the register is touched.
  EXPECT_TRUE(P->M.TraceOf(sim::Route::Msr).empty());
  ASSERT_EQ(P->Fw.ApStartCalls.size(), 3u);
  for (UINTN Cpu = 1; Cpu < 4; Cpu++) {
    EXPECT_EQ(P->Fw.ApStartCalls[Cpu - 1].Cpu, Cpu);
  }
}

// NumberOfCpus is read afresh before each CPU: a count that drops to 2 while
// CPU 1 starts ends the loop there.
TEST(RatioPolicyTest, CpuCountIsReadBeforeEachCpu) {
  auto P = BootedWithPolicy(4);
  P->Fw.OnApStart = [&](UINTN Cpu) {
    if (Cpu == 1) {
      P->Fw.Smst.NumberOfCpus = 2;
    }
  };
  RunEvent(*P, 0x48);
  // CPU 1 was already being started when the count fell to 2, so it is the last one; CPUs 2 and 3
  // are left out.
  ASSERT_EQ(P->Fw.ApStartCalls.size(), 1u);
  EXPECT_EQ(P->Fw.ApStartCalls[0].Cpu, 1u);
  EXPECT_EQ(P->M.Msr(2, 0x199), PerfCtlBefore);
}

TEST(RatioPolicyTest, RefusingCpusAreRetriedThenSkipped) {
  auto P = BootedWithPolicy(4);
  P->Fw.Faults.ApRefusals[1] = 3;  // starts at the fourth attempt
  P->Fw.Faults.ApRefusals[2] = -1; // never starts
  const uint64_t Start = P->M.NowNs();
  RunEvent(*P, 0x48);
  // A CPU that was never started counts as 0 here, since operator[] creates missing entries with
  // zero.
  std::map<UINTN, unsigned> Attempts;
  for (const auto &Call : P->Fw.ApStartCalls) {
    Attempts[Call.Cpu]++;
  }
  EXPECT_EQ(Attempts[1], 4u);
  EXPECT_EQ(Attempts[2], 100u);
  EXPECT_EQ(Attempts[3], 1u);
  EXPECT_EQ(P->M.Msr(1, 0x199), PerfCtlWith(Limited));
  EXPECT_EQ(P->M.Msr(2, 0x199), PerfCtlBefore);
  EXPECT_EQ(P->M.Msr(3, 0x199), PerfCtlWith(Limited));
  // 3 + 99 stalls of 15 us between the attempts.
  EXPECT_GE(P->M.NowNs() - Start, 102u * 15000);
}

TEST(RatioPolicyTest, OnlyBitZeroOfThePolicyByteCounts) {
  for (const auto &[Byte, Enabled] : {std::pair<uint8_t, bool>{0x01, true}, {0xFF, true}, {0xFE, false}, {0x00, false}}) {
    auto P = BootedWithPolicy(1);
    P->Config(0xDF7) = Byte;
    RunEvent(*P, 0x48);
    EXPECT_EQ(P->M.Msr(0, 0x199), Enabled ? PerfCtlWith(Limited) : PerfCtlBefore) << int(Byte);
  }
}

// Bits 14:8 are replaced whatever they held, and no bit beside them.
TEST(RatioPolicyTest, OnlyBits14To8Change) {
  // All ones, only the field set, all zeros, and all but the field set. For example ~0 becomes
  // 0xFFFFFFFFFFFF8CFF, and both 0x7F00 and 0 become 0x0C00.
  for (uint64_t Before : {~0ULL, 0x7F00ULL, 0ULL, 0xFFFFFFFFFFFF80FFULL}) {
    auto P = BootedWithPolicy(2);
    P->M.Msr(0, 0x199) = Before;
    P->M.Msr(1, 0x199) = Before;
    RunEvent(*P, 0x48);
    const uint64_t After = (Before & ~0x7F00ULL) | (uint64_t{Limited} << 8);
    EXPECT_EQ(P->M.Msr(0, 0x199), After) << std::hex << Before;
    EXPECT_EQ(P->M.Msr(1, 0x199), After) << std::hex << Before;
  }
}

// A ratio byte with bit 7 set is no ratio of 0: each CPU's bits 14:8 take
// its low seven bits (0 for 0x80), bit 15 stays as the CPU had it.
TEST(RatioPolicyTest, RatioByteWithBitSevenSetWritesItsLowSevenBits) {
  for (uint8_t Ratio : {0x80, 0x81, 0xFF}) {
    auto P = BootedWithPolicy(3);
    P->Config(0xDFE) = Ratio;
    RunEvent(*P, 0x48);
    for (unsigned Cpu = 0; Cpu < 3; Cpu++) {
      EXPECT_EQ(P->M.Msr(Cpu, 0x199), PerfCtlWith(Ratio & 0x7F)) << int(Ratio) << ", CPU " << Cpu;
    }
    size_t Writes = 0;
    for (const sim::Access &A : P->M.TraceOf(sim::Route::Msr)) {
      Writes += A.Dir == sim::Direction::Write && A.Address == 0x199;
    }
    EXPECT_EQ(Writes, 3u) << int(Ratio);
  }
}

// CPU 1 refuses five times: before each new attempt one 15 us wait.
TEST(RatioPolicyTest, RefusedCpuIsRetriedAfterFifteenMicroseconds) {
  auto P = BootedWithPolicy(2);
  P->Fw.Faults.ApRefusals[1] = 5;
  P->Fw.ApStartCalls.clear();
  P->M.Trace.clear();
  RunEvent(*P, 0x48);
  const auto &Calls = P->Fw.ApStartCalls;
  // Five refusals and the attempt that succeeds.
  ASSERT_EQ(Calls.size(), 6u);
  for (size_t I = 0; I + 1 < Calls.size(); I++) {
    std::vector<uint32_t> Readings;
    for (const auto &A : P->M.PortTrace(sim::PmTimerPort)) {
      // Takes the timer readings between one attempt and the next, so each stall is judged
      // separately.
      if (A.TimeNs > Calls[I].TimeNs && A.TimeNs <= Calls[I + 1].TimeNs) {
        Readings.push_back(static_cast<uint32_t>(A.Value));
      }
    }
    // The ACPI PM timer runs at 3.579545 MHz, so 15 us is 53.7 ticks, cut to 53.
    EXPECT_TRUE(test::StallOfTicks(Readings, 53)) << "after attempt " << I + 1;
  }
  EXPECT_EQ(P->M.Msr(1, 0x199), PerfCtlWith(Limited));
}

TEST(RatioPolicyTest, ConfigurationIsReadAfreshOnEveryEvent) {
  auto P = BootedWithPolicy(1);
  RunEvent(*P, 0x48);
  EXPECT_EQ(P->M.Msr(0, 0x199), PerfCtlWith(Limited));
  P->Config(0xDFE) = 0x33;
  RunEvent(*P, 0x48);
  EXPECT_EQ(P->M.Msr(0, 0x199), PerfCtlWith(0x33));
  P->Config(0xDF7) = 0x00;
  // With the policy off the count of MSR accesses must stand still, and the register keeps ratio
  // 0x33: switching off does not restore an earlier value.
  const size_t MsrAccesses = P->M.TraceOf(sim::Route::Msr).size();
  RunEvent(*P, 0x48);
  EXPECT_EQ(P->M.TraceOf(sim::Route::Msr).size(), MsrAccesses);
  EXPECT_EQ(P->M.Msr(0, 0x199), PerfCtlWith(0x33));
}

} // namespace
