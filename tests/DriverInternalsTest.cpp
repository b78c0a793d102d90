// The driver's own tables and decisions, read straight from the host
// build's statics: what no platform observation shows on its own.

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include "CurveConstants.h"
#include "core/EcSmmCore.h"
#include "keyagree/Gf131.h"
#include "CryptoOracles.h"
#include "PlatformSupport.h"
#include "ec/EcServices.h"
#include "events/EventHandlers.h"
#include "sim/OpensslCurve.h"
#include "fixture/Platform.h"

namespace {

using test::FromGf131;
using test::PrintTo;
using Reads = std::vector<uint8_t>;

// Fixes the target to the host build whatever ECSMM_TARGET says, because these tests read driver
// statics and call driver functions directly, and BindSmst is a logic error on the image.
sim::PlatformOptions HostPlatform() {
  sim::PlatformOptions Options;
  Options.Target = sim::TargetKind::Host;
  return Options;
}

// The bootstrap's own result and flag, called as the entry point calls it.
struct BootstrapCase {
  const char *Name;
  std::function<void(sim::FirmwareOptions &)> Configure;
  bool InSmm;
  EFI_STATUS Status;
  BOOLEAN Flag; // Untouched: not written
  size_t RegisterCalls;
  EFI_STATUS RegisterFault = EFI_SUCCESS;
  EFI_STATUS SmramEntry = EFI_SUCCESS; // what the SMRAM copy's entry point returns
};
// Neither TRUE nor FALSE, so a flag the bootstrap never wrote can be told from one it set to
// FALSE.
constexpr BOOLEAN Untouched = 0x5A;
// The SMRAM copy's entry status when the case has it fail.
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;

class BootstrapResultTest : public ::testing::TestWithParam<BootstrapCase> {};

TEST_P(BootstrapResultTest, ReturnsWhatTheRunCameTo) {
  const BootstrapCase &C = GetParam();
  sim::PlatformOptions Options = HostPlatform();
  if (C.Configure) {
    C.Configure(Options.Firmware);
  }
  sim::Platform P(Options);
  // Choosing the mode by hand lets one direct call stand for either the boot run or the SMM run.
  P.Fw.InSmm = C.InSmm;
  P.Fw.Faults.SmmRegister = C.RegisterFault;
  // Replaced only for a failing case; otherwise the platform's own way of starting the SMRAM copy
  // stays in place.
  if (EFI_ERROR(C.SmramEntry)) {
    P.Fw.StartSmmImage = [&C](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return C.SmramEntry; };
  }
  // Cleared so that a pointer found after an SMM run can only have been stored by this call.
  SmstLocation = nullptr;
  BOOLEAN Flag = Untouched;
  EXPECT_EQ(EcSmmBootstrap(P.Fw.DriverImage, &P.Fw.SystemTable, &Flag), C.Status);
  EXPECT_EQ(Flag, C.Flag);
  EXPECT_EQ(P.Fw.SmmRegisterCalls.size(), C.RegisterCalls);
  if (C.InSmm) {
    EXPECT_EQ(SmstLocation, P.Fw.Options.SmstAvailable ? &P.Fw.Smst : nullptr);
  }
}

// The flag tells the two EFI_UNSUPPORTED cases apart: without a loaded image it is not written,
// without a device path it is already FALSE. In the SMM run it is TRUE even when no system table
// is found, so TRUE does not promise a usable SmstLocation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapResultTest,
    ::testing::Values(
        BootstrapCase{"BootRunRegisters", nullptr, false, EFI_SUCCESS, FALSE, 1},
        BootstrapCase{"RegisterFails", nullptr, false, EFI_OUT_OF_RESOURCES, FALSE, 1, EFI_OUT_OF_RESOURCES},
        // Register reports the SMRAM copy's entry status, and the bootstrap passes it on.
        BootstrapCase{"SmramCopyFails", nullptr, false, EFI_LOAD_ERROR, FALSE, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
        BootstrapCase{"SmmRun", nullptr, true, EFI_SUCCESS, TRUE, 0},
        BootstrapCase{"SmmRunWithoutSmst", [](auto &O) { O.SmstAvailable = false; }, true, EFI_SUCCESS, TRUE, 0},
        BootstrapCase{"NoSmmBase", [](auto &O) { O.SmmBase = false; }, false, EFI_NOT_FOUND, Untouched, 0},
        BootstrapCase{"NoLoadedImage", [](auto &O) { O.LoadedImage = false; }, false, EFI_UNSUPPORTED, Untouched, 0},
        BootstrapCase{"NoDevicePath", [](auto &O) { O.DevicePath = false; }, false, EFI_UNSUPPORTED, FALSE, 0}),
    test::CaseName());

// Which handler each event reaches is seen from outside (HandlerEffectTest);
// that no entry is left null is not.
TEST(QueryTableTest, EveryEventHasItsHandler) {
  sim::Platform P(HostPlatform());
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  for (size_t I = 0; I < QueryEventCount; I++) {
    EXPECT_NE(QueryHandlerTable[I], nullptr) << I;
  }
}

// The protocol is filled in and used before RegisterQueryHandlers, without a boot, to get the
// order in which an enable comes first. Event 0x21 lies in mask byte 4 (0x21 / 8), so registration
// has to merge its bits into that byte; assigning it would lose the earlier enable. Enabling an
// event does not give it a handler, hence the null handler at index 0x11.
TEST(QueryTableTest, EnableBitsSetEarlierThroughTheProtocolStay) {
  sim::Platform P(HostPlatform());
  P.BindSmst();
  EcSmmFillProtocol(&EcSmmProtocolInstance);
  EcSmmProtocolInstance.SetQueryEnable(&EcSmmProtocolInstance, 0x21, TRUE);
  RegisterQueryHandlers();
  EXPECT_EQ(QueryEnableMask[4], 0xC2);
  EXPECT_EQ(QueryHandlerTable[0x21 - 0x10], &NullQueryHandler);
}

// ReadOffsets is the exact sequence of EC RAM reads, so a case fixes where the decision stops as
// well as its result.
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
  // Without a boot there are no start-up reads, so the log compared below holds just what
  // PowerLimitActive read.
  P.BindSmst();
  EcSmmFillProtocol(&EcSmmProtocolInstance);
  for (const auto &[Offset, Value] : C.Ram) {
    P.Ec.Presets.Ram[Offset] = Value;
  }
  EXPECT_EQ(PowerLimitActive(), C.Active);
  EXPECT_EQ(P.Ec.Seen.RamReadOffsets(), C.ReadOffsets);
}

