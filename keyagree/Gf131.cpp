// GF(2^131) arithmetic on 64-bit lanes of the nine 16-bit words.
// Multiplication is a 4-bit comb (Gf131Mul: the table of B's sixteen
// multiples, Gf131MulTable, then the comb by that table, Gf131MulByTable),
// squaring spreads bytes through Gf131SpreadTable, and both reduce by
// folding whole 64-bit lanes with x^131 = x^8 + x^3 + x^2 + 1
// (ReduceLanes). Inversion is a left-aligned extended Euclid.

#include "Gf131.h"

const GF131_ELEMENT Gf131Polynomial = {{0x010D, 0, 0, 0, 0, 0, 0, 0, 0x0008}};
const GF131_ELEMENT Gf131One = {{0x0001, 0, 0, 0, 0, 0, 0, 0, 0}};
const GF131_ELEMENT Gf131Zero = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};

// Entry i has bit k of i at bit 2k.
const UINT16 Gf131SpreadTable[256] = {
    0x0000, 0x0001, 0x0004, 0x0005, 0x0010, 0x0011, 0x0014, 0x0015,
    0x0040, 0x0041, 0x0044, 0x0045, 0x0050, 0x0051, 0x0054, 0x0055,
    0x0100, 0x0101, 0x0104, 0x0105, 0x0110, 0x0111, 0x0114, 0x0115,
    0x0140, 0x0141, 0x0144, 0x0145, 0x0150, 0x0151, 0x0154, 0x0155,
    0x0400, 0x0401, 0x0404, 0x0405, 0x0410, 0x0411, 0x0414, 0x0415,
    0x0440, 0x0441, 0x0444, 0x0445, 0x0450, 0x0451, 0x0454, 0x0455,
    0x0500, 0x0501, 0x0504, 0x0505, 0x0510, 0x0511, 0x0514, 0x0515,
    0x0540, 0x0541, 0x0544, 0x0545, 0x0550, 0x0551, 0x0554, 0x0555,
    0x1000, 0x1001, 0x1004, 0x1005, 0x1010, 0x1011, 0x1014, 0x1015,
    0x1040, 0x1041, 0x1044, 0x1045, 0x1050, 0x1051, 0x1054, 0x1055,
    0x1100, 0x1101, 0x1104, 0x1105, 0x1110, 0x1111, 0x1114, 0x1115,
    0x1140, 0x1141, 0x1144, 0x1145, 0x1150, 0x1151, 0x1154, 0x1155,
    0x1400, 0x1401, 0x1404, 0x1405, 0x1410, 0x1411, 0x1414, 0x1415,
    0x1440, 0x1441, 0x1444, 0x1445, 0x1450, 0x1451, 0x1454, 0x1455,
    0x1500, 0x1501, 0x1504, 0x1505, 0x1510, 0x1511, 0x1514, 0x1515,
    0x1540, 0x1541, 0x1544, 0x1545, 0x1550, 0x1551, 0x1554, 0x1555,
    0x4000, 0x4001, 0x4004, 0x4005, 0x4010, 0x4011, 0x4014, 0x4015,
    0x4040, 0x4041, 0x4044, 0x4045, 0x4050, 0x4051, 0x4054, 0x4055,
    0x4100, 0x4101, 0x4104, 0x4105, 0x4110, 0x4111, 0x4114, 0x4115,
    0x4140, 0x4141, 0x4144, 0x4145, 0x4150, 0x4151, 0x4154, 0x4155,
    0x4400, 0x4401, 0x4404, 0x4405, 0x4410, 0x4411, 0x4414, 0x4415,
    0x4440, 0x4441, 0x4444, 0x4445, 0x4450, 0x4451, 0x4454, 0x4455,
    0x4500, 0x4501, 0x4504, 0x4505, 0x4510, 0x4511, 0x4514, 0x4515,
    0x4540, 0x4541, 0x4544, 0x4545, 0x4550, 0x4551, 0x4554, 0x4555,
    0x5000, 0x5001, 0x5004, 0x5005, 0x5010, 0x5011, 0x5014, 0x5015,
    0x5040, 0x5041, 0x5044, 0x5045, 0x5050, 0x5051, 0x5054, 0x5055,
    0x5100, 0x5101, 0x5104, 0x5105, 0x5110, 0x5111, 0x5114, 0x5115,
    0x5140, 0x5141, 0x5144, 0x5145, 0x5150, 0x5151, 0x5154, 0x5155,
    0x5400, 0x5401, 0x5404, 0x5405, 0x5410, 0x5411, 0x5414, 0x5415,
    0x5440, 0x5441, 0x5444, 0x5445, 0x5450, 0x5451, 0x5454, 0x5455,
    0x5500, 0x5501, 0x5504, 0x5505, 0x5510, 0x5511, 0x5514, 0x5515,
    0x5540, 0x5541, 0x5544, 0x5545, 0x5550, 0x5551, 0x5554, 0x5555,
};

