// The fault catalogue: every fault a scenario can give the simulated
// platform with `fault NAME ARGS`, the scenario README's Faults table, and
// the arguments the residency campaign plays each one with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fixture/Platform.h"
#include "sim/OsEcTransaction.h"

namespace ecsmmsim {

// What a fault needs beyond the platform: the operating system's EC
// transaction that the next SMI interrupts.
struct FaultContext {
  sim::Platform &P;
  std::unique_ptr<sim::OsEcTransaction> *OsTransaction;
};

struct FaultKind {
  const char *Name;
  const char *Arguments; // as the README spells them
  const char *Meaning;
  size_t MinArgs;
  size_t MaxArgs;
  // Sets the fault from its argument words; false with the message.
  bool (*Apply)(FaultContext &C, const std::vector<std::string> &Args, std::string *Error);
  // The argument lines the residency campaign plays it with.
  std::vector<std::vector<std::string>> Campaign;
};

const std::vector<FaultKind> &FaultCatalogue();
const FaultKind *FindFault(const std::string &Name);
// The README's Faults table, made from the catalogue.
std::string FaultList();

} // namespace ecsmmsim
