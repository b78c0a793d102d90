// The key agreement's cost beside its peers, in one run: the shipped
// image's own code (a mapped copy, called at the addresses of its link map),
// the host build of the same sources, OpenSSL's scalar multiplication on
// sect131r1 with and without the processor's carry-less multiply, and gf2x's
// multiply through the same ladder formulas. It closes with the figures
// table and one line per figure, "<target>: <what> / <peer> ratio <r>",
// for scripts to read, then the goals.
//
// OpenSSL picks its binary-field multiply once, at start-up, from
// OPENSSL_ia32cap and the processor: each mode runs in a child process of
// this program with its own environment, and answers each timing request
// over a pipe (the child times its own calls; the pipe's cost is not in the
// figure).
//
// A key agreement is what one exchange computes: a scalar and the two
// ladders (base point and the EC's point). "As the runner plays it" is
// GenerateScalar's eight counter reads trapped and emulated on the image,
// which costs more than the instruction does on the processor; "the
// computation alone" replaces those readings by a running value, as the
// generator row does.

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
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
#include "sim/OpensslCurve.h"
#ifdef ECSMM_HAVE_GF2X
#include "Gf2xLadder.h"
#endif

extern char **environ;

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

// The same exchange's computation alone: the generator's eight seedings and
// draws from a running value, and the two ladders.
template <typename CODE> void BM_KeyAgreementComputation(benchmark::State &State, const CODE *Code) {
  UINT32 Seed = 0x9E3779B9u;
  GF131_ELEMENT K = {};
  GF131_ELEMENT PublicX;
  GF131_ELEMENT SharedX;
  for (auto _ : State) {
    for (UINTN J = 0; J < 8; J++) {
      Code->Srandom(Seed += 0x10001u);
      K.Word[J] = static_cast<UINT16>(Code->Random());
    }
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

// One OpenSSL mode: the child process and its pipes. The child, this
// program run with --openssl-peer, multiplies on request and answers with
// the time its calls took.
class OpensslPeer {
public:
  OpensslPeer(const char *Ia32cap) {
    int ToChild[2];
    int FromChild[2];
    if (pipe(ToChild) != 0 || pipe(FromChild) != 0) {
      std::perror("keyagree_bench: pipe");
      std::exit(1);
    }
    std::vector<std::string> Env;
    for (char **E = environ; *E != nullptr; E++) {
      if (std::strncmp(*E, "OPENSSL_ia32cap=", 16) != 0) {
        Env.push_back(*E);
      }
    }
    if (Ia32cap != nullptr) {
      Env.push_back(std::string("OPENSSL_ia32cap=") + Ia32cap);
    }
    std::vector<char *> Envp;
    for (std::string &E : Env) {
      Envp.push_back(E.data());
    }
    Envp.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, ToChild[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, FromChild[1], 1);
    for (int Fd : {ToChild[0], ToChild[1], FromChild[0], FromChild[1]}) {
      posix_spawn_file_actions_addclose(&Actions, Fd);
    }
    char Self[] = "/proc/self/exe";
    char Flag[] = "--openssl-peer";
    char *Argv[] = {Self, Flag, nullptr};
    if (posix_spawn(&Child, Self, &Actions, nullptr, Argv, Envp.data()) != 0) {
      std::perror("keyagree_bench: the OpenSSL child");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&Actions);
    close(ToChild[0]);
    close(FromChild[1]);
    Requests = fdopen(ToChild[1], "w");
    Answers = fdopen(FromChild[0], "r");
  }
  ~OpensslPeer() {
    std::fclose(Requests);
    std::fclose(Answers);
    waitpid(Child, nullptr, 0);
  }
  // Nanoseconds that Count multiplications took in the child.
  double Multiply(int Count) {
    double Ns = 0;
    if (std::fprintf(Requests, "%d\n", Count) < 0 || std::fflush(Requests) != 0 ||
        std::fscanf(Answers, "%lf", &Ns) != 1) {
      std::fprintf(stderr, "keyagree_bench: the OpenSSL child stopped answering\n");
      std::exit(1);
    }
    return Ns;
  }

private:
  pid_t Child = 0;
  FILE *Requests = nullptr;
  FILE *Answers = nullptr;
};

// The child's side: EC_POINT_mul of the generator by a random 128-bit
// scalar, Count times per request, until the requests end.
int RunOpensslPeer() {
  EC_GROUP *Group = EC_GROUP_new_by_curve_name(NID_sect131r1);
  BN_CTX *Ctx = BN_CTX_new();
  EC_POINT *R = EC_POINT_new(Group);
  BIGNUM *K = BN_new();
  BN_rand(K, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  const EC_POINT *G = EC_GROUP_get0_generator(Group);
  int Count;
  while (std::scanf("%d", &Count) == 1) {
    timespec Start;
    timespec End;
    clock_gettime(CLOCK_MONOTONIC, &Start);
    for (int I = 0; I < Count; I++) {
      EC_POINT_mul(Group, R, nullptr, G, K, Ctx);
    }
    clock_gettime(CLOCK_MONOTONIC, &End);
    std::printf("%.1f\n", (End.tv_sec - Start.tv_sec) * 1e9 + (End.tv_nsec - Start.tv_nsec));
    std::fflush(stdout);
  }
  BN_free(K);
  EC_POINT_free(R);
  BN_CTX_free(Ctx);
  EC_GROUP_free(Group);
  return 0;
}

void BM_OpensslPointMul(benchmark::State &State, OpensslPeer *Peer) {
  for (auto _ : State) {
    State.SetIterationTime(Peer->Multiply(1) * 1e-9);
  }
}

#ifdef ECSMM_HAVE_GF2X
void BM_Gf2xFieldMul(benchmark::State &State) {
  std::mt19937_64 Rng(1);
  GF131_ELEMENT A = RandomElement(Rng);
  const GF131_ELEMENT B = RandomElement(Rng);
  for (auto _ : State) {
    bench::Gf2xFieldMul(&A, &A, &B);
    benchmark::DoNotOptimize(A);
  }
}

void BM_Gf2xLadder(benchmark::State &State) {
  std::mt19937_64 Rng(4);
  const GF131_ELEMENT K = RandomElement(Rng, true);
  GF131_ELEMENT R;
  for (auto _ : State) {
    bench::Gf2xLadder(&R, &BasePointX, &K);
    benchmark::DoNotOptimize(R);
  }
}

// The peer must compute what the driver does: x(kG) against OpenSSL's.
bool Gf2xAgreesWithOpenssl() {
  std::mt19937_64 Rng(2026);
  const sim::Element G = sim::OpensslGeneratorX(NID_sect131r1);
  GF131_ELEMENT Gx;
  std::copy(G.begin(), G.end(), Gx.Word);
  for (int I = 0; I < 16; I++) {
    const GF131_ELEMENT K = RandomElement(Rng, true);
    sim::Element Kw;
    std::copy(K.Word, K.Word + 9, Kw.begin());
    const auto Expected = sim::OpensslMultiplyX(NID_sect131r1, G, Kw);
    GF131_ELEMENT R;
    if (!Expected || bench::Gf2xLadder(&R, &Gx, &K) != 0 || !std::equal(R.Word, R.Word + 9, Expected->begin())) {
      return false;
    }
  }
  return true;
}
#endif

// What the figures were taken on: the processor, whether it has the
// carry-less multiply, the build type. In place of Google Benchmark's own
// context, whose "built as DEBUG" warning is about Debian's build of the
// library (its loop around each measured call), not about the code measured.
struct MACHINE {
  std::string Processor;
  bool CarryLessMultiply;
};

MACHINE ThisMachine() {
  MACHINE M{"unknown", __builtin_cpu_supports("pclmul") != 0};
  std::ifstream CpuInfo("/proc/cpuinfo");
  std::string Line;
  while (std::getline(CpuInfo, Line)) {
    if (Line.rfind("model name", 0) == 0 && Line.find(':') != std::string::npos) {
      M.Processor = Line.substr(Line.find(':') + 2);
      break;
    }
  }
  return M;
}

const char *const WithClmul = "carry-less multiply";
const char *const WithoutClmul = "no carry-less multiply";
const char *const ClmulMask = "~0x200000000";

void PrintMachine(FILE *Out, const MACHINE &M) {
  std::fprintf(Out, "Processor: %s; carry-less multiply (PCLMULQDQ): %s. Built %s.\n", M.Processor.c_str(),
               M.CarryLessMultiply ? "yes" : "no", ECSMM_BUILD_TYPE);
  std::fprintf(Out,
               "OpenSSL in two child processes: \"%s\" with OPENSSL_ia32cap unset%s, \"%s\" with "
               "OPENSSL_ia32cap=\"%s\".\n",
               WithClmul, M.CarryLessMultiply ? "" : " (this processor has none: both modes run without it)",
               WithoutClmul, ClmulMask);
}

// Keeps each benchmark's time per iteration (ns) for the closing lines:
// the median of its repetitions when there are several.
class FigureReporter : public benchmark::ConsoleReporter {
public:
  // Colour codes only to a terminal: a reporter of one's own takes no
  // colour setting from --benchmark_color.
  explicit FigureReporter(const MACHINE &M)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), Machine(M) {}
  bool ReportContext(const Context &) override {
    PrintMachine(stdout, Machine);
    std::printf("Google Benchmark's library is Debian's build without NDEBUG (it would warn \"built as DEBUG\"): that is "
                "its loop around each measured call, not the code measured.\n\n");
    return true;
  }
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.run_type == Run::RT_Aggregate && R.aggregate_name != "median") {
        continue;
      }
      // Manually timed runs carry "/manual_time" in their names.
      std::string Name = R.run_name.str();
      const std::string Manual = "/manual_time";
      if (Name.size() > Manual.size() && Name.compare(Name.size() - Manual.size(), Manual.size(), Manual) == 0) {
        Name.resize(Name.size() - Manual.size());
      }
      Times[Name] = R.GetAdjustedRealTime() * Nanoseconds(R.time_unit);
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
  MACHINE Machine;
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
  benchmark::RegisterBenchmark((Target + "/KeyAgreementComputation").c_str(), BM_KeyAgreementComputation<CODE>, Code)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((Target + "/KeyAgreement").c_str(), BM_KeyAgreement<CODE>, Code)
      ->Unit(benchmark::kMicrosecond);
}

std::string Figure(double Ns, bool Micro) {
  char Text[32];
  if (Ns <= 0) {
    return "-";
  }
  std::snprintf(Text, sizeof(Text), Micro ? "%.1f us" : "%.1f ns", Micro ? Ns / 1000 : Ns);
  return Text;
}

std::string Ratio(double Ns, double Reference, int Digits = 2) {
  char Text[16];
  if (Ns <= 0 || Reference <= 0) {
    return "-";
  }
  std::snprintf(Text, sizeof(Text), "%.*f", Digits, Ns / Reference);
  return Text;
}

std::string Count(long N) {
  if (N <= 0) {
    return "-";
  }
  std::string Digits = std::to_string(N);
  for (int I = static_cast<int>(Digits.size()) - 3; I > 0; I -= 3) {
    Digits.insert(static_cast<size_t>(I), ",");
  }
  return Digits;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc == 2 && std::strcmp(Argv[1], "--openssl-peer") == 0) {
    return RunOpensslPeer();
  }
  // --ladder-instructions=IMAGE,HOST: the counts of scripts/ladder-instructions,
  // for the table; scripts/bench passes them.
  long Instructions[2] = {0, 0};
  // The machine is shared and noisy: by default five repetitions of each,
  // interleaved at random so that a busy moment does not land on one
  // target only, and the medians. Flags given on the command line win.
  std::vector<char *> Args = {Argv[0]};
  std::string Defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string &Flag : Defaults) {
    Args.push_back(Flag.data());
  }
  for (int I = 1; I < Argc; I++) {
    if (std::sscanf(Argv[I], "--ladder-instructions=%ld,%ld", &Instructions[0], &Instructions[1]) != 2) {
      Args.push_back(Argv[I]);
    }
  }
  int ArgCount = static_cast<int>(Args.size());
  benchmark::Initialize(&ArgCount, Args.data());
  const MACHINE Machine = ThisMachine();
