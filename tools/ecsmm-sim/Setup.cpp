#include "Setup.h"

#include <map>

#include "Faults.h"
#include "Hex.h"

namespace ecsmmsim {

namespace {

// The firmware services a scenario can leave out, by their scenario names.
struct ServiceFlag {
  const char *Name;
  // A pointer to member: it picks the field, and SetService applies it to the options at hand with
  // '.*'.
  bool sim::FirmwareOptions::*Present;
};
// A service added here is at once accepted by SetService and listed by ServiceNames. 'variable'
// has no row because it has three states instead of two.
constexpr ServiceFlag ServiceFlags[] = {
    {"smm-base", &sim::FirmwareOptions::SmmBase},
    {"loaded-image", &sim::FirmwareOptions::LoadedImage},
    {"device-path", &sim::FirmwareOptions::DevicePath},
    {"smst", &sim::FirmwareOptions::SmstAvailable},
    {"gpi-dispatch", &sim::FirmwareOptions::GpiDispatch},
    {"sw-dispatch", &sim::FirmwareOptions::SwDispatch},
    {"platform-config", &sim::FirmwareOptions::PlatformConfig},
    {"aux-event", &sim::FirmwareOptions::AuxEvent},
    {"aux-slot3", &sim::FirmwareOptions::AuxSlot3},
};

// The located protocols a scenario can place in SMRAM or ordinary memory.
struct Placement {
  const char *Name;
  sim::MemoryKind sim::FirmwareOptions::*Kind;
};
// Here 'variable' does have a row: this table chooses the memory a protocol lies in, while
// SetService chooses when the variable service arrives.
constexpr Placement Placements[] = {
    {"platform-config", &sim::FirmwareOptions::ConfigMemory},
    {"aux-event", &sim::FirmwareOptions::AuxMemory},
    {"gpi-dispatch", &sim::FirmwareOptions::GpiDispatchMemory},
    {"sw-dispatch", &sim::FirmwareOptions::SwDispatchMemory},
    {"variable", &sim::FirmwareOptions::VariableMemory},
};

} // namespace

std::string PlacedProtocolNames() {
  std::string Out;
  for (const Placement &P : Placements) {
    // The explicit std::string is needed, since two plain character pointers cannot be added. The
    // separator is empty for the first name, so none leads the list.
    Out += (Out.empty() ? "" : ", ") + std::string(P.Name);
  }
  return Out;
}

// The memory kind is checked before the protocol is looked up, so a line with both words wrong is
// reported for its kind.
bool SetMemory(SetupContext &C, Args &A) {
  if (!A.Count(2, 2, "memory PROTOCOL smram|ordinary")) {
    return false;
  }
  const std::string &Kind = A.Words[2];
  if (Kind != "smram" && Kind != "ordinary") {
    return A.Fail("expected smram or ordinary, got '" + Kind + "'");
  }
  for (const Placement &P : Placements) {
    if (A.Words[1] == P.Name) {
      C.Options.Firmware.*(P.Kind) = Kind == "smram" ? sim::MemoryKind::Smram : sim::MemoryKind::Ordinary;
      return true;
    }
  }
  return A.Fail("unknown protocol '" + A.Words[1] + "' (" + PlacedProtocolNames() + ")");
}

bool SetSmmStack(SetupContext &C, Args &A) {
  uint64_t Bytes = 0;
  if (!A.Count(1, 1, "smm-stack BYTES") || !A.Number(1, 0x100000, &Bytes, "a stack size")) {
    return false;
  }
  // A.Number is given only an upper limit, so the lower one is tested here; sizes from 256 to
  // 0x100000 bytes pass.
  if (Bytes < 256) {
    return A.Fail("an SMM stack of at least 256 bytes, got " + A.Words[1]);
  }
  C.Options.Firmware.SmmStackSize = static_cast<size_t>(Bytes);
  return true;
}

std::string ServiceNames() {
  std::string Out;
  for (const ServiceFlag &F : ServiceFlags) {
    Out += (Out.empty() ? "" : ", ") + std::string(F.Name);
  }
  return Out;
}

bool SetPlatform(SetupContext &C, Args &A) {
  if (!A.Count(1, 1, "platform default|q35")) {
    return false;
  }
  if (A.Words[1] != "default" && A.Words[1] != "q35") {
    return A.Fail("expected default or q35, got '" + A.Words[1] + "'");
  }
  C.Options.Machine = A.Words[1] == "q35" ? sim::Board::Q35 : sim::Board::Default;
  return true;
}

bool SetCpus(SetupContext &C, Args &A) {
  if (!A.Count(1, 1, "cpus N")) {
    return false;
  }
  // One rule, one message: a count too large for any integer is as far
  // out of range as 65.
  uint64_t N = 0;
  if (!ParseNumber(A.Words[1], 64, &N) || N == 0) {
    // '0' and '65' are written as numbers and get the range message; 'four' and '-1' are not, and
    // get the one that asks for a CPU count.
    return A.Fail(IsNumber(A.Words[1]) ? "the platform has 1 to 64 CPUs, got " + A.Words[1]
                                       : "expected a CPU count (1 to 64), got '" + A.Words[1] + "'");
  }
  C.Options.Firmware.Cpus = static_cast<unsigned>(N);
  return true;
}

bool SetService(SetupContext &C, Args &A) {
  if (!A.Count(2, 2, "service NAME present|absent (variable: present|late|never)")) {
    return false;
  }
  const std::string &Name = A.Words[1];
  const std::string &State = A.Words[2];
  sim::FirmwareOptions &F = C.Options.Firmware;
  // Handled ahead of the table because its states are present, late and never; 'absent' is refused
  // for it.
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
      // The state is known to be one of the two words by now, so a misspelt one cannot pass for
      // 'absent'.
      F.*(Flag.Present) = State == "present";
      return true;
    }
  }
  return A.Fail("unknown service '" + Name + "' (" + ServiceNames() + ", variable)");
}

