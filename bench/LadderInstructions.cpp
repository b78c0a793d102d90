// Runs the ladder a fixed number of times, for scripts/ladder-instructions to
// count its instructions under callgrind (stable where wall time is not):
// "image" (the default) runs the image's own ladder in a mapped copy, and
// first prints "base <hex>", where the copy is mapped, so that the script
// can name the image's functions from the link map; "host" runs the host
// build's.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CurveConstants.h"
#include "ImageCode.h"
#include "keyagree/Montgomery.h"

namespace {

// The counted region: callgrind collects from entry to return of this
// function, callees included.
template <typename LADDER>
__attribute__((noinline)) UINT16 CountedLadders(LADDER Ladder, const GF131_ELEMENT *X, int Runs) {
  GF131_ELEMENT K = {{0x1234, 0x5678, 0x9ABC, 0xDEF0, 0x0FED, 0xCBA9, 0x8765, 0x4321, 0}};
  GF131_ELEMENT R = {};
  for (int I = 0; I < Runs; I++) {
    Ladder(&R, X, &K);
    K.Word[0] = static_cast<UINT16>(K.Word[0] + R.Word[0]);
  }
  return R.Word[0];
}

} // namespace

int main(int Argc, char **Argv) {
  const int Runs = Argc > 1 ? std::atoi(Argv[1]) : 10;
  if (Argc > 2 && std::strcmp(Argv[2], "host") == 0) {
    std::printf("%04X\n", CountedLadders(MontgomeryLadder, &BasePointX, Runs));
    return 0;
  }
  bench::ImageCode Image(ECSMM_IMAGE_PATH, ECSMM_IMAGE_MAP);
  std::printf("base %llx\n", static_cast<unsigned long long>(Image.Base()));
  GF131_ELEMENT R;
  const GF131_ELEMENT One = {{1, 0, 0, 0, 0, 0, 0, 0, 0}};
  // One call first, so that the switch into the image's mode is not counted.
  Image.Ladder(&R, Image.BasePointX, &One);
  std::printf("%04X\n", CountedLadders(Image.Ladder, Image.BasePointX, Runs));
  return 0;
}