// The word operations are scheduled on 64-bit lanes, four adjacent 16-bit
// words at a time: an element or a multiple of one is three lanes (words
// 0-3, 4-7, 8) and the 272-bit accumulator five, kept in registers. The
// values are those of the word-wise method; only the schedule differs.
namespace {

struct GF131_LANES {
  UINT64 L0;
  UINT64 L1;
  UINT64 L2;
};

// Words 0-3 and 4-7 are each one 64-bit little-endian load or store, on
// the host and in the image alike.
inline GF131_LANES ToLanes(const GF131_ELEMENT *A) {
  GF131_LANES L;
  __builtin_memcpy(&L.L0, &A->Word[0], sizeof(UINT64));
  __builtin_memcpy(&L.L1, &A->Word[4], sizeof(UINT64));
  L.L2 = A->Word[8];
  return L;
}

inline VOID FromLanes(GF131_ELEMENT *Result, UINT64 L0, UINT64 L1, UINT64 L2) {
  __builtin_memcpy(&Result->Word[0], &L0, sizeof(UINT64));
  __builtin_memcpy(&Result->Word[4], &L1, sizeof(UINT64));
  Result->Word[8] = static_cast<UINT16>(L2);
}

// One bit left across the nine words; bit 143 falls off. Each lane's top
// bit goes to the next as a carry (an addition with carry, where a
// double-lane shift instruction is slow on some processors).
inline GF131_LANES ShiftLanes(const GF131_LANES &T) {
  GF131_LANES R;
  const bool Carry0 = __builtin_add_overflow(T.L0, T.L0, &R.L0);
  const bool Carry1 = __builtin_add_overflow(T.L1, T.L1, &R.L1);
  R.L1 += Carry0;
  R.L2 = (T.L2 + T.L2 + Carry1) & 0xFFFF;
  return R;
}

// V, which the compiler may no longer see through: (A >> 1) + Opaque(B <<
// 63), whose terms have no bit in common, then stays two shifts and an
// addition instead of becoming the double-lane shift instruction.
inline UINT64 Opaque(UINT64 V) {
  __asm__("" : "+r"(V));
  return V;
}

// One bit right across the nine words, without the double-lane shift
// instruction, which is slow in the inversion's loop-carried chain.
inline GF131_LANES ShiftLanesRight(const GF131_LANES &T) {
  return {(T.L0 >> 1) + Opaque(T.L1 << 63), (T.L1 >> 1) + Opaque(T.L2 << 63), T.L2 >> 1};
}

inline GF131_LANES AddLanes(const GF131_LANES &X, const GF131_LANES &Y) {
  return {X.L0 ^ Y.L0, X.L1 ^ Y.L1, X.L2 ^ Y.L2};
}

// Eight bytes at any address, little-endian.
inline UINT64 LoadLane(const UINT8 *At) {
  UINT64 V;
  __builtin_memcpy(&V, At, sizeof(V));
  return V;
}

// The multiple at table offset Index (in lanes), shifted by nibble N's whole
// bytes, added into C: a shift by 8 Q + R bits is lane offset Q, and each
// lane loaded R bytes before the multiple's own. The four bits within the
// byte of an odd nibble are left to the caller, which shifts the odd
// nibbles' sum once.
template <int N> inline VOID AddMultiple(UINT64 *C, const UINT8 *Multiples, UINTN Index) {
  constexpr int Q = N / 16;
  constexpr int R = (N / 2) % 8;
  const UINT8 *M = Multiples + sizeof(UINT64) * Index - R;
  C[Q] ^= LoadLane(M);
  C[Q + 1] ^= LoadLane(M + 8);
  C[Q + 2] ^= LoadLane(M + 16);
}

// Nibbles N, N - 2, ..., down to First, their offsets one byte each.
template <int N, int First> inline VOID AddMultiples(UINT64 *C, const UINT8 *Multiples, const UINT8 *Offsets) {
  AddMultiple<N>(C, Multiples, Offsets[N / 2]);
  if constexpr (N - 2 >= First) {
    AddMultiples<N - 2, First>(C, Multiples, Offsets);
  }
}

// Folding with x^131 = x^8 + x^3 + x^2 + 1 on whole lanes, for any 272-bit
// content (C4 holds at most 16 bits): lane 4 sits at x^256 = x^125 x^131
// and lane 3 at x^192 = x^61 x^131, so each folds once onto the lanes below
// it at x^125 (x^61) times x^8 + x^3 + x^2 + 1; then bits 131 to 191, in
// lane 2, fold once onto lanes 0 and 1, where nothing reaches bit 131. The
// terms x^125 and x^127 (x^61 and x^63) are the top three bits of the lane
// below: (5 C << 61), since no carry of 5 C = C + 4 C reaches its low
// three bits, which are those of C + x^2 C.
inline VOID FoldHighLanes(UINT64 &C0, UINT64 &C1, UINT64 &C2, UINT64 C3, UINT64 C4) {
  C1 ^= (C4 * 5) << 61;
  C2 ^= C4 ^ (C4 >> 1) ^ (C4 >> 3) ^ (C4 << 5);
  C0 ^= (C3 * 5) << 61;
  C1 ^= C3 ^ (C3 >> 1) ^ (C3 >> 3) ^ (C3 << 5);
  C2 ^= C3 >> 59;
}

inline VOID FoldLane2(UINT64 &C0, UINT64 &C1, UINT64 &C2) {
  const UINT64 G = C2 >> 3;
  C0 ^= G ^ (G << 2) ^ (G << 3) ^ (G << 8);
  C1 ^= G >> 56;
  C2 &= 7;
}

inline VOID ReduceLanes(GF131_ELEMENT *Result, UINT64 C0, UINT64 C1, UINT64 C2, UINT64 C3, UINT64 C4) {
  FoldHighLanes(C0, C1, C2, C3, C4);
  FoldLane2(C0, C1, C2);
  FromLanes(Result, C0, C1, C2);
}

} // namespace