// The sources at 0x38 and 0x39 are both read even when the first one already qualifies, as
// Source38Qualifies shows.
const Reads AllFive = {0x46, 0x34, 0xC9, 0x38, 0x39};
// The tests run in this order: bit 4 of 0x46 clear gives FALSE, 0x80 in 0x34 gives TRUE, 45 or
// more in 0xC9 gives FALSE, and then a qualifying source gives FALSE, else TRUE. Some cases preset
// a later byte that would decide otherwise, to prove that the earlier test wins. The value 0x90 is
// 144 and must compare unsigned; as a signed byte it would be -112 and pass for below 45.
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
  // The driver holds the square root of b, so it is squared in the field before the comparison
  // with b, whose words run from the least significant up.
  Gf131Square(&B, &CurveSqrtB);
  // b of sect131r1: 0217C05610884B63B9C6C7291678F9D341.
  EXPECT_EQ(FromGf131(B), (sim::Element{0xD341, 0x78F9, 0x2916, 0xC6C7, 0x63B9, 0x884B, 0x5610, 0x17C0, 0x0002}));
  // Ties the driver's stored public key to the simulated EC's private key: it must be the X
  // coordinate of that key times the base point. Changing either one alone fails here.
  EXPECT_EQ(FromGf131(EcPublicX), *sim::OpensslMultiplyX(NID_sect131r1, FromGf131(BasePointX), test::EcPrivateKey()));
}

} // namespace
