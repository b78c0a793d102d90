#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "keyagree/BsdRandom.h"
#include "keyagree/KeyAgreement.h"
#include "CryptoOracles.h"
#include "PlatformSupport.h"

namespace {

std::vector<uint32_t> Driver(uint32_t Seed, size_t Count) {
  BsdSrandom(Seed);
  std::vector<uint32_t> Out;
  for (size_t K = 0; K < Count; K++) {
    Out.push_back(BsdRandom());
  }
  return Out;
}

TEST(BsdRandomTest, MatchesGlibcWhereTheyAgree) {
  std::mt19937 Rng(5);
  std::vector<uint32_t> Seeds = {1, 2, 3, 16807, 127773, 0x7FFFFFFEu};
  for (int I = 0; I < 500; I++) {
    Seeds.push_back(1 + Rng() % 0x7FFFFFFEu);
  }
  for (uint32_t Seed : Seeds) {
    srandom(Seed);
    std::vector<uint32_t> Glibc;
    for (int K = 0; K < 40; K++) {
      Glibc.push_back(static_cast<uint32_t>(random()));
    }
    ASSERT_EQ(Driver(Seed, 40), Glibc) << "seed " << Seed;
  }
}

TEST(BsdRandomTest, FollowsItsOwnRuleWhereGlibcDiffers) {
  // glibc turns 0 into 1 and treats seeds from 2^31 as negative; the
  // driver's generator takes every seed unchanged.
  for (uint32_t Seed : {0u, 0x7FFFFFFFu, 0x80000000u, 0x9E3779B9u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(Driver(Seed, 40), test::BsdRecurrence(Seed, 40)) << "seed " << Seed;
  }
  srandom(0);
  EXPECT_NE(Driver(0, 1)[0], static_cast<uint32_t>(random()));
}

TEST(BsdRandomTest, OutputsAreThirtyOneBits) {
  BsdSrandom(0xFFFFFFFFu);
  for (int K = 0; K < 1000; K++) {
    EXPECT_LT(BsdRandom(), 0x80000000u);
  }
}

// Every word of the scalar is written, word 8 as 0, whatever the buffer held:
// word J from the counter reading J, by the recurrence.
TEST(GenerateScalarTest, OverwritesADirtyBuffer) {
  sim::Platform P;
  const std::vector<uint64_t> Tsc = {0xAB00000001ULL, 2, 0x30, 0x400, 0x5000, 0x60000, 0x700000, 0x8000000};
  P.M.ScriptedTsc.assign(Tsc.begin(), Tsc.end());
  UINT16 Scalar[9];
  std::fill(std::begin(Scalar), std::end(Scalar), 0xFFFF);
  GenerateScalar(Scalar);
  for (size_t J = 0; J < 8; J++) {
    EXPECT_EQ(Scalar[J], static_cast<UINT16>(test::BsdRecurrence(static_cast<uint32_t>(Tsc[J]), 1)[0])) << J;
  }
  EXPECT_EQ(Scalar[8], 0);
}

} // namespace
