#include <gtest/gtest.h>

#include "TestSupport.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

unsigned Calls;
VOID EFIAPI CountingHandler(VOID) { Calls++; }

class QueryEventsTest : public ::testing::Test {
protected:
  QueryEventsTest() {
    Calls = 0;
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
  Ec->SetQueryEnable(Ec, 0x20, FALSE);
  P.Idle();
  EXPECT_EQ(P.Ec.Presets.Ram[0x14] & 0x01, 0); // the mask byte, once the EC took it
  P.EcEvent(0x20);
  EXPECT_EQ(Calls, 1u);
}

TEST_F(QueryEventsTest, OneEventPerSmi) {
  Ec->SetQueryHandler(Ec, 0x30, CountingHandler, FALSE);
  P.Ec.Presets.EventQueue = {0x30, 0x30};
  P.RaiseGpi(0x25);
  EXPECT_EQ(Calls, 1u);
  EXPECT_EQ(P.Ec.Presets.EventQueue.size(), 1u);
}

} // namespace
