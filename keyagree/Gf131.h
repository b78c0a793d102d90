// Arithmetic in GF(2^131), polynomial basis, f(x) = x^131 + x^8 + x^3 + x^2 + 1,
// on nine little-endian 16-bit words.
#pragma once

#include "../uefi/UefiBase.h"

constexpr UINTN Gf131Words = 9;

struct GF131_ELEMENT {
  UINT16 Word[Gf131Words];
};
static_assert(sizeof(GF131_ELEMENT) == 18, "byte form is 18 bytes");

// The sixteen multiples u(x) * B of one operand B that Gf131Mul's comb
// selects from, in caller-owned storage: built with Gf131MulTable, it serves
// every multiplication by the same B. Multiple u is the 24-byte little-
// endian value of words 0 to 8 (as three 64-bit lanes, word 8 zero-extended)
// at Lane[1 + 4u]. The lane before each multiple and multiple 0 are zero,
// so that a load up to seven bytes before a multiple reads it shifted by
// whole bytes; Gf131MulTableClear writes them once per storage, and
// Gf131MulTable leaves them alone.
struct GF131_MUL_TABLE {
  UINT64 Lane[4 * 16];
};

extern const GF131_ELEMENT Gf131Polynomial;
extern const GF131_ELEMENT Gf131One;
extern const GF131_ELEMENT Gf131Zero;
extern const UINT16 Gf131SpreadTable[256];

// Words 0-3 and 4-7 as one 64-bit lane each, then word 8; inline, since a
// call would cost more than the nine loads, additions and stores.
inline VOID Gf131Add(GF131_ELEMENT *Result, const GF131_ELEMENT *A, const GF131_ELEMENT *B) {
  UINT64 LaneA;
  UINT64 LaneB;
  for (UINTN I = 0; I < 8; I += 4) {
    __builtin_memcpy(&LaneA, &A->Word[I], sizeof(UINT64));
    __builtin_memcpy(&LaneB, &B->Word[I], sizeof(UINT64));
    LaneA ^= LaneB;
    __builtin_memcpy(&Result->Word[I], &LaneA, sizeof(UINT64));
  }
  Result->Word[8] = static_cast<UINT16>(A->Word[8] ^ B->Word[8]);
}
VOID Gf131Mul(GF131_ELEMENT *Result, const GF131_ELEMENT *A, const GF131_ELEMENT *B);
VOID Gf131MulTableClear(GF131_MUL_TABLE *Table);
VOID Gf131MulTable(GF131_MUL_TABLE *Table, const GF131_ELEMENT *B);
VOID Gf131MulByTable(GF131_ELEMENT *Result, const GF131_ELEMENT *A, const GF131_MUL_TABLE *Table);
VOID Gf131Square(GF131_ELEMENT *Result, const GF131_ELEMENT *A);
INT32 Gf131Invert(GF131_ELEMENT *Result, const GF131_ELEMENT *A);
