#include "Runner.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "Faults.h"
#include "Hex.h"
#include "Progress.h"

namespace ecsmmsim {

namespace {

std::string Where(const Step &S) { return S.File + ":" + std::to_string(S.Line) + ": "; }

// The runner's buffer for SmbusExecute's data, in and out.
constexpr size_t SmbusBufferSize = 40;


} // namespace

// Argument access with the error a person can act on.
class Args {
public:
  Args(const Step &S, std::string *Error) : S(S), Error(Error) {}
  bool Count(size_t Min, size_t Max, const char *Usage) {
    const size_t N = S.Words.size() - 1;
    if (N < Min || N > Max) {
      return Fail(std::string("expected '") + Usage + "'");
    }
    return true;
  }
  bool Number(size_t I, uint64_t Max, uint64_t *V, const char *What) {
    if (I >= S.Words.size() || !ParseNumber(S.Words[I], Max, V)) {
      return Fail(std::string("expected ") + What + " (0 to " + Hex(Max, 0) + "), got '" + Word(I) + "'");
    }
    return true;
  }
  bool Duration(size_t I, uint64_t *Ns) {
    if (I >= S.Words.size() || !ParseDuration(S.Words[I], Ns)) {
      const std::string W = Word(I);
      uint64_t Ignored = 0;
      const size_t Digits = W.find_first_not_of("0123456789");
      if (Digits != 0 && Digits != std::string::npos && ParseDuration("1" + W.substr(Digits), &Ignored)) {
        return Fail("the duration '" + W + "' is too long (at most 2^64-1 ns, about 584 years)");
      }
      return Fail("expected a duration such as 30us or 5ms, got '" + W + "'");
    }
    return true;
  }
  bool Fail(const std::string &Message) {
    *Error = Where(S) + S.Words[0] + ": " + Message;
    return false;
  }
  std::string Word(size_t I) const { return I < S.Words.size() ? S.Words[I] : std::string("end of line"); }
  const Step &S;
  std::string *Error;
};

namespace {

// The EC host interface a scenario names: its timing and its faults.
struct InterfaceParts {
  sim::EcTiming *Timing;
  sim::EcInterfaceFaults *Faults;
};
std::optional<InterfaceParts> Interface(sim::Platform &P, const std::string &Name) {
  if (Name == "mailbox") {
    return InterfaceParts{&P.Ec.Config.Mailbox, &P.Ec.Faults.Mailbox};
  }
  if (Name == "acpi") {
    return InterfaceParts{&P.Ec.Config.Acpi, &P.Ec.Faults.Acpi};
  }
  return std::nullopt;
}

// The faults of one host interface: the scenario's words for them, and
// whether they take a count.
struct InterfaceFault {
  const char *Name;
  bool TakesCount;
  void (*Set)(sim::EcInterfaceFaults &F, unsigned Count);
};
constexpr InterfaceFault InterfaceFaults[] = {
    {"never-answers", false, [](sim::EcInterfaceFaults &F, unsigned) { F.NeverAnswers = true; }},
    {"ibf-stuck", false, [](sim::EcInterfaceFaults &F, unsigned) { F.IbfStuck = true; }},
    {"obf-stuck", false, [](sim::EcInterfaceFaults &F, unsigned) { F.ObfStuck = true; }},
    {"status-ff", false, [](sim::EcInterfaceFaults &F, unsigned) { F.StatusFF = true; }},
    {"reply-during-write", false, [](sim::EcInterfaceFaults &F, unsigned) { F.ReplyDuringWrite = true; }},
    {"extra-reply", true, [](sim::EcInterfaceFaults &F, unsigned N) { F.ExtraReplyBytes = N; }},
    {"fail-next", true, [](sim::EcInterfaceFaults &F, unsigned N) { F.FailNextCommands = N; }},
    {"none", false, [](sim::EcInterfaceFaults &F, unsigned) { F = {}; }},
};

// "never-answers, ..., extra-reply N, ..." with each name between Quote.
std::string FaultVocabulary(const char *Quote) {
  std::string Out;
  for (const InterfaceFault &F : InterfaceFaults) {
    Out += (Out.empty() ? "" : ", ") + std::string(Quote) + F.Name + (F.TakesCount ? " N" : "") + Quote;
  }
  return Out;
}

// The firmware services a scenario can leave out, by their scenario names.
struct ServiceFlag {
  const char *Name;
  bool sim::FirmwareOptions::*Present;
};
constexpr ServiceFlag ServiceFlags[] = {
    {"smm-base", &sim::FirmwareOptions::SmmBase},
    {"smst", &sim::FirmwareOptions::SmstAvailable},
    {"gpi-dispatch", &sim::FirmwareOptions::GpiDispatch},
    {"sw-dispatch", &sim::FirmwareOptions::SwDispatch},
    {"platform-config", &sim::FirmwareOptions::PlatformConfig},
    {"aux-event", &sim::FirmwareOptions::AuxEvent},
    {"aux-slot3", &sim::FirmwareOptions::AuxSlot3},
};

std::string ServiceNames() {
  std::string Out;
  for (const ServiceFlag &F : ServiceFlags) {
    Out += (Out.empty() ? "" : ", ") + std::string(F.Name);
  }
  return Out;
}

} // namespace

// Every command of the scenario language: when it may appear, what runs it,
// and its rows in the scenario README.
struct Runner::Command {
  enum Phase { SetupOnly, Anytime, TimelineOnly };
  struct Row {
    std::string Usage;
    std::string Meaning;
  };
  const char *Name;
  Phase When;
  bool (Runner::*Run)(Args &A);
  std::vector<Row> Rows;
};

const std::vector<Runner::Command> &Runner::Commands() {
  using C = Command;
  static const std::vector<Command> Table = {
      {"cpus", C::SetupOnly, &Runner::Cpus, {{"cpus N", "number of CPUs (1 to 64)"}}},
      {"service", C::SetupOnly, &Runner::Service,
       {{"service NAME present|absent", ServiceNames()},
        {"service variable present|late|never",
         "the SMM variable service at boot, later (`variable-service arrives`) or never"}}},
      {"ec-ram", C::Anytime, &Runner::Bytes, {{"ec-ram OFF V [V ...]", "EC RAM bytes from OFF on"}}},
      {"config", C::Anytime, &Runner::Bytes,
       {{"config OFF V [V ...]", "platform configuration bytes (offsets up to 0xFFF)"}}},
      {"window", C::Anytime, &Runner::Bytes,
       {{"window OFF V [V ...]", "EC memory window bytes (offsets up to 0xFFF)"}}},
      {"msr", C::Anytime, &Runner::Msr, {{"msr CPU|all INDEX VALUE", "an MSR of one CPU or all"}}},
      {"variable", C::Anytime, &Runner::Variable, {{"variable NAME ATTR V [V ...]", "a stored UEFI variable"}}},
      {"ec", C::Anytime, &Runner::Ec,
       {{"ec timing mailbox|acpi consume D answer D", "how long the EC takes a byte and answers"},
        {"ec smbus-delay D", "how long an SMBus transaction takes"},
        {"ec fault mailbox|acpi F", FaultVocabulary("`")},
        {"ec fault smbus prtcl-never-clears|none", "the SMBus protocol register never clears"},
        {"ec fault ram-read OFF N|always", "the next N mailbox reads of EC RAM OFF (or every one) get no answer"},
        {"ec fault ram-write OFF N|always",
         "the next N mailbox writes of EC RAM OFF (or every one) are refused with a wrong byte"}}},
      {"pm-timer", C::Anytime, &Runner::PmTimer, {{"pm-timer V", "the PM timer reads V now"}}},
      {"tsc", C::Anytime, &Runner::Tsc, {{"tsc V [V ...]", "the next time-stamp counter readings"}}},
      {"ap-refuse", C::Anytime, &Runner::ApRefuse,
       {{"ap-refuse CPU N|always", "SmmStartupThisAp refuses that CPU N times, or always"}}},
      {"gpio", C::Anytime, &Runner::Gpio, {{"gpio high|low", "the input level at bit 30 of port 0xA60"}}},
      {"queue", C::Anytime, &Runner::Queue, {{"queue EVENT", "put a query event in the EC's queue without an SMI"}}},
      {"fault", C::Anytime, &Runner::Fault, {{"fault NAME [ARGS]", "a fault of the catalogue (the Faults table)"}}},
      {"boot", C::TimelineOnly, &Runner::Boot, {{"boot", "the DXE dispatcher starts the image"}}},
      {"event", C::TimelineOnly, &Runner::Smi, {{"event EVENT", "the EC queues EVENT and raises GPI SMI 0x25"}}},
      {"gpi", C::TimelineOnly, &Runner::Smi, {{"gpi N", "a GPI SMI of context N"}}},
      {"swsmi", C::TimelineOnly, &Runner::Smi, {{"swsmi N", "a software SMI of value N"}}},
      {"wait", C::TimelineOnly, &Runner::Wait, {{"wait D", "virtual time passes"}}},
      {"variable-service", C::TimelineOnly, &Runner::VariableService,
       {{"variable-service arrives", "another driver installs SMM_VARIABLE_PROTOCOL"}}},
      {"call", C::TimelineOnly, &Runner::Call,
       {{"call MEMBER ARGS", "another driver calls EC_SMM_PROTOCOL: " + CallVocabulary("`", true)}}},
  };
  return Table;
}

std::string Runner::CommandList() {
  static const std::pair<Command::Phase, const char *> Sections[] = {
      {Command::SetupOnly, "Set-up only (before `boot`):"},
      {Command::Anytime, "Set-up or timeline:"},
      {Command::TimelineOnly, "Timeline only:"}};
  // A '|' inside a table cell is escaped.
  auto Escape = [](const std::string &Text) {
    std::string Out;
    for (char C : Text) {
      Out += C == '|' ? std::string("\\|") : std::string(1, C);
    }
    return Out;
  };
  std::string Out;
  for (const auto &[Phase, Heading] : Sections) {
    Out += std::string(Out.empty() ? "" : "\n") + Heading + "\n\n| command | meaning |\n|---|---|\n";
    for (const Command &C : Commands()) {
      for (const Command::Row &R : C.Rows) {
        if (C.When == Phase) {
          Out += "| `" + Escape(R.Usage) + "` | " + Escape(R.Meaning) + " |\n";
        }
      }
    }
  }
  return Out;
}

const Runner::Command *Runner::Find(const std::string &Name) {
  for (const Command &C : Commands()) {
    if (Name == C.Name) {
      return &C;
    }
  }
  return nullptr;
}

bool Runner::Cpus(Args &A) {
  uint64_t N = 0;
  if (!A.Count(1, 1, "cpus N") || !A.Number(1, 0xFFFF, &N, "a CPU count")) {
    return false;
  }
  if (N == 0 || N > 64) {
    return A.Fail("the platform has 1 to 64 CPUs, got " + A.S.Words[1]);
  }
  Options.Firmware.Cpus = static_cast<unsigned>(N);
  return true;
}

bool Runner::Service(Args &A) {
  if (!A.Count(2, 2, "service NAME present|absent (variable: present|late|never)")) {
    return false;
  }
  const std::string &Name = A.S.Words[1];
  const std::string &State = A.S.Words[2];
  sim::FirmwareOptions &F = Options.Firmware;
  if (Name == "variable") {
    static const std::map<std::string, sim::Arrival> States = {
        {"present", sim::Arrival::Present}, {"late", sim::Arrival::Late}, {"never", sim::Arrival::Never}};
    auto It = States.find(State);
    if (It == States.end()) {
      return A.Fail("expected present, late or never, got '" + State + "'");
    }
    F.Variable = It->second;
    return true;
  }
  for (const ServiceFlag &Flag : ServiceFlags) {
    if (Name == Flag.Name) {
      if (State != "present" && State != "absent") {
        return A.Fail("expected present or absent, got '" + State + "'");
      }
      F.*(Flag.Present) = State == "present";
      return true;
    }
  }
  return A.Fail("unknown service '" + Name + "' (" + ServiceNames() + ", variable)");
}

bool Runner::Bytes(Args &A) {
  const std::string &Command = A.S.Words[0];
  const uint64_t Limit = Command == "ec-ram" ? 0xFF : 0xFFF;
  if (A.S.Words.size() < 3) {
    return A.Fail("expected '" + Command + " OFFSET VALUE [VALUE ...]'");
  }
  uint64_t Offset = 0;
  uint64_t V = 0;
  if (!A.Number(1, Limit, &Offset, "an offset")) {
    return false;
  }
  for (size_t I = 2; I < A.S.Words.size(); I++, Offset++) {
    if (!A.Number(I, 0xFF, &V, "a byte value")) {
      return false;
    }
    if (Offset > Limit) {
      return A.Fail("the values run past the end at " + Hex(Limit));
    }
    if (Command == "ec-ram") {
      P->Ec.Presets.Ram[Offset] = static_cast<uint8_t>(V);
    } else if (Command == "config") {
      P->Config(Offset) = static_cast<uint8_t>(V);
    } else {
      P->M.Window[Offset] = static_cast<uint8_t>(V);
    }
  }
  return true;
}

bool Runner::Msr(Args &A) {
  uint64_t Index = 0;
  uint64_t V = 0;
  if (!A.Count(3, 3, "msr CPU|all INDEX VALUE") || !A.Number(2, 0xFFFFFFFF, &Index, "an MSR index") ||
      !A.Number(3, ~0ULL, &V, "a 64-bit value")) {
    return false;
  }
  unsigned First = 0;
  unsigned Last = P->M.CpuCount() - 1;
  if (A.S.Words[1] != "all") {
    uint64_t Cpu = 0;
    if (!A.Number(1, P->M.CpuCount() - 1, &Cpu, "a CPU number or 'all'")) {
      return false;
    }
    First = Last = static_cast<unsigned>(Cpu);
  }
  for (unsigned Cpu = First; Cpu <= Last; Cpu++) {
    P->M.Msr(Cpu, static_cast<uint32_t>(Index)) = V;
  }
  return true;
}

bool Runner::Variable(Args &A) {
  uint64_t Attributes = 0;
  uint64_t V = 0;
  if (A.S.Words.size() < 4 || !A.Number(2, 0xFFFFFFFF, &Attributes, "the attributes")) {
    return A.Fail("expected 'variable NAME ATTRIBUTES BYTE [BYTE ...]'");
  }
  std::vector<uint8_t> Data;
  for (size_t I = 3; I < A.S.Words.size(); I++) {
    if (!A.Number(I, 0xFF, &V, "a byte value")) {
      return false;
    }
    Data.push_back(static_cast<uint8_t>(V));
  }
  const std::string &Name = A.S.Words[1];
  P->Fw.Variables[std::u16string(Name.begin(), Name.end())] = {static_cast<UINT32>(Attributes), Data};
  return true;
}

bool Runner::Ec(Args &A) {
  const std::vector<std::string> &W = A.S.Words;
  if (W.size() < 3) {
    return A.Fail("expected 'ec timing|fault|smbus-delay ...'");
  }
  const std::string &What = W[1];
  if (What == "smbus-delay") {
    return A.Count(2, 2, "ec smbus-delay DURATION") && A.Duration(2, &P->Ec.Config.SmbusDelayNs);
  }
  if (What == "timing") {
    const auto I = Interface(*P, W[2]);
    if (!A.Count(6, 6, "ec timing mailbox|acpi consume DURATION answer DURATION") || !I || W[3] != "consume" ||
        W[5] != "answer") {
      return A.Fail("expected 'ec timing mailbox|acpi consume DURATION answer DURATION'");
    }
    return A.Duration(4, &I->Timing->ConsumeNs) && A.Duration(6, &I->Timing->AnswerNs);
  }
  if (What != "fault") {
    return A.Fail("expected timing, fault or smbus-delay, got '" + What + "'");
  }
  if (W[2] == "smbus") {
    if (!A.Count(3, 3, "ec fault smbus prtcl-never-clears|none")) {
      return false;
    }
    if (W[3] != "prtcl-never-clears" && W[3] != "none") {
      return A.Fail("expected prtcl-never-clears or none, got '" + W[3] + "'");
    }
    P->Ec.Faults.Smbus.PrtclNeverClears = W[3] == "prtcl-never-clears";
    return true;
  }
  if (W[2] == "ram-read" || W[2] == "ram-write") {
    uint64_t Offset = 0;
    uint64_t Times = sim::EcRamFault::Always;
    if (!A.Count(4, 4, "ec fault ram-read|ram-write OFFSET N|always") ||
        !A.Number(3, 0xFF, &Offset, "an EC RAM offset") ||
        (W[4] != "always" && !A.Number(4, 100000, &Times, "a count or 'always'"))) {
      return false;
    }
    const auto Byte = static_cast<uint8_t>(Offset);
    if (W[2] == "ram-read") {
      P->Ec.Faults.FailRead(Byte, static_cast<unsigned>(Times));
    } else {
      P->Ec.Faults.FailWrite(Byte, static_cast<unsigned>(Times));
    }
    return true;
  }
  const auto I = Interface(*P, W[2]);
  if (!I || W.size() < 4) {
    return A.Fail("expected 'ec fault mailbox|acpi|smbus|ram-read|ram-write ...'");
  }
  for (const InterfaceFault &F : InterfaceFaults) {
    if (W[3] != F.Name) {
      continue;
    }
    const std::string Usage = "ec fault INTERFACE " + std::string(F.Name) + (F.TakesCount ? " N" : "");
    uint64_t Count = 0;
    if (F.TakesCount ? !A.Count(4, 4, Usage.c_str()) || !A.Number(4, 1000, &Count, "a count")
                     : !A.Count(3, 3, Usage.c_str())) {
      return false;
    }
    F.Set(*I->Faults, static_cast<unsigned>(Count));
    return true;
  }
  return A.Fail("unknown fault '" + W[3] + "' (" + FaultVocabulary("") + ")");
}

bool Runner::PmTimer(Args &A) {
  uint64_t V = 0;
  if (!A.Count(1, 1, "pm-timer VALUE") || !A.Number(1, 0xFFFFFF, &V, "a 24-bit timer value")) {
    return false;
  }
  P->M.SetPmTimer(static_cast<uint32_t>(V));
  return true;
}

bool Runner::Tsc(Args &A) {
  if (A.S.Words.size() < 2) {
    return A.Fail("expected 'tsc VALUE [VALUE ...]'");
  }
  uint64_t V = 0;
  for (size_t I = 1; I < A.S.Words.size(); I++) {
    if (!A.Number(I, ~0ULL, &V, "a counter reading")) {
      return false;
    }
    P->M.ScriptedTsc.push_back(V);
  }
  return true;
}

bool Runner::ApRefuse(Args &A) {
  uint64_t Cpu = 0;
  uint64_t V = 0;
  if (!A.Count(2, 2, "ap-refuse CPU N|always") || !A.Number(1, 63, &Cpu, "a CPU number")) {
    return false;
  }
  if (Cpu >= P->M.CpuCount()) {
    return A.Fail("there is no CPU " + std::to_string(Cpu) + ": the platform has " +
                  std::to_string(P->M.CpuCount()) + " (cpus N)");
  }
  if (A.S.Words[2] == "always") {
    P->Fw.Faults.ApRefusals[Cpu] = -1;
    return true;
  }
  if (!A.Number(2, 100000, &V, "a count or 'always'")) {
    return false;
  }
  P->Fw.Faults.ApRefusals[Cpu] = static_cast<int>(V);
  return true;
}

bool Runner::Gpio(Args &A) {
  if (!A.Count(1, 1, "gpio high|low") || (A.S.Words[1] != "high" && A.S.Words[1] != "low")) {
    return A.Fail("expected 'gpio high' or 'gpio low'");
  }
  P->M.GpioLevel = A.S.Words[1] == "high";
  GpioMoves.push_back({P->M.NowNs(), P->M.GpioLevel});
  return true;
}

bool Runner::Queue(Args &A) {
  uint64_t V = 0;
  if (!A.Count(1, 1, "queue EVENT") || !A.Number(1, 0xFF, &V, "an event number")) {
    return false;
  }
  P->Ec.Presets.EventQueue.push_back(static_cast<uint8_t>(V));
  return true;
}

bool Runner::Fault(Args &A) {
  if (A.S.Words.size() < 2) {
    return A.Fail("expected 'fault NAME [ARGS]'");
  }
  const FaultKind *F = FindFault(A.S.Words[1]);
  if (F == nullptr) {
    std::string Names;
    for (const FaultKind &K : FaultCatalogue()) {
      Names += (Names.empty() ? "" : ", ") + std::string(K.Name);
    }
    return A.Fail("unknown fault '" + A.S.Words[1] + "' (" + Names + ")");
  }
  const std::vector<std::string> Words(A.S.Words.begin() + 2, A.S.Words.end());
  if (Words.size() < F->MinArgs || Words.size() > F->MaxArgs) {
    return A.Fail(std::string("expected 'fault ") + F->Name + (*F->Arguments != '\0' ? " " : "") + F->Arguments + "'");
  }
  FaultContext C{*P, &OsTransaction};
  std::string Message;
  if (!F->Apply(C, Words, &Message)) {
    return A.Fail(std::string(F->Name) + ": " + Message);
  }
  return true;
}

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
  const std::string &Command = A.S.Words[0];
  uint64_t V = 0;
  if (!A.Count(1, 1, "event|gpi|swsmi NUMBER") || !A.Number(1, 0xFF, &V, "a number")) {
    return false;
  }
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
  FinishOsTransaction(&Done.back());
  P->Idle();
  return true;
}

