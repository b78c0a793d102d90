// The Montgomery ladder: always 128 steps of one addition and one doubling,
// on the same storage whatever the scalar bits. A bit only decides, by a
// masked exchange, which pair is doubled and which receives the sum, so
// neither the work nor its branches depend on the key.

#include "Montgomery.h"

#include "CurveConstants.h"

VOID MontgomeryAdd(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                   const GF131_ELEMENT *X2, const GF131_ELEMENT *Z2, const GF131_ELEMENT *X) {
  GF131_ELEMENT T;
  Gf131Mul(&T, X1, Z2);
  Gf131Mul(Z3, Z1, X2);
  Gf131Mul(X3, &T, Z3);
  Gf131Add(Z3, Z3, &T);
  Gf131Square(Z3, Z3);
  Gf131Mul(&T, X, Z3);
  Gf131Add(X3, X3, &T);
}

VOID MontgomeryDouble(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1) {
  GF131_ELEMENT T;
  Gf131Square(X3, X1);
  Gf131Square(Z3, Z1);
  Gf131Mul(&T, &CurveSqrtB, Z3);
  Gf131Mul(Z3, X3, Z3);
  Gf131Add(X3, X3, &T);
  Gf131Square(X3, X3);
}

static bool IsZero(const GF131_ELEMENT *A) {
  UINT16 Any = 0;
  for (UINTN I = 0; I < Gf131Words; I++) {
    Any = static_cast<UINT16>(Any | A->Word[I]);
  }
  return Any == 0;
}

// Exchanges (X1, Z1) with (X2, Z2) when Mask is all ones and leaves them
// when it is zero, with the same loads and stores either way.
static VOID ExchangePairsIf(UINT16 Mask, GF131_ELEMENT *X1, GF131_ELEMENT *Z1, GF131_ELEMENT *X2,
                            GF131_ELEMENT *Z2) {
  for (UINTN I = 0; I < Gf131Words; I++) {
    const UINT16 DX = static_cast<UINT16>((X1->Word[I] ^ X2->Word[I]) & Mask);
    const UINT16 DZ = static_cast<UINT16>((Z1->Word[I] ^ Z2->Word[I]) & Mask);
    X1->Word[I] = static_cast<UINT16>(X1->Word[I] ^ DX);
    X2->Word[I] = static_cast<UINT16>(X2->Word[I] ^ DX);
    Z1->Word[I] = static_cast<UINT16>(Z1->Word[I] ^ DZ);
    Z2->Word[I] = static_cast<UINT16>(Z2->Word[I] ^ DZ);
  }
}

INT32 MontgomeryLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar) {
  GF131_ELEMENT X1 = Gf131One;
  GF131_ELEMENT Z1 = Gf131Zero;
  GF131_ELEMENT X2 = *X;
  GF131_ELEMENT Z2 = Gf131One;
  GF131_ELEMENT TX;
  GF131_ELEMENT TZ;
  for (INT32 I = MontgomeryScalarBits - 1; I >= 0; I--) {
    // Bit 1: R0 = R0 + R1, R1 = 2 R1. Bit 0: R1 = R0 + R1, R0 = 2 R0. The
    // sum is formed first from the pairs as they are; the pair to double
    // is then brought to (X1, Z1), doubled in place, the sum put beside
    // it, and the exchange undone.
    const UINT16 Bit = static_cast<UINT16>((Scalar->Word[I / 16] >> (I % 16)) & 1);
    const UINT16 Mask = static_cast<UINT16>(0 - Bit);
    MontgomeryAdd(&TX, &TZ, &X1, &Z1, &X2, &Z2, X);
    ExchangePairsIf(Mask, &X1, &Z1, &X2, &Z2);
    MontgomeryDouble(&X1, &Z1, &X1, &Z1);
    X2 = TX;
    Z2 = TZ;
    ExchangePairsIf(Mask, &X1, &Z1, &X2, &Z2);
  }
  if (IsZero(&Z1)) {
    return MontgomeryAtInfinity;
  }
  const INT32 Status = Gf131Invert(&Z1, &Z1);
  if (Status != 0) {
    return Status;
  }
  Gf131Mul(Result, &X1, &Z1);
  return 0;
}
