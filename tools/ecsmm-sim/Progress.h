// A long run (a slow EC, long waits) says where it is: every few seconds of
// wall time, a line on stderr naming the scenario line being played. A
// campaign (many short runs) keeps one watcher for all of them and labels
// each run; the runs' own watchers then only report their step to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Scenario.h"

namespace ecsmmsim {

class Progress {
public:
  static constexpr int IntervalSeconds = 5;
  Progress();
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  // The step now being played (kept until the next one or the end of this
  // watcher).
  void At(const Step &S);
  // What the lines name before the step: a campaign's run.
  void Label(const std::string &Text);
  // A campaign's run NUMBER of TOTAL: "CAMPAIGN run N of T, WHAT", and from
  // the second run on the time the rest takes at the pace so far.
  void Run(const std::string &Campaign, unsigned Number, unsigned Total, const std::string &What);

private:
  void Watch();
  std::string TimeLeft(double Spent) const;
  // The watcher that prints: this one, or the campaign's that was live when
  // this one began.
  Progress *Printer;
  std::mutex Lock;
  const Step *Current = nullptr;
  std::string Text;
  unsigned RunsDone = 0;
  unsigned RunsLeft = 0;
  std::condition_variable Wake;
  bool Done = false;
  std::chrono::steady_clock::time_point Began = std::chrono::steady_clock::now();
  std::thread Watcher;
};

} // namespace ecsmmsim