// One lane of multiples 1 to 15, at every fourth lane of T, from that lane
// of B, 2B, 4B and 8B: multiple u is the sum of the ones that u's bits
// select, visited in Gray-code order so that each is the previous one plus
// a single one of them. The compiler would form each sum anew from the four
// (more moves than additions); it is kept a chain.
inline VOID PutMultiples(UINT64 *T, UINT64 D1, UINT64 D2, UINT64 D4, UINT64 D8) {
  UINT64 V = D1;
  const auto Next = [&V](UINT64 D) {
    V ^= D;
    __asm__("" : "+r"(V));
    return V;
  };
  T[4] = V;
  T[12] = Next(D2);
  T[8] = Next(D1);
  T[24] = Next(D4);
  T[28] = Next(D1);
  T[20] = Next(D2);
  T[16] = Next(D1);
  T[48] = Next(D8);
  T[52] = Next(D1);
  T[60] = Next(D2);
  T[56] = Next(D1);
  T[40] = Next(D4);
  T[44] = Next(D1);
  T[36] = Next(D2);
  T[32] = Next(D1);
}

VOID Gf131MulTableClear(GF131_MUL_TABLE *Table) {
  for (UINTN U = 0; U < 16; U++) {
    Table->Lane[4 * U] = 0;
  }
  Table->Lane[1] = 0;
  Table->Lane[2] = 0;
  Table->Lane[3] = 0;
}

