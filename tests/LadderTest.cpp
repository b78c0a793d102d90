// The ladder against OpenSSL's EC_POINT_mul. Built twice: for the EC's curve
// sect131r1, and with only CurveSqrtB changed for sect131r2 (same field,
// another b), which shows that nothing else carries the curve.

#include <gtest/gtest.h>

#include "CryptoOracles.h"

#include <openssl/obj_mac.h>

#include <random>

#include "CurveConstants.h"
#include "keyagree/Montgomery.h"
#include "sim/OpensslCurve.h"

#ifndef ECSMM_TEST_CURVE_NID
// A build that sets another curve here must also supply that curve's constants to the ladder;
// otherwise the two sides compute on different curves.
#define ECSMM_TEST_CURVE_NID NID_sect131r1
#endif

namespace {

using test::FromGf131;
using test::MontgomeryAdd;
using test::MontgomeryDouble;
using test::ToGf131;

// Builds the scalar low word first: Low fills words 0 to 3, High words 4 to 7, and word 8 stays 0.
// Scalar128(0, 1ULL << 63) is therefore bit 15 of word 7, the scalar 2^127.
sim::Element Scalar128(uint64_t Low, uint64_t High) {
  sim::Element K{};
  for (int I = 0; I < 4; I++) {
    K[I] = static_cast<uint16_t>(Low >> (16 * I));
    K[4 + I] = static_cast<uint16_t>(High >> (16 * I));
  }
  return K;
}

// Runs the ladder and OpenSSL on the same x and scalar. An empty answer from OpenSSL stands for
// the point at infinity, where the ladder must return -3 and leave its output as it was; the
// 0xAAAA put there first makes a stray write visible.
void ExpectAgrees(const sim::Element &X, const sim::Element &K) {
  GF131_ELEMENT Result = ToGf131({0xAAAA, 0, 0, 0, 0, 0, 0, 0, 0});
  const GF131_ELEMENT Before = Result;
  const GF131_ELEMENT Xe = ToGf131(X);
  const GF131_ELEMENT Ke = ToGf131(K);
  const INT32 Status = MontgomeryLadder(&Result, &Xe, &Ke);
  const auto Expected = sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, X, K);
  if (!Expected) {
    EXPECT_EQ(Status, -3);
    EXPECT_EQ(FromGf131(Result), FromGf131(Before));
  } else {
    ASSERT_EQ(Status, 0);
    EXPECT_EQ(FromGf131(Result), *Expected);
  }
}

class LadderTest : public ::testing::Test {
protected:
  // Members are initialised in the order of their declaration, and Q is computed from G, so G has
  // to stay first.
  sim::Element G = sim::OpensslGeneratorX(ECSMM_TEST_CURVE_NID);
  // Another point of the curve: x(k0 * G) for a fixed k0.
  sim::Element Q = *sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, G, Scalar128(0x0123456789ABCDEFULL, 0x0FEDCBA9876543ULL));
};

