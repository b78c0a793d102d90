// The key agreement's cost beside OpenSSL's scalar multiplication on
// sect131r1, in one run: the shipped image's own code (a mapped copy,
// called at the addresses of its link map) and the host build of the same
// sources. It closes with the figures table and one line per target and
// ratio, "<target>: <what> / OpenSSL ratio <r>", for scripts to read.
//
// A key agreement here is what one exchange computes: GenerateScalar and
// the two ladders (base point and the EC's point). On the image the eight
// counter reads of GenerateScalar trap and are emulated, which costs more
// than the instruction does on the processor; the figure keeps that cost.

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "keyagree/BsdRandom.h"
#include "CurveConstants.h"
#include "ImageCode.h"
#include "keyagree/Montgomery.h"
#include "keyagree/KeyAgreement.h"
#include "fixture/Platform.h"

namespace {

using GENERATE_SCALAR_HOST = decltype(&GenerateScalar);

// The host build's functions, in the shape of bench::ImageCode.
struct HostCode {
  decltype(&Gf131Mul) Mul = Gf131Mul;
  decltype(&Gf131Square) Square = Gf131Square;
  decltype(&Gf131Invert) Invert = Gf131Invert;
  decltype(&MontgomeryLadder) Ladder = MontgomeryLadder;
  GENERATE_SCALAR_HOST GenerateScalar = ::GenerateScalar;
  decltype(&BsdSrandom) Srandom = BsdSrandom;
  decltype(&BsdRandom) Random = BsdRandom;
  const GF131_ELEMENT *BasePointX = &::BasePointX;
  const GF131_ELEMENT *EcPublicX = &::EcPublicX;
};

const HostCode Host;

const bench::ImageCode &Image() {
  static const bench::ImageCode Code(ECSMM_IMAGE_PATH, ECSMM_IMAGE_MAP);
  return Code;
}

// The machine whose counter GenerateScalar reads, on both targets; made
// the active one again each time, since a platform that another benchmark
// creates and drops leaves none active.
void UseMachine() {
  static sim::Platform P;
  P.M.Recording = false;
  sim::ActiveMachine() = &P.M;
}

GF131_ELEMENT RandomElement(std::mt19937_64 &Rng, bool Scalar = false) {
  GF131_ELEMENT R;
  for (auto &W : R.Word) {
    W = static_cast<UINT16>(Rng());
  }
  R.Word[8] = Scalar ? 0 : (R.Word[8] & 7);
  return R;
}

template <typename CODE> void BM_Gf131Mul(benchmark::State &State, const CODE *Code) {
  std::mt19937_64 Rng(1);
  GF131_ELEMENT A = RandomElement(Rng);
  const GF131_ELEMENT B = RandomElement(Rng);
  for (auto _ : State) {
    Code->Mul(&A, &A, &B);
    benchmark::DoNotOptimize(A);
  }
}

template <typename CODE> void BM_Gf131Square(benchmark::State &State, const CODE *Code) {
  std::mt19937_64 Rng(2);
  GF131_ELEMENT A = RandomElement(Rng);
  for (auto _ : State) {
    Code->Square(&A, &A);
    benchmark::DoNotOptimize(A);
  }
}

template <typename CODE> void BM_Gf131Invert(benchmark::State &State, const CODE *Code) {
  std::mt19937_64 Rng(3);
  GF131_ELEMENT A = RandomElement(Rng);
  for (auto _ : State) {
    Code->Invert(&A, &A);
    benchmark::DoNotOptimize(A);
  }
}

template <typename CODE> void BM_Ladder(benchmark::State &State, const CODE *Code) {
  std::mt19937_64 Rng(4);
  const GF131_ELEMENT K = RandomElement(Rng, true);
  GF131_ELEMENT R;
  for (auto _ : State) {
    Code->Ladder(&R, Code->BasePointX, &K);
    benchmark::DoNotOptimize(R);
  }
}

template <typename CODE> void BM_GenerateScalar(benchmark::State &State, const CODE *Code) {
  UseMachine();
  GF131_ELEMENT K;
  for (auto _ : State) {
    Code->GenerateScalar(K.Word);
    benchmark::DoNotOptimize(K);
  }
}

// GenerateScalar's generator work alone: eight seedings and draws, with
// the counter readings replaced by a running value.
template <typename CODE> void BM_ScalarGenerator(benchmark::State &State, const CODE *Code) {
  UINT32 Seed = 0x9E3779B9u;
  GF131_ELEMENT K = {};
  for (auto _ : State) {
    for (UINTN J = 0; J < 8; J++) {
      Code->Srandom(Seed += 0x10001u);
      K.Word[J] = static_cast<UINT16>(Code->Random());
    }
    benchmark::DoNotOptimize(K);
  }
}

template <typename CODE> void BM_KeyAgreement(benchmark::State &State, const CODE *Code) {
  UseMachine();
  GF131_ELEMENT K;
  GF131_ELEMENT PublicX;
  GF131_ELEMENT SharedX;
  for (auto _ : State) {
    Code->GenerateScalar(K.Word);
    benchmark::DoNotOptimize(Code->Ladder(&PublicX, Code->BasePointX, &K));
    benchmark::DoNotOptimize(Code->Ladder(&SharedX, Code->EcPublicX, &K));
  }
}

// The host build's whole exchange with its window writes, for reference.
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

// Keeps each benchmark's time per iteration (ns) for the closing lines:
// the median of its repetitions when there are several.
class FigureReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name != "median") {
        continue;
      }
      Times[R.run_name.str()] = R.GetAdjustedRealTime() * Nanoseconds(R.time_unit);
    }
  }
  double Ns(const std::string &Name) const {
    const auto It = Times.find(Name);
    return It == Times.end() ? 0 : It->second;
  }

