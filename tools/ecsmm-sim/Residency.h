// SMI residency: every kind of SMI the driver serves, under every fault of
// the catalogue, timed in virtual time without keeping the trace, next to
// the bound the driver's wait budgets give it.
#pragma once

#include <string>
#include <vector>

#include "Scenario.h"
#include "fixture/Platform.h"

namespace ecsmmsim {

// The longest the driver's wait budgets let an SMI last, from the events
// of its run between FirstEvent and EndEvent: each exchange (one that
// failed too, seen by its fault's event or its first POST code) all its
// attempts with full budgets, each query and raw command its waits, each
// SMBus transaction its whole done-wait, the selected block's settling
// time, every AP refused to the last attempt.
uint64_t SmiBoundNs(const sim::Machine &M, size_t FirstEvent, size_t EndEvent, unsigned Cpus);
// What the budgets allow one query event fetch, its part of the bound above.
uint64_t QueryBoundNs(const sim::Machine &M);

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

// A part of the campaign: the SMI kinds named (the table's first column) and
// the fault kinds named (the catalogue's names); empty: all of them. A part
// prints only its rows (no header, no compounded figures), each as the
// whole campaign prints it when the faults are all of them.
struct ResidencySelection {
  std::vector<std::string> Smis;
  std::vector<std::string> Faults;
};

// Checks the names; false with a message that lists the known ones.
bool CheckResidencySelection(const ResidencySelection &Selection, std::string *Error);

// Prints the table; false when an SMI outlasts its bound or a run failed.
// A line on stderr every few seconds says which run is being played.
bool RunResidency(sim::TargetKind Target, const std::string &ImagePath, const ResidencySelection &Selection,
                  std::string *Table);

} // namespace ecsmmsim