// x(aG) + x((a + 1)G) with difference G is x((2a + 1)G), whichever pair
// of inputs the output shares storage with.
TEST_F(LadderTest, AddWithItsOutputOnEitherInput) {
  std::mt19937_64 Rng(3);
  for (int I = 0; I < 20; I++) {
    // The shift keeps the scalar below 2^126, so twice its value still fits in the 128 bits that
    // the ladder and Scalar128 work with.
    const sim::Element A = Scalar128(Rng(), Rng() >> 2);
    sim::Element A1 = A;
    // Setting bit 0 makes A1 odd, so taking 1 from word 0 for A0 needs no borrow. With A = 6, A1
    // is 7, A0 is 6 and the sum is 2 * 7 - 1 = 13.
    A1[0] = static_cast<uint16_t>(A1[0] | 1);
    sim::Element A0 = A1;
    A0[0] = static_cast<uint16_t>(A0[0] - 1);
    sim::Element Sum = A1;
    // The shift runs from the top word down, because each word takes bit 15 of its lower
    // neighbour, which must not have been shifted yet.
    for (int W = 8; W > 0; W--) {
      Sum[W] = static_cast<uint16_t>((Sum[W] << 1) | (Sum[W - 1] >> 15));
    }
    Sum[0] = static_cast<uint16_t>(Sum[0] << 1);
    // No borrow here either: A1 is odd, so after the shift bit 1 of word 0 is set and the word is
    // at least 2.
    Sum[0] = static_cast<uint16_t>(Sum[0] - 1); // 2 A1 - 1 = A0 + A1
    const GF131_ELEMENT X0 = ToGf131(*sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, G, A0));
    const GF131_ELEMENT X1 = ToGf131(*sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, G, A1));
    const GF131_ELEMENT Gx = ToGf131(G);
    const sim::Element Expected = *sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, G, Sum);
    for (int Output = 0; Output < 3; Output++) {
      // The pairs are (X, Z) for A0, for A1, and a separate output. They are rebuilt in every
      // round since the addition overwrites one of them. Output 0 selects pair 2, which shares
      // nothing; 1 selects pair 0 and 2 selects pair 1.
      GF131_ELEMENT Pairs[3][2] = {{X0, Gf131One}, {X1, Gf131One}, {Gf131Zero, Gf131Zero}};
      GF131_ELEMENT *Out = Pairs[Output == 0 ? 2 : Output - 1];
      MontgomeryAdd(&Out[0], &Out[1], &Pairs[0][0], &Pairs[0][1], &Pairs[1][0], &Pairs[1][1], &Gx);
      GF131_ELEMENT Affine;
      // The affine x is X / Z, so Z is inverted in place and multiplied in. A zero Z would mean
      // infinity and fails the assertion before the product is formed.
      ASSERT_EQ(Gf131Invert(&Out[1], &Out[1]), 0);
      Gf131Mul(&Affine, &Out[0], &Out[1]);
      EXPECT_EQ(FromGf131(Affine), Expected) << "output on pair " << Output;
    }
  }
}

TEST_F(LadderTest, DoubleInPlaceAgreesWithOpenssl) {
  std::mt19937_64 Rng(5);
  for (int I = 0; I < 20; I++) {
    const sim::Element A = Scalar128(Rng(), Rng() >> 2);
    sim::Element Twice = A;
    for (int W = 8; W > 0; W--) {
      Twice[W] = static_cast<uint16_t>((Twice[W] << 1) | (Twice[W - 1] >> 15));
    }
    Twice[0] = static_cast<uint16_t>(Twice[0] << 1);
    GF131_ELEMENT X = ToGf131(*sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, G, A));
    GF131_ELEMENT Z = Gf131One;
    // Both outputs lie on both inputs, so the doubling must have read X and Z for the last time
    // before it stores over them. Z starts at 1, which makes X the affine x.
    MontgomeryDouble(&X, &Z, &X, &Z);
    GF131_ELEMENT Affine;
    ASSERT_EQ(Gf131Invert(&Z, &Z), 0);
    Gf131Mul(&Affine, &X, &Z);
    EXPECT_EQ(FromGf131(Affine), *sim::OpensslMultiplyX(ECSMM_TEST_CURVE_NID, G, Twice));
  }
}

// The doubling's constant is the square root of sqrt(b), by OpenSSL's
// field.
TEST_F(LadderTest, FourthRootOfBSquaresToSqrtB) {
  test::OpensslField F;
  // Squaring the fourth root of b has to give its square root. The two constants describe one b,
  // so a change of curve must change both of them together.
  const GF131_ELEMENT Square =
      F.Apply([](auto *R, auto *S, auto *, auto *P, auto *C) { BN_GF2m_mod_sqr(R, S, P, C); }, CurveFourthRootB);
  EXPECT_EQ(FromGf131(Square), FromGf131(CurveSqrtB));
}

