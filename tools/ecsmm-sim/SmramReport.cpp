#include "SmramReport.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "Faults.h"
#include "Hex.h"
#include "Progress.h"
#include "Residency.h"
#include "Runner.h"

namespace ecsmmsim {

namespace {

// Gives 0 when no depth was recorded, which the audit table shows as '-'.
uint64_t Deepest(const sim::Firmware &Fw) {
  uint64_t Most = 0;
  for (const auto &[Name, Depth] : Fw.StackDepth) {
    Most = std::max(Most, Depth);
  }
  return Most;
}

std::string Join(const std::vector<std::string> &W) {
  std::string Out;
  for (const std::string &S : W) {
    Out += (Out.empty() ? "" : " ") + S;
  }
  return Out;
}

// What the last block of a run reached outside SMRAM, each finding once
// with its count, in the order first seen.
std::string Findings(const Runner &R) {
  // The SMI under audit comes last in the timeline, after the boot. There must be at least one
  // block, as back() on an empty vector is undefined.
  const Block &B = R.Blocks().back();
  std::vector<std::string> Order;
  std::map<std::string, unsigned> Count;
  for (size_t I = B.FirstEvent; I < B.EndEvent; I++) {
    if (const auto *A = std::get_if<sim::SmramAuditEvent>(&R.Machine().Events[I].Data)) {
      // The part up to the first ': ' is dropped, so findings that differ only in it are counted
      // together.
      const std::string What = A->Text.substr(A->Text.find(": ") + 2);
      // The count is 0 only at the first sight of a finding. Order is kept apart because the map
      // sorts by text.
      if (Count[What]++ == 0) {
        Order.push_back(What);
      }
    }
  }
  std::string Out;
  for (const std::string &What : Order) {
    Out += (Out.empty() ? "" : "; ") + What + (Count[What] > 1 ? " (" + std::to_string(Count[What]) + "x)" : "");
  }
  return Out.empty() ? "nothing" : Out;
}

} // namespace

bool RunSmramAudit(const std::string &ImagePath, const Scenario &Setup, std::string *Table) {
  std::vector<SmiKind> Kinds = SmiKinds();
  Kinds.push_back({"notification (variable service arrives)", {"variable-service", "arrives"}});
  std::ostringstream Out;
  Out << "| SMI | outside SMRAM | SMM stack |\n|---|---|---|\n";
  for (const SmiKind &K : Kinds) {
    Scenario S = MakeScenario(K, nullptr);
    // The caller's lines follow the generated ones, so they win where both set the same option.
    S.Setup.insert(S.Setup.end(), Setup.Setup.begin(), Setup.Setup.end());
    if (K.Timeline.size() == 2 && K.Timeline[0] == "variable-service") {
      Step Late;
      Late.File = "smram-audit";
      Late.Words = {"service", "variable", "late"};
      // Added last to override any earlier state of the variable service, which must still be
      // missing at boot for it to arrive later.
      S.Setup.push_back(Late);
    }
    Runner R(sim::TargetKind::Image, ImagePath);
    R.AuditTrace = true;
    std::string Error;
    if (!R.Run(S, &Error)) {
      *Table = K.Name + ": " + Error;
      return false;
    }
    const uint64_t Stack = Deepest(R.Simulated().Fw);
    Out << "| " << K.Name << " | " << Findings(R) << " | " << (Stack == 0 ? "-" : std::to_string(Stack) + " bytes")
        << " |\n";
  }
  *Table = Out.str();
  return true;
}

bool RunStackCampaign(const std::string &ImagePath, std::string *Table) {
  std::ostringstream Out;
  Out << "| SMI | healthy | deepest | under |\n|---|---|---|---|\n";
  unsigned PerKind = 1;
  for (const FaultKind &F : FaultCatalogue()) {
    PerKind += static_cast<unsigned>(F.Campaign.size());
  }
  unsigned Kinds = 0;
  for (const SmiKind &K : SmiKinds()) {
    Kinds += K.Timeline.empty() ? 0 : 1;
  }
  // One watcher for the whole campaign, as the residency campaign has.
  Progress Watch;
  unsigned RunNumber = 0;
  for (const SmiKind &K : SmiKinds()) {
    if (K.Timeline.empty()) {
      continue; // the boot runs in SMM through Register, not on an SMI's stack
    }
    std::string Error;
    Watch.Run("stack", ++RunNumber, PerKind * Kinds, K.Name + " under no fault");
    Runner Healthy(sim::TargetKind::Image, ImagePath);
    Healthy.KeepTrace = false;
    if (!Healthy.Run(MakeScenario(K, nullptr), &Error)) {
      *Table = K.Name + ": " + Error;
      return false;
    }
    const uint64_t HealthyDepth = Deepest(Healthy.Simulated().Fw);
    uint64_t Most = HealthyDepth;
    std::string Under = "none";
    for (const FaultKind &F : FaultCatalogue()) {
      for (const std::vector<std::string> &Args : F.Campaign) {
        std::vector<std::string> Fault{F.Name};
        Fault.insert(Fault.end(), Args.begin(), Args.end());
        Watch.Run("stack", ++RunNumber, PerKind * Kinds, K.Name + " under " + Join(Fault));
        Runner R(sim::TargetKind::Image, ImagePath);
        R.KeepTrace = false;
        if (!R.Run(MakeScenario(K, &Fault), &Error)) {
          *Table = K.Name + " under " + Join(Fault) + ": " + Error;
          return false;
        }
        const uint64_t Depth = Deepest(R.Simulated().Fw);
        if (Depth > Most) {
          Most = Depth;
          Under = Join(Fault);
        }
      }
    }
    Out << "| " << K.Name << " | " << HealthyDepth << " | " << Most << " | " << Under << " |\n";
  }
  *Table = Out.str();
  return true;
}

} // namespace ecsmmsim
