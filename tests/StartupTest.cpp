// The whole driver booted on the simulated platform: the start-up order,
// the services found now, later or never, and a cold boot that then serves
// every SMI. Only what the platform can observe is checked.

#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

// Each test builds a simulated platform, adjusts its options, faults or preset bytes, calls Boot,
// and then compares what the simulated EC, firmware and machine recorded. Options go in through
// the constructor, while faults, hooks and presets are set on the finished platform before Boot so
// that they are in force during it. The ordering tests take snapshots inside the firmware's
// install and register hooks, because the state after Boot no longer shows which step came first.
// Later tests raise EC events, GPIs and software SMIs after Boot and check the effects.
const EFI_GUID EcSmmGuid = EC_SMM_PROTOCOL_GUID;

// A copy of the counters and bytes at one instant, so later boot steps cannot change it.
// RamLogSize doubles as an index: log entries below it happened before the snapshot.
struct Moment {
  size_t RamLogSize = 0;
  uint8_t Control = 0;
  size_t GpiRegistrations = 0;
  unsigned TscReads = 0;
  uint8_t KeyFlag = 0;
  // Now() leaves this empty and only the install hook fills it, so a size of 13 also proves that
  // the hook ran for the EC protocol.
  std::vector<VOID *> Slots;
};

class StartupTest : public ::testing::Test {
protected:
  Moment Now() const {
    Moment M;
    M.RamLogSize = P.Ec.Seen.RamLog.size();
    M.Control = P.Ec.Presets.Ram[0x00];
    M.GpiRegistrations = P.Fw.GpiRegistrations.size();
    M.TscReads = P.M.TscReads;
    M.KeyFlag = P.M.Window[0x3A0];
    return M;
  }
  sim::Platform P;
};

TEST_F(StartupTest, StepsHappenInTheirOrder) {
  // An EC that takes each byte at once shows every write the moment it is sent.
  P.Ec.Config.Mailbox.ConsumeNs = 0;
  Moment AtInstall;
  std::vector<Moment> AtRegister;
  P.Fw.OnInstall = [&](const EFI_GUID &Guid, VOID *Interface) {
    if (EfiGuidEqual(&Guid, &EcSmmGuid)) {
      AtInstall = Now();
      // Reads the interface as 13 consecutive pointers, so a change to the protocol's layout has
      // to be matched here and in the size check. Copying them keeps the values as they were at
      // installation.
      auto *Slots = static_cast<VOID **>(Interface);
      AtInstall.Slots.assign(Slots, Slots + 13);
    }
  };
  P.Fw.OnRegister = [&](const char *, UINTN) { AtRegister.push_back(Now()); };
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);

  // The protocol is complete and EC RAM 0x00 bit 5 set before installation.
  ASSERT_EQ(AtInstall.Slots.size(), 13u);
  for (VOID *Slot : AtInstall.Slots) {
    EXPECT_NE(Slot, nullptr);
  }
  EXPECT_EQ(AtInstall.Control & 0x20, 0x20);
  EXPECT_EQ(AtInstall.Control & 0x02, 0x00);
  EXPECT_EQ(AtInstall.GpiRegistrations, 0u);

  // Guards the indexing below: entries 0 and 1 belong to the GPI registrations, entry 2 to the
  // software SMI one.
  ASSERT_EQ(AtRegister.size(), 3u);
  // The sixteen mask bytes reach the EC before the query callback exists.
  const auto &Log = P.Ec.Seen.RamLog;
  size_t MaskWrites = 0;
  // Stops at the log length of the first registration, so later writes don't count. It counts
  // writes, not distinct offsets: a mask byte sent twice would give 17.
  for (size_t I = 0; I < AtRegister[0].RamLogSize; I++) {
    MaskWrites += (Log[I].Write && Log[I].Offset >= 0x10 && Log[I].Offset <= 0x1F) ? 1 : 0;
  }
  EXPECT_EQ(MaskWrites, 16u);
  // Bit 1 only after both GPI registrations; the key agreement before the SW one.
  EXPECT_EQ(AtRegister[1].Control & 0x02, 0x00);
  EXPECT_EQ(P.Ec.Presets.Ram[0x00], 0x22);
  // Zero reads at the second registration and eight at the third place the TSC reads between the
  // two.
  EXPECT_EQ(AtRegister[1].TscReads, 0u);
  EXPECT_EQ(AtRegister[2].TscReads, 8u);
  EXPECT_EQ(AtRegister[2].KeyFlag & 0x80, 0x80);

  // Each registration passes the dispatcher itself, the context's address
  // and one handle variable; the dispatcher keeps its own copy.
  ASSERT_EQ(P.Fw.GpiRegistrations.size(), 2u);
  ASSERT_EQ(P.Fw.SwRegistrations.size(), 1u);
  EXPECT_EQ(P.Fw.GpiRegistrations[0].Context, 0x25u);
  EXPECT_EQ(P.Fw.GpiRegistrations[1].Context, 0x2Cu);
  EXPECT_EQ(P.Fw.SwRegistrations[0].Context, 0x78u);
  // The recorded contexts differ (0x25, 0x2C) although the address is the same, so one variable is
  // reused and its value has to be taken during each call.
  EXPECT_EQ(P.Fw.GpiRegistrations[0].ContextAddress, P.Fw.GpiRegistrations[1].ContextAddress);
  EXPECT_EQ(P.Fw.GpiRegistrations[0].HandleAddress, P.Fw.GpiRegistrations[1].HandleAddress);
  EXPECT_EQ(P.Fw.GpiRegistrations[0].HandleAddress, P.Fw.SwRegistrations[0].HandleAddress);
  EXPECT_EQ(P.Fw.VariableCalls.size(), 0u);
  EXPECT_EQ(P.Fw.EventsCreated, 0u);
}

