// The key agreement's cost beside its peers, in one run: the shipped
// image's own code (a mapped copy, called at the addresses of its link map),
// the host build of the same sources, OpenSSL's scalar multiplication on
// sect131r1 with and without the processor's carry-less multiply, and gf2x's
// multiply through the same ladder formulas. It closes with the figures
// table and one line per figure, "<target>: <what> / <peer> ratio <r>",
// for scripts to read, then the goals.
//
// The machine is shared, and its load moves while the benchmark runs: every
// figure is measured in short batches (about a millisecond each), one batch
// of each in turn per round, so that the two terms of a ratio are measured
// a few milliseconds apart, under the same load. A ratio is taken in each
// round; the figures are the medians over the rounds, with the spread of
// the middle half (the first to the third quartile) beside each ratio. The
// 1-minute load average is read before and after.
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
#include <algorithm>
#include <ctime>
#include <functional>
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

// One batch of Count calls; each returns the nanoseconds the batch took.
double Now() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return T.tv_sec * 1e9 + T.tv_nsec;
}

template <typename CODE> double TimeMul(const CODE *Code, long Count) {
  static std::mt19937_64 Rng(1);
  GF131_ELEMENT A = RandomElement(Rng);
  const GF131_ELEMENT B = RandomElement(Rng);
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Code->Mul(&A, &A, &B);
    benchmark::DoNotOptimize(A);
  }
  return Now() - Start;
}

template <typename CODE> double TimeSquare(const CODE *Code, long Count) {
  static std::mt19937_64 Rng(2);
  GF131_ELEMENT A = RandomElement(Rng);
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Code->Square(&A, &A);
    benchmark::DoNotOptimize(A);
  }
  return Now() - Start;
}

template <typename CODE> double TimeInvert(const CODE *Code, long Count) {
  static std::mt19937_64 Rng(3);
  GF131_ELEMENT A = RandomElement(Rng);
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Code->Invert(&A, &A);
    benchmark::DoNotOptimize(A);
  }
  return Now() - Start;
}

template <typename CODE> double TimeLadder(const CODE *Code, long Count) {
  static std::mt19937_64 Rng(4);
  const GF131_ELEMENT K = RandomElement(Rng, true);
  GF131_ELEMENT R;
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Code->Ladder(&R, Code->BasePointX, &K);
    benchmark::DoNotOptimize(R);
  }
  return Now() - Start;
}

template <typename CODE> double TimeGenerateScalar(const CODE *Code, long Count) {
  UseMachine();
  GF131_ELEMENT K;
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Code->GenerateScalar(K.Word);
    benchmark::DoNotOptimize(K);
  }
  return Now() - Start;
}

// GenerateScalar's generator work alone: eight seedings and draws, with
// the counter readings replaced by a running value.
template <typename CODE> double TimeScalarGenerator(const CODE *Code, long Count) {
  static UINT32 Seed = 0x9E3779B9u;
  GF131_ELEMENT K = {};
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    for (UINTN J = 0; J < 8; J++) {
      Code->Srandom(Seed += 0x10001u);
      K.Word[J] = static_cast<UINT16>(Code->Random());
    }
    benchmark::DoNotOptimize(K);
  }
  return Now() - Start;
}

template <typename CODE> double TimeKeyAgreement(const CODE *Code, long Count) {
  UseMachine();
  GF131_ELEMENT K;
  GF131_ELEMENT PublicX;
  GF131_ELEMENT SharedX;
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Code->GenerateScalar(K.Word);
    benchmark::DoNotOptimize(Code->Ladder(&PublicX, Code->BasePointX, &K));
    benchmark::DoNotOptimize(Code->Ladder(&SharedX, Code->EcPublicX, &K));
  }
  return Now() - Start;
}

// The same exchange's computation alone: the generator's eight seedings and
// draws from a running value, and the two ladders.
template <typename CODE> double TimeKeyAgreementComputation(const CODE *Code, long Count) {
  static UINT32 Seed = 0x9E3779B9u;
  GF131_ELEMENT K = {};
  GF131_ELEMENT PublicX;
  GF131_ELEMENT SharedX;
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    for (UINTN J = 0; J < 8; J++) {
      Code->Srandom(Seed += 0x10001u);
      K.Word[J] = static_cast<UINT16>(Code->Random());
    }
    benchmark::DoNotOptimize(Code->Ladder(&PublicX, Code->BasePointX, &K));
    benchmark::DoNotOptimize(Code->Ladder(&SharedX, Code->EcPublicX, &K));
  }
  return Now() - Start;
}

