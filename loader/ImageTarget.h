// The shipped image as the simulated platform's driver.
#pragma once

#include <memory>
#include <string>

#include "sim/DriverTarget.h"
#include "sim/Firmware.h"

namespace loader {

// Throws std::runtime_error when the file is no runnable image, or when the
// runner cannot work in this process.
std::unique_ptr<sim::DriverTarget> MakeImageTarget(const std::string &Path);
// The same, with the SMRAM audit on Fw (loader/SmramAudit.h); Fw must have
// been made with the runner's service gate (loader::ServiceGate).
std::unique_ptr<sim::DriverTarget> MakeImageTarget(const std::string &Path, sim::Firmware &Fw);

} // namespace loader
