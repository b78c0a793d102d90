// The driver's own tables and decisions, read straight from the host
// build's statics: what no platform observation shows on its own.

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include "CurveConstants.h"
#include "Gf131.h"
#include "TestSupport.h"
#include "ec/EcServices.h"
#include "events/EventHandlers.h"
#include "sim/OpensslCurve.h"
#include "fixture/Platform.h"

namespace {

using test::FromGf131;
using test::PrintTo;
using Reads = std::vector<uint8_t>;

sim::PlatformOptions HostPlatform() {
  sim::PlatformOptions Options;
  Options.Target = sim::TargetKind::Host;
  return Options;
}

TEST(QueryTableTest, EveryEventHasItsHandler) {
  sim::Platform P(HostPlatform());
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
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

TEST(QueryTableTest, EnableBitsSetEarlierThroughTheProtocolStay) {
  sim::Platform P(HostPlatform());
  P.BindSmst();
  EcSmmFillProtocol(&EcSmmProtocolInstance);
  EcSmmProtocolInstance.SetQueryEnable(&EcSmmProtocolInstance, 0x21, TRUE);
  RegisterQueryHandlers();
  EXPECT_EQ(QueryEnableMask[4], 0xC2);
  EXPECT_EQ(QueryHandlerTable[0x21 - 0x10], &NullQueryHandler);
}

struct LimitCase {
  const char *Name;
  std::vector<std::pair<uint8_t, uint8_t>> Ram;
  BOOLEAN Active;
  Reads ReadOffsets;
};

class PowerLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PowerLimitTest, StopsAtTheFirstTestThatDecides) {
  const LimitCase &C = GetParam();
  sim::Platform P(HostPlatform());
  P.BindSmst();
  EcSmmFillProtocol(&EcSmmProtocolInstance);
  for (const auto &[Offset, Value] : C.Ram) {
    P.Ec.Presets.Ram[Offset] = Value;
  }
  EXPECT_EQ(PowerLimitActive(), C.Active);
  EXPECT_EQ(P.Ec.Seen.RamReadOffsets(), C.ReadOffsets);
}

const Reads AllFive = {0x46, 0x34, 0xC9, 0x38, 0x39};
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerLimitTest,
    ::testing::Values(
        LimitCase{"Bit4Clear", {{0x46, 0xEF}, {0x34, 0x80}}, FALSE, {0x46}},
        LimitCase{"Status34", {{0x46, 0x10}, {0x34, 0x80}, {0xC9, 0xFF}}, TRUE, {0x46, 0x34}},
        LimitCase{"TemperatureAt45", {{0x46, 0x10}, {0xC9, 45}}, FALSE, {0x46, 0x34, 0xC9}},
        LimitCase{"TemperatureAbove127", {{0x46, 0x10}, {0xC9, 0x90}}, FALSE, {0x46, 0x34, 0xC9}},
        LimitCase{"Temperature44NoSource", {{0x46, 0x10}, {0xC9, 44}}, TRUE, AllFive},
        LimitCase{"Source38Qualifies", {{0x46, 0x10}, {0xC9, 0}, {0x38, 0x82}, {0x39, 0x00}}, FALSE, AllFive},
        LimitCase{"Source39Qualifies", {{0x46, 0x10}, {0xC9, 0}, {0x38, 0x00}, {0x39, 0x87}}, FALSE, AllFive},
        LimitCase{"NeitherQualifies", {{0x46, 0x10}, {0xC9, 0}, {0x38, 0x81}, {0x39, 0x92}}, TRUE, AllFive},
        LimitCase{"Bit7Clear", {{0x46, 0x10}, {0xC9, 0}, {0x38, 0x02}, {0x39, 0x02}}, TRUE, AllFive}),
    test::CaseName());

TEST(CurveConstantsTest, AreTheEcsCurveAndKey) {
  EXPECT_EQ(FromGf131(BasePointX), sim::OpensslGeneratorX(NID_sect131r1));
  GF131_ELEMENT B;
  Gf131Square(&B, &CurveSqrtB);
  // b of sect131r1: 0217C05610884B63B9C6C7291678F9D341.
  EXPECT_EQ(FromGf131(B), (sim::Element{0xD341, 0x78F9, 0x2916, 0xC6C7, 0x63B9, 0x884B, 0x5610, 0x17C0, 0x0002}));
  EXPECT_EQ(FromGf131(EcPublicX), *sim::OpensslMultiplyX(NID_sect131r1, FromGf131(BasePointX), test::EcPrivateKey()));
}

} // namespace
