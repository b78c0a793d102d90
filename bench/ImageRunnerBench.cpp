// What running the shipped image costs next to the host build: a whole boot
// (start-up with its key agreement), and one EC RAM read through the
// protocol, whose mailbox uses the processor's own port instructions. On
// the image each of those is a trap (a signal, a trampoline and a full
// register restore); SmmIo accesses are calls into the firmware model on
// both targets.

#include <benchmark/benchmark.h>

#include "fixture/Platform.h"

namespace {

sim::PlatformOptions On(sim::TargetKind Target) {
  sim::PlatformOptions Options;
  Options.Target = Target;
  return Options;
}

void BM_Boot(benchmark::State &State, sim::TargetKind Target) {
  for (auto _ : State) {
    sim::Platform P(On(Target));
    benchmark::DoNotOptimize(P.Boot());
  }
}

void BM_ReadRam(benchmark::State &State, sim::TargetKind Target) {
  sim::Platform P(On(Target));
  P.Boot();
  EC_SMM_PROTOCOL *Ec = P.Protocol();
  size_t Accesses = 0;
  for (auto _ : State) {
    const size_t Before = P.M.Trace.size();
    benchmark::DoNotOptimize(Ec->ReadRam(Ec, 0x46));
    Accesses += P.M.Trace.size() - Before;
    // The logs grow without bound otherwise.
    P.M.Trace.clear();
    P.M.Events.clear();
    P.Ec.Seen.RamLog.clear();
  }
  State.counters["accesses/read"] = benchmark::Counter(static_cast<double>(Accesses) / State.iterations());
}

BENCHMARK_CAPTURE(BM_Boot, Host, sim::TargetKind::Host)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Boot, Image, sim::TargetKind::Image)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadRam, Host, sim::TargetKind::Host)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadRam, Image, sim::TargetKind::Image)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
