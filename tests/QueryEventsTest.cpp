/*
 * Boots the driver on the simulated platform, lets the EC raise query events and checks what each
 * one sets off. An event travels from the EC through an SMI to the driver, which queries its
 * number and calls the handler registered for it. Tests register a counting handler through the
 * protocol or watch the start-up handlers by their EC RAM traffic, MSR value and auxiliary calls.
 * Booting already causes EC traffic, so a test must clear the log or note its length before it
 * raises an event.
 */
#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

unsigned Calls;
// Handlers take no argument, so the count has to be a global; the fixture's constructor resets it
// for each test.
VOID EFIAPI CountingHandler(VOID) { Calls++; }

class QueryEventsTest : public ::testing::Test {
protected:
  QueryEventsTest() {
    Calls = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a constructor.
    // The protocol is fetched only after the boot that installs it.
    EXPECT_EQ(P.Boot(), EFI_SUCCESS);
    Ec = P.Protocol();
  }
  sim::Platform P;
  EC_SMM_PROTOCOL *Ec = nullptr;
};

TEST_F(QueryEventsTest, MaskReachesTheEcInAscendingOrder) {
  std::vector<std::pair<uint8_t, uint8_t>> MaskWrites;
  for (const auto &[Offset, Value] : P.Ec.Seen.RamWrites()) {
    if (Offset >= 0x10 && Offset <= 0x1F) {
      MaskWrites.emplace_back(Offset, Value);
    }
  }
  // Event E has bit E % 8 of byte 0x10 + E / 8. Event 0x26 is bit 6 of offset 0x14, where 0xC0
  // enables 0x26 and 0x27. Sixteen bytes cover events 0x00 to 0x7F.
  const uint8_t Expected[16] = {0x00, 0x00, 0xFF, 0xFF, 0xC0, 0x0C, 0x00, 0x00,
                                0x4B, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x1D, 0x00};
  ASSERT_EQ(MaskWrites.size(), 16u);
  for (uint8_t N = 0; N < 16; N++) {
    EXPECT_EQ(MaskWrites[N], (std::pair<uint8_t, uint8_t>{0x10 + N, Expected[N]}));
  }
}

struct DispatchCase {
  const char *Name;
  uint8_t Event;
  bool Called;
};

class DispatchTest : public QueryEventsTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, OnlyEventsInRangeReachTheTable) {
  const DispatchCase &C = GetParam();
  // For events outside 0x10 to 0x7F nothing is registered; the test then shows that they cause
  // neither a call nor EC RAM traffic.
  if (C.Called) {
    Ec->SetQueryHandler(Ec, C.Event, CountingHandler, FALSE);
  }
  P.Ec.Seen.RamLog.clear();
  P.EcEvent(C.Event);
  EXPECT_EQ(Calls, C.Called ? 1u : 0u);
  EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchTest,
                         ::testing::Values(DispatchCase{"Zero", 0x00, false}, DispatchCase{"BelowRange", 0x0F, false},
                                           DispatchCase{"First", 0x10, true}, DispatchCase{"Unregistered", 0x20, true},
                                           DispatchCase{"Last", 0x7F, true}, DispatchCase{"AboveRange", 0x80, false},
                                           DispatchCase{"AllOnes", 0xFF, false}),
                         test::CaseName());

TEST_F(QueryEventsTest, DisabledEventIsStillDispatched) {
  Ec->SetQueryHandler(Ec, 0x20, CountingHandler, TRUE);
  // Clears only the EC's mask bit. The handler stays registered, and dispatch does not look at the
  // mask.
  Ec->SetQueryEnable(Ec, 0x20, FALSE);
  P.Idle();
  EXPECT_EQ(P.Ec.Presets.Ram[0x14] & 0x01, 0); // the mask byte, once the EC took it
  P.EcEvent(0x20);
  EXPECT_EQ(Calls, 1u);
}

// The EC's input buffer stays full: 33 status reads, each testing IBF and
// each followed by a 30 us stall, and only then the query command.
TEST_F(QueryEventsTest, InputWaitIsThirtyThreePollsBeforeTheQuery) {
  P.Ec.Faults.Acpi.IbfStuck = true;
  P.M.Trace.clear();
  P.EcEvent(0x49);
  const auto Ops = test::PortOps(P.M, sim::Route::SmmIo);
  // One drain read, 33 polls and the command make 35.
  ASSERT_GE(Ops.size(), 35u);
  EXPECT_EQ(Ops[0], (test::PortOp{'R', 0x66, 0x02})); // the drain: no OBF
  for (size_t I = 1; I <= 33; I++) {
    EXPECT_EQ(Ops[I], (test::PortOp{'R', 0x66, 0x02})) << I;
  }
  EXPECT_EQ(Ops[34], (test::PortOp{'W', 0x66, 0x56}));

  // The timer readings after each of the 33 polls: one 30 us wait each.
  std::vector<std::vector<uint32_t>> Stalls;
  size_t Polls = 0;
  for (const auto &Op : test::PortOps(P.M, sim::Route::SmmIo, false)) {
    if (Op.Port == 0x66) {
      if (Op.Dir == 'W') {
        break;
      }
      // The first status read is the drain, which has no stall of its own, so groups start with
      // the second. The break above keeps later waits out of the last group.
      if (++Polls > 1) {
        Stalls.emplace_back();
      }
    } else if (Op.Port == sim::PmTimerPort && !Stalls.empty()) {
      Stalls.back().push_back(Op.Value);
    }
  }
  ASSERT_EQ(Stalls.size(), 33u);
  for (size_t I = 0; I < Stalls.size(); I++) {
    // The PM timer runs at 3.579545 MHz, so 30 us is 107 whole ticks.
    EXPECT_TRUE(test::StallOfTicks(Stalls[I], 107)) << "after poll " << I + 1;
  }
}

