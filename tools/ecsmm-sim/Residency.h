// SMI residency: every kind of SMI the driver serves, under every fault of
// the catalogue, timed in virtual time without keeping the trace, next to
// the bound the driver's wait budgets give it.
#pragma once

#include <string>

#include "fixture/Platform.h"

namespace ecsmmsim {

// Prints the table; false when an SMI outlasts its bound or a run failed.
bool RunResidency(sim::TargetKind Target, const std::string &ImagePath, std::string *Table);

} // namespace ecsmmsim