#ifdef ECSMM_HAVE_GF2X
  if (!Gf2xAgreesWithOpenssl()) {
    std::fprintf(stderr, "keyagree_bench: the gf2x ladder disagrees with OpenSSL's x(kG)\n");
    return 1;
  }
#endif
  OpensslPeer Clmul(nullptr);
  OpensslPeer NoClmul(ClmulMask);
  RegisterTarget("image", &Image());
  RegisterTarget("host", &Host);
  benchmark::RegisterBenchmark("host/RunEcKeyAgreement", BM_RunEcKeyAgreement)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("OpenSSL/EC_POINT_mul/clmul", BM_OpensslPointMul, &Clmul)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("OpenSSL/EC_POINT_mul/no-clmul", BM_OpensslPointMul, &NoClmul)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
#ifdef ECSMM_HAVE_GF2X
  benchmark::RegisterBenchmark("gf2x/FieldMul", BM_Gf2xFieldMul);
  benchmark::RegisterBenchmark("gf2x/Ladder", BM_Gf2xLadder)->Unit(benchmark::kMicrosecond);
#endif
  FigureReporter Reporter(Machine);
  benchmark::RunSpecifiedBenchmarks(&Reporter);

  const auto Ns = [&](const std::string &Name) { return Reporter.Ns(Name); };
  const struct {
    const char *Mode;
    double Ns;
  } Openssl[] = {{WithClmul, Ns("OpenSSL/EC_POINT_mul/clmul")}, {WithoutClmul, Ns("OpenSSL/EC_POINT_mul/no-clmul")}};
  const auto &Median = Ns;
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
      {"key agreement, computation alone (generator and two ladders)", "KeyAgreementComputation", true},
      {"key agreement as the runner plays it (`GenerateScalar` and two ladders)", "KeyAgreement", true},
  };
  // The figures table, between markers that scripts/bench --update-docs
  // finds in docs/figures.md.
  std::printf("\n<!-- keyagree_bench: begin -->\n");
  PrintMachine(stdout, Machine);
  std::printf("\n| figure | image | host build |\n|---|---|---|\n");
  for (const auto &Row : Rows) {
    std::printf("| %s | %s | %s |\n", Row.Label, Figure(Median(std::string("image/") + Row.Name), Row.Micro).c_str(),
                Figure(Median(std::string("host/") + Row.Name), Row.Micro).c_str());
  }
  for (const auto &O : Openssl) {
    std::printf("| OpenSSL `EC_POINT_mul` (sect131r1, %s) | %s | |\n", O.Mode, Figure(O.Ns, true).c_str());
  }
  for (const auto &O : Openssl) {
    std::printf("| ladder / OpenSSL (%s) | %s | %s |\n", O.Mode, Ratio(Median("image/MontgomeryLadder"), O.Ns).c_str(),
                Ratio(Median("host/MontgomeryLadder"), O.Ns).c_str());
  }
  for (const auto &O : Openssl) {
    std::printf("| key agreement, computation alone / OpenSSL (%s) | %s | %s |\n", O.Mode,
                Ratio(Median("image/KeyAgreementComputation"), O.Ns).c_str(),
                Ratio(Median("host/KeyAgreementComputation"), O.Ns).c_str());
    std::printf("| key agreement as the runner plays it / OpenSSL (%s) | %s | %s |\n", O.Mode,
                Ratio(Median("image/KeyAgreement"), O.Ns).c_str(), Ratio(Median("host/KeyAgreement"), O.Ns).c_str());
  }
