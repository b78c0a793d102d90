// The key agreement's cost side by side with OpenSSL's scalar multiplication
// on sect131r1, and the ratio ladder / OpenSSL. The goal: a ladder at most
// 0.5x EC_POINT_mul, so that one exchange (two ladders) costs no more than
// one OpenSSL multiplication.

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <map>
#include <random>

#include "CurveConstants.h"
#include "Montgomery.h"
#include "keyagree/KeyAgreement.h"
#include "fixture/Platform.h"

namespace {

GF131_ELEMENT RandomElement(std::mt19937_64 &Rng, bool Scalar = false) {
  GF131_ELEMENT R;
  for (auto &W : R.Word) {
    W = static_cast<UINT16>(Rng());
  }
  R.Word[8] = Scalar ? 0 : (R.Word[8] & 7);
  return R;
}

void BM_Gf131Mul(benchmark::State &State) {
  std::mt19937_64 Rng(1);
  GF131_ELEMENT A = RandomElement(Rng);
  const GF131_ELEMENT B = RandomElement(Rng);
  for (auto _ : State) {
    Gf131Mul(&A, &A, &B);
    benchmark::DoNotOptimize(A);
  }
}

void BM_Gf131Square(benchmark::State &State) {
  std::mt19937_64 Rng(2);
  GF131_ELEMENT A = RandomElement(Rng);
  for (auto _ : State) {
    Gf131Square(&A, &A);
    benchmark::DoNotOptimize(A);
  }
}

void BM_Gf131Invert(benchmark::State &State) {
  std::mt19937_64 Rng(3);
  GF131_ELEMENT A = RandomElement(Rng);
  for (auto _ : State) {
    Gf131Invert(&A, &A);
    benchmark::DoNotOptimize(A);
  }
}

void BM_MontgomeryLadder(benchmark::State &State) {
  std::mt19937_64 Rng(4);
  const GF131_ELEMENT K = RandomElement(Rng, true);
  GF131_ELEMENT R;
  for (auto _ : State) {
    MontgomeryLadder(&R, &BasePointX, &K);
    benchmark::DoNotOptimize(R);
  }
}

void BM_RunEcKeyAgreement(benchmark::State &State) {
  sim::Platform P;
  P.BindSmst();
  P.M.Recording = false;
  for (auto _ : State) {
    P.M.Window[0x3A0] = 0;
    RunEcKeyAgreement();
  }
}

void BM_OpensslPointMul(benchmark::State &State) {
  EC_GROUP *Group = EC_GROUP_new_by_curve_name(NID_sect131r1);
  BN_CTX *Ctx = BN_CTX_new();
  EC_POINT *R = EC_POINT_new(Group);
  BIGNUM *K = BN_new();
  BN_rand(K, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  const EC_POINT *G = EC_GROUP_get0_generator(Group);
  for (auto _ : State) {
    EC_POINT_mul(Group, R, nullptr, G, K, Ctx);
    benchmark::ClobberMemory();
  }
  BN_free(K);
  EC_POINT_free(R);
  BN_CTX_free(Ctx);
  EC_GROUP_free(Group);
}

BENCHMARK(BM_Gf131Mul);
BENCHMARK(BM_Gf131Square);
BENCHMARK(BM_Gf131Invert);
BENCHMARK(BM_MontgomeryLadder);
BENCHMARK(BM_RunEcKeyAgreement);
BENCHMARK(BM_OpensslPointMul);

// Keeps each benchmark's time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      Times[R.benchmark_name()] = R.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> Times;
};

} // namespace

int main(int Argc, char **Argv) {
  benchmark::Initialize(&Argc, Argv);
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  const double Ladder = Reporter.Times["BM_MontgomeryLadder"];
  const double Openssl = Reporter.Times["BM_OpensslPointMul"];
  if (Ladder > 0 && Openssl > 0) {
    std::printf("ladder / OpenSSL EC_POINT_mul = %.2f (goal: at most 0.50)\n", Ladder / Openssl);
  }
  benchmark::Shutdown();
  return 0;
}
