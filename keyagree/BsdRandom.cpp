// Additive feedback generator of degree 31 and separation 3.

#include "BsdRandom.h"

static constexpr UINTN RandomDegree = 31;
static constexpr UINTN RandomSeparation = 3;
static constexpr UINTN RandomDiscards = 10 * RandomDegree;
static constexpr UINT64 RandomModulus = 2147483647; // 2^31 - 1

static UINT32 RandomState[RandomDegree];
static UINTN RandomFront;
static UINTN RandomRear;

VOID BsdSrandom(UINT32 Seed) {
  // The seed goes in unchanged, 0 included; each further word is the
  // previous one times 16807 modulo 2^31 - 1, computed exactly.
  RandomState[0] = Seed;
  for (UINTN I = 1; I < RandomDegree; I++) {
    UINT64 Word = (16807ULL * RandomState[I - 1]) % RandomModulus;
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

UINT32 BsdRandom(VOID) {
  RandomState[RandomFront] += RandomState[RandomRear];
  const UINT32 Result = RandomState[RandomFront] >> 1;
  RandomFront = (RandomFront + 1) % RandomDegree;
  RandomRear = (RandomRear + 1) % RandomDegree;
  return Result;
}
