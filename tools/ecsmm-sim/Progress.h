// A long run (a slow EC, long waits) says where it is: every few seconds of
// wall time, a line on stderr naming the scenario line being played.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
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
  // The step now being played.
  void At(const Step &S) { Current.store(&S, std::memory_order_release); }

private:
  void Watch();
  std::atomic<const Step *> Current{nullptr};
  std::mutex Lock;
  std::condition_variable Wake;
  bool Done = false;
  std::thread Watcher;
};

} // namespace ecsmmsim
