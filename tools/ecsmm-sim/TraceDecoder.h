// Turns what the models saw into a trace a person can read: one block per
// boot, SMI or protocol call, EC RAM by its names, and a closing summary.
#pragma once

#include <string>

#include "Runner.h"

namespace ecsmmsim {

std::string EcRamName(uint8_t Offset);
// Raw adds every port, memory, MSR and TSC access between the decoded lines.
std::string DecodeTrace(const Runner &R, bool Raw);

} // namespace ecsmmsim
