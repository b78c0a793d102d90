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
  Printer->RunsDone = 0;
  Printer->Current = nullptr;
}

void Progress::Run(const std::string &Campaign, unsigned Number, unsigned Total, const std::string &What) {
  std::lock_guard<std::mutex> Guard(Printer->Lock);
  Printer->Text = Campaign + " run " + std::to_string(Number) + " of " + std::to_string(Total) + ", " + What;
  Printer->RunsDone = Number - 1;
  Printer->RunsLeft = Total - Number + 1;
  Printer->Current = nullptr;
}

// At the pace so far: the time spent over the runs done, times the runs left
// (the current one among them), so a long run makes the estimate grow.
std::string Progress::TimeLeft(double Spent) const {
  if (RunsDone == 0) {
    return "";
  }
  const double Left = Spent / RunsDone * RunsLeft;
  return Left < 120 ? " (about " + std::to_string(static_cast<long long>(Left)) + " s left at this pace)"
                    : " (about " + std::to_string(static_cast<long long>(Left / 60)) + " min left at this pace)";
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
    const double Spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
    std::string Line = Text + TimeLeft(Spent);
    if (Current != nullptr) {
      std::string Command;
      for (const std::string &W : Current->Words) {
        Command += (Command.empty() ? "" : " ") + W;
      }
      Line += (Line.empty() ? "" : ", ") + ("playing " + Current->File + ":" + std::to_string(Current->Line) + ": " +
                                            Command);
    }
    std::fprintf(stderr, "ecsmm-sim: %lld s of wall time, %s\n", static_cast<long long>(Spent), Line.c_str());
  }
}

} // namespace ecsmmsim