// Software SMI 0x78 on the image, as the runner plays it: the handler of
// the mapped copy, with the exchange asked for each time (the window's flag
// cleared).
double TimeKeyAgreementSmi(long Count) {
  UseMachine();
  sim::Machine &M = *sim::ActiveMachine();
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    M.Window[0x3A0] = 0;
    Image().KeyAgreementSmi(nullptr, nullptr);
  }
  return Now() - Start;
}

// The runner's cost of one trapped window access: a byte read on the image.
// A counter read's is what GenerateScalar's eight add to the generator's
// work alone.
double TimeWindowTrap(long Count) {
  UseMachine();
  UINT8 Value = 0;
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    Image().WindowRead8(0x3A0, &Value);
    benchmark::DoNotOptimize(Value);
  }
  return Now() - Start;
}

// The accesses of one such SMI that the runner traps and emulates, from its
// trace: the window's and the counter's (SmmIo is a call on both targets).
struct SMI_TRAPS {
  long Window = 0;
  long Counter = 0;
};

SMI_TRAPS KeyAgreementSmiTraps() {
  UseMachine();
  sim::Machine &M = *sim::ActiveMachine();
  M.Trace.clear();
  M.Recording = true;
  M.Window[0x3A0] = 0;
  Image().KeyAgreementSmi(nullptr, nullptr);
  M.Recording = false;
  SMI_TRAPS Traps;
  for (const sim::Access &A : M.Trace) {
    Traps.Window += A.Via == sim::Route::Memory;
    Traps.Counter += A.Via == sim::Route::Tsc;
  }
  M.Trace.clear();
  return Traps;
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

#ifdef ECSMM_HAVE_GF2X
double TimeGf2xFieldMul(long Count) {
  static std::mt19937_64 Rng(1);
  GF131_ELEMENT A = RandomElement(Rng);
  const GF131_ELEMENT B = RandomElement(Rng);
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    bench::Gf2xFieldMul(&A, &A, &B);
    benchmark::DoNotOptimize(A);
  }
  return Now() - Start;
}

