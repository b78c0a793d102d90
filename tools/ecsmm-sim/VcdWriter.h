// The run as a Value Change Dump (IEEE 1364), in virtual time (1 ns), for a
// waveform viewer (GTKWave, PulseView) beside captures of a real board.
// Every value wider than a bit is written as its bits, NAME[7] .. NAME[0]:
// GTKWave joins them into one vector, and readers that take only one-bit
// signals (sigrok's) still read them.
#pragma once

#include <string>

#include "Runner.h"

namespace ecsmmsim {

// On failure (the file cannot be written) returns false with a message.
bool WriteVcd(const Runner &R, const std::string &Path, std::string *Error);

} // namespace ecsmmsim
