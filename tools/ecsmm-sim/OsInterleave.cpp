/*
 * Plays a fresh scenario for each step of the OS's read, write and query transactions, with event
 * 0x49 raised at that step, and gathers one table row per run. The row joins the run's last note
 * with the event value found in the machine's access trace. The first failed run ends the whole
 * table.
 */
#include "OsInterleave.h"

#include "Hex.h"
#include "Runner.h"
#include "sim/EcRegisters.h"

namespace ecsmmsim {

namespace {

Step MakeStep(std::vector<std::string> Words) {
  Step S;
  S.File = "os-interleave";
  S.Words = std::move(Words);
  return S;
}

} // namespace

bool RunOsInterleave(sim::TargetKind Target, const std::string &ImagePath, std::string *Table) {
  std::string Out = "| OS command | SMI lands before | the OS's transaction | the SMM driver's event |\n|---|---|---|---|\n";
  for (const sim::OsEcCommand Kind : {sim::OsEcCommand::Read, sim::OsEcCommand::Write, sim::OsEcCommand::Query}) {
    const char *Name = sim::OsEcTransaction::Name(Kind);
    for (unsigned Step = 0; Step < sim::OsEcTransaction::Steps(Kind); Step++) {
      Scenario S;
      S.Setup.push_back(MakeStep({"ec-ram", Hex(sim::OsEcTransaction::ReadAddress), "0x2A"}));
      // The fault comes after boot and before the event, so the event's SMI is the one it meets.
      S.Timeline = {MakeStep({"boot"}), MakeStep({"fault", "os-transaction", Name, std::to_string(Step)}),
                    MakeStep({"event", "0x49"})};
      Runner R(Target, ImagePath);
      std::string Error;
      if (!R.Run(S, &Error)) {
        *Table = Error;
        return false;
      }
      // The event is the last step, so its block is the last one.
      const Block &B = R.Blocks().back();
      // The event the driver took: its last read of the ACPI data port.
      uint64_t Event = 0;
      // Later matches overwrite earlier ones; with no match, Event stays 0 and the row says not
      // 0x49.
      for (size_t I = B.FirstAccess; I < B.EndAccess; I++) {
        const sim::Access &A = R.Machine().Trace[I];
        if (A.Via == sim::Route::SmmIo && A.Dir == sim::Direction::Read && A.Address == sim::ecreg::AcpiDataPort) {
          Event = A.Value;
        }
      }
      const std::string &Note = B.Notes.back();
      Out += std::string("| ") + Name + " | " + std::to_string(Step) + ": " + sim::OsEcTransaction::StepName(Kind, Step) +
             " | " + Note.substr(Note.find(": ") + 2) + " | " + Hex(Event) + (Event == 0x49 ? "" : " (not 0x49)") +
             " |\n";
    }
  }
  *Table = Out;
  return true;
}

} // namespace ecsmmsim