double TimeGf2xLadder(long Count) {
  static std::mt19937_64 Rng(4);
  const GF131_ELEMENT K = RandomElement(Rng, true);
  GF131_ELEMENT R;
  const double Start = Now();
  for (long I = 0; I < Count; I++) {
    bench::Gf2xLadder(&R, &BasePointX, &K);
    benchmark::DoNotOptimize(R);
  }
  return Now() - Start;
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

// One measured figure: a batch of Count calls timed per round, and the
// nanoseconds per call of every round.
struct FIGURE {
  std::string Name;
  std::function<double(long)> Batch;
  long Count = 1;
  std::vector<double> Ns;
};

// The batch size that takes about Target nanoseconds, from batches of
// growing size (the first calls, a warm-up, not counted).
long Calibrate(const std::function<double(long)> &Batch, double Target) {
  long Count = 1;
  for (;;) {
    const double Ns = Batch(Count);
    if (Ns >= Target / 4 || Count >= (1L << 24)) {
      return std::max(1L, static_cast<long>(Count * Target / std::max(Ns, 1.0)));
    }
    Count *= 4;
  }
}

double Quantile(std::vector<double> V, double Q) {
  if (V.empty()) {
    return 0;
  }
  std::sort(V.begin(), V.end());
  const double At = Q * static_cast<double>(V.size() - 1);
  const size_t Low = static_cast<size_t>(At);
  const size_t High = std::min(Low + 1, V.size() - 1);
  return V[Low] + (V[High] - V[Low]) * (At - static_cast<double>(Low));
}

double LoadAverage() {
  double Load = -1;
  if (FILE *F = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(F, "%lf", &Load) != 1) {
      Load = -1;
    }
    std::fclose(F);
  }
  return Load;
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

template <typename CODE> void AddTarget(std::vector<FIGURE> &Figures, const std::string &Target, const CODE *Code) {
  Figures.push_back({Target + "/Gf131Mul", [Code](long N) { return TimeMul(Code, N); }});
  Figures.push_back({Target + "/Gf131Square", [Code](long N) { return TimeSquare(Code, N); }});
  Figures.push_back({Target + "/Gf131Invert", [Code](long N) { return TimeInvert(Code, N); }});
  Figures.push_back({Target + "/MontgomeryLadder", [Code](long N) { return TimeLadder(Code, N); }});
  Figures.push_back({Target + "/GenerateScalar", [Code](long N) { return TimeGenerateScalar(Code, N); }});
  Figures.push_back({Target + "/ScalarGenerator", [Code](long N) { return TimeScalarGenerator(Code, N); }});
  Figures.push_back({Target + "/KeyAgreementComputation", [Code](long N) { return TimeKeyAgreementComputation(Code, N); }});
  Figures.push_back({Target + "/KeyAgreement", [Code](long N) { return TimeKeyAgreement(Code, N); }});
}

// A ratio over the rounds, both terms from the same round: the median and
// the first and third quartiles.
struct RATIO {
  double Median = 0;
  double Q1 = 0;
  double Q3 = 0;
};

std::string Shown(const RATIO &R) {
  if (R.Median <= 0) {
    return "-";
  }
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%.3f (%.3f-%.3f)", R.Median, R.Q1, R.Q3);
  return Text;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc == 2 && std::strcmp(Argv[1], "--openssl-peer") == 0) {
    return RunOpensslPeer();
  }
  // --ladder-instructions=IMAGE,HOST: the counts of scripts/ladder-instructions,
  // for the table; scripts/bench passes them. --rounds=N: the rounds (100 by
  // default); --batch-us=N: a batch's length (1000 by default).
  long Instructions[2] = {0, 0};
  int Rounds = 100;
  double BatchNs = 1e6;
  for (int I = 1; I < Argc; I++) {
    double BatchUs = 0;
    if (std::sscanf(Argv[I], "--ladder-instructions=%ld,%ld", &Instructions[0], &Instructions[1]) == 2 ||
        std::sscanf(Argv[I], "--rounds=%d", &Rounds) == 1) {
      continue;
    }
    if (std::sscanf(Argv[I], "--batch-us=%lf", &BatchUs) == 1 && BatchUs > 0) {
      BatchNs = BatchUs * 1e3;
      continue;
    }
    std::fprintf(stderr, "keyagree_bench: unknown argument '%s' (--rounds=N, --batch-us=N, --ladder-instructions=I,H)\n",
                 Argv[I]);
    return 2;
  }
  Rounds = std::max(Rounds, 1);
  const MACHINE Machine = ThisMachine();
#ifdef ECSMM_HAVE_GF2X
  if (!Gf2xAgreesWithOpenssl()) {
    std::fprintf(stderr, "keyagree_bench: the gf2x ladder disagrees with OpenSSL's x(kG)\n");
    return 1;
  }
#endif
  OpensslPeer Clmul(nullptr);
  OpensslPeer NoClmul(ClmulMask);
  std::vector<FIGURE> Figures;
  AddTarget(Figures, "image", &Image());
  AddTarget(Figures, "host", &Host);
  Figures.push_back({"image/KeyAgreementSmi", TimeKeyAgreementSmi});
  Figures.push_back({"image/WindowTrap", TimeWindowTrap});
  Figures.push_back({"OpenSSL/clmul", [&Clmul](long N) { return Clmul.Multiply(static_cast<int>(N)); }});
  Figures.push_back({"OpenSSL/no-clmul", [&NoClmul](long N) { return NoClmul.Multiply(static_cast<int>(N)); }});
#ifdef ECSMM_HAVE_GF2X
  Figures.push_back({"gf2x/FieldMul", TimeGf2xFieldMul});
  Figures.push_back({"gf2x/Ladder", TimeGf2xLadder});
#endif
  const SMI_TRAPS SmiTraps = KeyAgreementSmiTraps();
  for (FIGURE &F : Figures) {
    F.Count = Calibrate(F.Batch, BatchNs);
  }
  const double LoadBefore = LoadAverage();
  // Each round measures every figure once, in an order turned by one each
  // round, so that no figure always follows the same one.
  for (int Round = 0; Round < Rounds; Round++) {
    for (size_t K = 0; K < Figures.size(); K++) {
      FIGURE &F = Figures[(K + static_cast<size_t>(Round)) % Figures.size()];
      F.Ns.push_back(F.Batch(F.Count) / static_cast<double>(F.Count));
    }
  }
  const double LoadAfter = LoadAverage();
  std::map<std::string, const FIGURE *> ByName;
  for (const FIGURE &F : Figures) {
    ByName[F.Name] = &F;
  }
  const auto Median = [&](const std::string &Name) {
    const auto It = ByName.find(Name);
    return It == ByName.end() ? 0.0 : Quantile(It->second->Ns, 0.5);
  };
  const auto RatioOf = [&](const std::string &Name, const std::string &Peer) {
    RATIO R;
    const auto A = ByName.find(Name);
    const auto B = ByName.find(Peer);
    if (A == ByName.end() || B == ByName.end()) {
      return R;
    }
    std::vector<double> V;
    for (size_t I = 0; I < A->second->Ns.size(); I++) {
      V.push_back(A->second->Ns[I] / B->second->Ns[I]);
    }
    R.Median = Quantile(V, 0.5);
    R.Q1 = Quantile(V, 0.25);
    R.Q3 = Quantile(V, 0.75);
    return R;
  };

  // Software SMI 0x78's residency, per round: its time less what the runner
  // spends on its trapped accesses, at the same round's cost of each kind.
  std::vector<double> Residency;
  std::vector<double> CounterTrapNs;
  {
    const FIGURE &Smi = *ByName.at("image/KeyAgreementSmi");
    const FIGURE &Window = *ByName.at("image/WindowTrap");
    const FIGURE &Generate = *ByName.at("image/GenerateScalar");
    const FIGURE &Generator = *ByName.at("image/ScalarGenerator");
    for (size_t I = 0; I < Smi.Ns.size(); I++) {
      CounterTrapNs.push_back((Generate.Ns[I] - Generator.Ns[I]) / 8);
      Residency.push_back(Smi.Ns[I] - static_cast<double>(SmiTraps.Window) * Window.Ns[I] -
                          static_cast<double>(SmiTraps.Counter) * CounterTrapNs.back());
    }
  }
  const double ResidencyNs = Quantile(Residency, 0.5);
  const struct {
    const char *Mode;
    const char *Name;
  } Openssl[] = {{WithClmul, "OpenSSL/clmul"}, {WithoutClmul, "OpenSSL/no-clmul"}};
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
  char When[32];
  const time_t Clock = time(nullptr);
  std::strftime(When, sizeof(When), "%Y-%m-%d %H:%M UTC", gmtime(&Clock));
  std::printf("<!-- keyagree_bench: begin -->\n");
  PrintMachine(stdout, Machine);
  std::printf("Run %s, the machine's 1-minute load average %.1f before and %.1f after (%ld processors); %d rounds of "
              "%.1f ms batches, medians; each ratio's median over the rounds, its first to third quartile in "
              "brackets.\n",
              When, LoadBefore, LoadAfter, sysconf(_SC_NPROCESSORS_ONLN), Rounds, BatchNs / 1e6);
  std::printf("\n| figure | image | host build |\n|---|---|---|\n");
  for (const auto &Row : Rows) {
    std::printf("| %s | %s | %s |\n", Row.Label, Figure(Median(std::string("image/") + Row.Name), Row.Micro).c_str(),
                Figure(Median(std::string("host/") + Row.Name), Row.Micro).c_str());
  }
  for (const auto &O : Openssl) {
    std::printf("| OpenSSL `EC_POINT_mul` (sect131r1, %s) | %s | |\n", O.Mode, Figure(Median(O.Name), true).c_str());
  }
  for (const auto &O : Openssl) {
    std::printf("| ladder / OpenSSL (%s) | %s | %s |\n", O.Mode, Shown(RatioOf("image/MontgomeryLadder", O.Name)).c_str(),
                Shown(RatioOf("host/MontgomeryLadder", O.Name)).c_str());
  }
  for (const auto &O : Openssl) {
    std::printf("| key agreement, computation alone / OpenSSL (%s) | %s | %s |\n", O.Mode,
                Shown(RatioOf("image/KeyAgreementComputation", O.Name)).c_str(),
                Shown(RatioOf("host/KeyAgreementComputation", O.Name)).c_str());
    std::printf("| key agreement as the runner plays it / OpenSSL (%s) | %s | %s |\n", O.Mode,
                Shown(RatioOf("image/KeyAgreement", O.Name)).c_str(), Shown(RatioOf("host/KeyAgreement", O.Name)).c_str());
  }
#ifdef ECSMM_HAVE_GF2X
  std::printf("| gf2x `gf2x_mul3` field multiply, its ladder (SSE-free peer) | %s, %s | |\n",
              Figure(Median("gf2x/FieldMul"), false).c_str(), Figure(Median("gf2x/Ladder"), true).c_str());
  std::printf("| ladder / gf2x ladder | %s | %s |\n", Shown(RatioOf("image/MontgomeryLadder", "gf2x/Ladder")).c_str(),
              Shown(RatioOf("host/MontgomeryLadder", "gf2x/Ladder")).c_str());
#endif
  std::printf("| software SMI 0x78 (`KeyAgreementSmiHandler`) as the runner plays it | %s | |\n",
              Figure(Median("image/KeyAgreementSmi"), true).c_str());
  std::printf("| the runner's cost of one trapped access: a window byte, the counter | %s, %s | |\n",
              Figure(Median("image/WindowTrap"), true).c_str(), Figure(Quantile(CounterTrapNs, 0.5), true).c_str());
  std::printf("| software SMI 0x78's residency, its %ld window and %ld counter accesses' trap cost taken out (guidance: "
              "150 us) | %s | |\n",
              SmiTraps.Window, SmiTraps.Counter, Figure(ResidencyNs, true).c_str());
  std::printf("| `Gf131Invert`, image / host build | %s | |\n", Shown(RatioOf("image/Gf131Invert", "host/Gf131Invert")).c_str());
  std::printf("| `EcSmm.efi` | %zu bytes | |\n", Image().FileSize());
  std::printf("| instructions per ladder (`scripts/ladder-instructions`) | %s | %s |\n", Count(Instructions[0]).c_str(),
              Count(Instructions[1]).c_str());
  std::printf("<!-- keyagree_bench: end -->\n\n");

  for (const char *Target : {"image", "host"}) {
    const std::string T = Target;
    for (const auto &O : Openssl) {
      std::printf("%s: ladder / OpenSSL (%s) ratio %.3f\n", Target, O.Mode, RatioOf(T + "/MontgomeryLadder", O.Name).Median);
      std::printf("%s: key agreement, computation alone / OpenSSL (%s) ratio %.3f\n", Target, O.Mode,
                  RatioOf(T + "/KeyAgreementComputation", O.Name).Median);
      std::printf("%s: key agreement as the runner plays it / OpenSSL (%s) ratio %.3f\n", Target, O.Mode,
                  RatioOf(T + "/KeyAgreement", O.Name).Median);
    }
    std::printf("%s: ladder / gf2x ladder ratio %.3f\n", Target, RatioOf(T + "/MontgomeryLadder", "gf2x/Ladder").Median);
  }
  std::printf("image: Gf131Invert / host build Gf131Invert ratio %.3f\n",
              RatioOf("image/Gf131Invert", "host/Gf131Invert").Median);
  std::printf("image: instructions per ladder %s\n", Count(Instructions[0]).c_str());
  std::printf("image: software SMI 0x78 residency, trapped accesses taken out, %.1f us\n", ResidencyNs / 1e3);
  std::printf("load: 1-minute average %.1f before, %.1f after\n", LoadBefore, LoadAfter);

  // The goals, each from this run's medians.
  const struct {
    const char *What;
    double Value;
    double Limit;
  } Goals[] = {
      {"image instructions per ladder", static_cast<double>(Instructions[0]), 300000},
      {"image ladder / OpenSSL (no carry-less multiply)", RatioOf("image/MontgomeryLadder", "OpenSSL/no-clmul").Median, 0.16},
      {"image ladder / OpenSSL (carry-less multiply)", RatioOf("image/MontgomeryLadder", "OpenSSL/clmul").Median, 0.27},
      {"image ladder / gf2x ladder", RatioOf("image/MontgomeryLadder", "gf2x/Ladder").Median, 0.22},
      {"image key agreement, computation alone / OpenSSL (carry-less multiply)",
       RatioOf("image/KeyAgreementComputation", "OpenSSL/clmul").Median, 0.60},
      {"image Gf131Invert / host build Gf131Invert", RatioOf("image/Gf131Invert", "host/Gf131Invert").Median, 1.0},
  };
  for (const auto &G : Goals) {
    const bool Known = G.Value > 0 && G.Value == G.Value;
    std::printf("goal: %s <= %g: %s%s\n", G.What, G.Limit,
                Known ? (G.Limit > 1 ? Count(static_cast<long>(G.Value)) : Ratio(G.Value, 1, 3)).c_str() : "not measured",
                Known ? (G.Value <= G.Limit ? ", met" : ", missed") : "");
  }
  return 0;
}
