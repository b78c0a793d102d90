// Runs the ladder a fixed number of times, for scripts/ladder-instructions to
// count its instructions under callgrind (stable where wall time is not).

#include <cstdio>
#include <cstdlib>

#include "CurveConstants.h"
#include "Montgomery.h"

int main(int Argc, char **Argv) {
  const int Runs = Argc > 1 ? std::atoi(Argv[1]) : 10;
  GF131_ELEMENT K = {{0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x0FED, 0xCBA9, 0x8765, 0x4321, 0}};
  GF131_ELEMENT R = {};
  for (int I = 0; I < Runs; I++) {
    MontgomeryLadder(&R, &BasePointX, &K);
    K.Word[0] = static_cast<UINT16>(K.Word[0] + R.Word[0]);
  }
  std::printf("%04X\n", R.Word[0]);
  return 0;
}
