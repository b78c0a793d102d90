// The fault catalogue: every fault a scenario can give the simulated
// platform with `fault NAME ARGS`, the scenario README's Faults table, and
// the arguments the residency campaign plays each one with. The older
// spellings (`ec fault ...`, `ap-refuse ...`) are aliases of its faults.
#pragma once

#include <string>
#include <vector>

#include "Args.h"
#include "Setup.h"

namespace ecsmmsim {

struct FaultKind {
  const char *Name;
  const char *Arguments; // as the README spells them
  const char *Meaning;
  size_t MinArgs;
  size_t MaxArgs;
  // Sets the fault from A: A.Words[0] is its name, its arguments follow.
  bool (*Apply)(SetupContext &C, Args &A);
  // The argument lines the residency campaign plays it with.
  std::vector<std::vector<std::string>> Campaign;
};

const std::vector<FaultKind> &FaultCatalogue();
// The README's Faults table, made from the catalogue.
std::string FaultList();

// Line.Words[At] names a fault of the catalogue, its arguments follow.
bool ApplyFault(SetupContext &C, const Args &Line, size_t At);
// The older spellings: `ec fault ...` and `ap-refuse CPU N|always`, each
// played as the catalogue's fault it stands for.
bool ApplyEcFaultAlias(SetupContext &C, const Args &Line);
bool ApplyApRefuseAlias(SetupContext &C, const Args &Line);
// "`never-answers` (`fault ec-dead`), ..." for the command table.
std::string EcFaultAliases();

} // namespace ecsmmsim