// Lane by lane, from the top: 2B, 4B and 8B of a lane come from it and the
// lane below, and a lane's sixteen values are stored before the next lane's
// are formed, which keeps them in the registers the call may use freely.
__attribute__((noinline)) VOID Gf131MulTable(GF131_MUL_TABLE *Table, const GF131_ELEMENT *B) {
  const GF131_LANES L = ToLanes(B);
  UINT64 *Lane = Table->Lane;
  PutMultiples(Lane + 3, L.L2, (L.L2 << 1) | (L.L1 >> 63), (L.L2 << 2) | (L.L1 >> 62), (L.L2 << 3) | (L.L1 >> 61));
  PutMultiples(Lane + 2, L.L1, (L.L1 << 1) | (L.L0 >> 63), (L.L1 << 2) | (L.L0 >> 62), (L.L1 << 3) | (L.L0 >> 61));
  PutMultiples(Lane + 1, L.L0, L.L0 << 1, L.L0 << 2, L.L0 << 3);
}

// Comb with 4-bit windows: each nibble of A selects a multiple of B, which
// is added at the nibble's position. Loaded at byte offsets, the even
// nibbles' multiples need no shift, and the odd nibbles' sum one shift by
// four bits. A multiple has 134 bits, so three lanes loaded up to seven
// bytes early still hold all of it. The nibbles' table offsets (in lanes:
// four per multiple) are spread to bytes eight at a time. Word 8 of A adds
// its low nibble only.
__attribute__((noinline)) VOID Gf131MulByTable(GF131_ELEMENT *Result, const GF131_ELEMENT *A,
                                               const GF131_MUL_TABLE *Table) {
  // A is read in full before Result is written, so the two may share storage.
  const GF131_LANES L = ToLanes(A);
  const UINT64 Nibbles = 0x0F0F0F0F0F0F0F0FULL;
  UINT64 Even[2] = {(L.L0 & Nibbles) << 2, (L.L1 & Nibbles) << 2};
  UINT64 Odd[2] = {(L.L0 >> 2) & (Nibbles << 2), (L.L1 >> 2) & (Nibbles << 2)};
  // Read back from memory, an offset is one byte load; the compiler would
  // otherwise shift and mask each one out of the lane again.
  __asm__("" : "+m"(Even), "+m"(Odd));
  const UINT8 *Multiples = reinterpret_cast<const UINT8 *>(&Table->Lane[1]);
  UINT64 C[5] = {0, 0, 0, 0, 0};
  AddMultiples<31, 1>(C, Multiples, reinterpret_cast<const UINT8 *>(Odd));
  C[4] = (C[4] << 4) | (C[3] >> 60);
  C[3] = (C[3] << 4) | (C[2] >> 60);
  C[2] = (C[2] << 4) | (C[1] >> 60);
  C[1] = (C[1] << 4) | (C[0] >> 60);
  C[0] <<= 4;
  AddMultiples<30, 0>(C, Multiples, reinterpret_cast<const UINT8 *>(Even));
  AddMultiple<32>(C, Multiples, (L.L2 & 0xF) << 2);
  ReduceLanes(Result, C[0], C[1], C[2], C[3], C[4]);
}

// The table of B is rebuilt on every call; callers that multiply by the
// same B many times build it once and call Gf131MulByTable. The two stay
// calls here, not inlined copies: the comb's code is the bulk of the image.
VOID Gf131Mul(GF131_ELEMENT *Result, const GF131_ELEMENT *A, const GF131_ELEMENT *B) {
  GF131_MUL_TABLE Table;
  Gf131MulTableClear(&Table);
  Gf131MulTable(&Table, B);
  Gf131MulByTable(Result, A, &Table);
}

