// x-only Montgomery ladder (Lopez-Dahab projective coordinates) on a binary
// curve y^2 + xy = x^3 + ax^2 + b over GF(2^131); b enters through CurveSqrtB.
#pragma once

#include "Gf131.h"

constexpr INT32 MontgomeryAtInfinity = -3;
constexpr UINTN MontgomeryScalarBits = 128;

// An addition and a doubling on comb tables: X1Table is the table of the
// first pair's X1, which both read (X1 Z2 in the sum, X1 Z1 in the double);
// X and FourthRootB those of the fixed operands, the difference's x and
// b^(1/4), built once per ladder. Work is the table storage of the sum's
// other two multiplications. Every table storage is cleared once
// (Gf131MulTableClear). The sum's output pair may be the storage of
// (X1, Z1), whose X1 it reads through X1Table only, or of (X2, Z2); the
// double's output pair may be its input pair.
//
//   sum:    Z3 = (X1 Z2 + Z1 X2)^2, X3 = x Z3 + X1 Z2 Z1 X2
//   double: Z3 = (X1 Z1)^2,         X3 = (X1 + b^(1/4) Z1)^4
VOID MontgomeryAddByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *Z1, const GF131_ELEMENT *X2,
                          const GF131_ELEMENT *Z2, const GF131_MUL_TABLE *X1Table, const GF131_MUL_TABLE *X,
                          GF131_MUL_TABLE *Work);
VOID MontgomeryDoubleByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                             const GF131_MUL_TABLE *X1Table, const GF131_MUL_TABLE *FourthRootB);
INT32 MontgomeryLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar);