TEST(StartupInstallTest, ProtocolIsInstalledBeforeTheQueryRegistrationTouchesTheEc) {
  sim::Platform P;
  P.Ec.Config.Mailbox.ConsumeNs = 0;
  // Holds a copy of the log, since the log itself keeps growing after the installation.
  std::vector<sim::EcRamAccessRecord> AtInstall;
  P.Fw.OnInstall = [&](const EFI_GUID &Guid, VOID *) {
    if (EfiGuidEqual(&Guid, &EcSmmGuid)) {
      AtInstall = P.Ec.Seen.RamLog;
    }
  };
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // Only the bit 5 step has reached the EC; the SMBus block write comes after.
  ASSERT_EQ(AtInstall.size(), 2u);
  EXPECT_FALSE(AtInstall[0].Write);
  EXPECT_EQ(AtInstall[0].Offset, 0x00);
  EXPECT_TRUE(AtInstall[1].Write);
  EXPECT_EQ(AtInstall[1].Offset, 0x00);
  // Entries 0 and 1 are the read and write of offset 0x00, so index 2 is the first EC RAM access
  // after installation.
  ASSERT_GT(P.Ec.Seen.RamLog.size(), 2u);
  EXPECT_EQ(P.Ec.Seen.RamLog[2].Offset, 0x52);
}

// Written lists, in order, the values that a whole boot writes to EC RAM 0x00 when it starts out
// as Initial.
struct ControlCase {
  const char *Name;
  uint8_t Initial;
  std::vector<uint8_t> Written;
};

class ControlByteTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlByteTest, Bit5IfClearThenBit1Always) {
  sim::Platform P;
  P.Ec.Presets.Ram[0x00] = GetParam().Initial;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  std::vector<uint8_t> Written;
  for (const auto &[Offset, Value] : P.Ec.Seen.RamWrites()) {
    if (Offset == 0x00) {
      Written.push_back(Value);
    }
  }
  EXPECT_EQ(Written, GetParam().Written);
}

// From 0x00 the boot writes 0x20, then 0x22. From 0x20 the bit 5 write is skipped. From 0x02 the
// first write already gives 0x22, and the bit 1 step writes the same value again.
INSTANTIATE_TEST_SUITE_P(Cases, ControlByteTest,
                         ::testing::Values(ControlCase{"Bit5Set", 0x20, {0x22}}, ControlCase{"Clear", 0x00, {0x20, 0x22}},
                                           ControlCase{"Bit1Set", 0x02, {0x22, 0x22}}),
                         test::CaseName());

