// The operating system's ACPI EC transaction with the GPI SMI landing at
// each of its steps: what becomes of the OS's transaction, and which event
// the SMM driver took.
#pragma once

#include <string>

#include "fixture/Platform.h"

namespace ecsmmsim {

// The table; false with the message when a run failed.
bool RunOsInterleave(sim::TargetKind Target, const std::string &ImagePath, std::string *Table);

} // namespace ecsmmsim
