// Additive feedback generator of degree 31 and separation 3.

#include "BsdRandom.h"

static constexpr UINTN RandomDegree = 31;
static constexpr UINTN RandomSeparation = 3;
static constexpr UINTN RandomDiscards = 10 * RandomDegree;
static constexpr UINT64 RandomModulus = 2147483647; // 2^31 - 1

static UINT32 RandomState[RandomDegree];
static UINTN RandomFront;
static UINTN RandomRear;

// 16807 * Word modulo 2^31 - 1, exactly, for any 32-bit Word: since
// 2^31 = 1 modulo 2^31 - 1, the bits from 31 up fold onto the low ones by
// one addition, which leaves less than twice the modulus.
static UINT64 RandomNextSeedWord(UINT32 Word) {
  const UINT64 Product = 16807ULL * Word;
  UINT64 Folded = (Product & RandomModulus) + (Product >> 31);
  if (Folded >= RandomModulus) {
    Folded -= RandomModulus;
  }
  return Folded;
}

VOID BsdSrandom(UINT32 Seed) {
  // The seed goes in unchanged, 0 included; each further word is the
  // previous one times 16807 modulo 2^31 - 1, and 0 becomes 2^31 - 1.
  RandomState[0] = Seed;
  for (UINTN I = 1; I < RandomDegree; I++) {
    UINT64 Word = RandomNextSeedWord(RandomState[I - 1]);
    if (Word == 0) {
      Word = RandomModulus;
    }
    RandomState[I] = static_cast<UINT32>(Word);
  }
  RandomFront = RandomSeparation;
  RandomRear = 0;
  for (UINTN I = 0; I < RandomDiscards; I++) {
    BsdRandom();
  }
}

// The two indices run cyclically over the state words.
static UINTN RandomAdvance(UINTN Index) { return Index + 1 == RandomDegree ? 0 : Index + 1; }

UINT32 BsdRandom(VOID) {
  RandomState[RandomFront] += RandomState[RandomRear];
  const UINT32 Result = RandomState[RandomFront] >> 1;
  RandomFront = RandomAdvance(RandomFront);
  RandomRear = RandomAdvance(RandomRear);
  return Result;
}