TEST(StartupVariableTest, ArrivesLaterAndIsPickedUpOnce) {
  sim::PlatformOptions Options;
  Options.Firmware.Variable = sim::Arrival::Late;
  sim::Platform P(Options);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(P.Fw.EventsCreated, 1u);
  const std::u16string &Speaker = test::Speaker;
  P.Fw.Variables[Speaker] = {0x7, {0}};
  // The same event that updates the variable further down must make no variable call while the
  // service is absent.
  P.EcEvent(0x43);
  EXPECT_TRUE(P.Fw.VariableCalls.empty());
  P.Fw.InstallVariableService();
  EXPECT_EQ(P.Fw.NotificationsRun, 1u);
  EXPECT_EQ(P.Fw.EventsClosed, 1u);
  // A second installation must not run the notification again, as the event was closed after the
  // first.
  P.Fw.InstallVariableService();
  EXPECT_EQ(P.Fw.NotificationsRun, 1u);
  // Event 0x43 carries EC RAM 0x30 into the variable, so 0x44 replaces the initial 0.
  P.Ec.Presets.Ram[0x30] = 0x44;
  P.EcEvent(0x43);
  EXPECT_EQ(P.Fw.Variables[Speaker].Data, std::vector<uint8_t>{0x44});
}

// Boots with the variable service arriving late, once with the
// notification event made and once with CreateEvent failing.
template <typename Check> void ForEachLateVariableBoot(Check Body) {
  // Each pass gets a fresh platform. A failed ASSERT returns only from the function or lambda it
  // stands in, so it ends this loop but not the calling test.
  for (bool CreateFails : {false, true}) {
    sim::PlatformOptions Options;
    Options.Firmware.Variable = sim::Arrival::Late;
    sim::Platform P(Options);
    P.Fw.Faults.CreateEvent = CreateFails;
    ASSERT_EQ(P.Boot(), EFI_SUCCESS);
    Body(P, CreateFails);
  }
}

TEST(StartupVariableTest, NotificationEventSignalsAtCallbackLevel) {
  ForEachLateVariableBoot([](sim::Platform &P, bool) {
    // Holds in both passes, because a failing CreateEvent call is recorded too.
    ASSERT_EQ(P.Fw.CreateEventCalls.size(), 1u);
    EXPECT_EQ(P.Fw.CreateEventCalls[0].Type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ(P.Fw.CreateEventCalls[0].Tpl, TPL_CALLBACK);
    EXPECT_EQ(P.Fw.CreateEventCalls[0].Context, nullptr);
  });
}

TEST(StartupVariableTest, NeverArrivingOrNoEventLeavesTheVariableAlone) {
  ForEachLateVariableBoot([](sim::Platform &P, bool CreateFails) {
    P.Fw.Variables[u"SpeakerMuteAndVolume"] = {0x7, {0}};
    P.EcEvent(0x43);
    EXPECT_TRUE(P.Fw.VariableCalls.empty());
    P.Fw.InstallVariableService();
    EXPECT_EQ(P.Fw.NotificationsRun, CreateFails ? 0u : 1u);
  });
}

// Configure shapes the platform before construction and may be null; Faults is applied afterwards
// and defaults to none. The remaining fields are the expected results.
struct MissingCase {
  const char *Name;
  std::function<void(sim::FirmwareOptions &)> Configure;
  size_t GpiRegistrations;
  size_t SwRegistrations;
  bool RatioApplied;
  sim::FirmwareFaults Faults = {};
};

class MissingServiceTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingServiceTest, OnlyTheStepsThatNeedItAreSkipped) {
  const MissingCase &C = GetParam();
  sim::PlatformOptions Options;
  Options.Firmware.Cpus = 2;
  // Calling an empty std::function throws, and the RegistrationsFail case passes nullptr.
  if (C.Configure) {
    C.Configure(Options.Firmware);
  }
  sim::Platform P(Options);
  P.Fw.Faults = C.Faults;
  P.Config(0xDF7) = 1;
  P.Config(0xDFE) = 0x0C;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  ASSERT_NE(P.Protocol(), nullptr);
  EXPECT_EQ(P.Fw.GpiRegistrations.size(), C.GpiRegistrations);
  EXPECT_EQ(P.Fw.SwRegistrations.size(), C.SwRegistrations);
  EXPECT_TRUE(P.Ec.CheckKeyAgreement().SharedMatches);
  // Bit 1 ends up set even in the cases where no GPI registration succeeded.
  EXPECT_EQ(P.Ec.Presets.Ram[0x00], 0x22);
  P.EcEvent(0x48);
  // The ratio needs both a registered GPI callback to receive event 0x48 and the platform
  // configuration; without either, no MSR access is traced.
  EXPECT_EQ(!P.M.TraceOf(sim::Route::Msr).empty(), C.RatioApplied);
  // The protocol itself still works for other drivers.
  P.Ec.Presets.Ram[0x77] = 0x5E;
  EXPECT_EQ(P.Protocol()->ReadRam(P.Protocol(), 0x77), 0x5E);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingServiceTest,
    ::testing::Values(MissingCase{"GpiDispatcher", [](auto &O) { O.GpiDispatch = false; }, 0, 1, false},
                      MissingCase{"SwDispatcher", [](auto &O) { O.SwDispatch = false; }, 2, 0, true},
                      MissingCase{"PlatformConfig", [](auto &O) { O.PlatformConfig = false; }, 2, 1, false},
                      MissingCase{"AuxEvent", [](auto &O) { O.AuxEvent = false; }, 2, 1, true},
                      MissingCase{"RegistrationsFail", nullptr, 0, 0, false,
                                  {.GpiRegister = EFI_OUT_OF_RESOURCES, .SwRegister = EFI_OUT_OF_RESOURCES}}),
    test::CaseName());

