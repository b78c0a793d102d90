// Turns what the models saw into a trace a person can read: one block per
// boot, SMI or protocol call, EC RAM by its names, and a closing summary.
#pragma once

#include <string>

#include "Runner.h"

namespace ecsmmsim {

std::string EcRamName(uint8_t Offset);
// How the trace writes a time: ms below a second, s from there on, in a
// column of fixed width.
std::string Clock(uint64_t Ns);

struct TraceOptions {
  bool Raw = false;     // every port, memory, MSR and TSC access between the decoded lines
  bool PmTimer = false; // with Raw, the PM timer reads too
};
std::string DecodeTrace(const Runner &R, const TraceOptions &Options);

} // namespace ecsmmsim
