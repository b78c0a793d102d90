/*
 * Runs the booted driver on a simulated platform and judges its handlers by what the models
 * recorded: variable calls, EC RAM reads, port and window accesses, and calls into the auxiliary
 * protocol. A test first boots through Booted, then sets up stored variables, EC RAM or pin state,
 * then raises an EC event or GPI 0x2C, and reads the logs last. The logs grow over a platform's
 * life, so a test that counts entries starts from a new platform or clears the log first.
 */
#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

using test::Booted;

using test::SetCalls;
using test::Speaker;

TEST(SpeakerVariableTest, EveryEventStoresTheEcByteWithTheStoredAttributes) {
  auto P = Booted();
  P->Fw.Variables[Speaker] = {0x00000007, {0x00}};
  P->Ec.Presets.Ram[0x30] = 0x8B;
  P->EcEvent(0x43);
  EXPECT_EQ(P->Fw.Variables[Speaker].Data, std::vector<uint8_t>{0x8B});
  EXPECT_EQ(P->Fw.Variables[Speaker].Attributes, 0x00000007u);
  P->EcEvent(0x43);
  // The second event finds 0x8B already stored and still writes it; an unchanged byte is not
  // skipped.
  EXPECT_EQ(SetCalls(P->Fw), 2u);
  for (const auto &Call : P->Fw.VariableCalls) {
    EXPECT_EQ(Call.Name, Speaker);
    if (Call.Set) {
      EXPECT_EQ(Call.DataSize, 1u);
      EXPECT_EQ(Call.Attributes, 7u);
      EXPECT_EQ(Call.Value, 0x8B);
    } else {
      EXPECT_EQ(Call.DataSize, 1u);
    }
  }
}

TEST(SpeakerVariableTest, WithoutTheServiceOnlyTheEcByteIsRead) {
  auto P = Booted([](auto &O) { O.Variable = sim::Arrival::Never; });
  // Boot reads EC RAM as well, so its entries are dropped to leave just the reads of the event.
  P->Ec.Seen.RamLog.clear();
  P->EcEvent(0x43);
  EXPECT_EQ(P->Ec.Seen.RamReadOffsets(), std::vector<uint8_t>{0x30});
  EXPECT_TRUE(P->Fw.VariableCalls.empty());
}

TEST(SpeakerVariableTest, ServiceArrivingLaterIsUsedFromTheNextEvent) {
  auto P = Booted([](auto &O) { O.Variable = sim::Arrival::Late; });
  P->Fw.Variables[Speaker] = {0x3, {0x11}};
  P->Ec.Presets.Ram[0x30] = 0x22;
  P->EcEvent(0x43);
  // The event before the service exists logs no call, and that miss must not be remembered: the
  // same event has to find the service once it is installed below.
  EXPECT_TRUE(P->Fw.VariableCalls.empty());
  P->Fw.InstallVariableService();
  P->EcEvent(0x43);
  EXPECT_EQ(P->Fw.Variables[Speaker].Data, std::vector<uint8_t>{0x22});
}

// SetVariable is given exactly what GetVariable reported, no bit added or lost.
TEST(SpeakerVariableTest, StoredAttributesGoBackUnchanged) {
  // A new platform for each value keeps the count at one write and makes the last logged call that
  // write.
  for (UINT32 Attributes : {0x3u, 0x1u, 0x6u, 0x27u}) {
    auto P = Booted();
    P->Fw.Variables[Speaker] = {Attributes, {0x00}};
    P->Ec.Presets.Ram[0x30] = 0x5D;
    P->EcEvent(0x43);
    ASSERT_EQ(SetCalls(P->Fw), 1u) << Attributes;
    EXPECT_EQ(P->Fw.VariableCalls.back().Attributes, Attributes);
    EXPECT_EQ(P->Fw.Variables[Speaker].Attributes, Attributes);
    EXPECT_EQ(P->Fw.Variables[Speaker].Data, std::vector<uint8_t>{0x5D});
  }
}

TEST(SpeakerVariableTest, NoKnownAttributesMeansNoWrite) {
  // Three ways to end up without usable attributes: no variable at all, a stored value of two
  // bytes where the driver handles one, and a service that returns an error although a fitting
  // variable exists.
  struct {
    const char *Name;
    std::function<void(sim::Firmware &)> Setup;
  } Cases[] = {
      {"missing", [](sim::Firmware &) {}},
      {"two bytes", [](sim::Firmware &Fw) { Fw.Variables[Speaker] = {0x7, {1, 2}}; }},
      {"service fails", [](sim::Firmware &Fw) {
         Fw.Variables[Speaker] = {0x7, {1}};
         Fw.Faults.GetVariable = EFI_DEVICE_ERROR;
       }}};
  for (const auto &C : Cases) {
    auto P = Booted();
    C.Setup(P->Fw);
    P->EcEvent(0x43);
    EXPECT_EQ(SetCalls(P->Fw), 0u) << C.Name;
    // With no write counted, the single logged call is the GetVariable attempt, so a failure is
    // not retried.
    EXPECT_EQ(P->Fw.VariableCalls.size(), 1u) << C.Name;
  }
}

