/*
 * Checks multiplication, squaring and inversion in the binary field of degree 131 against fixed
 * vectors, a table rule and OpenSSL's BN_GF2m functions. An element is nine 16-bit words, lowest
 * first, with bits 128 to 130 in the low three bits of word 8. The fixed vectors rest on the
 * reduction x^131 = x^8 + x^3 + x^2 + 1, whose right side is 0x010D. ToGf131 and FromGf131 convert
 * to and from plain word arrays, so the expectations compare whole values. The random tests seed
 * their generators with fixed numbers, so a failing operand comes back on the next run.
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
  // Eight full words hold bits 0 to 127, so the mask 0x0007 keeps bits 128 to 130 and the element
  // stays reduced, with a degree of at most 130.
  R.Word[8] &= 0x0007;
  return R;
}


TEST(Gf131Test, SpecifiedVectors) {
  GF131_ELEMENT R;
  Gf131Square(&R, &Gf131Zero);
  EXPECT_EQ(FromGf131(R), FromGf131(Gf131Zero));
  const GF131_ELEMENT X66 = ToGf131({0, 0, 0, 0, 0x0004, 0, 0, 0, 0});
  Gf131Square(&R, &X66);
  // x^66 squared is x^132 = x * x^131, so the residue 0x010D moves up one bit to 0x021A.
  EXPECT_EQ(FromGf131(R), (Words{0x021A, 0, 0, 0, 0, 0, 0, 0, 0}));
  const GF131_ELEMENT X130 = ToGf131({0, 0, 0, 0, 0, 0, 0, 0, 0x0004});
  // x^260 = x^129 * x^131 = x^137 + x^132 + x^131 + x^129. The first three fold again, to 0x4340,
  // 0x021A and 0x010D, whose XOR is 0x4057; x^129 stays as bit 1 of word 8. This needs a second
  // fold.
  const Words X130Squared = {0x4057, 0, 0, 0, 0, 0, 0, 0, 0x0002};
  Gf131Square(&R, &X130);
  EXPECT_EQ(FromGf131(R), X130Squared);
  Gf131Mul(&R, &X130, &X130);
  EXPECT_EQ(FromGf131(R), X130Squared);
  const GF131_ELEMENT Ones = ToGf131({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0007});
  Gf131Mul(&R, &Ones, &Ones);
  EXPECT_EQ(FromGf131(R), (Words{0xFFB9, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0x0002}));
  Gf131Square(&R, &Ones);
  EXPECT_EQ(FromGf131(R), (Words{0xFFB9, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0x0002}));
  Gf131Mul(&R, &X66, &Gf131One);
  EXPECT_EQ(FromGf131(R), FromGf131(X66));
  Gf131Mul(&R, &X66, &Gf131Zero);
  EXPECT_EQ(FromGf131(R), FromGf131(Gf131Zero));
}

// x^131 and x^143 as products of two monomials fold to their residues.
TEST(Gf131Test, ReductionOfSingleHighBits) {
  const struct {
    int Low;
    int High;
    Words Residue;
  } Cases[] = {
      {65, 66, {0x010D, 0, 0, 0, 0, 0, 0, 0, 0}},
      {71, 72, {0xD000, 0x0010, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &C : Cases) {
    GF131_ELEMENT A = {};
    GF131_ELEMENT B = {};
    // Bit n lives in word n / 16 at position n % 16: x^65 is bit 1 of word 4 and x^66 bit 2 of it.
    // For x^143 the residue is 0x010D shifted by 12, which crosses from word 0 into word 1.
    A.Word[C.Low / 16] = static_cast<UINT16>(1u << (C.Low % 16));
    B.Word[C.High / 16] = static_cast<UINT16>(1u << (C.High % 16));
    GF131_ELEMENT R;
    Gf131Mul(&R, &A, &B);
    EXPECT_EQ(FromGf131(R), C.Residue) << "x^" << C.Low << " * x^" << C.High;
  }
}

TEST(Gf131Test, InverseVectors) {
  GF131_ELEMENT R = ToGf131({0x1111, 0, 0, 0, 0, 0, 0, 0, 0});
  const GF131_ELEMENT X = ToGf131({0x0002, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Gf131Invert(&R, &X), 0);
  // From x^131 + x^8 + x^3 + x^2 + 1 = 0 follows x * (x^130 + x^7 + x^2 + x) = 1: 0x0086 in word 0
  // and bit 2 of word 8.
  EXPECT_EQ(FromGf131(R), (Words{0x0086, 0, 0, 0, 0, 0, 0, 0, 0x0004}));
  EXPECT_EQ(Gf131Invert(&R, &Gf131One), 0);
  EXPECT_EQ(FromGf131(R), FromGf131(Gf131One));
  // Zero has no inverse. R gets a value that is neither zero nor the last result, so a write on
  // the failing path would show.
  R = X;
  EXPECT_EQ(Gf131Invert(&R, &Gf131Zero), -1);
  EXPECT_EQ(FromGf131(R), FromGf131(X));
}

TEST(Gf131Test, SpreadTableFollowsItsRule) {
  EXPECT_EQ(Gf131SpreadTable[0x01], 0x0001);
  EXPECT_EQ(Gf131SpreadTable[0x03], 0x0005);
  EXPECT_EQ(Gf131SpreadTable[0x80], 0x4000);
  EXPECT_EQ(Gf131SpreadTable[0xFF], 0x5555);
  // Squaring over GF(2) has no cross terms, so bit K of a byte moves to bit 2K of the square: 0x03
  // has bits 0 and 1, which go to bits 0 and 2, giving 0x0005.
  for (unsigned I = 0; I < 256; I++) {
    unsigned Spread = 0;
    for (unsigned K = 0; K < 8; K++) {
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
    // Inversion needs a nonzero A; the seeded operands have to keep it so, since zero returns -1.
    ASSERT_EQ(Gf131Invert(&R, &A), 0);
    ASSERT_EQ(FromGf131(R), FromGf131(F.Apply([](auto *R, auto *X, auto *, auto *P, auto *C) { BN_GF2m_mod_inv(R, X, P, C); }, A)));
    // A times its inverse must be 1, which ties the inversion to the multiplication without
    // OpenSSL.
    GF131_ELEMENT Product;
    Gf131Mul(&Product, &A, &R);
    ASSERT_EQ(FromGf131(Product), FromGf131(Gf131One));
  }
}

// Every bit of a product, from x^0 to x^260, folds to its residue: x^i
// times x^130 and x^130 times x^i by the comb, and x^i squared, against
// OpenSSL.
TEST(Gf131Test, ReductionOfEveryProductDegreeAgreesWithOpenssl) {
  OpensslField F;
  GF131_ELEMENT Top = {};
  Top.Word[8] = 0x0004;
  for (int I = 0; I < 131; I++) {
    GF131_ELEMENT X = {};
    X.Word[I / 16] = static_cast<UINT16>(1u << (I % 16));
    const GF131_ELEMENT Product =
        F.Apply([](auto *R, auto *A, auto *B, auto *P, auto *C) { BN_GF2m_mod_mul(R, A, B, P, C); }, X, &Top);
    const GF131_ELEMENT Square = F.Apply([](auto *R, auto *A, auto *, auto *P, auto *C) { BN_GF2m_mod_sqr(R, A, P, C); }, X);
    GF131_ELEMENT R;
    Gf131Mul(&R, &X, &Top);
    ASSERT_EQ(FromGf131(R), FromGf131(Product)) << "x^" << I << " * x^130";
    Gf131Mul(&R, &Top, &X);
    ASSERT_EQ(FromGf131(R), FromGf131(Product)) << "x^130 * x^" << I;
    // The square has degree 2 * I, so folding starts at I = 66 with x^132.
    Gf131Square(&R, &X);
    ASSERT_EQ(FromGf131(R), FromGf131(Square)) << "x^" << I << " squared";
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
    // Shared is loaded afresh before each call, because the call before it has overwritten the
    // operand with its result.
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
    // Separate still holds A squared here and Shared is about to hold A. If inversion failed and
    // left both outputs alone, the comparison would differ for an A other than 0 or 1.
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

} // namespace
