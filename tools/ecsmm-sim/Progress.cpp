#include "Progress.h"

#include <chrono>
#include <cstdio>

#include <sys/prctl.h>

namespace ecsmmsim {

namespace {
// The outermost live watcher; only the playing thread makes and ends them.
Progress *Outermost = nullptr;
} // namespace

Progress::Progress() : Printer(Outermost != nullptr ? Outermost : this) {
  if (Printer == this) {
    Outermost = this;
    Watcher = std::thread(&Progress::Watch, this);
  }
}

Progress::~Progress() {
  if (Printer != this) {
    std::lock_guard<std::mutex> Guard(Printer->Lock);
    Printer->Current = nullptr; // the step dies with its scenario
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(Lock);
    Done = true;
  }
  Wake.notify_one();
  Watcher.join();
  Outermost = nullptr;
}

void Progress::At(const Step &S) {
  std::lock_guard<std::mutex> Guard(Printer->Lock);
  Printer->Current = &S;
}

void Progress::Label(const std::string &T) {
  std::lock_guard<std::mutex> Guard(Printer->Lock);
  Printer->Text = T;
  Printer->Current = nullptr;
}

void Progress::Run(const std::string &Campaign, unsigned Number, unsigned Total, const std::string &What) {
  std::string T = Campaign + " run " + std::to_string(Number) + " of " + std::to_string(Total) + ", " + What;
  if (Number > 1) {
    const double Spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
    const double Left = Spent / (Number - 1) * (Total - Number + 1);
    T += Left < 120 ? " (about " + std::to_string(static_cast<long long>(Left)) + " s left at this pace)"
                    : " (about " + std::to_string(static_cast<long long>(Left / 60)) + " min left at this pace)";
  }
  Label(T);
}

// The watcher reads only the label and the step, under the lock, never the
// simulated machine, which the playing thread owns.
void Progress::Watch() {
  // A thread inherits its creator's TSC setting, and the image runner makes
  // rdtsc fault while the image runs: this thread's clock must not.
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  std::unique_lock<std::mutex> Guard(Lock);
  while (!Wake.wait_for(Guard, std::chrono::seconds(IntervalSeconds), [this] { return Done; })) {
    if (Current == nullptr && Text.empty()) {
      continue;
    }
    std::string Line = Text;
    if (Current != nullptr) {
      std::string Command;
      for (const std::string &W : Current->Words) {
        Command += (Command.empty() ? "" : " ") + W;
      }
      Line += (Line.empty() ? "" : ", ") + ("playing " + Current->File + ":" + std::to_string(Current->Line) + ": " +
                                            Command);
    }
    const auto Seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Began).count();
    std::fprintf(stderr, "ecsmm-sim: %lld s of wall time, %s\n", static_cast<long long>(Seconds), Line.c_str());
  }
}

} // namespace ecsmmsim
