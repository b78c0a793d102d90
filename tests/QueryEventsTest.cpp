#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ec/EcServices.h"
#include "events/EventHandlers.h"
#include "sim/Platform.h"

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
  for (const auto &[Offset, Value] : P.Ec.RamWrites()) {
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

TEST_F(QueryEventsTest, RegistrationTable) {
  EXPECT_EQ(QueryHandlerTable[0x49 - 0x10], &HandleQuery49);
  EXPECT_EQ(QueryHandlerTable[0x4A - 0x10], &HandleQuery49);
  EXPECT_EQ(QueryHandlerTable[0x4C - 0x10], &HandleQuery49);
  EXPECT_EQ(QueryHandlerTable[0x43 - 0x10], &SaveSpeakerMuteAndVolume);
  EXPECT_EQ(QueryHandlerTable[0x14 - 0x10], &ForwardQuery14);
  EXPECT_EQ(QueryHandlerTable[0x26 - 0x10], &HandleQuery26);
  EXPECT_EQ(QueryHandlerTable[0x40 - 0x10], &HandleQuery40);
  for (size_t I = 0; I < QueryEventCount; I++) {
    EXPECT_NE(QueryHandlerTable[I], nullptr) << I;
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
  P.Ec.RamLog.clear();
  P.EcEvent(C.Event);
  EXPECT_EQ(Calls, C.Called ? 1u : 0u);
  EXPECT_TRUE(P.Ec.RamLog.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchTest,
                         ::testing::Values(DispatchCase{"Zero", 0x00, false}, DispatchCase{"BelowRange", 0x0F, false},
                                           DispatchCase{"First", 0x10, true}, DispatchCase{"Unregistered", 0x20, true},
                                           DispatchCase{"Last", 0x7F, true}, DispatchCase{"AboveRange", 0x80, false},
                                           DispatchCase{"AllOnes", 0xFF, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(QueryEventsTest, DisabledEventIsStillDispatched) {
  Ec->SetQueryHandler(Ec, 0x20, CountingHandler, TRUE);
  Ec->SetQueryEnable(Ec, 0x20, FALSE);
  EXPECT_EQ(QueryEnableMask[4] & 0x01, 0);
  P.EcEvent(0x20);
  EXPECT_EQ(Calls, 1u);
}

TEST_F(QueryEventsTest, OneEventPerSmi) {
  Ec->SetQueryHandler(Ec, 0x30, CountingHandler, FALSE);
  P.Ec.EventQueue = {0x30, 0x30};
  P.RaiseGpi(0x25);
  EXPECT_EQ(Calls, 1u);
  EXPECT_EQ(P.Ec.EventQueue.size(), 1u);
}

TEST(QueryRegistrationTest, EnableBitsSetEarlierThroughTheProtocolStay) {
  sim::Platform P;
  P.BindSmst();
  EcSmmFillProtocol(&EcSmmProtocolInstance);
  EcSmmProtocolInstance.SetQueryEnable(&EcSmmProtocolInstance, 0x21, TRUE);
  RegisterQueryHandlers();
  EXPECT_EQ(QueryEnableMask[4], 0xC2);
  EXPECT_EQ(QueryHandlerTable[0x21 - 0x10], &NullQueryHandler);
}

} // namespace
