// x-only Montgomery ladder (Lopez-Dahab projective coordinates) on a binary
// curve y^2 + xy = x^3 + ax^2 + b over GF(2^131); b enters through CurveSqrtB.
#pragma once

#include "Gf131.h"

constexpr INT32 MontgomeryAtInfinity = -3;
constexpr UINTN MontgomeryScalarBits = 128;

VOID MontgomeryAdd(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                   const GF131_ELEMENT *X2, const GF131_ELEMENT *Z2, const GF131_MUL_TABLE *X);
VOID MontgomeryDouble(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                      const GF131_MUL_TABLE *SqrtB);
INT32 MontgomeryLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar);