// Words 2k and 2k + 1 of the square are the spread bytes of word k, so
// four bytes of the input spread to one accumulator lane.
namespace {

// Four bytes of the element's byte form, spread to one lane.
inline UINT64 SpreadBytes(const UINT8 *Bytes) {
  return Gf131SpreadTable[Bytes[0]] | (UINT64(Gf131SpreadTable[Bytes[1]]) << 16) |
         (UINT64(Gf131SpreadTable[Bytes[2]]) << 32) | (UINT64(Gf131SpreadTable[Bytes[3]]) << 48);
}

} // namespace

// The square's lanes are formed from the top and each folded as soon as it
// is formed: the bytes of the lanes below are read only after that (the
// empty statements make the order binding), so that few values are live
// at once and the call needs few saved registers.
VOID Gf131Square(GF131_ELEMENT *Result, const GF131_ELEMENT *A) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(A->Word);
  UINT64 C0 = 0;
  UINT64 C1 = 0;
  UINT64 C2 = 0;
  FoldHighLanes(C0, C1, C2, SpreadBytes(&Bytes[12]), Gf131SpreadTable[Bytes[16]]);
  __asm__("" : "+r"(Bytes) : "r"(C0), "r"(C1), "r"(C2));
  C2 ^= SpreadBytes(&Bytes[8]);
  FoldLane2(C0, C1, C2);
  __asm__("" : "+r"(Bytes) : "r"(C0), "r"(C1), "r"(C2));
  C1 ^= SpreadBytes(&Bytes[4]);
  C0 ^= SpreadBytes(&Bytes[0]);
  FromLanes(Result, C0, C1, C2);
}

// One cycle of the inversion on the working values in the roles U, V, G1,
// G2: align U (G1 with it), reduce V by U (G2 collects the multiples of
// G1), with K the degree counter. The exchange of U with V and of G1 with
// G2 that ends a cycle is the caller's: it calls the next cycle with the
// roles exchanged. TRUE when the remainders have ended at 1, whose cofactor
// is then G1.
inline bool InvertCycle(GF131_LANES &U, GF131_LANES &V, GF131_LANES &G1, GF131_LANES &G2, INT16 &K) {
  INT16 N = 0;
  // Bit 131 is bit 3 of word 8.
  while ((U.L2 & 0x0008) == 0) {
    U = ShiftLanes(U);
    G1 = ShiftLanes(G1);
    K--;
    N++;
  }
  for (;;) {
    if ((V.L2 & 0x0008) != 0) {
      V = AddLanes(V, U);
      G2 = AddLanes(G2, G1);
    }
    if (N == 0) {
      break;
    }
    V = ShiftLanes(V);
    G1 = ShiftLanesRight(G1);
    N--;
  }
  return K <= 0;
}

// The four working values live in lanes: a shift is three lane shifts, a
// sum three XORs, and the exchange that ends each cycle an exchange of
// names: the loop runs two cycles, the second with the roles exchanged.
INT32 Gf131Invert(GF131_ELEMENT *Result, const GF131_ELEMENT *A) {
  GF131_LANES U = ToLanes(A);
  if ((U.L0 | U.L1 | U.L2) == 0) {
    return -1;
  }
  GF131_LANES V = ToLanes(&Gf131Polynomial);
  GF131_LANES G1 = ToLanes(&Gf131One);
  GF131_LANES G2 = ToLanes(&Gf131Zero);
  INT16 K = 131;
  for (;;) {
    if (InvertCycle(U, V, G1, G2, K)) {
      FromLanes(Result, G1.L0, G1.L1, G1.L2);
      return 0;
    }
    if (InvertCycle(V, U, G2, G1, K)) {
      FromLanes(Result, G2.L0, G2.L1, G2.L2);
      return 0;
    }
  }
}
