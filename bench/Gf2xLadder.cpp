// An SSE-free peer for the ladder: gf2x's three-word Karatsuba multiply
// (Debian's build, general registers only) in GF(2^131) on 64-bit words,
// through the ladder formulas of keyagree/Montgomery.cpp. This file is
// built with -mgeneral-regs-only, so the compiler adds no vector code of
// its own either.

#include "Gf2xLadder.h"

#include <gf2x.h>
#include <gf2x/gf2x_mul1.h>
#include <gf2x/gf2x_mul2.h>
#include <gf2x/gf2x_mul3.h>

#include <cstring>
#include <initializer_list>

#include "CurveConstants.h"

namespace bench {
namespace {

static_assert(sizeof(unsigned long) == 8, "gf2x words are 64 bits here");

// Bits 0-63, 64-127 and 128-130.
struct ELEMENT64 {
  unsigned long W[3];
};

ELEMENT64 From(const GF131_ELEMENT &A) {
  ELEMENT64 R;
  std::memcpy(&R.W[0], &A.Word[0], 8);
  std::memcpy(&R.W[1], &A.Word[4], 8);
  R.W[2] = A.Word[8];
  return R;
}

GF131_ELEMENT To(const ELEMENT64 &A) {
  GF131_ELEMENT R;
  std::memcpy(&R.Word[0], &A.W[0], 8);
  std::memcpy(&R.Word[4], &A.W[1], 8);
  R.Word[8] = static_cast<UINT16>(A.W[2]);
  return R;
}

// Adds T * x^Shift into C from word Index, for 0 <= Shift < 128.
inline void AddShifted(unsigned long *C, int Index, unsigned long T, int Shift) {
  const int Word = Index + Shift / 64;
  const int Bit = Shift % 64;
  C[Word] ^= T << Bit;
  if (Bit != 0) {
    C[Word + 1] ^= T >> (64 - Bit);
  }
}

// C (six words, degree at most 260) mod x^131 + x^8 + x^3 + x^2 + 1: word i
// (i = 5, 4, 3) sits at x^(64 i) = x^(64 (i - 3) + 61) * x^131, so it folds
// to bit 61 of word i - 3 times x^8 + x^3 + x^2 + 1; then bits 131-191.
inline ELEMENT64 Reduce(unsigned long *C) {
  for (int I = 5; I >= 3; I--) {
    const unsigned long T = C[I];
    C[I] = 0;
    for (int E : {0, 2, 3, 8}) {
      AddShifted(C, I - 3, T, 61 + E);
    }
  }
  const unsigned long T = C[2] >> 3;
  C[2] &= 7;
  C[0] ^= T ^ (T << 2) ^ (T << 3) ^ (T << 8);
  C[1] ^= (T >> 62) ^ (T >> 61) ^ (T >> 56);
  return {{C[0], C[1], C[2]}};
}

inline ELEMENT64 Mul(const ELEMENT64 &A, const ELEMENT64 &B) {
  unsigned long C[6];
  gf2x_mul3(C, A.W, B.W);
  return Reduce(C);
}

// Bit k of the low 32 bits at bit 2k.
inline unsigned long Spread(unsigned long X) {
  X &= 0xFFFFFFFFul;
  X = (X | (X << 16)) & 0x0000FFFF0000FFFFul;
  X = (X | (X << 8)) & 0x00FF00FF00FF00FFul;
  X = (X | (X << 4)) & 0x0F0F0F0F0F0F0F0Ful;
  X = (X | (X << 2)) & 0x3333333333333333ul;
  return (X | (X << 1)) & 0x5555555555555555ul;
}

inline ELEMENT64 Square(const ELEMENT64 &A) {
  unsigned long C[6] = {Spread(A.W[0]), Spread(A.W[0] >> 32), Spread(A.W[1]), Spread(A.W[1] >> 32), Spread(A.W[2]), 0};
  return Reduce(C);
}

inline ELEMENT64 Add(const ELEMENT64 &A, const ELEMENT64 &B) {
  return {{A.W[0] ^ B.W[0], A.W[1] ^ B.W[1], A.W[2] ^ B.W[2]}};
}

// A^(2^131 - 2) by Itoh and Tsujii: A^(2^k - 1) for k = 1, 2, 4, ..., 128,
// 130, then one square.
ELEMENT64 Invert(const ELEMENT64 &A) {
  auto Power = [](ELEMENT64 V, int Squarings) {
    for (int I = 0; I < Squarings; I++) {
      V = Square(V);
    }
    return V;
  };
  ELEMENT64 B[8];
  B[0] = A;
  for (int I = 1; I < 8; I++) {
    B[I] = Mul(Power(B[I - 1], 1 << (I - 1)), B[I - 1]);
  }
  const ELEMENT64 B130 = Mul(Power(B[7], 2), B[1]);
  return Square(B130);
}

void LadderAdd(ELEMENT64 &X3, ELEMENT64 &Z3, const ELEMENT64 &X1, const ELEMENT64 &Z1, const ELEMENT64 &X2,
               const ELEMENT64 &Z2, const ELEMENT64 &X) {
  ELEMENT64 T = Mul(X1, Z2);
  Z3 = Mul(Z1, X2);
  X3 = Mul(T, Z3);
  Z3 = Square(Add(Z3, T));
  T = Mul(X, Z3);
  X3 = Add(X3, T);
}

void LadderDouble(ELEMENT64 &X3, ELEMENT64 &Z3, const ELEMENT64 &SqrtB) {
  X3 = Square(X3);
  Z3 = Square(Z3);
  const ELEMENT64 T = Mul(SqrtB, Z3);
  Z3 = Mul(X3, Z3);
  X3 = Square(Add(X3, T));
}

void ExchangeIf(unsigned long Mask, ELEMENT64 &A, ELEMENT64 &B) {
  for (int I = 0; I < 3; I++) {
    const unsigned long D = (A.W[I] ^ B.W[I]) & Mask;
    A.W[I] ^= D;
    B.W[I] ^= D;
  }
}

} // namespace

void Gf2xFieldMul(GF131_ELEMENT *Result, const GF131_ELEMENT *A, const GF131_ELEMENT *B) {
  *Result = To(Mul(From(*A), From(*B)));
}

INT32 Gf2xLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar) {
  const ELEMENT64 Px = From(*X);
  const ELEMENT64 SqrtB = From(CurveSqrtB);
  ELEMENT64 X1 = {{1, 0, 0}};
  ELEMENT64 Z1 = {{0, 0, 0}};
  ELEMENT64 X2 = Px;
  ELEMENT64 Z2 = {{1, 0, 0}};
  for (int I = MontgomeryScalarBits - 1; I >= 0; I--) {
    const unsigned long Mask = 0 - static_cast<unsigned long>((Scalar->Word[I / 16] >> (I % 16)) & 1);
    ELEMENT64 TX;
    ELEMENT64 TZ;
    LadderAdd(TX, TZ, X1, Z1, X2, Z2, Px);
    ExchangeIf(Mask, X1, X2);
    ExchangeIf(Mask, Z1, Z2);
    LadderDouble(X1, Z1, SqrtB);
    X2 = TX;
    Z2 = TZ;
    ExchangeIf(Mask, X1, X2);
    ExchangeIf(Mask, Z1, Z2);
  }
  if ((Z1.W[0] | Z1.W[1] | Z1.W[2]) == 0) {
    return MontgomeryAtInfinity;
  }
  *Result = To(Mul(X1, Invert(Z1)));
  return 0;
}

} // namespace bench