// Serves several commands, told apart by their first word: 'ec-ram' fills the EC's RAM, 'config'
// the platform's configuration bytes, and any other name the machine's window. Values go to
// consecutive offsets and are stored as they are read, so those before a bad one are already
// written when the command fails.
bool SetBytes(SetupContext &C, Args &A) {
  const std::string &Command = A.Words[0];
  const uint64_t Limit = Command == "ec-ram" ? 0xFF : 0xFFF;
  if (A.Words.size() < 3) {
    return A.Fail("expected '" + Command + " OFFSET VALUE [VALUE ...]'");
  }
  uint64_t Offset = 0;
  uint64_t V = 0;
  if (!A.Number(1, Limit, &Offset, "an offset")) {
    return false;
  }
  for (size_t I = 2; I < A.Words.size(); I++, Offset++) {
    if (!A.Number(I, 0xFF, &V, "a byte value")) {
      return false;
    }
    // Tested before each write to keep the index in range. 'ec-ram 0xFE 1 2' fills 0xFE and 0xFF;
    // a third value would fall on 0x100 and is refused.
    if (Offset > Limit) {
      return A.Fail("the values run past the end at " + Hex(Limit));
    }
    if (Command == "ec-ram") {
      C.P->Ec.Presets.Ram[Offset] = static_cast<uint8_t>(V);
    } else if (Command == "config") {
      C.P->Config(Offset) = static_cast<uint8_t>(V);
    } else {
      C.P->M.Window[Offset] = static_cast<uint8_t>(V);
    }
  }
  return true;
}

bool SetMsr(SetupContext &C, Args &A) {
  uint64_t Index = 0;
  uint64_t V = 0;
  if (!A.Count(3, 3, "msr CPU|all INDEX VALUE") || !A.Number(2, 0xFFFFFFFF, &Index, "an MSR index") ||
      !A.Number(3, ~0ULL, &V, "a 64-bit value")) {
    return false;
  }
  // First and Last are both included. On four CPUs 'all' covers 0 to 3, while 'msr 2 ...' sets
  // both to 2 and writes that CPU alone.
  unsigned First = 0;
  unsigned Last = C.P->M.CpuCount() - 1;
  if (A.Words[1] != "all") {
    uint64_t Cpu = 0;
    if (!A.Number(1, C.P->M.CpuCount() - 1, &Cpu, "a CPU number or 'all'")) {
      return false;
    }
    First = Last = static_cast<unsigned>(Cpu);
  }
  for (unsigned Cpu = First; Cpu <= Last; Cpu++) {
    // A value given to PerfCtlMsr before the boot is what Runner::Boot records as the starting
    // state of that CPU.
    C.P->M.Msr(Cpu, static_cast<uint32_t>(Index)) = V;
  }
  return true;
}

