// Helpers shared by the test suites.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/Machine.h"

namespace test {

// One port access as the tests spell it: direction, port, value.
struct PortOp {
  char Dir; // 'R' or 'W'
  uint16_t Port;
  uint32_t Value;
  bool operator==(const PortOp &) const = default;
};

inline std::vector<PortOp> PortOps(const sim::Machine &M, sim::Route Via, bool SkipTimer = true) {
  std::vector<PortOp> Out;
  for (const sim::Access &A : M.Trace) {
    if (A.Via != Via || (SkipTimer && A.Address == sim::PmTimerPort)) {
      continue;
    }
    Out.push_back({A.Dir == sim::Direction::Read ? 'R' : 'W', static_cast<uint16_t>(A.Address),
                   static_cast<uint32_t>(A.Value)});
  }
  return Out;
}

// Table cases print as their name in test listings.
template <typename T>
  requires requires(const T &C) { C.Name; }
void PrintTo(const T &C, std::ostream *Os) {
  *Os << C.Name;
}

} // namespace test