TEST_F(QueryEventsTest, OneEventPerSmi) {
  Ec->SetQueryHandler(Ec, 0x30, CountingHandler, FALSE);
  P.Ec.Presets.EventQueue = {0x30, 0x30};
  // A single SMI for two queued events: the driver takes one and leaves the other for the next
  // SMI.
  P.RaiseGpi(0x25);
  EXPECT_EQ(Calls, 1u);
  EXPECT_EQ(P.Ec.Presets.EventQueue.size(), 1u);
}

// Each event the start-up registers reaches its own handler, told apart by
// what the handler does: its EC RAM traffic after the query, the ratio it puts
// into IA32_PERF_CTL, the auxiliary slot it calls. EC RAM holds 0 (no power
// limit); the three ratio bytes differ.
struct HandlerEffectCase {
  const char *Name;
  uint8_t Event;
  std::vector<uint8_t> Reads;
  std::vector<std::pair<uint8_t, uint8_t>> Writes;
  uint8_t Ratio; // in IA32_PERF_CTL bits 14:8 afterwards; 0: untouched
  std::vector<unsigned> AuxSlots;
};

class HandlerEffectTest : public QueryEventsTest, public ::testing::WithParamInterface<HandlerEffectCase> {};

TEST_P(HandlerEffectTest, EventReachesItsHandler) {
  const HandlerEffectCase &C = GetParam();
  // Set after the boot, so the handlers must read these bytes when the event comes. Event 0x26
  // copies 0x61 to EC RAM 0xC8, and 0x27 copies 0x62.
  P.Config(0xD5C) = 0x61;
  P.Config(0xD5D) = 0x62;
  P.Config(0xDF7) = 0x01;
  P.Config(0xDFC) = 0x20; // primary
  P.Config(0xDFD) = 0x18; // secondary
  P.Config(0xDFE) = 0x0C; // limited
  // Starting from 0 makes an untouched register show up as Ratio 0.
  P.M.Msr(0, 0x199) = 0;
  P.Fw.AuxCalls.clear();
  // Everything logged before this index belongs to the boot.
  const size_t Before = P.Ec.Seen.RamLog.size();
  P.EcEvent(C.Event);
  std::vector<uint8_t> Reads;
  std::vector<std::pair<uint8_t, uint8_t>> Writes;
  for (size_t I = Before; I < P.Ec.Seen.RamLog.size(); I++) {
    const auto &R = P.Ec.Seen.RamLog[I];
    if (R.Write) {
      Writes.emplace_back(R.Offset, R.Value);
    } else {
      Reads.push_back(R.Offset);
    }
  }
  EXPECT_EQ(Reads, C.Reads);
  EXPECT_EQ(Writes, C.Writes);
  // Compares the whole register, so no bit outside the ratio may be set: 0x18 must give exactly
  // 0x1800.
  EXPECT_EQ(P.M.Msr(0, 0x199), uint64_t{C.Ratio} << 8);
  std::vector<unsigned> Slots;
  for (const sim::AuxCall &Call : P.Fw.AuxCalls) {
    Slots.push_back(Call.Slot);
  }
  EXPECT_EQ(Slots, C.AuxSlots);
}

// Events 0x26 and 0x40 end at the primary ratio, 0x27 at the secondary and 0x48 at the limited
// one. The forwarded events 0x14, 0x15 and 0x16 go to slots 0, 1 and 3, so the slot cannot be
// computed from the event number by a fixed offset.
INSTANTIATE_TEST_SUITE_P(
    Events, HandlerEffectTest,
    ::testing::Values(HandlerEffectCase{"Null0x10", 0x10, {}, {}, 0, {}},
                      HandlerEffectCase{"Forward0x14", 0x14, {}, {}, 0, {0}},
                      HandlerEffectCase{"Forward0x15", 0x15, {}, {}, 0, {1}},
                      HandlerEffectCase{"Forward0x16", 0x16, {}, {}, 0, {3}},
                      HandlerEffectCase{"Ratio0x26", 0x26, {0x46}, {{0xC8, 0x61}}, 0x20, {}},
                      HandlerEffectCase{"Ratio0x27", 0x27, {}, {{0xC8, 0x62}}, 0x18, {}},
                      HandlerEffectCase{"Ratio0x40", 0x40, {0x88, 0x89, 0x8A, 0x8B, 0x46}, {}, 0x20, {}},
                      HandlerEffectCase{"Speaker0x43", 0x43, {0x30}, {}, 0, {}},
                      HandlerEffectCase{"Ratio0x48", 0x48, {}, {}, 0x0C, {}},
                      HandlerEffectCase{"Ratio0x49", 0x49, {0x46, 0x46}, {}, 0x18, {}},
                      HandlerEffectCase{"Ratio0x4A", 0x4A, {0x46, 0x46}, {}, 0x18, {}},
                      HandlerEffectCase{"Ratio0x4C", 0x4C, {0x46, 0x46}, {}, 0x18, {}}),
    test::CaseName());

} // namespace