bool SetVariable(SetupContext &C, Args &A) {
  uint64_t Attributes = 0;
  uint64_t V = 0;
  if (A.Words.size() < 4 || !A.Number(2, 0xFFFFFFFF, &Attributes, "the attributes")) {
    return A.Fail("expected 'variable NAME ATTRIBUTES BYTE [BYTE ...]'");
  }
  std::vector<uint8_t> Data;
  for (size_t I = 3; I < A.Words.size(); I++) {
    if (!A.Number(I, 0xFF, &V, "a byte value")) {
      return false;
    }
    Data.push_back(static_cast<uint8_t>(V));
  }
  const std::string &Name = A.Words[1];
  // Each char of the name becomes one UTF-16 unit, which is exact for ASCII names. A variable
  // already set under the same name is replaced.
  C.P->Fw.Variables[std::u16string(Name.begin(), Name.end())] = {static_cast<UINT32>(Attributes), Data};
  return true;
}

bool SetEc(SetupContext &C, Args &A) {
  const std::vector<std::string> &W = A.Words;
  if (W.size() < 3) {
    return A.Fail("expected 'ec timing|fault|smbus-delay ...'");
  }
  const std::string &What = W[1];
  if (What == "smbus-delay") {
    return A.Count(2, 2, "ec smbus-delay DURATION") && A.Duration(2, &C.P->Ec.Config.SmbusDelayNs);
  }
  if (What == "fault") {
    return ApplyEcFaultAlias(C, A);
  }
  if (What != "timing") {
    return A.Fail("expected timing, fault or smbus-delay, got '" + What + "'");
  }
  // Null marks a port name that is neither of the two; it is refused below before the pointer is
  // used.
  sim::EcTiming *Timing = W[2] == "mailbox" ? &C.P->Ec.Config.Mailbox
                          : W[2] == "acpi"  ? &C.P->Ec.Config.Acpi
                                            : nullptr;
  // The count has to be tested first: it guarantees that words 3 and 5 exist before they are
  // compared.
  if (!A.Count(6, 6, "ec timing mailbox|acpi consume DURATION answer DURATION") || Timing == nullptr ||
      W[3] != "consume" || W[5] != "answer") {
    return A.Fail("expected 'ec timing mailbox|acpi consume DURATION answer DURATION'");
  }
  // In 'ec timing acpi consume 10us answer 50us', word 4 gives a ConsumeNs of 10000 and word 6 an
  // AnswerNs of 50000.
  return A.Duration(4, &Timing->ConsumeNs) && A.Duration(6, &Timing->AnswerNs);
}

bool SetPmTimer(SetupContext &C, Args &A) {
  uint64_t V = 0;
  if (!A.Count(1, 1, "pm-timer VALUE") || !A.Number(1, 0xFFFFFF, &V, "a 24-bit timer value")) {
    return false;
  }
  C.P->M.SetPmTimer(static_cast<uint32_t>(V));
  return true;
}

bool SetTsc(SetupContext &C, Args &A) {
  if (A.Words.size() < 2) {
    return A.Fail("expected 'tsc VALUE [VALUE ...]'");
  }
  uint64_t V = 0;
  for (size_t I = 1; I < A.Words.size(); I++) {
    if (!A.Number(I, ~0ULL, &V, "a counter reading")) {
      return false;
    }
    // Readings are appended, so a second 'tsc' line continues the list instead of starting it
    // again.
    C.P->M.ScriptedTsc.push_back(V);
  }
  return true;
}

bool SetApRefuse(SetupContext &C, Args &A) { return ApplyApRefuseAlias(C, A); }

bool SetGpio(SetupContext &C, Args &A) {
  if (!A.Count(1, 1, "gpio high|low") || (A.Words[1] != "high" && A.Words[1] != "low")) {
    return A.Fail("expected 'gpio high' or 'gpio low'");
  }
  C.P->M.GpioLevel = A.Words[1] == "high";
  // Logged even when the level stays the same, with the virtual time, so that Runner::GpioChanges
  // can give the input's history.
  C.GpioMoves.push_back({C.P->M.NowNs(), C.P->M.GpioLevel});
  return true;
}

bool SetQueue(SetupContext &C, Args &A) {
  uint64_t V = 0;
  if (!A.Count(1, 1, "queue EVENT") || !A.Number(1, 0xFF, &V, "an event number")) {
    return false;
  }
  // Only queues the event. Unlike the timeline's 'event', it raises no SMI.
  C.P->Ec.Presets.EventQueue.push_back(static_cast<uint8_t>(V));
  return true;
}

bool SetFault(SetupContext &C, Args &A) { return ApplyFault(C, A, 1); }

} // namespace ecsmmsim
