/*
 * Boots a simulated platform with a chosen flag byte at window offset 0x3A0 and checks the key
 * exchange that the driver performs through that window. Bit 7 of the flag means done; while it is
 * clear, startup or software SMI 0x78 runs an exchange. Eight counter readings make the scalar, so
 * scripted readings let OpenSSL compute the same public and shared x values for comparison.
 */
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include "CryptoOracles.h"
#include "PlatformSupport.h"
#include "fixture/Platform.h"
#include "sim/OpensslCurve.h"

namespace {

std::vector<sim::Access> WindowWrites(const sim::Machine &M) {
  std::vector<sim::Access> Out;
  for (const auto &A : M.TraceOf(sim::Route::Memory)) {
    // The range is 37 bytes: the flag, 18 bytes of public x and 18 of shared x. Writes are kept in
    // the order they were made.
    if (A.Dir == sim::Direction::Write && A.Address >= 0xFF0003A0 && A.Address <= 0xFF0003C4) {
      Out.push_back(A);
    }
  }
  return Out;
}

// The scalar the driver draws from these eight counter readings: word J
// is the first output of the BSD generator seeded with reading J's low half.
sim::Element ScalarFrom(const std::vector<uint64_t> &Tsc) {
  // Only eight of the nine words are drawn; the last stays 0, so the scalar has at most 128 bits.
  sim::Element K{};
  for (int J = 0; J < 8; J++) {
    K[J] = static_cast<uint16_t>(test::BsdRecurrence(static_cast<uint32_t>(Tsc[J]), 1)[0]);
  }
  return K;
}

std::unique_ptr<sim::Platform> BootWithFlag(uint8_t Flag, std::vector<uint64_t> Tsc = {}) {
  auto P = std::make_unique<sim::Platform>();
  // The flag and the readings must be in place before Boot, because the exchange takes place
  // during it.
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
  // The flag is tested before any scalar is drawn, so not even the counter is read.
  EXPECT_EQ(P->M.TscReads, 0u);
  P->RaiseSwSmi(0x78);
  EXPECT_TRUE(WindowWrites(P->M).empty());
  EXPECT_EQ(P->M.TscReads, 0u);
}

TEST(KeyAgreementTest, WindowBytesOrderAndFlagWrittenLast) {
  // The first reading has a bit above the low 32, which must not affect its seed of 0x11.
  const std::vector<uint64_t> Tsc = {0x100000011ULL, 0x22, 0x333, 0x4444, 0x55555, 0x666666, 0x7777777, 0x88888888};
  auto P = BootWithFlag(0x15, Tsc);
  // What the driver must publish, from OpenSSL: x(k G) and x(k (d G)) with
  // the EC's private key d.
  const sim::Element K = ScalarFrom(Tsc);
  const sim::Element G = sim::OpensslGeneratorX(NID_sect131r1);
  const auto PublicX = sim::OpensslMultiplyX(NID_sect131r1, G, K);
  const auto EcPublic = sim::OpensslMultiplyX(NID_sect131r1, G, test::EcPrivateKey());
  ASSERT_TRUE(PublicX && EcPublic);
  const auto SharedX = sim::OpensslMultiplyX(NID_sect131r1, *EcPublic, K);
  ASSERT_TRUE(SharedX);

  const auto Writes = WindowWrites(P->M);
  ASSERT_EQ(Writes.size(), 37u);
  for (size_t I = 0; I < 36; I++) {
    EXPECT_EQ(Writes[I].Address, 0xFF0003A1u + I);
  }
  for (size_t I = 0; I < 9; I++) {
    // Both values go out lowest word first, but public x has the low byte of each word first and
    // shared x the high byte. A word 0x1234 is sent as 34 12 in the former and 12 34 in the
    // latter.
    EXPECT_EQ(Writes[2 * I].Value, (*PublicX)[I] & 0xFF);
    EXPECT_EQ(Writes[2 * I + 1].Value, (*PublicX)[I] >> 8);
    EXPECT_EQ(Writes[18 + 2 * I].Value, (*SharedX)[I] >> 8);
    EXPECT_EQ(Writes[18 + 2 * I + 1].Value, (*SharedX)[I] & 0xFF);
  }
  // These two are the high bytes of word 8, which holds just three bits of a field element.
  EXPECT_EQ(Writes[0x3B2 - 0x3A1].Value, 0u);
  EXPECT_EQ(Writes[0x3C3 - 0x3A1].Value, 0u);
  EXPECT_EQ(Writes.back().Address, 0xFF0003A0u);
  // 0x15 with bit 7 added; the other flag bits are kept. Since this write comes last, a reader
  // that sees the bit finds both values complete.
  EXPECT_EQ(Writes.back().Value, 0x95u);
  EXPECT_TRUE(P->Ec.CheckKeyAgreement().SharedMatches);
}

TEST(KeyAgreementTest, ZeroScalarWritesNothing) {
  uint32_t Seed = 1;
  // Finds a seed whose first output has its low 16 bits clear. Used for all eight readings, it
  // makes every word of the scalar 0.
  while ((test::BsdRecurrence(Seed, 1)[0] & 0xFFFF) != 0) {
    Seed++;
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
  // Clearing the flag asks for another exchange, which brings the count to two times eight
  // readings.
  P->M.Window[0x3A0] = 0x00;
  P->RaiseSwSmi(0x78);
  EXPECT_EQ(P->M.TscReads, 16u);
  EXPECT_TRUE(P->Ec.CheckKeyAgreement().SharedMatches);
  // Compares the 18 bytes of public x, offsets 0x3A1 to 0x3B2.
  EXPECT_FALSE(std::equal(First.begin() + 0x3A1, First.begin() + 0x3B3, P->M.Window.begin() + 0x3A1));
}

} // namespace