bool Runner::Wait(Args &A) {
  uint64_t V = 0;
  if (!A.Count(1, 1, "wait DURATION") || !A.Duration(1, &V)) {
    return false;
  }
  if (V > ~0ULL - P->M.NowNs()) {
    return A.Fail("virtual time would pass 2^64-1 ns");
  }
  P->M.Advance(V);
  P->Ec.Update();
  return true;
}

bool Runner::VariableService(Args &A) {
  if (!A.Count(1, 1, "variable-service arrives") || A.S.Words[1] != "arrives") {
    return A.Fail("expected 'variable-service arrives'");
  }
  Block B;
  Begin(&B, "notify", "SMM_VARIABLE_PROTOCOL installed by another driver");
  const unsigned Before = P->Fw.NotificationsRun;
  P->Fw.InstallVariableService();
  B.Notes.push_back(P->Fw.NotificationsRun > Before ? "the driver's notification ran"
                                                     : "no notification of the driver ran");
  End(&B);
  return true;
}

void Runner::Begin(Block *B, const std::string &Kind, const std::string &Title) {
  B->Kind = Kind;
  B->Title = Title;
  B->StartNs = P->M.NowNs();
  B->FirstEvent = P->M.Events.size();
  B->FirstAccess = P->M.Trace.size();
}

