#include "Runner.h"

#include <cstdio>
#include <map>
#include <optional>

namespace ecsmmsim {

namespace {

std::string Where(const Step &S) { return S.File + ":" + std::to_string(S.Line) + ": "; }

std::string Hex(uint64_t V, int Digits = 2) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return Buffer;
}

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
      return Fail("expected a duration such as 30us or 5ms, got '" + Word(I) + "'");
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

} // namespace

bool Runner::Configure(const Step &S, sim::PlatformOptions *Options, bool *Handled, std::string *Error) {
  Args A(S, Error);
  const std::string &Command = S.Words[0];
  *Handled = true;
  if (Command == "cpus") {
    uint64_t N = 0;
    if (!A.Count(1, 1, "cpus N") || !A.Number(1, 64, &N, "a CPU count")) {
      return false;
    }
    if (N == 0) {
      return A.Fail("a platform has at least one CPU");
    }
    Options->Firmware.Cpus = static_cast<unsigned>(N);
    return true;
  }
  if (Command == "service") {
    if (!A.Count(2, 2, "service NAME present|absent (variable: present|late|never)")) {
      return false;
    }
    const std::string &Name = S.Words[1];
    const std::string &State = S.Words[2];
    sim::FirmwareOptions &F = Options->Firmware;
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
    static const std::map<std::string, bool sim::FirmwareOptions::*> Flags = {
        {"smm-base", &sim::FirmwareOptions::SmmBase},         {"smst", &sim::FirmwareOptions::SmstAvailable},
        {"gpi-dispatch", &sim::FirmwareOptions::GpiDispatch}, {"sw-dispatch", &sim::FirmwareOptions::SwDispatch},
        {"platform-config", &sim::FirmwareOptions::PlatformConfig},
        {"aux-event", &sim::FirmwareOptions::AuxEvent},       {"aux-slot3", &sim::FirmwareOptions::AuxSlot3}};
    auto It = Flags.find(Name);
    if (It == Flags.end()) {
      return A.Fail("unknown service '" + Name +
                    "' (smm-base, smst, gpi-dispatch, sw-dispatch, platform-config, aux-event, aux-slot3, variable)");
    }
    if (State != "present" && State != "absent") {
      return A.Fail("expected present or absent, got '" + State + "'");
    }
    F.*(It->second) = State == "present";
    return true;
  }
  *Handled = false;
  return true;
}

