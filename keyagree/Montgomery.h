// x-only Montgomery ladder (Lopez-Dahab projective coordinates) on a binary
// curve y^2 + xy = x^3 + ax^2 + b over GF(2^131); b enters through CurveSqrtB.
#pragma once

#include "Gf131.h"

constexpr INT32 MontgomeryAtInfinity = -3;
constexpr UINTN MontgomeryScalarBits = 128;

// An addition and a doubling, with the comb tables of their fixed operands,
// the difference's x and sqrt(b), built once per ladder. Work is the table
// storage of the step's other multiplications: cleared once
// (Gf131MulTableClear), rebuilt for each of them.
VOID MontgomeryAddByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                          const GF131_ELEMENT *X2, const GF131_ELEMENT *Z2, const GF131_MUL_TABLE *X,
                          GF131_MUL_TABLE *Work);
VOID MontgomeryDoubleByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                             const GF131_MUL_TABLE *SqrtB, GF131_MUL_TABLE *Work);
INT32 MontgomeryLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar);
