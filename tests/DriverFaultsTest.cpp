// The driver under faults, judged from outside on either target: what it
// stores, how long its waits last, what it writes to IA32_PERF_CTL, how it
// takes a null SMM base interface, and what the reserved slots do.
#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::Booted;
using test::PrintTo;

using test::SetCalls;
using test::Speaker;

struct SpeakerCase {
  const char *Name;
  unsigned FailedReads; // of EC RAM 0x30, with no answer
  bool Stored;          // the EC's byte replaces the stored one
};

class SpeakerReadFailureTest : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(SpeakerReadFailureTest, OnlyAByteTheEcGaveIsStored) {
  const SpeakerCase &C = GetParam();
  auto P = Booted();
  P->Fw.Variables[Speaker] = {0x7, {0x5D}};
  P->Ec.Presets.Ram[0x30] = 0x8B;
  P->Ec.Faults.FailRead(0x30, C.FailedReads);
  P->M.PostCodes.clear();
  P->EcEvent(0x43);
  EXPECT_EQ(SetCalls(P->Fw), C.Stored ? 1u : 0u);
  EXPECT_EQ(P->Fw.Variables[Speaker].Data, std::vector<uint8_t>{static_cast<uint8_t>(C.Stored ? 0x8B : 0x5D)});
  // Each failed attempt still posts its number.
  std::vector<uint8_t> Posts;
  for (unsigned I = 0; I < C.FailedReads && I < 3; I++) {
    Posts.push_back(static_cast<uint8_t>(I));
  }
  EXPECT_EQ(P->M.PostCodes, Posts);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeakerReadFailureTest,
                         ::testing::Values(SpeakerCase{"Answered", 0, true}, SpeakerCase{"ThirdAttemptAnswers", 2, true},
                                           SpeakerCase{"EveryAttemptFails", 3, false},
                                           SpeakerCase{"NeverAnswers", sim::EcRamFault::Always, false}),
                         test::CaseName());

TEST(SpeakerReadFailureTest, AStaleEventOnADeadEcLeavesTheSettingAlone) {
  auto P = Booted();
  P->Fw.Variables[Speaker] = {0x7, {0x5D}};
  P->Ec.Presets.Ram[0x30] = 0x8B;
  P->EcEvent(0x43);
  ASSERT_EQ(P->Fw.Variables[Speaker].Data, std::vector<uint8_t>{0x8B});
  // The EC dies: the query gets no answer and the data port still holds
  // 0x43, which the handler of event 0x43 is run for again.
  P->Ec.Faults.Mailbox.NeverAnswers = true;
  P->Ec.Faults.Acpi.NeverAnswers = true;
  P->Ec.Presets.Ram[0x30] = 0x00;
  P->RaiseGpi(0x25);
  EXPECT_EQ(SetCalls(P->Fw), 1u);
  EXPECT_EQ(P->Fw.Variables[Speaker].Data, std::vector<uint8_t>{0x8B});
}

// A query against a silent ACPI interface: 33 waits of 30 us on the PM
// timer, so the timer's faults show in the SMI's length.
struct TimerCase {
  const char *Name;
  std::function<void(sim::Platform &)> Break;
};

class BrokenPmTimerTest : public ::testing::TestWithParam<TimerCase> {};

struct WaitCost {
  uint64_t Ns;
  size_t TimerReads;
};

WaitCost SilentQuery(sim::Platform &P) {
  P.Ec.Faults.Acpi.NeverAnswers = true;
  EC_SMM_PROTOCOL *Ec = P.Protocol();
  UINT8 Event = 0;
  const uint64_t Start = P.M.NowNs();
  const size_t Reads = P.M.PortTrace(sim::PmTimerPort).size();
  EXPECT_TRUE(Ec->GetQueryEvent(Ec, &Event));
  return {P.M.NowNs() - Start, P.M.PortTrace(sim::PmTimerPort).size() - Reads};
}

TEST_P(BrokenPmTimerTest, EveryWaitEndsAsSoonAsOnAWorkingTimer) {
  auto Working = Booted();
  const WaitCost Healthy = SilentQuery(*Working);
  auto P = Booted();
  GetParam().Break(*P);
  const WaitCost Broken = SilentQuery(*P);
  EXPECT_LE(Broken.Ns, Healthy.Ns);
  EXPECT_LE(Broken.TimerReads, Healthy.TimerReads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenPmTimerTest,
    ::testing::Values(TimerCase{"Frozen", [](sim::Platform &P) { P.M.Faults.PmTimerFrozenAtNs = P.M.NowNs(); }},
                      TimerCase{"FreezesInTheMiddle",
                                [](sim::Platform &P) { P.M.Faults.PmTimerFrozenAtNs = P.M.NowNs() + 400000; }},
                      TimerCase{"PortFloatsHigh", [](sim::Platform &P) { P.M.Faults.PmTimerFloats = true; }},
                      TimerCase{"ThirtyTwoBitCounter", [](sim::Platform &P) { P.M.Faults.PmTimerHighBits = 0xA5000000; }},
                      TimerCase{"ServiceFails",
                                [](sim::Platform &P) { P.Fw.Faults.IoReadFailures[sim::PmTimerPort] = ~0u; }},
                      TimerCase{"FirstReadingFails",
                                [](sim::Platform &P) { P.Fw.Faults.IoReadFailures[sim::PmTimerPort] = 1; }},
                      TimerCase{"WrapsInTheMiddle", [](sim::Platform &P) { P.M.SetPmTimer(0xFFFF00); }}),
    test::CaseName());

TEST(PerfCtlTest, ARatioOfEightBitsKeepsBitFifteenAsTheCpuHadIt) {
  sim::PlatformOptions Options;
  auto P = std::make_unique<sim::Platform>(Options);
  P->Config(0xD5C) = 0x61;
  P->Config(0xD5D) = 0x62;
  P->Config(0xDF7) = 0x01;
  P->Config(0xDFE) = 0x8C;
  P->M.Msr(0, 0x199) = 0x1F23;
  ASSERT_EQ(P->Boot(), EFI_SUCCESS);
  P->EcEvent(0x48);
  EXPECT_EQ(P->M.Msr(0, 0x199), 0x0C23u);
  P->M.Msr(0, 0x199) = 0x9F23;
  P->EcEvent(0x48);
  EXPECT_EQ(P->M.Msr(0, 0x199), 0x8C23u);
}

TEST(NullSmmBaseTest, CountsAsNoSmmBase) {
  sim::Platform P;
  P.Fw.Faults.SmmBaseNull = true;
  EXPECT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(P.Fw.SmmRegisterCalls.empty());
  EXPECT_EQ(P.Protocol(), nullptr);
  EXPECT_TRUE(P.M.Trace.empty());
  EXPECT_TRUE(P.Fw.Variables.empty());
}

TEST(ReservedSlotsTest, DoNothingWhenCalled) {
  auto P = Booted();
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  const size_t Accesses = P->M.Trace.size();
  const size_t Events = P->M.Events.size();
  for (EC_SMM_RESERVED Slot : {Ec->Reserved5, Ec->Reserved6, Ec->Reserved7}) {
    Slot(Ec);
  }
  EXPECT_EQ(P->M.Trace.size(), Accesses);
  EXPECT_EQ(P->M.Events.size(), Events);
  // The query table still holds the null handler: an unregistered event
  // costs its query and nothing else.
  P->Ec.Seen.RamLog.clear();
  P->EcEvent(0x71);
  EXPECT_TRUE(P->Ec.Seen.RamLog.empty());
}

} // namespace
