// The exchange built with an EC public x of 0: the point of order 2, so
// the second ladder meets the point at infinity for every even scalar.

#include <gtest/gtest.h>

#include "keyagree/KeyAgreement.h"
#include "TestSupport.h"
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

TEST_F(KeyAgreementOrderTwoTest, FailedSecondLadderWritesNothing) {
  const auto Tsc = TscForScalarBit0(0);
  M.ScriptedTsc.assign(Tsc.begin(), Tsc.end());
  M.Window[0x3A0] = 0x15;
  RunEcKeyAgreement();
  EXPECT_EQ(M.TscReads, 8u); // the scalar was drawn and the first ladder ran
  EXPECT_TRUE(WindowWrites().empty());
  EXPECT_EQ(M.Window[0x3A0], 0x15);
}

// An odd scalar gives k Q = Q, whose x is 0: both values and the flag go out.
TEST_F(KeyAgreementOrderTwoTest, OddScalarPublishesBoth) {
  const auto Tsc = TscForScalarBit0(1);
  M.ScriptedTsc.assign(Tsc.begin(), Tsc.end());
  M.Window[0x3A0] = 0x15;
  RunEcKeyAgreement();
  EXPECT_EQ(WindowWrites().size(), 37u);
  EXPECT_EQ(M.Window[0x3A0], 0x95);
  EXPECT_TRUE(std::all_of(M.Window.begin() + 0x3B3, M.Window.begin() + 0x3C5, [](uint8_t B) { return B == 0; }));
}

} // namespace