#ifdef ECSMM_HAVE_GF2X
  const double Gf2xLadder = Median("gf2x/Ladder");
  std::printf("| gf2x `gf2x_mul3` field multiply, its ladder (SSE-free peer) | %s, %s | |\n",
              Figure(Median("gf2x/FieldMul"), false).c_str(), Figure(Gf2xLadder, true).c_str());
  std::printf("| ladder / gf2x ladder | %s | %s |\n", Ratio(Median("image/MontgomeryLadder"), Gf2xLadder).c_str(),
              Ratio(Median("host/MontgomeryLadder"), Gf2xLadder).c_str());
#else
  const double Gf2xLadder = 0;
#endif
  std::printf("| `EcSmm.efi` | %zu bytes | |\n", Image().FileSize());
  std::printf("| instructions per ladder (`scripts/ladder-instructions`) | %s | %s |\n", Count(Instructions[0]).c_str(),
              Count(Instructions[1]).c_str());
  std::printf("<!-- keyagree_bench: end -->\n\n");

  for (const char *Target : {"image", "host"}) {
    const std::string T = Target;
    for (const auto &O : Openssl) {
      std::printf("%s: ladder / OpenSSL (%s) ratio %s\n", Target, O.Mode,
                  Ratio(Median(T + "/MontgomeryLadder"), O.Ns, 3).c_str());
      std::printf("%s: key agreement, computation alone / OpenSSL (%s) ratio %s\n", Target, O.Mode,
                  Ratio(Median(T + "/KeyAgreementComputation"), O.Ns, 3).c_str());
      std::printf("%s: key agreement as the runner plays it / OpenSSL (%s) ratio %s\n", Target, O.Mode,
                  Ratio(Median(T + "/KeyAgreement"), O.Ns, 3).c_str());
    }
    std::printf("%s: ladder / gf2x ladder ratio %s\n", Target, Ratio(Median(T + "/MontgomeryLadder"), Gf2xLadder, 3).c_str());
  }
  std::printf("image: instructions per ladder %s\n", Count(Instructions[0]).c_str());

  // The goals, each from this run.
  const double Ladder = Median("image/MontgomeryLadder");
  const struct {
    const char *What;
    double Value;
    double Limit;
  } Goals[] = {
      {"image ladder / OpenSSL (no carry-less multiply)", Ladder / Openssl[1].Ns, 0.19},
      {"image ladder / OpenSSL (carry-less multiply)", Ladder / Openssl[0].Ns, 0.34},
      {"image ladder / gf2x ladder", Gf2xLadder > 0 ? Ladder / Gf2xLadder : 0, 0.45},
      {"image instructions per ladder", static_cast<double>(Instructions[0]), 410000},
      {"image key agreement, computation alone / OpenSSL (carry-less multiply)",
       Median("image/KeyAgreementComputation") / Openssl[0].Ns, 0.80},
  };
  for (const auto &G : Goals) {
    const bool Known = G.Value > 0 && G.Value == G.Value;
    std::printf("goal: %s <= %g: %s%s\n", G.What, G.Limit,
                Known ? (G.Limit > 1 ? Count(static_cast<long>(G.Value)) : Ratio(G.Value, 1, 3)).c_str() : "not measured",
                Known ? (G.Value <= G.Limit ? ", met" : ", missed") : "");
  }
  benchmark::Shutdown();
  return 0;
}
