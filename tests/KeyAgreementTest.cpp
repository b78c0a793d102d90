#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include "BsdRandom.h"
#include "CurveConstants.h"
#include "Montgomery.h"
#include "sim/OpensslCurve.h"
#include "fixture/Platform.h"

namespace {

std::vector<sim::Access> WindowWrites(const sim::Machine &M) {
  std::vector<sim::Access> Out;
  for (const auto &A : M.TraceOf(sim::Route::Memory)) {
    if (A.Dir == sim::Direction::Write && A.Address >= 0xFF0003A0 && A.Address <= 0xFF0003C4) {
      Out.push_back(A);
    }
  }
  return Out;
}

// The scalar the driver draws from these eight counter readings.
GF131_ELEMENT ScalarFrom(const std::vector<uint64_t> &Tsc) {
  GF131_ELEMENT K = {};
  for (int J = 0; J < 8; J++) {
    BsdSrandom(static_cast<uint32_t>(Tsc[J]));
    K.Word[J] = static_cast<UINT16>(BsdRandom());
  }
  return K;
}

std::unique_ptr<sim::Platform> BootWithFlag(uint8_t Flag, std::vector<uint64_t> Tsc = {}) {
  auto P = std::make_unique<sim::Platform>();
  P->M.Window[0x3A0] = Flag;
  P->M.ScriptedTsc.assign(Tsc.begin(), Tsc.end());
  EXPECT_EQ(P->Boot(), EFI_SUCCESS);
  return P;
}

TEST(KeyAgreementTest, StartupExchangeIsAcceptedByTheEc) {
  auto P = BootWithFlag(0x00);
  const sim::KeyAgreementCheck Check = P->Ec.CheckKeyAgreement();
  EXPECT_TRUE(Check.Done);
  EXPECT_TRUE(Check.PublicOnCurve);
  EXPECT_TRUE(Check.SharedMatches);
  EXPECT_EQ(P->M.TscReads, 8u);
}

TEST(KeyAgreementTest, DoneFlagMeansNothingHappens) {
  auto P = BootWithFlag(0x80);
  EXPECT_TRUE(WindowWrites(P->M).empty());
  EXPECT_EQ(P->M.TscReads, 0u);
  P->RaiseSwSmi(0x78);
  EXPECT_TRUE(WindowWrites(P->M).empty());
  EXPECT_EQ(P->M.TscReads, 0u);
}

TEST(KeyAgreementTest, WindowBytesOrderAndFlagWrittenLast) {
  const std::vector<uint64_t> Tsc = {0x100000011ULL, 0x22, 0x333, 0x4444, 0x55555, 0x666666, 0x7777777, 0x88888888};
  auto P = BootWithFlag(0x15, Tsc);
  const GF131_ELEMENT K = ScalarFrom(Tsc);
  GF131_ELEMENT PublicX;
  GF131_ELEMENT SharedX;
  ASSERT_EQ(MontgomeryLadder(&PublicX, &BasePointX, &K), 0);
  ASSERT_EQ(MontgomeryLadder(&SharedX, &EcPublicX, &K), 0);

  const auto Writes = WindowWrites(P->M);
  ASSERT_EQ(Writes.size(), 37u);
  for (size_t I = 0; I < 36; I++) {
    EXPECT_EQ(Writes[I].Address, 0xFF0003A1u + I);
  }
  for (size_t I = 0; I < 9; I++) {
    EXPECT_EQ(Writes[2 * I].Value, PublicX.Word[I] & 0xFF);
    EXPECT_EQ(Writes[2 * I + 1].Value, PublicX.Word[I] >> 8);
    EXPECT_EQ(Writes[18 + 2 * I].Value, SharedX.Word[I] >> 8);
    EXPECT_EQ(Writes[18 + 2 * I + 1].Value, SharedX.Word[I] & 0xFF);
  }
  EXPECT_EQ(Writes[0x3B2 - 0x3A1].Value, 0u);
  EXPECT_EQ(Writes[0x3C3 - 0x3A1].Value, 0u);
  EXPECT_EQ(Writes.back().Address, 0xFF0003A0u);
  EXPECT_EQ(Writes.back().Value, 0x95u);
  EXPECT_TRUE(P->Ec.CheckKeyAgreement().SharedMatches);
}

TEST(KeyAgreementTest, ZeroScalarWritesNothing) {
  uint32_t Seed = 1;
  for (;; Seed++) {
    BsdSrandom(Seed);
    if ((BsdRandom() & 0xFFFF) == 0) {
      break;
    }
  }
  auto P = BootWithFlag(0x01, std::vector<uint64_t>(8, Seed));
  EXPECT_TRUE(WindowWrites(P->M).empty());
  EXPECT_EQ(P->M.Window[0x3A0], 0x01);
  // The next software SMI tries again with a fresh scalar.
  P->RaiseSwSmi(0x78);
  EXPECT_EQ(P->M.Window[0x3A0], 0x81);
  EXPECT_TRUE(P->Ec.CheckKeyAgreement().SharedMatches);
}

TEST(KeyAgreementTest, EachExchangeDrawsItsOwnScalar) {
  auto P = BootWithFlag(0x00);
  const auto First = P->M.Window;
  P->M.Window[0x3A0] = 0x00;
  P->RaiseSwSmi(0x78);
  EXPECT_EQ(P->M.TscReads, 16u);
  EXPECT_TRUE(P->Ec.CheckKeyAgreement().SharedMatches);
  EXPECT_FALSE(std::equal(First.begin() + 0x3A1, First.begin() + 0x3B3, P->M.Window.begin() + 0x3A1));
}

} // namespace