private:
  static double Nanoseconds(benchmark::TimeUnit Unit) {
    switch (Unit) {
    case benchmark::kSecond: return 1e9;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kMicrosecond: return 1e3;
    default: return 1;
    }
  }
  std::map<std::string, double> Times;
};

template <typename CODE> void RegisterTarget(const std::string &Target, const CODE *Code) {
  benchmark::RegisterBenchmark((Target + "/Gf131Mul").c_str(), BM_Gf131Mul<CODE>, Code);
  benchmark::RegisterBenchmark((Target + "/Gf131Square").c_str(), BM_Gf131Square<CODE>, Code);
  benchmark::RegisterBenchmark((Target + "/Gf131Invert").c_str(), BM_Gf131Invert<CODE>, Code);
  benchmark::RegisterBenchmark((Target + "/MontgomeryLadder").c_str(), BM_Ladder<CODE>, Code)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((Target + "/GenerateScalar").c_str(), BM_GenerateScalar<CODE>, Code)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((Target + "/ScalarGenerator").c_str(), BM_ScalarGenerator<CODE>, Code)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((Target + "/KeyAgreement").c_str(), BM_KeyAgreement<CODE>, Code)
      ->Unit(benchmark::kMicrosecond);
}

std::string Figure(double Ns, bool Micro) {
  char Text[32];
  if (Ns <= 0) {
    return "-";
  }
  std::snprintf(Text, sizeof(Text), Micro ? "%.1f us" : "%.0f ns", Micro ? Ns / 1000 : Ns);
  return Text;
}

std::string Ratio(double Ns, double Reference) {
  char Text[16];
  if (Ns <= 0 || Reference <= 0) {
    return "-";
  }
  std::snprintf(Text, sizeof(Text), "%.2f", Ns / Reference);
  return Text;
}

} // namespace

int main(int Argc, char **Argv) {
  // The machine is shared and noisy: by default five repetitions of each,
  // interleaved at random so that a busy moment does not land on one
  // target only, and the medians. Flags given on the command line win.
  std::vector<char *> Args = {Argv[0]};
  std::string Defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string &Flag : Defaults) {
    Args.push_back(Flag.data());
  }
  Args.insert(Args.end(), Argv + 1, Argv + Argc);
  int Count = static_cast<int>(Args.size());
  benchmark::Initialize(&Count, Args.data());
  RegisterTarget("image", &Image());
  RegisterTarget("host", &Host);
  benchmark::RegisterBenchmark("host/RunEcKeyAgreement", BM_RunEcKeyAgreement)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("OpenSSL/EC_POINT_mul", BM_OpensslPointMul)->Unit(benchmark::kMicrosecond);
  FigureReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);

  const double Openssl = Reporter.Ns("OpenSSL/EC_POINT_mul");
  const struct {
    const char *Label;
    const char *Name;
    bool Micro;
  } Rows[] = {
      {"`Gf131Mul`", "Gf131Mul", false},
      {"`Gf131Square`", "Gf131Square", false},
      {"`Gf131Invert`", "Gf131Invert", false},
      {"`MontgomeryLadder`", "MontgomeryLadder", true},
      {"`GenerateScalar`", "GenerateScalar", true},
      {"its generator alone (8 seedings and draws)", "ScalarGenerator", true},
      {"key agreement (`GenerateScalar` and two ladders)", "KeyAgreement", true},
  };
  std::printf("\n| figure | image | host build |\n|---|---|---|\n");
  for (const auto &Row : Rows) {
    std::printf("| %s | %s | %s |\n", Row.Label, Figure(Reporter.Ns(std::string("image/") + Row.Name), Row.Micro).c_str(),
                Figure(Reporter.Ns(std::string("host/") + Row.Name), Row.Micro).c_str());
  }
  std::printf("| OpenSSL `EC_POINT_mul` (sect131r1) | %s | |\n", Figure(Openssl, true).c_str());
  std::printf("| ladder / OpenSSL | %s | %s |\n", Ratio(Reporter.Ns("image/MontgomeryLadder"), Openssl).c_str(),
              Ratio(Reporter.Ns("host/MontgomeryLadder"), Openssl).c_str());
  std::printf("| key agreement / OpenSSL | %s | %s |\n", Ratio(Reporter.Ns("image/KeyAgreement"), Openssl).c_str(),
              Ratio(Reporter.Ns("host/KeyAgreement"), Openssl).c_str());
  std::printf("| `EcSmm.efi` | %zu bytes | |\n\n", Image().FileSize());

  for (const char *Target : {"image", "host"}) {
    std::printf("%s: ladder / OpenSSL ratio %s\n", Target,
                Ratio(Reporter.Ns(std::string(Target) + "/MontgomeryLadder"), Openssl).c_str());
    std::printf("%s: key agreement / OpenSSL ratio %s\n", Target,
                Ratio(Reporter.Ns(std::string(Target) + "/KeyAgreement"), Openssl).c_str());
  }
  benchmark::Shutdown();
  return 0;
}
