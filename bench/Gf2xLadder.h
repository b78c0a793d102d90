// The gf2x peer of the benchmark: the same field, curve and ladder steps as
// the driver's, with gf2x's multiply in place of the driver's comb.
#pragma once

#include "keyagree/Montgomery.h"

namespace bench {

void Gf2xFieldMul(GF131_ELEMENT *Result, const GF131_ELEMENT *A, const GF131_ELEMENT *B);
// As MontgomeryLadder: 0 with Result = x(Scalar * P), or MontgomeryAtInfinity.
INT32 Gf2xLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar);

} // namespace bench
