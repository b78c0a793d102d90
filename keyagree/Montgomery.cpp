// The Montgomery ladder: always 128 steps of one addition and one doubling,
// on the same storage whatever the scalar bits. A bit only decides, by a
// masked exchange, which pair is doubled and which receives the sum, so
// the sequence of field operations and the ladder's branches do not depend
// on the key. The field operations do: the comb's and the squaring's table
// look-ups are indexed by operand bits, and the inversion's loop count
// depends on its input. That costs no secret: the shared x goes to a
// window that the OS can read.

#include "Montgomery.h"

#include "CurveConstants.h"

VOID MontgomeryAddByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *Z1, const GF131_ELEMENT *X2,
                          const GF131_ELEMENT *Z2, const GF131_MUL_TABLE *X1Table, const GF131_MUL_TABLE *X,
                          GF131_MUL_TABLE *Work) {
  GF131_ELEMENT T;
  Gf131MulByTable(&T, Z2, X1Table);
  Gf131MulTable(Work, X2);
  Gf131MulByTable(Z3, Z1, Work);
  Gf131MulTable(Work, Z3);
  Gf131MulByTable(X3, &T, Work);
  Gf131Add(Z3, Z3, &T);
  Gf131Square(Z3, Z3);
  Gf131MulByTable(&T, Z3, X);
  Gf131Add(X3, X3, &T);
}

VOID MontgomeryDoubleByTable(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                             const GF131_MUL_TABLE *X1Table, const GF131_MUL_TABLE *FourthRootB) {
  GF131_ELEMENT XZ;
  GF131_ELEMENT T;
  Gf131MulByTable(&XZ, Z1, X1Table);
  Gf131MulByTable(&T, Z1, FourthRootB);
  Gf131Add(X3, X1, &T);
  Gf131Square(X3, X3);
  Gf131Square(X3, X3);
  Gf131Square(Z3, &XZ);
}

static bool IsZero(const GF131_ELEMENT *A) {
  UINT16 Any = 0;
  for (UINTN I = 0; I < Gf131Words; I++) {
    Any = static_cast<UINT16>(Any | A->Word[I]);
  }
  return Any == 0;
}

// Exchanges A and B when Mask is all ones and leaves them when it is zero,
// with the same loads and stores either way: words 0-3 and 4-7 as one
// 64-bit lane each, then word 8, each lane's masked difference added into
// both in place. The empty statement has the compiler read the lanes again
// for that, as one addition into memory each, rather than keep and store
// them.
static inline VOID ExchangeIf(UINT64 Mask, GF131_ELEMENT *A, GF131_ELEMENT *B) {
  UINT64 Difference[2];
  for (UINTN I = 0; I < 2; I++) {
    UINT64 LaneA;
    UINT64 LaneB;
    __builtin_memcpy(&LaneA, &A->Word[4 * I], sizeof(UINT64));
    __builtin_memcpy(&LaneB, &B->Word[4 * I], sizeof(UINT64));
    Difference[I] = (LaneA ^ LaneB) & Mask;
  }
  const UINT16 Difference8 = static_cast<UINT16>((A->Word[8] ^ B->Word[8]) & Mask);
  __asm__("" : "+r"(A), "+r"(B));
  GF131_ELEMENT *const Both[2] = {A, B};
  for (UINTN I = 0; I < 2; I++) {
    for (GF131_ELEMENT *E : Both) {
      UINT64 Lane;
      __builtin_memcpy(&Lane, &E->Word[4 * I], sizeof(UINT64));
      Lane ^= Difference[I];
      __builtin_memcpy(&E->Word[4 * I], &Lane, sizeof(UINT64));
    }
  }
  A->Word[8] = static_cast<UINT16>(A->Word[8] ^ Difference8);
  B->Word[8] = static_cast<UINT16>(B->Word[8] ^ Difference8);
}

// The steps are inlined into the loop (flatten): calls to them would cost
// more than their own bodies' moves.
__attribute__((flatten)) INT32 MontgomeryLadder(GF131_ELEMENT *Result, const GF131_ELEMENT *X, const GF131_ELEMENT *Scalar) {
  GF131_ELEMENT X1 = Gf131One;
  GF131_ELEMENT Z1 = Gf131Zero;
  GF131_ELEMENT X2 = *X;
  GF131_ELEMENT Z2 = Gf131One;
  // The two fixed operands of every step: the input x in the addition and
  // sqrt(b) in the doubling.
  GF131_MUL_TABLE XTable;
  GF131_MUL_TABLE FourthRootBTable;
  GF131_MUL_TABLE X1Table;
  GF131_MUL_TABLE Work;
  Gf131MulTableClear(&XTable);
  Gf131MulTableClear(&FourthRootBTable);
  Gf131MulTableClear(&X1Table);
  Gf131MulTableClear(&Work);
  Gf131MulTable(&XTable, X);
  Gf131MulTable(&FourthRootBTable, &CurveFourthRootB);
  // Bit 1: R0 = R0 + R1, R1 = 2 R1. Bit 0: R1 = R0 + R1, R0 = 2 R0. Each
  // step is the bit-0 step on the pairs exchanged when the bit is 1: the
  // exchange that the previous step left in place is undone or kept by
  // one masked exchange with the difference of the two bits, and the last
  // step's is undone after the loop.
  UINT64 Exchanged = 0;
  for (INT32 I = MontgomeryScalarBits - 1; I >= 0; I--) {
    const UINT64 Bit = 0 - UINT64((Scalar->Word[I / 16] >> (I % 16)) & 1);
    ExchangeIf(Bit ^ Exchanged, &X1, &X2);
    ExchangeIf(Bit ^ Exchanged, &Z1, &Z2);
    Exchanged = Bit;
    Gf131MulTable(&X1Table, &X1);
    MontgomeryAddByTable(&X2, &Z2, &Z1, &X2, &Z2, &X1Table, &XTable, &Work);
    MontgomeryDoubleByTable(&X1, &Z1, &X1, &Z1, &X1Table, &FourthRootBTable);
  }
  ExchangeIf(Exchanged, &X1, &X2);
  ExchangeIf(Exchanged, &Z1, &Z2);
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
