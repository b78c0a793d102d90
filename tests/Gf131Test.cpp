/*
 * Checks arithmetic in the binary field of 2^131 elements, reduced by x^131 + x^8 + x^3 + x^2 + 1.
 * Elements are nine 16-bit words, lowest first, with bit n standing for x^n. Fixed vectors come
 * first, then random operands compared with OpenSSL's BN_GF2m functions, then calls whose output
 * shares storage with an input. The generators have fixed seeds, so a failure repeats with the
 * same operands.
 */
#include <gtest/gtest.h>

#include "CryptoOracles.h"

#include <random>

#include "keyagree/Gf131.h"

namespace {

using Words = sim::Element;
using test::FromGf131;
using test::ToGf131;
using test::OpensslField;

GF131_ELEMENT RandomElement(std::mt19937_64 &Rng) {
  GF131_ELEMENT R;
  for (auto &Word : R.Word) {
    Word = static_cast<UINT16>(Rng());
  }
  // Eight full words give 128 bits, so only three bits of word 8 belong to a reduced element.
  R.Word[8] &= 0x0007;
  return R;
}


TEST(Gf131Test, SpecifiedVectors) {
  GF131_ELEMENT R;
  Gf131Square(&R, &Gf131Zero);
  EXPECT_EQ(FromGf131(R), FromGf131(Gf131Zero));
  // Word 4 starts at x^64, so bit 2 is x^66. Its square x^132 folds to x times x^8 + x^3 + x^2 +
  // 1, which is x^9 + x^4 + x^3 + x, or 0x021A.
  const GF131_ELEMENT X66 = ToGf131({0, 0, 0, 0, 0x0004, 0, 0, 0, 0});
  Gf131Square(&R, &X66);
  EXPECT_EQ(FromGf131(R), (Words{0x021A, 0, 0, 0, 0, 0, 0, 0, 0}));
  const GF131_ELEMENT X130 = ToGf131({0, 0, 0, 0, 0, 0, 0, 0, 0x0004});
  // x^260 needs two folds: first to x^137 + x^132 + x^131 + x^129, then the three terms at or
  // above x^131 fold again. What remains is x^129 (0x0002 in word 8) and 0x4057.
  const Words X130Squared = {0x4057, 0, 0, 0, 0, 0, 0, 0, 0x0002};
  Gf131Square(&R, &X130);
  EXPECT_EQ(FromGf131(R), X130Squared);
  Gf131Mul(&R, &X130, &X130);
  EXPECT_EQ(FromGf131(R), X130Squared);
  const GF131_ELEMENT Ones = ToGf131({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0007});
  // Multiplication and squaring are separate routines, so the same product is asked of both with
  // every bit of the operand set.
  Gf131Mul(&R, &Ones, &Ones);
  EXPECT_EQ(FromGf131(R), (Words{0xFFB9, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0x0002}));
  Gf131Square(&R, &Ones);
  EXPECT_EQ(FromGf131(R), (Words{0xFFB9, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0x0002}));
  Gf131Mul(&R, &X66, &Gf131One);
  EXPECT_EQ(FromGf131(R), FromGf131(X66));
  Gf131Mul(&R, &X66, &Gf131Zero);
  EXPECT_EQ(FromGf131(R), FromGf131(Gf131Zero));
}

TEST(Gf131Test, ReductionOfSingleHighBits) {
  GF131_PRODUCT P = {};
  P.Word[8] = 0x0008; // x^131
  Gf131Reduce(&P);
  // The reduction works in place and leaves its result in the low nine words, which are read here
  // as an element.
  EXPECT_EQ(FromGf131(*reinterpret_cast<GF131_ELEMENT *>(P.Word)), (Words{0x010D, 0, 0, 0, 0, 0, 0, 0, 0}));
  GF131_PRODUCT Q = {};
  Q.Word[8] = 0x8000; // x^143
  Gf131Reduce(&Q);
  // x^143 is x^12 times x^131 and folds to x^20 + x^15 + x^14 + x^12; x^20 lands in word 1 as
  // 0x0010.
  EXPECT_EQ(FromGf131(*reinterpret_cast<GF131_ELEMENT *>(Q.Word)), (Words{0xD000, 0x0010, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Gf131Test, InverseVectors) {
  GF131_ELEMENT R = ToGf131({0x1111, 0, 0, 0, 0, 0, 0, 0, 0});
  const GF131_ELEMENT X = ToGf131({0x0002, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Gf131Invert(&R, &X), 0);
  // The inverse of x is x^130 + x^7 + x^2 + x: multiplied by x it gives x^131 + x^8 + x^3 + x^2,
  // which reduces to 1.
  EXPECT_EQ(FromGf131(R), (Words{0x0086, 0, 0, 0, 0, 0, 0, 0, 0x0004}));
  EXPECT_EQ(Gf131Invert(&R, &Gf131One), 0);
  EXPECT_EQ(FromGf131(R), FromGf131(Gf131One));
  R = X;
  // Zero has no inverse: the call returns -1 and must leave the output as it was.
  EXPECT_EQ(Gf131Invert(&R, &Gf131Zero), -1);
  EXPECT_EQ(FromGf131(R), FromGf131(X));
}

TEST(Gf131Test, SpreadTableFollowsItsRule) {
  EXPECT_EQ(Gf131SpreadTable[0x01], 0x0001);
  EXPECT_EQ(Gf131SpreadTable[0x03], 0x0005);
  EXPECT_EQ(Gf131SpreadTable[0x80], 0x4000);
  EXPECT_EQ(Gf131SpreadTable[0xFF], 0x5555);
  for (unsigned I = 0; I < 256; I++) {
    unsigned Spread = 0;
    for (unsigned K = 0; K < 8; K++) {
      // Bit K moves to bit 2K, which is how a polynomial over GF(2) is squared, since the cross
      // terms cancel. So 0x03 (x + 1) becomes 0x05 (x^2 + 1).
      Spread |= ((I >> K) & 1) << (2 * K);
    }
    EXPECT_EQ(Gf131SpreadTable[I], Spread);
  }
}

TEST(Gf131Test, AgreesWithOpensslOnRandomOperands) {
  OpensslField F;
  std::mt19937_64 Rng(131);
  for (int I = 0; I < 3000; I++) {
    const GF131_ELEMENT A = RandomElement(Rng);
    const GF131_ELEMENT B = RandomElement(Rng);
    GF131_ELEMENT R;
    Gf131Mul(&R, &A, &B);
    ASSERT_EQ(FromGf131(R), FromGf131(F.Apply([](auto *R, auto *X, auto *Y, auto *P, auto *C) { BN_GF2m_mod_mul(R, X, Y, P, C); }, A, &B)));
    Gf131Square(&R, &A);
    ASSERT_EQ(FromGf131(R), FromGf131(F.Apply([](auto *R, auto *X, auto *, auto *P, auto *C) { BN_GF2m_mod_sqr(R, X, P, C); }, A)));
    ASSERT_EQ(Gf131Invert(&R, &A), 0);
    ASSERT_EQ(FromGf131(R), FromGf131(F.Apply([](auto *R, auto *X, auto *, auto *P, auto *C) { BN_GF2m_mod_inv(R, X, P, C); }, A)));
    GF131_ELEMENT Product;
    // R still holds the inverse of A, so this product checks the inversion without OpenSSL.
    Gf131Mul(&Product, &A, &R);
    ASSERT_EQ(FromGf131(Product), FromGf131(Gf131One));
  }
}

// Any 272-bit content folds to its residue, not only products of degree
// 260 or less: all seventeen words random, the top bits included.
TEST(Gf131Test, ReductionOfRandomContentsAgreesWithOpenssl) {
  OpensslField F;
  std::mt19937_64 Rng(272);
  for (int I = 0; I < 3000; I++) {
    GF131_PRODUCT C;
    for (auto &Word : C.Word) {
      Word = static_cast<UINT16>(Rng());
    }
    BIGNUM *Content = F.Bn(C);
    BIGNUM *Residue = BN_new();
    BN_GF2m_mod(Residue, Content, F.Poly);
    // The expected residue has to be taken before Gf131Reduce runs, because that call overwrites
    // C.
    const GF131_ELEMENT Expected = F.Element(Residue);
    BN_free(Residue);
    BN_free(Content);
    Gf131Reduce(&C);
    GF131_ELEMENT Reduced;
    std::copy(C.Word, C.Word + 9, Reduced.Word);
    ASSERT_EQ(FromGf131(Reduced), FromGf131(Expected)) << I;
  }
}

TEST(Gf131Test, SharedStorageGivesTheSameValues) {
  std::mt19937_64 Rng(7);
  for (int I = 0; I < 100; I++) {
    const GF131_ELEMENT A = RandomElement(Rng);
    const GF131_ELEMENT B = RandomElement(Rng);
    GF131_ELEMENT Separate;
    GF131_ELEMENT Shared;
    Gf131Mul(&Separate, &A, &B);
    // Each input position is shared in turn. A routine that stored part of its result before it
    // had finished reading that operand would fail here.
    Shared = A;
    Gf131Mul(&Shared, &Shared, &B);
    EXPECT_EQ(FromGf131(Shared), FromGf131(Separate));
    Shared = B;
    Gf131Mul(&Shared, &A, &Shared);
    EXPECT_EQ(FromGf131(Shared), FromGf131(Separate));
    Gf131Square(&Separate, &A);
    Shared = A;
    Gf131Square(&Shared, &Shared);
    EXPECT_EQ(FromGf131(Shared), FromGf131(Separate));
    Gf131Invert(&Separate, &A);
    Shared = A;
    Gf131Invert(&Shared, &Shared);
    EXPECT_EQ(FromGf131(Shared), FromGf131(Separate));
    Gf131Add(&Separate, &A, &B);
    Shared = A;
    Gf131Add(&Shared, &Shared, &B);
    EXPECT_EQ(FromGf131(Shared), FromGf131(Separate));
  }
}

TEST(Gf131Test, ShiftAndSwap) {
  GF131_ELEMENT A = ToGf131({0x8001, 0, 0, 0, 0, 0, 0, 0, 0x8000});
  Gf131ShiftLeft(&A);
  // Bit 15 of word 0 carries into word 1, and the top bit of word 8 drops out. The shift does not
  // reduce by the field polynomial.
  EXPECT_EQ(FromGf131(A), (Words{0x0002, 0x0001, 0, 0, 0, 0, 0, 0, 0}));
  GF131_ELEMENT B = ToGf131({1, 2, 3, 4, 5, 6, 7, 8, 7});
  Gf131Swap(&A, &B);
  EXPECT_EQ(FromGf131(A), (Words{1, 2, 3, 4, 5, 6, 7, 8, 7}));
  EXPECT_EQ(FromGf131(B), (Words{0x0002, 0x0001, 0, 0, 0, 0, 0, 0, 0}));
}

} // namespace
