// The shipped image as the simulated platform's driver.
#pragma once

#include <memory>
#include <string>

#include "sim/DriverTarget.h"

namespace loader {

// Throws std::runtime_error when the file is no runnable image, or when the
// runner cannot work in this process.
std::unique_ptr<sim::DriverTarget> MakeImageTarget(const std::string &Path);

} // namespace loader
