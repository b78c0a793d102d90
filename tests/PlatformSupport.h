// Helpers of the suites that run the driver on the simulated platform: port
// traces, timer readings, table case names, prompt and booted platforms.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixture/Platform.h"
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

// The PM timer readings of one StallMicroseconds, in the order taken: the
// wait ends at the first reading Ticks + 1 or more past the first one.
inline ::testing::AssertionResult StallOfTicks(const std::vector<uint32_t> &Readings, uint32_t Ticks) {
  if (Readings.size() < 2) {
    return ::testing::AssertionFailure() << Readings.size() << " timer readings";
  }
  auto Past = [&](size_t I) { return (Readings[I] - Readings[0]) & 0xFFFFFF; };
  if (Past(Readings.size() - 1) < Ticks + 1) {
    return ::testing::AssertionFailure() << "ended " << Past(Readings.size() - 1) << " ticks after the first reading";
  }
  if (Readings.size() > 2 && Past(Readings.size() - 2) >= Ticks + 1) {
    return ::testing::AssertionFailure() << "went on after a reading " << Past(Readings.size() - 2) << " ticks past";
  }
  return ::testing::AssertionSuccess();
}

// Table cases print as their name in test listings, and name their tests.
template <typename T>
  requires requires(const T &C) { C.Name; }
void PrintTo(const T &C, std::ostream *Os) {
  *Os << C.Name;
}
struct CaseName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T> &Info) const {
    return Info.param.Name;
  }
};

// A platform on the host build whose EC takes and answers every byte at
// once, for unit tests that call the driver's routines directly.
inline void MakePromptEc(sim::Platform &P) {
  P.BindSmst();
  P.Ec.Config.Mailbox = {0, 0};
  P.Ec.Config.Acpi = {0, 0};
}
class PromptEcTest : public ::testing::Test {
protected:
  PromptEcTest() { MakePromptEc(P); }
  sim::Platform P;
};

// A platform booted with these firmware options.
inline std::unique_ptr<sim::Platform> Booted(const std::function<void(sim::FirmwareOptions &)> &Configure = nullptr) {
  sim::PlatformOptions Options;
  if (Configure) {
    Configure(Options.Firmware);
  }
  auto P = std::make_unique<sim::Platform>(Options);
  EXPECT_EQ(P->Boot(), EFI_SUCCESS);
  return P;
}

// The SMM variable the speaker handler stores, and how many times it was set.
inline const std::u16string Speaker = u"SpeakerMuteAndVolume";
inline size_t SetCalls(const sim::Firmware &Fw) {
  return std::count_if(Fw.VariableCalls.begin(), Fw.VariableCalls.end(), [](const auto &C) { return C.Set; });
}

} // namespace test