TEST(ColdBootTest, ServesEverySmiAfterwards) {
  sim::PlatformOptions Options;
  Options.Firmware.Cpus = 4;
  sim::Platform P(Options);
  P.Config(0xDF7) = 1;
  // The three ratio bytes differ, so the MSR check below shows which one was used.
  P.Config(0xDFC) = 0x20;
  P.Config(0xDFD) = 0x18;
  P.Config(0xDFE) = 0x0C;
  P.Fw.Variables[u"SpeakerMuteAndVolume"] = {0x7, {0}};
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);

  P.EcEvent(0x49); // 0x46 bit 4 clear: the secondary ratio
  // The ratio sits in bits 8 to 14 of MSR 0x199: 0x1800 shifted right by 8 and masked gives 0x18,
  // the byte at 0xDFD. Every CPU must have it, not just one.
  for (unsigned Cpu = 0; Cpu < 4; Cpu++) {
    EXPECT_EQ((P.M.Msr(Cpu, 0x199) >> 8) & 0x7F, 0x18u) << Cpu;
  }
  P.Ec.Presets.Ram[0x30] = 0x3C;
  P.EcEvent(0x43);
  EXPECT_EQ(P.Fw.Variables[u"SpeakerMuteAndVolume"].Data, std::vector<uint8_t>{0x3C});
  P.M.GpioLevel = true;
  P.RaiseGpi(0x2C);
  EXPECT_EQ(P.M.Window[0x5A0] & 0x20, 0x20);
  EXPECT_EQ(P.M.GpioLatch & 0x08, 0x08);
  // Boot leaves bit 7 set here, so it is cleared first; the 0x80 seen afterwards can then only
  // come from the software SMI.
  P.M.Window[0x3A0] = 0x00;
  P.RaiseSwSmi(0x78);
  EXPECT_TRUE(P.Ec.CheckKeyAgreement().SharedMatches);
  EXPECT_EQ(P.M.Window[0x3A0], 0x80);

  EC_SMM_PROTOCOL *Ec = P.Protocol();
  ASSERT_NE(Ec, nullptr);
  Ec->WriteRam(Ec, 0x90, 0xA5);
  EXPECT_EQ(Ec->ReadRam(Ec, 0x90), 0xA5);
  // Starts at 0 and is compared with the simulated device's own setting, so the check follows that
  // configuration.
  UINT8 Byte = 0;
  EXPECT_EQ(Ec->SmbusExecute(Ec, 0x02, 0x07, 0x01, 0, &Byte), 0x80);
  EXPECT_EQ(Byte, P.Ec.Config.SmbusDevices.at(0x02).ByteValue);
}

} // namespace
