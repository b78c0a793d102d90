#include "Progress.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <sys/prctl.h>

namespace ecsmmsim {

Progress::Progress() : Watcher(&Progress::Watch, this) {}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Done = true;
  }
  Wake.notify_one();
  Watcher.join();
}

// The watcher reads only the step pointer, never the simulated machine,
// which the playing thread owns.
void Progress::Watch() {
  // A thread inherits its creator's TSC setting, and the image runner makes
  // rdtsc fault while the image runs: this thread's clock must not.
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  const auto Began = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> Guard(Lock);
  while (!Wake.wait_for(Guard, std::chrono::seconds(IntervalSeconds), [this] { return Done; })) {
    const Step *S = Current.load(std::memory_order_acquire);
    if (S == nullptr) {
      continue;
    }
    std::string Command;
    for (const std::string &W : S->Words) {
      Command += (Command.empty() ? "" : " ") + W;
    }
    const auto Seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Began).count();
    std::fprintf(stderr, "ecsmm-sim: %lld s of wall time, playing %s:%d: %s\n", static_cast<long long>(Seconds),
                 S->File.c_str(), S->Line, Command.c_str());
  }
}

} // namespace ecsmmsim
