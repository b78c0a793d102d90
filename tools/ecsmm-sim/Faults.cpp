/*
 * Turns a scenario's fault line into settings on the simulated platform. ApplyFault finds the
 * named entry in the catalogue table, checks the number of arguments and hands the line to that
 * entry's Apply function, which parses the values and writes them into the platform's fault and
 * timing fields. The older spellings are first rewritten into catalogue words and then take the
 * same path, so ranges and messages are kept in one place. The same table also yields the README's
 * list of faults. A bad line ends in Args::Fail, and the false result travels back to the caller.
 */
#include "Faults.h"

#include <algorithm>

#include "Scenario.h"

namespace ecsmmsim {

namespace {

using Words = std::vector<std::string>;

// The slowest an EC can be and still answer every wait: 20000 polls of at
// least 31 us each.
constexpr const char *LastPoll = "615ms";

// The pointer leads into the platform itself, so a write through it takes effect at once. On null
// the message has already been reported, and callers just return false.
sim::EcInterfaceFaults *Interface(SetupContext &C, const Args &A, size_t I) {
  if (A.Word(I) == "mailbox") {
    return &C.P->Ec.Faults.Mailbox;
  }
  if (A.Word(I) == "acpi") {
    return &C.P->Ec.Faults.Acpi;
  }
  A.Fail("expected mailbox or acpi, got '" + A.Word(I) + "'");
  return nullptr;
}

// Name must have been checked by Interface before: any word other than mailbox selects the ACPI
// timing here without a message.
sim::EcTiming *Timing(SetupContext &C, const std::string &Name) {
  return Name == "mailbox" ? &C.P->Ec.Config.Mailbox : &C.P->Ec.Config.Acpi;
}

// A CPU the platform has.
bool Cpu(SetupContext &C, const Args &A, size_t I, uint64_t *Cpu) {
  // 63 is the highest index a platform of 64 CPUs can have; the comparison below then applies the
  // actual count. With `cpus 2`, CPU 1 passes and CPU 2 is refused.
  if (!A.Number(I, 63, Cpu, "a CPU number")) {
    return false;
  }
  if (*Cpu >= C.P->M.CpuCount()) {
    return A.Fail("there is no CPU " + std::to_string(*Cpu) + ": the platform has " +
                  std::to_string(C.P->M.CpuCount()) + " (cpus N)");
  }
  return true;
}

// The per-offset faults: "OFF N|always [BYTE]".
bool RamFault(SetupContext &C, const Args &A, bool Write) {
  // The fault is stored under its offset, separately for reads and writes, so a later line for the
  // same offset and direction replaces the earlier one.
  uint64_t Offset = 0;
  unsigned Count = 0;
  if (!A.Number(1, 0xFF, &Offset, "an EC RAM offset") || !A.Times(2, &Count)) {
    return false;
  }
  // These are the defaults when no BYTE is given: a read gets no answer, while a write is refused
  // with 0xEE.
  sim::EcRamFault Fault{Count, Write ? sim::EcRamFailure::WrongByte : sim::EcRamFailure::NoAnswer, 0xEE};
  // Four words are the name, OFF, N and BYTE; the catalogue's limits of 2 to 3 arguments rule out
  // any other length but three.
  if (A.Words.size() == 4) {
    uint64_t Byte = 0;
    if (!A.Number(3, 0xFF, &Byte, "a byte value")) {
      return false;
    }
    // A BYTE changes the kind of a read fault as well as its value: `ram-read 0x46 always` gives
    // no answer, `ram-read 0x46 always 0xFF` answers with 0xFF.
    Fault.How = sim::EcRamFailure::WrongByte;
    Fault.Byte = static_cast<uint8_t>(Byte);
  }
  (Write ? C.P->Ec.Faults.Writes : C.P->Ec.Faults.Reads)[static_cast<uint8_t>(Offset)] = Fault;
  return true;
}

// Only the mailbox sends replies the driver did not ask for.
bool MailboxOnly(const Args &A) {
  // The right side runs only for another word, and Fail's result then becomes the result of the
  // check.
  return A.Word(1) == "mailbox" || A.Fail("only the mailbox sends unasked bytes, got '" + A.Word(1) + "'");
}

// An interface fault without arguments beyond the interface.
template <bool sim::EcInterfaceFaults::*Flag>
bool InterfaceFlag(SetupContext &C, Args &A) {
  // The flag is a template argument, so each instantiation is a plain function that fits
  // FaultKind::Apply. Setting one flag leaves the interface's other fields alone, so several fault
  // lines add up.
  sim::EcInterfaceFaults *F = Interface(C, A, 1);
  if (F != nullptr) {
    F->*Flag = true;
  }
  return F != nullptr;
}

// An interface fault with a number.
template <typename T, T sim::EcInterfaceFaults::*Field, uint64_t Min, uint64_t Max>
bool InterfaceNumber(SetupContext &C, Args &A) {
  // Max is enforced while the number is parsed and Min afterwards, so a value below Min gets its
  // own message. The field is written only once both have passed.
  sim::EcInterfaceFaults *F = Interface(C, A, 1);
  uint64_t V = 0;
  if (F == nullptr || !A.Number(2, Max, &V, "a number")) {
    return false;
  }
  if (V < Min) {
    return A.Fail("expected at least " + std::to_string(Min) + ", got '" + A.Word(2) + "'");
  }
  // The cast loses nothing as long as Max fits T; the catalogue's largest pair is 0xFFFFFFFF in a
  // uint32_t.
  F->*Field = static_cast<T>(V);
  return true;
}

// One duration serves both halves of the timing, taking a byte and answering; `ec timing` is the
// command that sets them apart.
bool Slow(SetupContext &C, Args &A) {
  uint64_t Ns = 0;
  // Interface is called for its check alone, because Timing does not reject an unknown word.
  if (Interface(C, A, 1) == nullptr || !A.Duration(2, &Ns)) {
    return false;
  }
  *Timing(C, A.Words[1]) = {Ns, Ns};
  return true;
}

// The steps run here, when the fault line is applied, so the ports are already in mid-transaction
// when the next SMI comes. The object stays in the context because the rest of the transaction is
// still to be done.
bool OsTransaction(SetupContext &C, Args &A) {
  const auto Kind = sim::OsEcTransaction::Parse(A.Words[1]);
  if (!Kind) {
    return A.Fail("expected read, write or query, got '" + A.Words[1] + "'");
  }
  uint64_t Step = 0;
  // The upper limit depends on the kind of transaction, so the kind has to be parsed before the
  // step.
  if (!A.Number(2, sim::OsEcTransaction::Steps(*Kind), &Step, "a step")) {
    return false;
  }
  // A second os-transaction line destroys the object of the first and puts its own in its place.
  C.OsTransaction = std::make_unique<sim::OsEcTransaction>(C.P->M, C.P->Ec, *Kind);
  C.OsTransaction->Run(static_cast<unsigned>(Step));
  return true;
}

// The campaign's lines for a fault of one interface.
std::vector<Words> BothInterfaces(const Words &Rest = {}) {
  // Each inner list is one set of arguments. Without Rest the result is {"mailbox"} and {"acpi"};
  // with Rest {"2"} it would be {"mailbox", "2"} and {"acpi", "2"}.
  std::vector<Words> Out;
  for (const char *I : {"mailbox", "acpi"}) {
    Words W{I};
    W.insert(W.end(), Rest.begin(), Rest.end());
    Out.push_back(W);
  }
  return Out;
}

} // namespace

// The table is built on the first call and lives until the program ends, so references and
// iterators into it stay valid. The two numbers in an entry count arguments without the fault's
// name, and the Apply functions index A.Words relying on that check. The lambdas must not capture
// anything, or they would not convert to a function pointer. A Campaign of {{}} is one line
// without arguments, not an absence of lines.
const std::vector<FaultKind> &FaultCatalogue() {
  static const std::vector<FaultKind> Table = {
      {"ram-read", "OFF N|always [BYTE]",
       "the next N mailbox reads of EC RAM OFF (or every one) get no answer, or BYTE in place of the EC's", 2, 3,
       [](SetupContext &C, Args &A) { return RamFault(C, A, false); },
       {{"0x30", "always"}, {"0x46", "always"}, {"0x46", "2"}, {"0x46", "always", "0xFF"}, {"0x51", "always", "0x80"}}},
      {"ram-write", "OFF N|always [BYTE]",
       "the next N mailbox writes of EC RAM OFF (or every one) are refused, with BYTE (0xEE) in the output buffer", 2, 3,
       [](SetupContext &C, Args &A) { return RamFault(C, A, true); }, {{"0x50", "always"}, {"0x81", "always"}}},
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
       [](SetupContext &C, Args &A) {
         // The check comes first so that acpi, which Interface would accept, is refused before any
         // field is written.
         return MailboxOnly(A) && InterfaceNumber<unsigned, &sim::EcInterfaceFaults::ExtraReplyBytes, 0, 32>(C, A);
       },
       {{"mailbox", "1"}, {"mailbox", "3"}}},
      {"ec-reply-during-write", "mailbox",
       "a junk byte waits in the output buffer right after each EC RAM read or write command", 1, 1,
       [](SetupContext &C, Args &A) {
         return MailboxOnly(A) && InterfaceFlag<&sim::EcInterfaceFaults::ReplyDuringWrite>(C, A);
       },
       {{"mailbox"}}},
      {"ec-fail-next", "mailbox|acpi N", "the next N commands are not carried out and answered with a junk byte at once",
       2, 2, InterfaceNumber<unsigned, &sim::EcInterfaceFaults::FailNextCommands, 0, 1000>,
       {{"mailbox", "2"}, {"mailbox", "3"}, {"acpi", "1"}}},
      {"ec-slow", "mailbox|acpi D",
       "the interface takes D to take each byte and D to answer (615ms: each mailbox wait ends at about its last poll)",
       2, 2, Slow, {{"mailbox", LastPoll}, {"acpi", "1ms"}}},
      {"ec-last-poll", "ATTEMPT",
       "the mailbox answers every wait at about its last poll, and only at the ATTEMPT-th attempt (1 to 3) of each "
       "read; an SMBus transaction clears its protocol byte at the last poll of the driver's done-wait",
       1, 1,
       [](SetupContext &C, Args &A) {
         uint64_t Attempt = 0;
         // The number is parsed without Args::Number so that 0, a value above 3 and a malformed
         // word share one message.
         if (!ParseNumber(A.Words[1], 3, &Attempt) || Attempt == 0) {
           return A.Fail("expected an attempt from 1 to 3, got '" + A.Words[1] + "'");
         }
         uint64_t Ns = 0;
         // The result needs no check because the text is a constant. 615 ms lies just under the
         // 20000 * 31 us = 620 ms that a wait lasts at least, so the answer still arrives in time.
         ParseDuration(LastPoll, &Ns);
         // This fault writes the same fields as `ec-slow mailbox` and `ec-answers-one-in mailbox`,
         // so whichever of these lines is applied last decides their values.
         C.P->Ec.Config.Mailbox = {Ns, Ns};
         // With ATTEMPT 3 one read command in three is answered: after an answered command two go
         // without a reply, and the third attempt of the following read succeeds.
         C.P->Ec.Faults.Mailbox.AnswerOneIn = static_cast<unsigned>(Attempt);
         C.P->Ec.Faults.Smbus.BusyReads = 99;
         return true;
       },
       {{"1"}, {"3"}}},
      {"smbus-never-done", "", "the EC's SMBus controller never clears the protocol register", 0, 0,
       [](SetupContext &C, Args &) {
         C.P->Ec.Faults.Smbus.PrtclNeverClears = true;
         return true;
       },
       {{}}},
      {"pm-timer-frozen", "D", "the PM timer stops counting D from now", 1, 1,
       [](SetupContext &C, Args &A) {
         uint64_t Ns = 0;
         if (!A.Duration(1, &Ns)) {
           return false;
         }
         // The field holds an absolute virtual time, so D counts from the moment this line is
         // applied. 0ns freezes the timer at its present reading.
         C.P->M.Faults.PmTimerFrozenAtNs = C.P->M.NowNs() + Ns;
         return true;
       },
       {{"0ns"}, {"100us"}}},
      {"pm-timer-floats", "", "the PM timer port reads all ones, as one that nothing decodes", 0, 0,
       [](SetupContext &C, Args &) {
         C.P->M.Faults.PmTimerFloats = true;
         return true;
       },
       {{}}},
      {"pm-timer-high-bits", "V", "the PM timer port shows V in its bits above 24, as a 32-bit counter", 1, 1,
       [](SetupContext &C, Args &A) {
         uint64_t V = 0;
         if (!A.Number(1, 0xFF, &V, "the high byte")) {
           return false;
         }
         // The value fills bits 24 to 31 and leaves the 24-bit count below alone: 0x01 becomes
         // 0x01000000.
         C.P->M.Faults.PmTimerHighBits = static_cast<uint32_t>(V) << 24;
         return true;
       },
       {{"0xFF"}, {"0x01"}}},
      {"pm-timer-fails", "N|always", "the next N SmmIo reads of the PM timer (or every one) fail", 1, 1,
       [](SetupContext &C, Args &A) {
         unsigned Count = 0;
         if (!A.Times(1, &Count)) {
           return false;
         }
         // The failure is tied to the port the timer has when this line is applied, and does not
         // follow a timer that is moved afterwards.
         C.P->Fw.Faults.IoReadFailures[C.P->M.PmTimerAt] = Count;
         return true;
       },
       {{"always"}, {"1"}}},
      {"pm-timer-wraps", "D", "the 24-bit PM timer wraps D from now, in the middle of the next wait", 1, 1,
       [](SetupContext &C, Args &A) {
         uint64_t Ns = 0;
         if (!A.Duration(1, &Ns)) {
           return false;
         }
         // Multiplying before dividing keeps the fraction of a tick per nanosecond. At the ACPI
         // timer rate of 3579545 Hz, 10us gives 35 ticks, rounded down.
         const uint64_t Ticks = Ns * sim::PmTimerHz / 1000000000ULL;
         // The timer is set that many ticks short of the wrap: 35 ticks give 0xFFFFDD. The modulo
         // folds durations longer than a full turn, and the mask turns the 0x1000000 left by a
         // remainder of zero into 0.
         C.P->M.SetPmTimer(static_cast<uint32_t>((0x1000000 - Ticks % 0x1000000) & 0xFFFFFF));
         return true;
       },
       {{"10us"}}},
      {"tsc-frozen", "", "every time-stamp counter reading is the same", 0, 0,
       [](SetupContext &C, Args &) {
         C.P->M.Faults.TscFrozen = true;
         return true;
       },
       {{}}},
      {"cpu-never-starts", "CPU", "SmmStartupThisAp always refuses that CPU", 1, 1,
       [](SetupContext &C, Args &A) {
         uint64_t N = 0;
         if (!Cpu(C, A, 1, &N)) {
           return false;
         }
         // -1 stands for refusing without end, where cpu-starts-late stores a count. Both use the
         // CPU's same entry, so the later line wins.
         C.P->Fw.Faults.ApRefusals[N] = -1;
         return true;
       },
       {{"1"}}},
      {"cpu-starts-late", "CPU N", "SmmStartupThisAp refuses that CPU N times, then starts it", 2, 2,
       [](SetupContext &C, Args &A) {
         uint64_t N = 0;
         uint64_t Times = 0;
         if (!Cpu(C, A, 1, &N) || !A.Number(2, 100000, &Times, "a count")) {
           return false;
         }
         C.P->Fw.Faults.ApRefusals[N] = static_cast<int>(Times);
         return true;
       },
       {{"1", "1"}, {"1", "99"}}},
      {"variable-fails", "get|set|both", "every GetVariable, SetVariable or both fail with EFI_DEVICE_ERROR", 1, 1,
       [](SetupContext &C, Args &A) {
         const std::string &Which = A.Words[1];
         if (Which != "get" && Which != "set" && Which != "both") {
           return A.Fail("expected get, set or both, got '" + Which + "'");
         }
         // Testing for the opposite word lets `both` pass this condition and the next, while `get`
         // and `set` pass one each.
         if (Which != "set") {
           C.P->Fw.Faults.GetVariable = EFI_DEVICE_ERROR;
         }
         if (Which != "get") {
           C.P->Fw.Faults.SetVariable = EFI_DEVICE_ERROR;
         }
         return true;
       },
       {{"both"}, {"set"}}},
      {"variable-call-fails", "N", "the variable service's N-th call from now (1: the next) fails with EFI_DEVICE_ERROR",
       1, 1,
       [](SetupContext &C, Args &A) {
         uint64_t N = 0;
         if (!A.Number(1, 100000, &N, "a call count")) {
           return false;
         }
         C.P->Fw.FailVariableCallFromNow(static_cast<unsigned>(N));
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

namespace {

// Gives the form shown in error messages and in the README table. The blank is left out for a
// fault without arguments, so `fault tsc-frozen` has no trailing space.
std::string Usage(const FaultKind &F) {
  return std::string("fault ") + F.Name + (*F.Arguments != '\0' ? " " : "") + F.Arguments;
}

// The older `ec fault INTERFACE NAME [N]` spellings.
struct InterfaceAlias {
  const char *Old;
  // Must be spelled exactly as a name in the catalogue, because it is looked up there when the
  // line is applied.
  const char *Fault;
  // Decides both the line length that is accepted and whether the last word is passed on.
  bool TakesCount;
};
constexpr InterfaceAlias InterfaceAliases[] = {
    {"never-answers", "ec-dead", false},
    {"ibf-stuck", "ec-ibf-stuck", false},
    {"obf-stuck", "ec-obf-stuck", false},
    {"status-ff", "ec-status-ff", false},
    {"reply-during-write", "ec-reply-during-write", false},
    {"extra-reply", "ec-extra-reply", true},
    {"fail-next", "ec-fail-next", true},
};

// The catalogue's words for an older line, played with that line's place
// and first word in its messages.
bool ApplyAs(SetupContext &C, const Args &Line, Words Fault) {
  // The line's own first word goes in front, which puts the fault's name at index 1, hence the 1
  // passed on. `ec fault mailbox extra-reply 3` arrives as `ec ec-extra-reply mailbox 3`.
  Fault.insert(Fault.begin(), Line.Words[0]);
  return ApplyFault(C, Args(Line.Where, std::move(Fault), Line.Error), 1);
}

} // namespace

// Words before At are skipped, which lets new and older lines share this function. The name must
// match exactly.
bool ApplyFault(SetupContext &C, const Args &Line, size_t At) {
  if (Line.Words.size() <= At) {
    return Line.Fail("expected 'fault NAME [ARGS]'");
  }
  const std::string &Name = Line.Words[At];
  const auto &Table = FaultCatalogue();
  const auto F = std::find_if(Table.begin(), Table.end(), [&](const FaultKind &K) { return Name == K.Name; });
  if (F == Table.end()) {
    std::string Names;
    for (const FaultKind &K : Table) {
      Names += (Names.empty() ? "" : ", ") + std::string(K.Name);
    }
    return Line.Fail("unknown fault '" + Name + "' (" + Names + ")");
  }
  // Dropping the words before At puts the name at index 0, so the Apply functions can use fixed
  // positions whatever line they came from.
  Args A = Line.From(At);
  // At is inside the line, so A holds at least the name and the subtraction cannot wrap below
  // zero. `fault ram-read 0x46 2` counts as two arguments.
  if (A.Words.size() - 1 < F->MinArgs || A.Words.size() - 1 > F->MaxArgs) {
    return Line.Fail("expected '" + Usage(*F) + "'");
  }
  return F->Apply(C, A);
}

// Reads the third word at once, so the caller must pass a line of at least three words.
bool ApplyEcFaultAlias(SetupContext &C, const Args &Line) {
  const Words &W = Line.Words; // "ec fault ..."
  if (W[2] == "smbus") {
    // The count is tested first, so the fourth word is read only if it exists. Count leaves out
    // the command word: 3 means four words in all.
    if (!Line.Count(3, 3, "ec fault smbus prtcl-never-clears") || W[3] != "prtcl-never-clears") {
      return Line.Fail("expected prtcl-never-clears, got '" + Line.Word(3) + "'");
    }
    return ApplyAs(C, Line, {"smbus-never-done"});
  }
  if (W[2] == "ram-read" || W[2] == "ram-write") {
    // From the third word on, the older line already reads like a catalogue line, so it is copied
    // as it stands. The exact count keeps out the optional BYTE, which this spelling does not
    // have.
    return Line.Count(4, 4, "ec fault ram-read|ram-write OFFSET N|always") &&
           ApplyAs(C, Line, Words(W.begin() + 2, W.end()));
  }
  // The length test also protects the reads of W[3] below.
  if ((W[2] != "mailbox" && W[2] != "acpi") || W.size() < 4) {
    return Line.Fail("expected 'ec fault mailbox|acpi|smbus|ram-read|ram-write ...'");
  }
  for (const InterfaceAlias &F : InterfaceAliases) {
    if (W[3] != F.Old) {
      continue;
    }
    const std::string Usage = "ec fault INTERFACE " + std::string(F.Old) + (F.TakesCount ? " N" : "");
    if (!Line.Count(F.TakesCount ? 4 : 3, F.TakesCount ? 4 : 3, Usage.c_str())) {
      return false;
    }
    // The older line names the interface before the fault and the catalogue after it, so the two
    // change places. Whether the fault suits the interface is left to the catalogue: `ec fault
    // acpi extra-reply 1` is refused there.
    Words Fault{F.Fault, W[2]};
    if (F.TakesCount) {
      Fault.push_back(W[4]);
    }
    return ApplyAs(C, Line, Fault);
  }
  std::string Names;
  for (const InterfaceAlias &F : InterfaceAliases) {
    Names += (Names.empty() ? "" : ", ") + std::string(F.Old) + (F.TakesCount ? " N" : "");
  }
  return Line.Fail("unknown fault '" + W[3] + "' (" + Names + ")");
}

// The last word picks the fault: `ap-refuse 1 always` becomes `cpu-never-starts 1`, and `ap-refuse
// 1 99` becomes `cpu-starts-late 1 99`. The CPU and the count are checked by those faults.
bool ApplyApRefuseAlias(SetupContext &C, const Args &Line) {
  if (!Line.Count(2, 2, "ap-refuse CPU N|always")) {
    return false;
  }
  if (Line.Words[2] == "always") {
    return ApplyAs(C, Line, {"cpu-never-starts", Line.Words[1]});
  }
  return ApplyAs(C, Line, {"cpu-starts-late", Line.Words[1], Line.Words[2]});
}

// Works from the constant alias array alone, so Runner::Commands can call it while its own table
// is still being built.
std::string EcFaultAliases() {
  std::string Out;
  for (const InterfaceAlias &F : InterfaceAliases) {
    Out += (Out.empty() ? "" : ", ") + std::string("`") + F.Old + (F.TakesCount ? " N" : "") + "` (`fault " +
           F.Fault + "`)";
  }
  return Out;
}

std::string FaultList() {
  std::string Out = "| fault | meaning |\n|---|---|\n";
  for (const FaultKind &F : FaultCatalogue()) {
    std::string Escaped;
    // An unescaped '|' would end the table cell even inside backquotes. Meaning is copied without
    // this step, so its texts must stay free of that character.
    for (char Ch : Usage(F)) {
      Escaped += Ch == '|' ? std::string("\\|") : std::string(1, Ch);
    }
    Out += "| `" + Escaped + "` | " + F.Meaning + " |\n";
  }
  return Out;
}

} // namespace ecsmmsim