// 2 * (x^64, 1) has Z = x^128: only word 8 is set, and the point is finite.
// Its x is X^2 + b / X^2, from OpenSSL's field arithmetic.
TEST_F(LadderTest, ZWithOnlyWord8SetIsNoInfinity) {
  // Bit 0 of word 4 is x^64. Doubling (X, 1) gives Z = X^2 = x^128, which is bit 0 of word 8; a
  // test for infinity that looked at words 0 to 7 alone would return -3 here.
  const GF131_ELEMENT X = ToGf131({0, 0, 0, 0, 0x0001, 0, 0, 0, 0});
  const GF131_ELEMENT Two = ToGf131({2, 0, 0, 0, 0, 0, 0, 0, 0});
  GF131_ELEMENT Result = Gf131Zero;
  ASSERT_EQ(MontgomeryLadder(&Result, &X, &Two), 0);
  test::OpensslField F;
  const GF131_ELEMENT X2 = ToGf131({0, 0, 0, 0, 0, 0, 0, 0, 0x0001});
  // b comes from squaring CurveSqrtB, so the expected value follows the constant of whichever
  // curve is built.
  const GF131_ELEMENT B = F.Apply([](auto *R, auto *S, auto *, auto *P, auto *C) { BN_GF2m_mod_sqr(R, S, P, C); }, CurveSqrtB);
  const GF131_ELEMENT Quotient =
      F.Apply([](auto *R, auto *N, auto *D, auto *P, auto *C) { BN_GF2m_mod_div(R, N, D, P, C); }, B, &X2);
  GF131_ELEMENT Expected;
  Gf131Add(&Expected, &Quotient, &X2);
  EXPECT_EQ(FromGf131(Result), FromGf131(Expected));
}

TEST_F(LadderTest, SpecialScalarsAgreeWithOpenssl) {
  // Scalar 0 takes the failing branch of ExpectAgrees. 1, 2 and 3 are the shortest ladders, 2^127
  // has its top bit alone, and 2^128 - 1 has all 128 bits set.
  const sim::Element Scalars[] = {Scalar128(0, 0), Scalar128(1, 0), Scalar128(2, 0), Scalar128(3, 0),
                                  Scalar128(0, 1ULL << 63), Scalar128(~0ULL, ~0ULL)};
  for (const auto &K : Scalars) {
    ExpectAgrees(G, K);
    ExpectAgrees(Q, K);
  }
}

TEST_F(LadderTest, RandomScalarsAgreeWithOpenssl) {
  std::mt19937_64 Rng(2026);
  for (int I = 0; I < 100; I++) {
    // These scalars use the full 128 bits, unlike the ones in the addition and doubling tests,
    // since nothing is doubled afterwards.
    const sim::Element K = Scalar128(Rng(), Rng());
    ExpectAgrees(G, K);
    ExpectAgrees(Q, K);
  }
}

TEST_F(LadderTest, SmallCases) {
  const GF131_ELEMENT X = ToGf131(G);
  GF131_ELEMENT Result = ToGf131({0x1234, 0, 0, 0, 0, 0, 0, 0, 0});
  GF131_ELEMENT Zero = {};
  EXPECT_EQ(MontgomeryLadder(&Result, &X, &Zero), -3);
  EXPECT_EQ(Result.Word[0], 0x1234);

  GF131_ELEMENT One = {{1, 0, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(MontgomeryLadder(&Result, &X, &One), 0);
  EXPECT_EQ(FromGf131(Result), G);

  // Word 8 of the scalar is never read.
  GF131_ELEMENT K = ToGf131(Scalar128(0x1111222233334444ULL, 0x5555666677778888ULL));
  GF131_ELEMENT Plain;
  GF131_ELEMENT WithWord8;
  ASSERT_EQ(MontgomeryLadder(&Plain, &X, &K), 0);
  // Sets bits 128 to 143 of the scalar; the result must still match the one computed with that
  // word at 0.
  K.Word[8] = 0xFFFF;
  ASSERT_EQ(MontgomeryLadder(&WithWord8, &X, &K), 0);
  EXPECT_EQ(FromGf131(Plain), FromGf131(WithWord8));

  // x = 0 is the point of order 2.
  const GF131_ELEMENT XZero = {};
  GF131_ELEMENT Two = {{2, 0, 0, 0, 0, 0, 0, 0, 0}};
  GF131_ELEMENT Three = {{3, 0, 0, 0, 0, 0, 0, 0, 0}};
  // Twice a point of order 2 is infinity, so the call fails and the 1 stored here must survive.
  // Three times the point is the point itself, so the next call succeeds and must replace that 1
  // with x = 0, which is a valid result and no failure.
  Result = One;
  EXPECT_EQ(MontgomeryLadder(&Result, &XZero, &Two), -3);
  EXPECT_EQ(FromGf131(Result), FromGf131(One));
  EXPECT_EQ(MontgomeryLadder(&Result, &XZero, &Three), 0);
  EXPECT_EQ(FromGf131(Result), FromGf131(XZero));
}

} // namespace
