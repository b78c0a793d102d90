// x-only Montgomery ladder (Lopez-Dahab projective coordinates) on a binary
// curve y^2 + xy = x^3 + ax^2 + b over GF(2^131); b enters through CurveSqrtB.
#pragma once

#include "Gf131.h"

constexpr INT32 MontgomeryAtInfinity = -3;
constexpr UINTN MontgomeryScalarBits = 128;

// An addition and a doubling, with the difference's x and sqrt(b) as
// elements. The ladder runs the same steps through the ByTable forms, with
// the comb tables of those two fixed operands built once per ladder; these
// forms build the table on every call, and the image's own paths do not use
// them.
VOID MontgomeryAdd(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                   const GF131_ELEMENT *X2, const GF131_ELEMENT *Z2, const GF131_ELEMENT *X);
VOID MontgomeryDouble(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1);
VOID MontgomeryAddByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                          const GF131_ELEMENT *X2, const GF131_ELEMENT *Z2, const GF131_MUL_TABLE *X);
VOID MontgomeryDoubleByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                             const GF131_MUL_TABLE *SqrtB);
INT32 MontgomeryLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar);