void Runner::End(Block *B) {
  // The block ends when the EC has taken the driver's last byte.
  P->Ec.Settle();
  B->EndNs = P->M.NowNs();
  B->EndEvent = P->M.Events.size();
  B->EndAccess = P->M.Trace.size();
  Done.push_back(*B);
}

// The members of EC_SMM_PROTOCOL a scenario can call: arguments are bytes.
struct Runner::CallMember {
  const char *Name;
  const char *Arguments; // as the README spells them
  size_t MinArgs;
  size_t MaxArgs;
  void (*Run)(Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B);
};

const std::vector<Runner::CallMember> &Runner::CallMembers() {
  static const std::vector<CallMember> Table = {
      {"ReadRam", "OFF", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call ReadRam(" + Hex(N[0]) + ")");
         B->Notes.push_back("returns " + Hex(Ec->ReadRam(Ec, N[0])));
       }},
      {"WriteRam", "OFF V", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call WriteRam(" + Hex(N[0]) + ", " + Hex(N[1]) + ")");
         Ec->WriteRam(Ec, N[0], N[1]);
       }},
      {"ReadRamAlt", "OFF", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call ReadRamAlt(" + Hex(N[0]) + ")");
         B->Notes.push_back("returns " + Hex(Ec->ReadRamAlt(Ec, N[0])));
       }},
      {"WriteRamAlt", "OFF V", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call WriteRamAlt(" + Hex(N[0]) + ", " + Hex(N[1]) + ")");
         Ec->WriteRamAlt(Ec, N[0], N[1]);
       }},
      {"Reserved", "5|6|7", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call Reserved" + std::to_string(N[0]) + "()");
         const EC_SMM_RESERVED Slots[] = {Ec->Reserved5, Ec->Reserved6, Ec->Reserved7};
         if (N[0] < 5 || N[0] > 7) {
           B->Notes.push_back("no slot " + std::to_string(N[0]) + ": nothing called");
           return;
         }
         Slots[N[0] - 5](Ec);
       }},
      {"SmbusExecute", "ADDR PROTOCOL CMD LEN [DATA ...]", 4, 4 + SmbusBufferSize,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         std::vector<UINT8> Data(SmbusBufferSize, 0);
         for (size_t I = 4; I < N.size(); I++) {
           Data[I - 4] = N[I];
         }
         R.Begin(B, "call",
                 "call SmbusExecute(address " + Hex(N[0]) + ", protocol " + Hex(N[1]) + ", command " + Hex(N[2]) +
                     ", length " + std::to_string(N[3]) + ")");
         const UINT8 Status = Ec->SmbusExecute(Ec, N[0], N[1], N[2], N[3], Data.data());
         std::string Bytes;
         for (size_t I = 0; I < 4; I++) {
           Bytes += " " + Hex(Data[I]);
         }
         B->Notes.push_back("returns status " + Hex(Status) + ", data" + Bytes + " ...");
       }},
      {"GetQueryEvent", "", 0, 0,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &, Block *B) {
         R.Begin(B, "call", "call GetQueryEvent()");
         UINT8 Event = 0;
         const BOOLEAN Ok = Ec->GetQueryEvent(Ec, &Event);
         B->Notes.push_back(std::string("returns ") + (Ok ? "TRUE" : "FALSE") + ", event " + Hex(Event));
       }},
      {"ReadSelectedBlock", "SELECTOR", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call ReadSelectedBlock(selector " + Hex(N[0]) + ")");
         UINT8 Buffer[17] = {N[0]};
         Ec->ReadSelectedBlock(Ec, Buffer);
         std::string Bytes;
         for (int I = 1; I <= 16; I++) {
           Bytes += " " + Hex(Buffer[I]);
         }
         B->Notes.push_back("block" + Bytes);
       }},
      {"SetQueryHandler", "EVENT 0|1", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call",
                 "call SetQueryHandler(" + Hex(N[0]) + ", no handler, " + (N[1] ? "TRUE" : "FALSE") + ")");
         const BOOLEAN Ok = Ec->SetQueryHandler(Ec, N[0], nullptr, N[1]);
         B->Notes.push_back(std::string("returns ") + (Ok ? "TRUE" : "FALSE"));
       }},
      {"SetQueryEnable", "EVENT 0|1", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call SetQueryEnable(" + Hex(N[0]) + ", " + (N[1] ? "TRUE" : "FALSE") + ")");
         Ec->SetQueryEnable(Ec, N[0], N[1]);
       }},
      // The data count is a UINT8: 255 bytes at most.
      {"SendCommand", "CMD [DATA ...]", 1, 1 + 255,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         std::vector<UINT8> Data(N.begin() + 1, N.end());
         R.Begin(B, "call", "call SendCommand(" + Hex(N[0]) + ", " + std::to_string(Data.size()) + " data bytes)");
         UINT8 Count = 0xFF;
         Ec->SendCommand(Ec, N[0], static_cast<UINT8>(Data.size()), Data.data(), &Count, nullptr);
         B->Notes.push_back(Count == 0xFF ? std::string("failed: ResponseCount not written")
                                          : "ResponseCount " + std::to_string(Count));
       }},
  };
  return Table;
}

