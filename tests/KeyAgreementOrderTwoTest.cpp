// The exchange built with an x of 0, the point of order 2, so that a ladder
// meets the point at infinity for every even scalar: the EC's public x (the
// second ladder fails), or with ECSMM_BASE_X_ORDER_TWO the base point's (the
// first ladder fails).

#include <gtest/gtest.h>

#include "keyagree/KeyAgreement.h"
#include "CryptoOracles.h"
#include "sim/Machine.h"

namespace {

// Eight counter readings whose scalar has bit 0 as asked.
std::vector<uint64_t> TscForScalarBit0(unsigned Bit) {
  uint32_t Seed = 1;
  while ((test::BsdRecurrence(Seed, 1)[0] & 1) != Bit) {
    Seed++;
  }
  return std::vector<uint64_t>(8, Seed);
}

class KeyAgreementOrderTwoTest : public ::testing::Test {
protected:
  KeyAgreementOrderTwoTest() { sim::ActiveMachine() = &M; }
  ~KeyAgreementOrderTwoTest() override { sim::ActiveMachine() = nullptr; }
  std::vector<sim::Access> WindowWrites() const {
    std::vector<sim::Access> Out;
    for (const auto &A : M.TraceOf(sim::Route::Memory)) {
      if (A.Dir == sim::Direction::Write) {
        Out.push_back(A);
      }
    }
    return Out;
  }
  sim::Machine M;
};

// The ladder that fails in this build, and the window bytes that an odd
// scalar's point of order 2 leaves at 0.
#ifdef ECSMM_BASE_X_ORDER_TWO
#define ECSMM_FAILED_LADDER_TEST FailedFirstLadderWritesNothing
constexpr size_t ZeroXAt = 0x3A1; // k G = G: the public x
#else
#define ECSMM_FAILED_LADDER_TEST FailedSecondLadderWritesNothing
constexpr size_t ZeroXAt = 0x3B3; // k Q = Q: the shared x
#endif

TEST_F(KeyAgreementOrderTwoTest, ECSMM_FAILED_LADDER_TEST) {
  const auto Tsc = TscForScalarBit0(0);
  M.ScriptedTsc.assign(Tsc.begin(), Tsc.end());
  M.Window[0x3A0] = 0x15;
  RunEcKeyAgreement();
  EXPECT_EQ(M.TscReads, 8u); // the scalar was drawn and the first ladder ran
  EXPECT_TRUE(WindowWrites().empty());
  EXPECT_EQ(M.Window[0x3A0], 0x15);
}

// An odd scalar gives the point of order 2 back, whose x is 0: both values
// and the flag go out.
TEST_F(KeyAgreementOrderTwoTest, OddScalarPublishesBoth) {
  const auto Tsc = TscForScalarBit0(1);
  M.ScriptedTsc.assign(Tsc.begin(), Tsc.end());
  M.Window[0x3A0] = 0x15;
  RunEcKeyAgreement();
  EXPECT_EQ(WindowWrites().size(), 37u);
  EXPECT_EQ(M.Window[0x3A0], 0x95);
  EXPECT_TRUE(std::all_of(M.Window.begin() + ZeroXAt, M.Window.begin() + ZeroXAt + 18, [](uint8_t B) { return B == 0; }));
}

} // namespace
