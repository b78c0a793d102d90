#include "Faults.h"

#include "Hex.h"
#include "Scenario.h"

namespace ecsmmsim {

namespace {

using Words = std::vector<std::string>;

// The slowest an EC can be and still answer every wait: 20000 polls of at
// least 31 us each.
constexpr const char *LastPoll = "615ms";

bool Number(const Words &A, size_t I, uint64_t Max, uint64_t *V, std::string *Error) {
  if (!ParseNumber(A[I], Max, V)) {
    *Error = "expected a number from 0 to " + Hex(Max, 0) + ", got '" + A[I] + "'";
    return false;
  }
  return true;
}

// "N" or "always", as a count of failures.
bool Times(const Words &A, size_t I, unsigned *Count, std::string *Error) {
  if (A[I] == "always") {
    *Count = sim::EcRamFault::Always;
    return true;
  }
  uint64_t V = 0;
  if (!Number(A, I, 100000, &V, Error)) {
    *Error = "expected a count or 'always', got '" + A[I] + "'";
    return false;
  }
  *Count = static_cast<unsigned>(V);
  return true;
}

bool Duration(const Words &A, size_t I, uint64_t *Ns, std::string *Error) {
  if (!ParseDuration(A[I], Ns)) {
    *Error = "expected a duration such as 30us or 5ms, got '" + A[I] + "'";
    return false;
  }
  return true;
}

sim::EcInterfaceFaults *Interface(FaultContext &C, const std::string &Name, std::string *Error) {
  if (Name == "mailbox") {
    return &C.P.Ec.Faults.Mailbox;
  }
  if (Name == "acpi") {
    return &C.P.Ec.Faults.Acpi;
  }
  *Error = "expected mailbox or acpi, got '" + Name + "'";
  return nullptr;
}

sim::EcTiming *Timing(FaultContext &C, const std::string &Name) {
  return Name == "mailbox" ? &C.P.Ec.Config.Mailbox : &C.P.Ec.Config.Acpi;
}

// The per-offset faults: "OFF N|always [BYTE]".
bool RamFault(FaultContext &C, const Words &A, std::string *Error, bool Write) {
  uint64_t Offset = 0;
  unsigned Count = 0;
  if (!Number(A, 0, 0xFF, &Offset, Error) || !Times(A, 1, &Count, Error)) {
    return false;
  }
  sim::EcRamFault Fault{Count, Write ? sim::EcRamFailure::WrongByte : sim::EcRamFailure::NoAnswer, 0xEE};
  if (A.size() == 3) {
    uint64_t Byte = 0;
    if (!Number(A, 2, 0xFF, &Byte, Error)) {
      return false;
    }
    Fault.How = sim::EcRamFailure::WrongByte;
    Fault.Byte = static_cast<uint8_t>(Byte);
  }
  (Write ? C.P.Ec.Faults.Writes : C.P.Ec.Faults.Reads)[static_cast<uint8_t>(Offset)] = Fault;
  return true;
}

// An interface fault without arguments beyond the interface.
template <bool sim::EcInterfaceFaults::*Flag>
bool InterfaceFlag(FaultContext &C, const Words &A, std::string *Error) {
  sim::EcInterfaceFaults *F = Interface(C, A[0], Error);
  if (F != nullptr) {
    F->*Flag = true;
  }
  return F != nullptr;
}

// An interface fault with a number.
template <typename T, T sim::EcInterfaceFaults::*Field, uint64_t Min, uint64_t Max>
bool InterfaceNumber(FaultContext &C, const Words &A, std::string *Error) {
  sim::EcInterfaceFaults *F = Interface(C, A[0], Error);
  uint64_t V = 0;
  if (F == nullptr || !Number(A, 1, Max, &V, Error)) {
    return false;
  }
  if (V < Min) {
    *Error = "expected at least " + std::to_string(Min) + ", got '" + A[1] + "'";
    return false;
  }
  F->*Field = static_cast<T>(V);
  return true;
}

bool Slow(FaultContext &C, const Words &A, std::string *Error) {
  uint64_t Ns = 0;
  if (Interface(C, A[0], Error) == nullptr || !Duration(A, 1, &Ns, Error)) {
    return false;
  }
  *Timing(C, A[0]) = {Ns, Ns};
  return true;
}

bool OsTransaction(FaultContext &C, const Words &A, std::string *Error) {
  const auto Kind = sim::OsEcTransaction::Parse(A[0]);
  if (!Kind) {
    *Error = "expected read, write or query, got '" + A[0] + "'";
    return false;
  }
  uint64_t Step = 0;
  if (!Number(A, 1, sim::OsEcTransaction::Steps(*Kind), &Step, Error)) {
    return false;
  }
  *C.OsTransaction = std::make_unique<sim::OsEcTransaction>(C.P.M, C.P.Ec, *Kind);
  (*C.OsTransaction)->Run(static_cast<unsigned>(Step));
  return true;
}

// The campaign's lines for a fault of one interface.
std::vector<Words> BothInterfaces(const Words &Rest = {}) {
  std::vector<Words> Out;
  for (const char *I : {"mailbox", "acpi"}) {
    Words W{I};
    W.insert(W.end(), Rest.begin(), Rest.end());
    Out.push_back(W);
  }
  return Out;
}

} // namespace

const std::vector<FaultKind> &FaultCatalogue() {
  static const std::vector<FaultKind> Table = {
      {"ram-read", "OFF N|always [BYTE]",
       "the next N mailbox reads of EC RAM OFF (or every one) get no answer, or BYTE in place of the EC's", 2, 3,
       [](FaultContext &C, const Words &A, std::string *E) { return RamFault(C, A, E, false); },
       {{"0x30", "always"}, {"0x46", "always"}, {"0x46", "2"}, {"0x46", "always", "0xFF"}, {"0x51", "always", "0x80"}}},
      {"ram-write", "OFF N|always [BYTE]",
       "the next N mailbox writes of EC RAM OFF (or every one) are refused, with BYTE (0xEE) in the output buffer", 2, 3,
       [](FaultContext &C, const Words &A, std::string *E) { return RamFault(C, A, E, true); },
       {{"0x50", "always"}, {"0x81", "always"}}},
      {"ec-dead", "mailbox|acpi", "the interface takes every byte and never answers", 1, 1,
       InterfaceFlag<&sim::EcInterfaceFaults::NeverAnswers>, BothInterfaces()},
      {"ec-ibf-stuck", "mailbox|acpi", "the interface's status always shows IBF", 1, 1,
       InterfaceFlag<&sim::EcInterfaceFaults::IbfStuck>, BothInterfaces()},
      {"ec-obf-stuck", "mailbox|acpi", "the interface's status always shows OBF", 1, 1,
       InterfaceFlag<&sim::EcInterfaceFaults::ObfStuck>, BothInterfaces()},
      {"ec-status-ff", "mailbox|acpi", "the interface's status reads 0xFF", 1, 1,
       InterfaceFlag<&sim::EcInterfaceFaults::StatusFF>, BothInterfaces()},
      {"ec-random", "mailbox|acpi SEED", "status and data reads give pseudo-random bytes from SEED (1 or more)", 2, 2,
       InterfaceNumber<uint32_t, &sim::EcInterfaceFaults::RandomSeed, 1, 0xFFFFFFFF>,
       {{"mailbox", "1"}, {"mailbox", "0x5EED"}, {"acpi", "1"}, {"acpi", "0x5EED"}}},
      {"ec-answers-one-in", "mailbox|acpi N",
       "of the read commands (EC RAM read, query) only the first of every N is answered", 2, 2,
       InterfaceNumber<unsigned, &sim::EcInterfaceFaults::AnswerOneIn, 1, 1000>,
       {{"mailbox", "2"}, {"mailbox", "4"}, {"acpi", "2"}}},
      {"ec-extra-reply", "mailbox N", "each mailbox read is answered with N more bytes after its own", 2, 2,
       [](FaultContext &C, const Words &A, std::string *E) {
         if (A[0] != "mailbox") {
           *E = "only the mailbox sends extra bytes, got '" + A[0] + "'";
           return false;
         }
         return InterfaceNumber<unsigned, &sim::EcInterfaceFaults::ExtraReplyBytes, 0, 32>(C, A, E);
       },
       {{"mailbox", "1"}, {"mailbox", "3"}}},
      {"ec-slow", "mailbox|acpi D",
       "the interface takes D to take each byte and D to answer (615ms: each mailbox wait ends at about its last poll)",
       2, 2, Slow, {{"mailbox", LastPoll}, {"acpi", "1ms"}}},
      {"ec-last-poll", "ATTEMPT",
       "the mailbox answers every wait at about its last poll, and only at the ATTEMPT-th attempt (1 to 3) of each "
       "read; an SMBus transaction clears its protocol byte at the last poll of the driver's done-wait",
       1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         uint64_t Attempt = 0;
         if (!Number(A, 0, 3, &Attempt, E) || Attempt == 0) {
           *E = "expected an attempt from 1 to 3, got '" + A[0] + "'";
           return false;
         }
         uint64_t Ns = 0;
         ParseDuration(LastPoll, &Ns);
         C.P.Ec.Config.Mailbox = {Ns, Ns};
         C.P.Ec.Faults.Mailbox.AnswerOneIn = static_cast<unsigned>(Attempt);
         C.P.Ec.Faults.Smbus.BusyReads = 99;
         return true;
       },
       {{"1"}, {"3"}}},
      {"smbus-never-done", "", "the EC's SMBus controller never clears the protocol register", 0, 0,
       [](FaultContext &C, const Words &, std::string *) {
         C.P.Ec.Faults.Smbus.PrtclNeverClears = true;
         return true;
       },
       {{}}},
      {"pm-timer-frozen", "D", "the PM timer stops counting D from now", 1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         uint64_t Ns = 0;
         if (!Duration(A, 0, &Ns, E)) {
           return false;
         }
         C.P.M.Faults.PmTimerFrozenAtNs = C.P.M.NowNs() + Ns;
         return true;
       },
       {{"0ns"}, {"100us"}}},
      {"pm-timer-floats", "", "the PM timer port reads all ones, as one that nothing decodes", 0, 0,
       [](FaultContext &C, const Words &, std::string *) {
         C.P.M.Faults.PmTimerFloats = true;
         return true;
       },
       {{}}},
      {"pm-timer-high-bits", "V", "the PM timer port shows V in its bits above 24, as a 32-bit counter", 1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         uint64_t V = 0;
         if (!Number(A, 0, 0xFF, &V, E)) {
           return false;
         }
         C.P.M.Faults.PmTimerHighBits = static_cast<uint32_t>(V) << 24;
         return true;
       },
       {{"0xFF"}, {"0x01"}}},
      {"pm-timer-fails", "N|always", "the next N SmmIo reads of the PM timer (or every one) fail", 1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         unsigned Count = 0;
         if (!Times(A, 0, &Count, E)) {
           return false;
         }
         C.P.Fw.Faults.IoReadFailures[sim::PmTimerPort] = Count;
         return true;
       },
       {{"always"}, {"1"}}},
      {"pm-timer-wraps", "D", "the 24-bit PM timer wraps D from now, in the middle of the next wait", 1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         uint64_t Ns = 0;
         if (!Duration(A, 0, &Ns, E)) {
           return false;
         }
         const uint64_t Ticks = Ns * sim::PmTimerHz / 1000000000ULL;
         C.P.M.SetPmTimer(static_cast<uint32_t>((0x1000000 - Ticks % 0x1000000) & 0xFFFFFF));
         return true;
       },
       {{"10us"}}},
      {"tsc-frozen", "", "every time-stamp counter reading is the same", 0, 0,
       [](FaultContext &C, const Words &, std::string *) {
         C.P.M.Faults.TscFrozen = true;
         return true;
       },
       {{}}},
      {"cpu-never-starts", "CPU", "SmmStartupThisAp always refuses that CPU", 1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         uint64_t Cpu = 0;
         if (!Number(A, 0, 63, &Cpu, E)) {
           return false;
         }
         C.P.Fw.Faults.ApRefusals[Cpu] = -1;
         return true;
       },
       {{"1"}}},
      {"variable-fails", "get|set|both", "every GetVariable, SetVariable or both fail with EFI_DEVICE_ERROR", 1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         if (A[0] != "get" && A[0] != "set" && A[0] != "both") {
           *E = "expected get, set or both, got '" + A[0] + "'";
           return false;
         }
         if (A[0] != "set") {
           C.P.Fw.Faults.GetVariable = EFI_DEVICE_ERROR;
         }
         if (A[0] != "get") {
           C.P.Fw.Faults.SetVariable = EFI_DEVICE_ERROR;
         }
         return true;
       },
       {{"both"}, {"set"}}},
      {"variable-call-fails", "N", "the variable service's N-th call from now (1: the next) fails with EFI_DEVICE_ERROR",
       1, 1,
       [](FaultContext &C, const Words &A, std::string *E) {
         uint64_t N = 0;
         if (!Number(A, 0, 100000, &N, E)) {
           return false;
         }
         C.P.Fw.FailVariableCallFromNow(static_cast<unsigned>(N));
         return true;
       },
       {{"1"}, {"2"}}},
      {"os-transaction", "read|write|query STEP",
       "the operating system's ACPI EC driver has made STEP steps of a transaction on 0x66/0x62 when the next SMI "
       "lands, and finishes it after",
       2, 2, OsTransaction, {{"read", "3"}, {"read", "5"}, {"query", "3"}}},
  };
  return Table;
}

const FaultKind *FindFault(const std::string &Name) {
  for (const FaultKind &F : FaultCatalogue()) {
    if (Name == F.Name) {
      return &F;
    }
  }
  return nullptr;
}

std::string FaultList() {
  std::string Out = "| fault | meaning |\n|---|---|\n";
  for (const FaultKind &F : FaultCatalogue()) {
    std::string Usage = std::string("fault ") + F.Name + (*F.Arguments != '\0' ? " " : "") + F.Arguments;
    std::string Escaped;
    for (char Ch : Usage) {
      Escaped += Ch == '|' ? std::string("\\|") : std::string(1, Ch);
    }
    Out += "| `" + Escaped + "` | " + F.Meaning + " |\n";
  }
  return Out;
}

} // namespace ecsmmsim