// "ReadRam OFF", ... with each member between Quote, as the README and the
// messages list them.
std::string Runner::CallVocabulary(const char *Quote, bool WithArguments) {
  std::string Out;
  for (const CallMember &M : CallMembers()) {
    std::string Entry = M.Name;
    if (WithArguments && *M.Arguments != '\0') {
      Entry += std::string(" ") + M.Arguments;
    }
    Out += (Out.empty() ? "" : ", ") + std::string(Quote) + Entry + Quote;
  }
  return Out;
}

bool Runner::Call(Args &A) {
  const Step &S = A.S;
  if (S.Words.size() < 2) {
    return A.Fail("expected 'call MEMBER ARGUMENTS'");
  }
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  if (Ec == nullptr) {
    return A.Fail("EC_SMM_PROTOCOL is not installed, so there is nothing to call");
  }
  const std::string &Member = S.Words[1];
  std::vector<UINT8> N(S.Words.size() - 2);
  for (size_t I = 2; I < S.Words.size(); I++) {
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
    M.Run(*this, Ec, N, &B);
    End(&B);
    P->Idle();
    return true;
  }
  return A.Fail("unknown member '" + Member + "' (" + CallVocabulary("", false) + ")");
}

// Every line names a command of the language, in the part of the file where
// it may stand; the first that does not is reported at its line.
bool Runner::Check(const Scenario &Sc, std::string *Error) {
  for (const std::vector<Step> *Part : {&Sc.Setup, &Sc.Timeline}) {
    for (const Step &S : *Part) {
      Args A(S, Error);
      const Command *C = Find(S.Words[0]);
      if (C == nullptr) {
        std::string Closest;
        size_t Best = 3;
        for (const Command &Known : Commands()) {
          if (const size_t D = EditDistance(S.Words[0], Known.Name); D < Best) {
            Best = D;
            Closest = Known.Name;
          }
        }
        *Error = Where(S) + "unknown command '" + S.Words[0] + "'" +
                 (Closest.empty() ? "" : " (did you mean '" + Closest + "'?)");
        return false;
      }
      if (Part == &Sc.Setup && C->When == Command::TimelineOnly) {
        return A.Fail("this command belongs after 'boot'");
      }
      if (Part == &Sc.Timeline && C->When == Command::SetupOnly) {
        return A.Fail("this command belongs before 'boot' (set-up only)");
      }
    }
  }
  return true;
}

bool Runner::Run(const Scenario &Sc, std::string *Error) {
  if (!Check(Sc, Error)) {
    return false;
  }
  Options = {};
  Options.Target = Target;
  Options.ImagePath = ImagePath;
  File = Sc.File;
  std::vector<std::pair<const Step *, const Command *>> Rest;
  for (const Step &S : Sc.Setup) {
    Args A(S, Error);
    const Command *C = Find(S.Words[0]);
    if (C->When == Command::SetupOnly) {
      if (!(this->*C->Run)(A)) {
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
  P->M.Recording = KeepTrace;
  for (const auto &[S, C] : Rest) {
    Args A(*S, Error);
    if (!(this->*C->Run)(A)) {
      return false;
    }
  }
  Progress Watch;
  for (const Step &S : Sc.Timeline) {
    Watch.At(S);
    Args A(S, Error);
    if (!(this->*Find(S.Words[0])->Run)(A)) {
      return false;
    }
  }
  return true;
}

} // namespace ecsmmsim
