// What the driver does on QEMU's q35 machine without an EC, as the QEMU bench
// measures it: the start-up's POST codes and a bound for each SMI's length,
// printed as lines a program parses (scenarios/README.md, "Predictions").
#pragma once

#include <string>

#include "fixture/Platform.h"

namespace ecsmmsim {

// Plays q35-no-ec.scn's timeline on the q35 machine: the start-up, SW 0x78
// twice, GPI 0x25 and GPI 0x2C. False with the runner's message.
bool RunQ35Prediction(sim::TargetKind Target, const std::string &ImagePath, std::string *Out);

} // namespace ecsmmsim
