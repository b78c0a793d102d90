// SMI residency: every kind of SMI the driver serves, under every fault of
// the catalogue, timed in virtual time without keeping the trace, next to
// the bound the driver's wait budgets give it.
#pragma once

#include <string>
#include <vector>

#include "Scenario.h"
#include "fixture/Platform.h"

namespace ecsmmsim {

// Every kind of SMI the driver serves, and how a scenario makes one.
struct SmiKind {
  std::string Name;
  std::vector<std::string> Timeline;              // empty: the boot itself
  std::vector<std::vector<std::string>> Before = {}; // after the boot and the fault, before the SMI
};
std::vector<SmiKind> SmiKinds();
// One run: the campaigns' base set-up, the fault (none: nullptr; before the
// boot for the boot's own row, after it for the others) and the SMI.
Scenario MakeScenario(const SmiKind &K, const std::vector<std::string> *Fault);

// For every SMI kind, the largest mailbox budget (polls per byte, the ACPI
// and SMBus polls scaled with it) whose bound stays under 1, 10 and 100 ms,
// from its run on a working EC (host build); then what such budgets ask of
// the EC.
bool RunBudgetPlan(std::string *Table);

// Prints the table; false when an SMI outlasts its bound or a run failed.
bool RunResidency(sim::TargetKind Target, const std::string &ImagePath, std::string *Table);

} // namespace ecsmmsim