// Latch, Level and Window are the state before the SMI. Written is the full 32-bit value expected
// at the port, and WindowAfter the byte expected in the window.
struct GpioCase {
  const char *Name;
  uint32_t Latch;
  bool Level;
  uint8_t Window;
  uint32_t Written;
  uint8_t WindowAfter;
};

class GpioMirrorTest : public ::testing::TestWithParam<GpioCase> {};

TEST_P(GpioMirrorTest, WritesPortAndWindowEveryTime) {
  const GpioCase &C = GetParam();
  auto P = Booted();
  P->M.GpioLatch = C.Latch;
  P->M.GpioLevel = C.Level;
  P->M.Window[0x5A0] = C.Window;
  P->M.Trace.clear();
  P->RaiseGpi(0x2C);
  std::vector<sim::Access> Accesses;
  // Only the CPU I/O and memory routes are kept, in their order of occurrence; accesses the trace
  // shows by other routes do not count towards the four.
  for (const auto &A : P->M.Trace) {
    if (A.Via == sim::Route::CpuIo || A.Via == sim::Route::Memory) {
      Accesses.push_back(A);
    }
  }
  ASSERT_EQ(Accesses.size(), 4u);
  // The input bit of a port read comes from the pin level and not from the latch, so the latch's
  // own copy of that bit is masked out first.
  const uint32_t Read = (C.Latch & ~sim::GpioInputBit) | (C.Level ? sim::GpioInputBit : 0);
  EXPECT_EQ(Accesses[0].Address, 0xA60u);
  EXPECT_EQ(Accesses[0].Width, 4);
  EXPECT_EQ(Accesses[0].Value, Read);
  EXPECT_EQ(Accesses[1].Address, 0xFF0005A0u);
  EXPECT_EQ(Accesses[1].Dir, sim::Direction::Read);
  EXPECT_EQ(Accesses[2].Address, 0xA60u);
  EXPECT_EQ(Accesses[2].Dir, sim::Direction::Write);
  EXPECT_EQ(Accesses[2].Value, C.Written);
  EXPECT_EQ(Accesses[3].Address, 0xFF0005A0u);
  EXPECT_EQ(Accesses[3].Dir, sim::Direction::Write);
  EXPECT_EQ(Accesses[3].Value, C.WindowAfter);
}

// A high level sets bit 3 of the port and bit 5 of the window: 0x10 is written back as 0x40000018,
// with bit 30 carried over from the read, and 0x81 becomes 0xA1. A low level clears both: 0x0C
// becomes 0x04 and 0xFF becomes 0xDF. In the last case both bits already match the level, yet both
// writes are still expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioMirrorTest,
    ::testing::Values(GpioCase{"HighSetsBit3AndBit5", 0x00000010, true, 0x81, 0x40000018, 0xA1},
                      GpioCase{"LowClearsBit3KeepsBit2", 0x0000000C, false, 0xFF, 0x00000004, 0xDF},
                      GpioCase{"AlreadyInStep", 0x00000008, true, 0x20, 0x40000008, 0x20}),
    test::CaseName());

TEST(ForwardedEventsTest, EventsReachSlotsZeroOneAndThree) {
  auto P = Booted();
  for (uint8_t Event : {0x14, 0x15, 0x16}) {
    P->EcEvent(Event);
  }
  ASSERT_EQ(P->Fw.AuxCalls.size(), 3u);
  // Events 0x14 and 0x15 go to slots 0 and 1, but 0x16 goes to slot 3; slot 2 is passed over, so
  // the slot is not simply the event minus 0x14.
  const unsigned Slots[] = {0, 1, 3};
  for (size_t I = 0; I < 3; I++) {
    EXPECT_EQ(P->Fw.AuxCalls[I].Slot, Slots[I]);
    EXPECT_EQ(P->Fw.AuxCalls[I].This, &P->Fw.Aux);
  }
}

TEST(ForwardedEventsTest, MissingProtocolOrSlotDoesNothing) {
  // Event 0x16 is the one that uses slot 3, so it alone is raised here; the protocol itself is
  // still present, unlike in the second half.
  auto NoSlot = Booted([](auto &O) { O.AuxSlot3 = false; });
  NoSlot->EcEvent(0x16);
  EXPECT_TRUE(NoSlot->Fw.AuxCalls.empty());
  auto NoAux = Booted([](auto &O) { O.AuxEvent = false; });
  for (uint8_t Event : {0x14, 0x15, 0x16}) {
    NoAux->EcEvent(Event);
  }
  EXPECT_TRUE(NoAux->Fw.AuxCalls.empty());
}

} // namespace
