#include "Residency.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "ec/EcMailbox.h"
#include "ec/EcServices.h"
#include "ec/Smbus.h"
#include "events/EventHandlers.h"
#include "Faults.h"
#include "Progress.h"
#include "Runner.h"
#include "sim/EcRegisters.h"

namespace ecsmmsim {

namespace {

using Lines = std::vector<std::vector<std::string>>;

// The platform every run starts from: two CPUs, the ratio policy on, a
// stored speaker setting the EC disagrees with.
const Lines BaseSetup = {
    {"cpus", "2"},
    {"variable", "SpeakerMuteAndVolume", "0x7", "0x01"},
    {"config", "0xDF7", "0x01"},
    {"config", "0xD5C", "0x5A", "0x5B"},
    {"config", "0xDFC", "0x20", "0x18", "0x0C"},
    {"ec-ram", "0x30", "0x4C"},
    {"ec-ram", "0x46", "0x10"},
    {"ec-ram", "0xC9", "0x50"},
    {"window", "0x3A0", "0x80"},
};
constexpr uint8_t StoredSpeaker = 0x01;
constexpr uint8_t EcSpeaker = 0x4C;

} // namespace

std::vector<SmiKind> SmiKinds() {
  std::vector<SmiKind> Out = {{"boot", {}}};
  for (const char *E : {"0x10", "0x14", "0x15", "0x16", "0x26", "0x27", "0x40", "0x43", "0x48", "0x49", "0x4A", "0x4C"}) {
    Out.push_back({std::string("GPI 0x25, event ") + E, {"event", E}});
  }
  Out.push_back({"GPI 0x2C", {"gpi", "0x2C"}});
  // The key agreement runs when the EC has cleared its done flag.
  Out.push_back({"SW 0x78", {"swsmi", "0x78"}, {{"window", "0x3A0", "0x00"}}});
  std::string Block32 = "0x02 0x0A 0x11 32";
  for (int I = 0; I < 32; I++) {
    Block32 += " " + std::to_string(I);
  }
  const std::vector<std::pair<std::string, std::string>> Calls = {
      {"ReadRam", "ReadRam 0x30"},
      {"WriteRam", "WriteRam 0x31 0x01"},
      {"ReadRamAlt", "ReadRamAlt 0x30"},
      {"WriteRamAlt", "WriteRamAlt 0x31 0x01"},
      {"SmbusExecute read byte", "SmbusExecute 0x02 0x07 0x11 1"},
      {"SmbusExecute Read Block 32", "SmbusExecute 0x02 0x0B 0x11 32"},
      {"SmbusExecute Write Block 32", "SmbusExecute " + Block32},
      {"Reserved5", "Reserved 5"},
      {"Reserved6", "Reserved 6"},
      {"Reserved7", "Reserved 7"},
      {"GetQueryEvent", "GetQueryEvent"},
      {"ReadSelectedBlock", "ReadSelectedBlock 0x03"},
      {"SetQueryHandler", "SetQueryHandler 0x26 1"},
      {"SetQueryEnable", "SetQueryEnable 0x26 1"},
      {"SendCommand, 32 bytes", "SendCommand 0x9A" + Block32.substr(17)},
  };
  for (const auto &[Name, Call] : Calls) {
    SmiKind K{"call " + Name, {"call"}};
    std::istringstream Words(Call);
    for (std::string W; Words >> W;) {
      K.Timeline.push_back(W);
    }
    Out.push_back(K);
  }
  return Out;
}

namespace {
Step MakeStep(std::vector<std::string> Words) {
  Step S;
  S.File = "residency";
  S.Words = std::move(Words);
  return S;
}
} // namespace

Scenario MakeScenario(const SmiKind &K, const std::vector<std::string> *Fault) {
  Scenario S;
  for (const auto &L : BaseSetup) {
    S.Setup.push_back(MakeStep(L));
  }
  std::vector<std::string> FaultLine;
  if (Fault != nullptr) {
    FaultLine = {"fault"};
    FaultLine.insert(FaultLine.end(), Fault->begin(), Fault->end());
  }
  if (K.Timeline.empty() && Fault != nullptr) {
    S.Setup.push_back(MakeStep(FaultLine));
  }
  S.Timeline.push_back(MakeStep({"boot"}));
  if (!K.Timeline.empty()) {
    if (Fault != nullptr) {
      S.Timeline.push_back(MakeStep(FaultLine));
    }
    for (const auto &L : K.Before) {
      S.Timeline.push_back(MakeStep(L));
    }
    S.Timeline.push_back(MakeStep(K.Timeline));
  }
  return S;
}

namespace {

// The longest one wait of the driver can last: a status read and a stall
// of 30 us, which ends at the first timer reading past its end point (one
// tick of rounding and a read after it) or after 17 readings of a timer
// that stands still, whichever comes first.
uint64_t StallBoundNs(uint64_t Us, uint64_t PortNs) {
  return Us * 1000 + 1000000000ULL / sim::PmTimerHz + 2 * PortNs;
}

// What the budgets allow an SMI, from the exchanges its run made:
// each EC RAM exchange three attempts, each attempt three bytes with a full
// input and output budget before each (every byte moved restarts both),
// and the stale bytes drained; each query its two waits of 33 polls; each
// raw command its bytes the same way; each SMBus transaction the EC's
// whole done-wait of 100 polls, each a 1 ms stall and an exchange; the
// selected block's settling time; every AP refused to the last attempt.
// The wait budgets a bound is computed for: by default the ones built.
struct Budgets {
  uint64_t MailboxPolls = MailboxWaitBudget;
  uint64_t MailboxStallUs = MailboxPollStallUs;
  uint64_t Attempts = EcMailboxAttempts;
  uint64_t AcpiPolls = AcpiEcWaitPolls;
  uint64_t SmbusPolls = SmbusWaitPolls;
  uint64_t SmbusStallUs = SmbusPollStallUs;
};

// One query: the drain, its two waits and its four port accesses.
uint64_t QueryBound(uint64_t PortNs, const Budgets &W) {
  return uint64_t{EcDrainLimit} * 2 * PortNs + 2 * W.AcpiPolls * (PortNs + StallBoundNs(AcpiEcPollStallUs, PortNs)) +
         4 * PortNs;
}

uint64_t BoundNs(const sim::Machine &M, size_t FirstEvent, size_t EndEvent, unsigned Cpus, const Budgets &W = {}) {
  const uint64_t PortNs = M.PortCostNs;
  const uint64_t PollNs = PortNs + StallBoundNs(W.MailboxStallUs, PortNs);
  const uint64_t Window = 2 * (W.MailboxPolls + 1) * PollNs;
  const uint64_t Drain = uint64_t{EcDrainLimit} * 2 * PortNs;
  const uint64_t Exchange = W.Attempts * (3 * Window + Drain);
  uint64_t Exchanges = 0;
  uint64_t Ns = 0;
  for (size_t I = FirstEvent; I < EndEvent; I++) {
    const sim::EventData &E = M.Events[I].Data;
    const auto *Post = std::get_if<sim::PostCodeEvent>(&E);
    // An exchange that failed shows as a fault's event, or only as the
    // POST code 0 its first failed attempt wrote.
    if (std::holds_alternative<sim::EcRamFaultEvent>(E) || (Post != nullptr && Post->Code == 0)) {
      Exchanges++;
    } else if (const auto *R = std::get_if<sim::EcRamEvent>(&E)) {
      Exchanges++;
      if (R->Write && R->Offset == sim::ecreg::SmbPrtcl && R->Value != 0) {
        Exchanges += W.SmbusPolls;
        Ns += W.SmbusPolls * (StallBoundNs(W.SmbusStallUs, PortNs) + PortNs);
      } else if (R->Write && R->Offset == sim::ecreg::BlockSelector) {
        Ns += StallBoundNs(SelectedBlockSettleUs, PortNs);
      }
    } else if (std::holds_alternative<sim::AcpiQueryEvent>(E)) {
      Ns += QueryBound(PortNs, W);
    } else if (std::holds_alternative<sim::AcpiCommandEvent>(E)) {
      Ns += W.Attempts * ((EcMailboxDataSize + 1) * Window + Drain);
    }
  }
  Ns += Exchanges * Exchange;
  Ns += (Cpus - 1) * ApStartupAttempts * (StallBoundNs(ApStartupRetryStallUs, PortNs) + PortNs);
  return Ns;
}

std::string Time(uint64_t Ns) {
  char Buffer[32];
  if (Ns >= 60000000000ULL) {
    std::snprintf(Buffer, sizeof(Buffer), "%.1f min", static_cast<double>(Ns) / 60e9);
  } else if (Ns >= 1000000000ULL) {
    std::snprintf(Buffer, sizeof(Buffer), "%.2f s", static_cast<double>(Ns) / 1e9);
  } else if (Ns >= 1000000ULL) {
    std::snprintf(Buffer, sizeof(Buffer), "%.2f ms", static_cast<double>(Ns) / 1e6);
  } else {
    std::snprintf(Buffer, sizeof(Buffer), "%.1f us", static_cast<double>(Ns) / 1e3);
  }
  return Buffer;
}

std::string Join(const std::vector<std::string> &W) {
  std::string Out;
  for (const std::string &S : W) {
    Out += (Out.empty() ? "" : " ") + S;
  }
  return Out;
}

// One run of K under Fault (none: nullptr), timed without a trace.
bool Measure(const SmiKind &K, const std::vector<std::string> *Fault, uint64_t *Ns, Runner *R, std::string *Error) {
  R->KeepTrace = false;
  if (!R->Run(MakeScenario(K, Fault), Error)) {
    *Error = K.Name + (Fault != nullptr ? " under " + Join(*Fault) : "") + ": " + *Error;
    return false;
  }
  const Block &B = R->Blocks().back();
  *Ns = B.EndNs - B.StartNs;
  return true;
}

const SmiKind &Kind(const std::vector<SmiKind> &Kinds, const std::string &Name) {
  return *std::find_if(Kinds.begin(), Kinds.end(), [&](const SmiKind &K) { return K.Name == Name; });
}

// The figures of the budgets kept as they are: one SMI under one fault.
bool Compounded(sim::TargetKind Target, const std::string &ImagePath, std::string *Out, std::string *Error) {
  const std::vector<SmiKind> Kinds = SmiKinds();
  const struct {
    const char *Smi;
    std::vector<std::string> Fault;
  } Figures[] = {
      {"GPI 0x25, event 0x49", {}},
      {"GPI 0x25, event 0x49", {"ec-dead", "mailbox"}},
      {"call SmbusExecute Write Block 32", {"ec-ibf-stuck", "mailbox"}},
      {"call SmbusExecute Read Block 32", {"ec-last-poll", "1"}},
      {"call SmbusExecute Read Block 32", {"ec-last-poll", "3"}},
  };
  *Out = "| SMI | fault | virtual time |\n|---|---|---|\n";
  for (const auto &F : Figures) {
    Runner R(Target, ImagePath);
    uint64_t Ns = 0;
    if (!Measure(Kind(Kinds, F.Smi), F.Fault.empty() ? nullptr : &F.Fault, &Ns, &R, Error)) {
      return false;
    }
    *Out += std::string("| ") + F.Smi + " | " + (F.Fault.empty() ? "none" : Join(F.Fault)) + " | " + Time(Ns) + " |\n";
  }
  return true;
}

bool Chosen(const std::vector<std::string> &Names, const std::string &Name) {
  return Names.empty() || std::find(Names.begin(), Names.end(), Name) != Names.end();
}

bool CheckNames(const std::vector<std::string> &Names, const std::vector<std::string> &Known, const char *What,
                std::string *Error) {
  for (const std::string &N : Names) {
    if (std::find(Known.begin(), Known.end(), N) == Known.end()) {
      *Error = "no " + std::string(What) + " '" + N + "'; the " + What + "s:";
      for (const std::string &K : Known) {
        *Error += " '" + K + "'";
      }
      return false;
    }
  }
  return true;
}

} // namespace

uint64_t SmiBoundNs(const sim::Machine &M, size_t FirstEvent, size_t EndEvent, unsigned Cpus) {
  return BoundNs(M, FirstEvent, EndEvent, Cpus);
}

uint64_t QueryBoundNs(const sim::Machine &M) { return QueryBound(M.PortCostNs, {}); }

namespace {
// The budgets scaled together: Polls mailbox polls per byte, the ACPI and
// SMBus polls in the same proportion to theirs (at least one each).
Budgets Scaled(uint64_t Polls, uint64_t Attempts = EcMailboxAttempts) {
  Budgets W;
  W.Attempts = Attempts;
  W.MailboxPolls = Polls;
  W.AcpiPolls = std::max<uint64_t>(1, AcpiEcWaitPolls * Polls / MailboxWaitBudget);
  W.SmbusPolls = std::max<uint64_t>(1, SmbusWaitPolls * Polls / MailboxWaitBudget);
  return W;
}
} // namespace

bool RunBudgetPlan(std::string *Table) {
  const uint64_t Targets[] = {1000000, 10000000, 100000000};
  std::ostringstream Out;
  Out << "| SMI | bound, one CPU | under 1 ms | under 10 ms | under 100 ms |\n|---|---|---|---|---|\n";
  // One CPU: the APs' retries are no budget of the EC (each further CPU
  // adds them to the bound of every SMI, as the residency table counts).
  for (const SmiKind &K : SmiKinds()) {
    Runner Healthy(sim::TargetKind::Host, "");
    std::string Error;
    if (!Healthy.Run(MakeScenario(K, nullptr), &Error)) {
      *Table = K.Name + ": " + Error;
      return false;
    }
    const Block &H = Healthy.Blocks().back();
    Out << "| " << K.Name << " | " << Time(BoundNs(Healthy.Machine(), H.FirstEvent, H.EndEvent, 1)) << " |";
    for (uint64_t Target : Targets) {
      std::string Cell;
      for (uint64_t Attempts : {uint64_t{EcMailboxAttempts}, uint64_t{1}}) {
        const auto Bound = [&](uint64_t Polls) {
          return BoundNs(Healthy.Machine(), H.FirstEvent, H.EndEvent, 1, Scaled(Polls, Attempts));
        };
        // The bound grows with the polls: the most that stay under Target.
        uint64_t Low = 0;
        uint64_t High = MailboxWaitBudget * 100;
        while (Low < High) {
          const uint64_t Mid = (Low + High + 1) / 2;
          if (Bound(Mid) <= Target) {
            Low = Mid;
          } else {
            High = Mid - 1;
          }
        }
        Cell += (Cell.empty() ? "" : " / ") +
                (Low == 0 ? std::string("none") : Low >= MailboxWaitBudget * 100 ? std::string("any") : std::to_string(Low));
      }
      Out << " " << Cell << " |";
    }
    Out << "\n";
  }
  // What a mailbox budget asks of the EC: each byte within its polls, each
  // SMBus transaction within its done-wait.
  Out << "\n| mailbox polls | ACPI polls | SMBus polls | an EC byte may take | an SMBus transaction may take |\n"
      << "|---|---|---|---|---|\n";
  const uint64_t PortNs = sim::Machine().PortCostNs;
  for (const uint64_t Polls : std::vector<uint64_t>{20, 60, 200, 600, 2000, 6000, MailboxWaitBudget}) {
    const Budgets W = Scaled(Polls);
    Out << "| " << W.MailboxPolls << " | " << W.AcpiPolls << " | " << W.SmbusPolls << " | "
        << Time(W.MailboxPolls * (PortNs + W.MailboxStallUs * 1000)) << " | "
        << Time(W.SmbusPolls * (PortNs + W.SmbusStallUs * 1000)) << " |\n";
  }
  *Table = Out.str();
  return true;
}

bool CheckResidencySelection(const ResidencySelection &Selection, std::string *Error) {
  std::vector<std::string> Smis;
  for (const SmiKind &K : SmiKinds()) {
    Smis.push_back(K.Name);
  }
  std::vector<std::string> Faults;
  for (const FaultKind &F : FaultCatalogue()) {
    Faults.push_back(F.Name);
  }
  return CheckNames(Selection.Smis, Smis, "SMI", Error) && CheckNames(Selection.Faults, Faults, "fault", Error);
}

bool RunResidency(sim::TargetKind Target, const std::string &ImagePath, const ResidencySelection &Selection,
                  std::string *Table) {
  const bool Whole = Selection.Smis.empty() && Selection.Faults.empty();
  std::ostringstream Out;
  if (Whole) {
    Out << "| SMI | healthy | worst | under | bound | over 150 us |\n|---|---|---|---|---|---|\n";
  }
  std::string Notes;
  bool Ok = true;
  const unsigned Cpus = 2;
  std::vector<SmiKind> Kinds;
  for (const SmiKind &K : SmiKinds()) {
    if (Chosen(Selection.Smis, K.Name)) {
      Kinds.push_back(K);
    }
  }
  unsigned PerKind = 1;
  for (const FaultKind &F : FaultCatalogue()) {
    PerKind += Chosen(Selection.Faults, F.Name) ? static_cast<unsigned>(F.Campaign.size()) : 0;
  }
  // One watcher for the whole campaign: each run's own steps are too short
  // to say where the campaign is.
  Progress Watch;
  unsigned RunNumber = 0;
  const auto Count = [&](const SmiKind &K, const std::string &Under) {
    Watch.Label("residency run " + std::to_string(++RunNumber) + " of " + std::to_string(PerKind * Kinds.size()) +
                ", " + K.Name + " under " + Under);
  };
  for (const SmiKind &K : Kinds) {
    Count(K, "no fault");
    // The working EC's run gives the bound and the healthy time.
    Runner Healthy(Target, ImagePath);
    std::string Error;
    if (!Healthy.Run(MakeScenario(K, nullptr), &Error)) {
      *Table = K.Name + ": " + Error;
      return false;
    }
    const Block &H = Healthy.Blocks().back();
    const uint64_t Bound = SmiBoundNs(Healthy.Machine(), H.FirstEvent, H.EndEvent, Cpus);
    uint64_t Worst = H.EndNs - H.StartNs;
    const uint64_t HealthyNs = Worst;
    std::string WorstFault = "none";
    std::vector<std::string> Corrupting;
    for (const FaultKind &F : FaultCatalogue()) {
      if (!Chosen(Selection.Faults, F.Name)) {
        continue;
      }
      for (const std::vector<std::string> &Args : F.Campaign) {
        std::vector<std::string> Fault{F.Name};
        Fault.insert(Fault.end(), Args.begin(), Args.end());
        Count(K, Join(Fault));
        Runner R(Target, ImagePath);
        uint64_t Ns = 0;
        if (!Measure(K, &Fault, &Ns, &R, &Error)) {
          *Table = Error;
          return false;
        }
        if (Ns > Worst) {
          Worst = Ns;
          WorstFault = Join(Fault);
        }
        if (Ns > Bound) {
          Ok = false;
          Notes += "- over its bound: " + K.Name + " under " + Join(Fault) + ": " + Time(Ns) + "\n";
        }
        // The stored setting holds either what was stored or the EC's byte.
        const auto &Vars = R.Simulated().Fw.Variables;
        const auto It = Vars.find(u"SpeakerMuteAndVolume");
        const uint8_t Stored = It == Vars.end() || It->second.Data.empty() ? 0 : It->second.Data[0];
        if (Stored != StoredSpeaker && Stored != EcSpeaker) {
          Corrupting.push_back(Join(Fault));
        }
      }
    }
    Out << "| " << K.Name << " | " << Time(HealthyNs) << " | " << Time(Worst) << " | " << WorstFault << " | "
        << Time(Bound) << " | " << (Worst > 150000 ? (HealthyNs > 150000 ? "always" : "under faults") : "no")
        << " |\n";
    for (const std::string &F : Corrupting) {
      Notes += "- the speaker setting stored as a byte the EC never held: " + K.Name + " under " + F + "\n";
    }
  }
  if (!Whole) {
    *Table = Out.str() + Notes;
    return Ok;
  }
  Watch.Label("residency: the compounded figures");
  std::string Figures;
  std::string Error;
  if (!Compounded(Target, ImagePath, &Figures, &Error)) {
    *Table = Error;
    return false;
  }
  *Table = Out.str() + "\n" + Figures + (Notes.empty() ? "" : "\n" + Notes);
  return Ok;
}

} // namespace ecsmmsim
