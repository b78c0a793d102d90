// SMI residency: every kind of SMI the driver serves, under every fault of
// the catalogue, timed in virtual time without keeping the trace, next to
// the bound the driver's wait budgets give it.
#pragma once

#include <string>

#include "fixture/Platform.h"

namespace ecsmmsim {

// The longest the driver's wait budgets let an SMI last, from the events
// of its run between FirstEvent and EndEvent: each exchange (one that
// failed too, seen by its fault's event or its first POST code) all its attempts with full budgets, each query and raw
// command its waits, each SMBus transaction its whole done-wait, the
// selected block's settling time, every AP refused to the last attempt.
uint64_t SmiBoundNs(const sim::Machine &M, size_t FirstEvent, size_t EndEvent, unsigned Cpus);

// Prints the table; false when an SMI outlasts its bound or a run failed.
bool RunResidency(sim::TargetKind Target, const std::string &ImagePath, std::string *Table);

} // namespace ecsmmsim
