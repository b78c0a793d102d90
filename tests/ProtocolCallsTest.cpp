// EC_SMM_PROTOCOL called as another SMM driver calls it, on the booted
// driver: what the EC sees of each call.

#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::Booted;
using test::PrintTo;
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
using Reads = std::vector<uint8_t>;

// An EC that takes 0.4 s over every byte, and as long again to answer: each
// byte's wait fits in its own budget of 20000 polls, two of them would not.
TEST(ProtocolMailboxTest, SlowEcStillServesEveryAccess) {
  auto P = Booted();
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  ASSERT_NE(Ec, nullptr);
  P->M.Recording = false;
  P->M.PostCodes.clear();
  P->Ec.Config.Mailbox = {400000000, 400000000};
  Ec->WriteRam(Ec, 0x90, 0xA5);
  EXPECT_EQ(Ec->ReadRam(Ec, 0x90), 0xA5);
  EXPECT_EQ(P->Ec.Presets.Ram[0x90], 0xA5);
  EXPECT_TRUE(P->M.PostCodes.empty());
}

// Another driver enables events 0x21 and 0x49 as soon as the protocol is
// installed, before the driver's own registration; later calls set, clear
// and set again, each writing the whole mask byte.
TEST(ProtocolQueryEnableTest, SetsAndClearsWithoutToggling) {
  sim::Platform P;
  static const EFI_GUID EcSmmGuid = EC_SMM_PROTOCOL_GUID;
  P.Fw.OnInstall = [](const EFI_GUID &Guid, VOID *Interface) {
    if (EfiGuidEqual(&Guid, &EcSmmGuid)) {
      auto *Ec = static_cast<EC_SMM_PROTOCOL *>(Interface);
      Ec->SetQueryEnable(Ec, 0x21, TRUE);
      Ec->SetQueryEnable(Ec, 0x49, TRUE);
    }
  };
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(P.Ec.Presets.Ram[0x14], 0xC2);
  EXPECT_EQ(P.Ec.Presets.Ram[0x19], 0xFF);
  EC_SMM_PROTOCOL *Ec = P.Protocol();
  struct Step {
    uint8_t Event;
    BOOLEAN Enable;
    uint8_t Offset;
    uint8_t Byte; // the mask byte written
  };
  const Step Steps[] = {{0x21, TRUE, 0x14, 0xC2},  {0x49, TRUE, 0x19, 0xFF}, {0x21, FALSE, 0x14, 0xC0},
                        {0x21, FALSE, 0x14, 0xC0}, {0x21, TRUE, 0x14, 0xC2}, {0x49, FALSE, 0x19, 0xFD}};
  for (const Step &S : Steps) {
    P.Ec.Seen = {};
    Ec->SetQueryEnable(Ec, S.Event, S.Enable);
    P.Idle();
    EXPECT_EQ(P.Ec.Seen.RamWrites(), (Writes{{S.Offset, S.Byte}})) << int(S.Event) << " " << int(S.Enable);
  }
}

struct SmbusCallCase {
  const char *Name;
  uint8_t Protocol;
  uint8_t Length;
  bool WithData;
  Writes AfterHeader; // the writes after address, command and status
  Reads ReadOffsets;
};

class ProtocolSmbusTest : public ::testing::TestWithParam<SmbusCallCase> {};

TEST_P(ProtocolSmbusTest, CodeAndLengthDecideTheTransaction) {
  const SmbusCallCase &C = GetParam();
  auto P = Booted();
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  ASSERT_NE(Ec, nullptr);
  P->Ec.Config.SmbusDelayNs = 0; // done by the first poll
  P->Ec.Seen = {};
  UINT8 Data[4] = {0x3C, 0x4D, 0x5E, 0x6F};
  Ec->SmbusExecute(Ec, 0x02, C.Protocol, 0x21, C.Length, C.WithData ? Data : nullptr);
  P->Idle();
  Writes Expected = {{0x52, 0x02}, {0x53, 0x21}, {0x51, 0x00}};
  Expected.insert(Expected.end(), C.AfterHeader.begin(), C.AfterHeader.end());
  EXPECT_EQ(P->Ec.Seen.RamWrites(), Expected);
  EXPECT_EQ(P->Ec.Seen.RamReadOffsets(), C.ReadOffsets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolSmbusTest,
    ::testing::Values(
        // Bit 7 is PEC and plays no part in the choice; bit 6 does.
        SmbusCallCase{"Code46StartsNothing", 0x46, 0, true, {}, {0x51}},
        SmbusCallCase{"CodeC6StartsNothing", 0xC6, 0, true, {}, {0x51}},
        SmbusCallCase{"Code86IsWriteByte", 0x86, 0, true, {{0x54, 0x3C}, {0x50, 0x86}}, {0x50, 0x51}},
        SmbusCallCase{"Code4AStartsNothing", 0x4A, 4, true, {}, {0x51}},
        // Length 0 sends no byte, so it needs none: only the count and the protocol.
        SmbusCallCase{"WriteBlockLengthZero", 0x0A, 0, true, {{0x74, 0x00}, {0x50, 0x0A}}, {0x50, 0x51}},
        SmbusCallCase{"WriteBlockLengthZeroNoData", 0x0A, 0, false, {{0x74, 0x00}, {0x50, 0x0A}}, {0x50, 0x51}},
        SmbusCallCase{"WriteBlockNoData", 0x0A, 1, false, {}, {0x51}}),
    test::CaseName());

} // namespace