bool Runner::Apply(const Step &S, std::string *Error) {
  Args A(S, Error);
  const std::string &Command = S.Words[0];
  sim::Platform &Pf = *P;
  uint64_t V = 0;
  uint64_t Offset = 0;
  if (Command == "ec-ram" || Command == "config" || Command == "window") {
    const uint64_t Limit = Command == "ec-ram" ? 0xFF : 0xFFF;
    if (S.Words.size() < 3) {
      return A.Fail("expected '" + Command + " OFFSET VALUE [VALUE ...]'");
    }
    if (!A.Number(1, Limit, &Offset, "an offset")) {
      return false;
    }
    for (size_t I = 2; I < S.Words.size(); I++, Offset++) {
      if (!A.Number(I, 0xFF, &V, "a byte value")) {
        return false;
      }
      if (Offset > Limit) {
        return A.Fail("the values run past the end at " + Hex(Limit));
      }
      if (Command == "ec-ram") {
        Pf.Ec.Presets.Ram[Offset] = static_cast<uint8_t>(V);
      } else if (Command == "config") {
        Pf.Config(Offset) = static_cast<uint8_t>(V);
      } else {
        Pf.M.Window[Offset] = static_cast<uint8_t>(V);
      }
    }
    return true;
  }
  if (Command == "msr") {
    uint64_t Index = 0;
    if (!A.Count(3, 3, "msr CPU|all INDEX VALUE") || !A.Number(2, 0xFFFFFFFF, &Index, "an MSR index") ||
        !A.Number(3, ~0ULL, &V, "a 64-bit value")) {
      return false;
    }
    unsigned First = 0;
    unsigned Last = Pf.M.CpuCount() - 1;
    if (S.Words[1] != "all") {
      uint64_t Cpu = 0;
      if (!A.Number(1, Pf.M.CpuCount() - 1, &Cpu, "a CPU number or 'all'")) {
        return false;
      }
      First = Last = static_cast<unsigned>(Cpu);
    }
    for (unsigned Cpu = First; Cpu <= Last; Cpu++) {
      Pf.M.Msr(Cpu, static_cast<uint32_t>(Index)) = V;
    }
    return true;
  }
  if (Command == "variable") {
    uint64_t Attributes = 0;
    if (S.Words.size() < 4 || !A.Number(2, 0xFFFFFFFF, &Attributes, "the attributes")) {
      return A.Fail("expected 'variable NAME ATTRIBUTES BYTE [BYTE ...]'");
    }
    std::vector<uint8_t> Data;
    for (size_t I = 3; I < S.Words.size(); I++) {
      if (!A.Number(I, 0xFF, &V, "a byte value")) {
        return false;
      }
      Data.push_back(static_cast<uint8_t>(V));
    }
    const std::string &Name = S.Words[1];
    Pf.Fw.Variables[std::u16string(Name.begin(), Name.end())] = {static_cast<UINT32>(Attributes), Data};
    return true;
  }
  if (Command == "ec") {
    if (S.Words.size() < 3) {
      return A.Fail("expected 'ec timing|fault|smbus-delay ...'");
    }
    const std::string &What = S.Words[1];
    if (What == "smbus-delay") {
      return A.Count(2, 2, "ec smbus-delay DURATION") && A.Duration(2, &Pf.Ec.Config.SmbusDelayNs);
    }
    if (What == "timing") {
      const auto I = Interface(Pf, S.Words[2]);
      if (!A.Count(6, 6, "ec timing mailbox|acpi consume DURATION answer DURATION") || !I ||
          S.Words[3] != "consume" || S.Words[5] != "answer") {
        return A.Fail("expected 'ec timing mailbox|acpi consume DURATION answer DURATION'");
      }
      return A.Duration(4, &I->Timing->ConsumeNs) && A.Duration(6, &I->Timing->AnswerNs);
    }
    if (What == "fault") {
      if (S.Words[2] == "smbus") {
        if (!A.Count(3, 3, "ec fault smbus prtcl-never-clears|none")) {
          return false;
        }
        if (S.Words[3] != "prtcl-never-clears" && S.Words[3] != "none") {
          return A.Fail("expected prtcl-never-clears or none, got '" + S.Words[3] + "'");
        }
        Pf.Ec.Faults.Smbus.PrtclNeverClears = S.Words[3] == "prtcl-never-clears";
        return true;
      }
      const auto I = Interface(Pf, S.Words[2]);
      if (!I || S.Words.size() < 4) {
        return A.Fail("expected 'ec fault mailbox|acpi|smbus FAULT'");
      }
      const std::string &Fault = S.Words[3];
      sim::EcInterfaceFaults &F = *I->Faults;
      static const std::map<std::string, bool sim::EcInterfaceFaults::*> Flags = {
          {"never-answers", &sim::EcInterfaceFaults::NeverAnswers},
          {"ibf-stuck", &sim::EcInterfaceFaults::IbfStuck},
          {"obf-stuck", &sim::EcInterfaceFaults::ObfStuck},
          {"status-ff", &sim::EcInterfaceFaults::StatusFF},
          {"reply-during-write", &sim::EcInterfaceFaults::ReplyDuringWrite}};
      if (auto It = Flags.find(Fault); It != Flags.end()) {
        F.*(It->second) = true;
        return A.Count(3, 3, "ec fault INTERFACE FAULT");
      }
      if (Fault == "none") {
        F = {};
        return A.Count(3, 3, "ec fault INTERFACE none");
      }
      if (Fault == "extra-reply" || Fault == "fail-next") {
        if (!A.Count(4, 4, "ec fault INTERFACE extra-reply|fail-next N") || !A.Number(4, 1000, &V, "a count")) {
          return false;
        }
        (Fault == "extra-reply" ? F.ExtraReplyBytes : F.FailNextCommands) = static_cast<unsigned>(V);
        return true;
      }
      return A.Fail("unknown fault '" + Fault +
                    "' (never-answers, ibf-stuck, obf-stuck, status-ff, reply-during-write, extra-reply N, "
                    "fail-next N, none)");
    }
    return A.Fail("expected timing, fault or smbus-delay, got '" + What + "'");
  }
  if (Command == "pm-timer") {
    if (!A.Count(1, 1, "pm-timer VALUE") || !A.Number(1, 0xFFFFFF, &V, "a 24-bit timer value")) {
      return false;
    }
    Pf.M.SetPmTimer(static_cast<uint32_t>(V));
    return true;
  }
  if (Command == "tsc") {
    if (S.Words.size() < 2) {
      return A.Fail("expected 'tsc VALUE [VALUE ...]'");
    }
    for (size_t I = 1; I < S.Words.size(); I++) {
      if (!A.Number(I, ~0ULL, &V, "a counter reading")) {
        return false;
      }
      Pf.M.ScriptedTsc.push_back(V);
    }
    return true;
  }
  if (Command == "ap-refuse") {
    uint64_t Cpu = 0;
    if (!A.Count(2, 2, "ap-refuse CPU N|always") || !A.Number(1, 63, &Cpu, "a CPU number")) {
      return false;
    }
    if (S.Words[2] == "always") {
      Pf.Fw.Faults.ApRefusals[Cpu] = -1;
      return true;
    }
    if (!A.Number(2, 100000, &V, "a count or 'always'")) {
      return false;
    }
    Pf.Fw.Faults.ApRefusals[Cpu] = static_cast<int>(V);
    return true;
  }
  if (Command == "gpio") {
    if (!A.Count(1, 1, "gpio high|low") || (S.Words[1] != "high" && S.Words[1] != "low")) {
      return A.Fail("expected 'gpio high' or 'gpio low'");
    }
    Pf.M.GpioLevel = S.Words[1] == "high";
    return true;
  }
  if (Command == "queue") {
    if (!A.Count(1, 1, "queue EVENT") || !A.Number(1, 0xFF, &V, "an event number")) {
      return false;
    }
    Pf.Ec.Presets.EventQueue.push_back(static_cast<uint8_t>(V));
    return true;
  }
  return A.Fail(Booted ? "unknown command" : "unknown setup command (or one that needs 'boot' first)");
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

bool Runner::Call(const Step &S, Block *B, std::string *Error) {
  Args A(S, Error);
  if (S.Words.size() < 2) {
    return A.Fail("expected 'call MEMBER ARGUMENTS'");
  }
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  if (Ec == nullptr) {
    return A.Fail("EC_SMM_PROTOCOL is not installed, so there is nothing to call");
  }
  const std::string &Member = S.Words[1];
  std::vector<uint64_t> N(S.Words.size() - 2);
  for (size_t I = 2; I < S.Words.size(); I++) {
    if (!A.Number(I, 0xFF, &N[I - 2], "a byte argument")) {
      return false;
    }
  }
  auto Need = [&](size_t Count, const char *Usage) { return N.size() == Count || A.Fail(std::string("expected 'call ") + Usage + "'"); };
  auto U8 = [&](size_t I) { return static_cast<UINT8>(N[I]); };
  const std::string Call = "call " + Member;
  if (Member == "ReadRam") {
    if (!Need(1, "ReadRam OFFSET")) {
      return false;
    }
    Begin(B, "call", Call + "(" + Hex(N[0]) + ")");
    B->Notes.push_back("returns " + Hex(Ec->ReadRam(Ec, U8(0))));
  } else if (Member == "WriteRam") {
    if (!Need(2, "WriteRam OFFSET VALUE")) {
      return false;
    }
    Begin(B, "call", Call + "(" + Hex(N[0]) + ", " + Hex(N[1]) + ")");
    Ec->WriteRam(Ec, U8(0), U8(1));
  } else if (Member == "SmbusExecute") {
    if (N.size() < 4) {
      return A.Fail("expected 'call SmbusExecute ADDRESS PROTOCOL COMMAND LENGTH [DATA ...]'");
    }
    std::vector<UINT8> Data(40, 0);
    for (size_t I = 4; I < N.size() && I - 4 < Data.size(); I++) {
      Data[I - 4] = U8(I);
    }
    Begin(B, "call", Call + "(address " + Hex(N[0]) + ", protocol " + Hex(N[1]) + ", command " + Hex(N[2]) +
                         ", length " + std::to_string(N[3]) + ")");
    const UINT8 Status = Ec->SmbusExecute(Ec, U8(0), U8(1), U8(2), U8(3), Data.data());
    std::string Bytes;
    for (size_t I = 0; I < 4; I++) {
      Bytes += " " + Hex(Data[I]);
    }
    B->Notes.push_back("returns status " + Hex(Status) + ", data" + Bytes + " ...");
  } else if (Member == "GetQueryEvent") {
    if (!Need(0, "GetQueryEvent")) {
      return false;
    }
    Begin(B, "call", Call + "()");
    UINT8 Event = 0;
    const BOOLEAN Ok = Ec->GetQueryEvent(Ec, &Event);
    B->Notes.push_back(std::string("returns ") + (Ok ? "TRUE" : "FALSE") + ", event " + Hex(Event));
  } else if (Member == "ReadSelectedBlock") {
    if (!Need(1, "ReadSelectedBlock SELECTOR")) {
      return false;
    }
    Begin(B, "call", Call + "(selector " + Hex(N[0]) + ")");
    UINT8 Buffer[17] = {U8(0)};
    Ec->ReadSelectedBlock(Ec, Buffer);
    std::string Bytes;
    for (int I = 1; I <= 16; I++) {
      Bytes += " " + Hex(Buffer[I]);
    }
    B->Notes.push_back("block" + Bytes);
  } else if (Member == "SetQueryEnable") {
    if (!Need(2, "SetQueryEnable EVENT 0|1")) {
      return false;
    }
    Begin(B, "call", Call + "(" + Hex(N[0]) + ", " + (N[1] ? "TRUE" : "FALSE") + ")");
    Ec->SetQueryEnable(Ec, U8(0), U8(1));
  } else if (Member == "SendCommand") {
    if (N.empty()) {
      return A.Fail("expected 'call SendCommand COMMAND [DATA ...]'");
    }
    std::vector<UINT8> Data;
    for (size_t I = 1; I < N.size(); I++) {
      Data.push_back(U8(I));
    }
    Begin(B, "call", Call + "(" + Hex(N[0]) + ", " + std::to_string(Data.size()) + " data bytes)");
    UINT8 Count = 0xFF;
    Ec->SendCommand(Ec, U8(0), static_cast<UINT8>(Data.size()), Data.data(), &Count, nullptr);
    B->Notes.push_back(Count == 0xFF ? std::string("failed: ResponseCount not written")
                                     : "ResponseCount " + std::to_string(Count));
  } else {
    return A.Fail("unknown member '" + Member +
                  "' (ReadRam, WriteRam, SmbusExecute, GetQueryEvent, ReadSelectedBlock, SetQueryEnable, SendCommand)");
  }
  return true;
}

bool Runner::Run(const Scenario &Sc, std::string *Error) {
  sim::PlatformOptions Options;
  Options.Target = Target;
  Options.ImagePath = ImagePath;
  std::vector<const Step *> Rest;
  for (const Step &S : Sc.Setup) {
    bool Handled = false;
    if (!Configure(S, &Options, &Handled, Error)) {
      return false;
    }
    if (!Handled) {
      Rest.push_back(&S);
    }
  }
  try {
    P = std::make_unique<sim::Platform>(Options);
  } catch (const std::exception &E) {
    *Error = E.what();
    return false;
  }
  for (const Step *S : Rest) {
    if (!Apply(*S, Error)) {
      return false;
    }
  }
  for (const Step &S : Sc.Timeline) {
    const std::string &Command = S.Words[0];
    Args A(S, Error);
    Block B;
    uint64_t V = 0;
    if (Command == "boot") {
      if (!A.Count(0, 0, "boot")) {
        return false;
      }
      Begin(&B, "boot", "boot: entry point in boot services, then the SMRAM copy in SMM");
      const EFI_STATUS Status = P->Target->Entry(P->Fw.DriverImage, &P->Fw.SystemTable);
      B.Notes.push_back(std::string("entry point returns ") + (Status == EFI_SUCCESS ? "EFI_SUCCESS" : Hex(Status, 16)));
      B.Notes.push_back(std::string("EC_SMM_PROTOCOL ") + (P->Protocol() ? "installed" : "not installed"));
      End(&B);
      P->Idle();
      Booted = true;
    } else if (Command == "event" || Command == "gpi" || Command == "swsmi") {
      if (!A.Count(1, 1, "event|gpi|swsmi NUMBER") || !A.Number(1, 0xFF, &V, "a number")) {
        return false;
      }
      if (Command == "event") {
        P->Ec.Presets.EventQueue.push_back(static_cast<uint8_t>(V));
      }
      const bool Gpi = Command != "swsmi";
      const UINTN Number = Command == "event" ? 0x25 : V;
      const std::string Kind = (Gpi ? "GPI " : "SW ") + Hex(Number);
      Begin(&B, Kind, (Gpi ? "GPI SMI " : "software SMI ") + Hex(Number) +
                          (Command == "event" ? " (the EC raised query event " + Hex(V) + ")" : ""));
      if (Gpi) {
        P->Fw.RaiseGpi(Number);
      } else {
        P->Fw.RaiseSwSmi(Number);
      }
      End(&B);
      P->Idle();
    } else if (Command == "wait") {
      if (!A.Count(1, 1, "wait DURATION") || !A.Duration(1, &V)) {
        return false;
      }
      P->M.Advance(V);
      P->Ec.Update();
    } else if (Command == "variable-service") {
      if (!A.Count(1, 1, "variable-service arrives") || S.Words[1] != "arrives") {
        return A.Fail("expected 'variable-service arrives'");
      }
      Begin(&B, "notify", "SMM_VARIABLE_PROTOCOL installed by another driver");
      const unsigned Before = P->Fw.NotificationsRun;
      P->Fw.InstallVariableService();
      B.Notes.push_back(P->Fw.NotificationsRun > Before ? "the driver's notification ran"
                                                         : "no notification of the driver ran");
      End(&B);
    } else if (Command == "call") {
      if (!Call(S, &B, Error)) {
        return false;
      }
      End(&B);
      P->Idle();
    } else if (!Apply(S, Error)) {
      return false;
    }
  }
  return true;
}

} // namespace ecsmmsim
