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
  // The discarded outputs are whole turns of the rear index over the state,
  // after which both indices are back where they started. Within a turn
  // the front index follows from the rear one, so neither waits on the
  // other from step to step.
  static_assert(RandomDiscards % RandomDegree == 0, "the discards are whole turns");
  for (UINTN Turn = 0; Turn < RandomDiscards / RandomDegree; Turn++) {
    for (UINTN Rear = 0; Rear < RandomDegree; Rear++) {
      const UINTN Front = Rear + RandomSeparation;
      RandomState[Front < RandomDegree ? Front : Front - RandomDegree] += RandomState[Rear];
    }
  }
  RandomFront = RandomSeparation;
  RandomRear = 0;
}

// One output: the rear word added into the front word, both indices one
// further, cyclically over the state words.
UINT32 BsdRandom(VOID) {
  RandomState[RandomFront] += RandomState[RandomRear];
  const UINT32 Result = RandomState[RandomFront] >> 1;
  RandomFront = RandomFront + 1 == RandomDegree ? 0 : RandomFront + 1;
  RandomRear = RandomRear + 1 == RandomDegree ? 0 : RandomRear + 1;
  return Result;
}
