/*
 * Run drives everything here: it checks the scenario, lets the set-up-only steps fill Options,
 * builds the platform from them, then plays the remaining set-up steps and the timeline through
 * Play. Timeline commands that enter the driver are bracketed by Begin and End, which turn the
 * machine's clock and log sizes into a Block appended to Done. The timeline handlers dereference
 * P, so they can run only once the platform exists. A step that fails stops the run at once.
 */
#include "Runner.h"

#include <algorithm>

#include "Calls.h"
#include "Hex.h"
#include "Progress.h"

namespace ecsmmsim {

// Does nothing when no transaction is pending. Smi calls it after End, so the block's end time and
// log ranges are already fixed and only a note is added.
void Runner::FinishOsTransaction(Block *B) {
  if (!OsTransaction) {
    return;
  }
  const sim::OsEcOutcome Outcome = OsTransaction->Finish();
  std::string Note = std::string("the OS's EC ") + sim::OsEcTransaction::Name(OsTransaction->Kind) + " went on: " +
                     sim::OsEcTransaction::Name(Outcome);
  if (Outcome == sim::OsEcOutcome::WrongByte) {
    Note += " (" + Hex(OsTransaction->Got) + " for " + Hex(OsTransaction->Expected) + ")";
  }
  B->Notes.push_back(Note);
  OsTransaction.reset();
}

bool Runner::Boot(Args &A) {
  if (!A.Count(0, 0, "boot")) {
    return false;
  }
  // Taken before the entry point runs, because the driver may change this state.
  Start.TimeNs = P->M.NowNs();
  Start.Window = P->M.Window;
  Start.GpioLevel = P->M.GpioLevel;
  for (unsigned Cpu = 0; Cpu < P->M.CpuCount(); Cpu++) {
    Start.PerfCtl.push_back(P->M.Msr(Cpu, PerfCtlMsr));
  }
  Block B;
  Begin(&B, "boot", "boot: entry point in boot services, then the SMRAM copy in SMM");
  const EFI_STATUS Status = P->Target->Entry(P->Fw.DriverImage, &P->Fw.SystemTable);
  B.Notes.push_back(std::string("entry point returns ") + (Status == EFI_SUCCESS ? "EFI_SUCCESS" : Hex(Status, 16)));
  B.Notes.push_back(std::string("EC_SMM_PROTOCOL ") + (P->Protocol() ? "installed" : "not installed"));
  End(&B);
  P->Idle();
  return true;
}

bool Runner::Smi(Args &A) {
  const std::string &Command = A.Words[0];
  uint64_t V = 0;
  if (!A.Count(1, 1, "event|gpi|swsmi NUMBER") || !A.Number(1, 0xFF, &V, "a number")) {
    return false;
  }
  // The event has to be queued before the GPI is raised. For "event 0x49", 0x49 goes into the EC's
  // queue and the SMI raised is GPI 0x25; for "gpi 0x2C" the number itself is the GPI.
  if (Command == "event") {
    P->Ec.Presets.EventQueue.push_back(static_cast<uint8_t>(V));
  }
  const bool Gpi = Command != "swsmi";
  const UINTN Number = Command == "event" ? 0x25 : V;
  const std::string Kind = (Gpi ? "GPI " : "SW ") + Hex(Number);
  Block B;
  Begin(&B, Kind, (Gpi ? "GPI SMI " : "software SMI ") + Hex(Number) +
                      (Command == "event" ? " (the EC raised query event " + Hex(V) + ")" : ""));
  if (Gpi) {
    P->Fw.RaiseGpi(Number);
  } else {
    P->Fw.RaiseSwSmi(Number);
  }
  End(&B);
  // End stored a copy of B in Done, so a note added to B now would be lost.
  FinishOsTransaction(&Done.back());
  P->Idle();
  return true;
}

bool Runner::Wait(Args &A) {
  uint64_t V = 0;
  // Tested before Count, which accepts a single argument and would answer three words with its
  // general usage message.
  if (A.Words.size() == 3 && A.DurationApart(1)) {
    return false;
  }
  if (!A.Count(1, 1, "wait DURATION") || !A.Duration(1, &V)) {
    return false;
  }
  // Compares with the room left, since adding first could wrap. With the clock 10 ns below the
  // maximum, a wait of 10 passes and one of 11 is refused.
  if (V > ~0ULL - P->M.NowNs()) {
    return A.Fail("virtual time would pass 2^64-1 ns");
  }
  P->M.Advance(V);
  P->Ec.Update();
  return true;
}

bool Runner::VariableService(Args &A) {
  if (!A.Count(1, 1, "variable-service arrives") || A.Words[1] != "arrives") {
    return A.Fail("expected 'variable-service arrives'");
  }
  Block B;
  Begin(&B, "notify", "SMM_VARIABLE_PROTOCOL installed by another driver");
  // The counter is cumulative, so only its growth across the install shows that a notification
  // ran.
  const unsigned Before = P->Fw.NotificationsRun;
  P->Fw.InstallVariableService();
  B.Notes.push_back(P->Fw.NotificationsRun > Before ? "the driver's notification ran"
                                                     : "no notification of the driver ran");
  End(&B);
  return true;
}

bool Runner::ExitBootServices(Args &A) {
  if (!A.Count(0, 0, "exit-boot-services")) {
    return false;
  }
  P->Fw.ExitBootServices();
  return true;
}

// The log sizes taken here and in End make half-open ranges: a block with FirstEvent 5 and
// EndEvent 8 owns events 5, 6 and 7.
void Runner::Begin(Block *B, const std::string &Kind, const std::string &Title) {
  B->Kind = Kind;
  B->Title = Title;
  B->StartNs = P->M.NowNs();
  // Between blocks the EC has taken every byte of the driver's: one it has
  // not taken yet is the operating system's.
  B->OsByteTakenNs = P->Ec.AcpiTakenAt();
  B->FirstEvent = P->M.Events.size();
  B->FirstAccess = P->M.Trace.size();
}

void Runner::End(Block *B) {
  // The block ends when the EC has taken the driver's last byte, not a byte
  // the operating system left before it that the EC is still taking; time
  // still runs on until the EC has taken that one too.
  uint64_t Until = std::max(P->M.NowNs(), P->Ec.MailboxTakenAt());
  // A changed time means another byte was taken during the block. If Begin saw 500 and the EC
  // still reports 500, it is ignored; if it reports 900, the block lasts at least until 900.
  if (P->Ec.AcpiTakenAt() != B->OsByteTakenNs) {
    Until = std::max(Until, P->Ec.AcpiTakenAt());
  }
  // Settling comes before the log sizes are read, so whatever it logs still belongs to this block,
  // while EndNs keeps the time worked out above.
  P->Ec.Settle();
  B->EndNs = Until;
  B->EndEvent = P->M.Events.size();
  B->EndAccess = P->M.Trace.size();
  Done.push_back(*B);
}

bool Runner::Call(Args &A) {
  const std::vector<std::string> &W = A.Words;
  if (W.size() < 2) {
    return A.Fail("expected 'call MEMBER ARGUMENTS'");
  }
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  if (Ec == nullptr) {
    return A.Fail("EC_SMM_PROTOCOL is not installed, so there is nothing to call");
  }
  const std::string &Member = W[1];
  // The size check above keeps this subtraction from wrapping. "call ReadRam 0x30" has three words
  // and gives one argument byte.
  std::vector<UINT8> N(W.size() - 2);
  for (size_t I = 2; I < W.size(); I++) {
    uint64_t V = 0;
    if (!A.Number(I, 0xFF, &V, "a byte argument")) {
      return false;
    }
    N[I - 2] = static_cast<UINT8>(V);
  }
  for (const CallMember &M : CallMembers()) {
    if (Member != M.Name) {
      continue;
    }
    if (N.size() < M.MinArgs || N.size() > M.MaxArgs) {
      return A.Fail(std::string("expected 'call ") + M.Name + (*M.Arguments != '\0' ? " " : "") + M.Arguments + "'" +
                    (M.MaxArgs > M.MinArgs ? ", at most " + std::to_string(M.MaxArgs) + " byte arguments, got " + std::to_string(N.size())
                                            : ""));
    }
    Block B;
    // End relies on the start values Begin stores, so the member's Run has to call Begin on B
    // itself.
    M.Run(*this, Ec, N, &B);
    End(&B);
    P->Idle();
    return true;
  }
  return A.Fail("unknown member '" + Member + "' (" + CallVocabulary("", false) + ")");
}

// A command of either kind: the set-up ones work on the platform through
// the set-up context.
bool Runner::Play(const Command &C, Args &A) {
  if (C.Setup != nullptr) {
    SetupContext Context{Options, P.get(), OsTransaction, GpioMoves};
    return C.Setup(Context, A);
  }
  return (this->*C.Timeline)(A);
}

// Check comes first because the later steps dereference what Find returns without testing it for
// null.
bool Runner::Run(const Scenario &Sc, std::string *Error) {
  if (!Check(Sc, Error)) {
    return false;
  }
  Options = {};
  Options.Target = Target;
  Options.ImagePath = ImagePath;
  File = Sc.File;
  // Holds pointers into Sc.Setup and the command table, both of which outlast this call. Deferred
  // steps keep their scenario order.
  std::vector<std::pair<const Step *, const Command *>> Rest;
  for (const Step &S : Sc.Setup) {
    Args A(S, Error);
    const Command *C = Find(S.Words[0]);
    // These run while Options can still influence the platform; the others wait until P has been
    // built from it.
    if (C->When == Command::SetupOnly) {
      if (!Play(*C, A)) {
        return false;
      }
    } else {
      Rest.emplace_back(&S, C);
    }
  }
  try {
    P = std::make_unique<sim::Platform>(Options);
  } catch (const std::exception &E) {
    *Error = E.what();
    return false;
  }
  // Set before the deferred set-up steps, so the choice already covers what they do to the
  // machine.
  P->M.Recording = KeepTrace;
  P->Fw.AuditInTrace = AuditTrace;
  for (const auto &[S, C] : Rest) {
    Args A(*S, Error);
    if (!Play(*C, A)) {
      return false;
    }
  }
  // Keeps only a pointer to each step, which stays valid because Sc outlives the watcher. Leaving
  // Run by any return ends it.
  Progress Watch;
  for (const Step &S : Sc.Timeline) {
    Watch.At(S);
    Args A(S, Error);
    if (!Play(*Find(S.Words[0]), A)) {
      return false;
    }
  }
  return true;
}

} // namespace ecsmmsim
