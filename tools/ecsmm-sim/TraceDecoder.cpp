#include "TraceDecoder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

#include "Hex.h"
#include "ec/EcMailbox.h"
#include "sim/EcRegisters.h"

namespace ecsmmsim {

namespace {

// A time without the column's padding, for headings.
std::string Time(uint64_t Ns) {
  const std::string C = Clock(Ns);
  // Clock pads on the left and, for seconds, adds a space on the right, so both ends are trimmed:
  // "   1.500 ms" becomes "1.500 ms". There is always a digit to find, so neither search comes
  // back empty.
  const size_t First = C.find_first_not_of(' ');
  return C.substr(First, C.find_last_not_of(' ') + 1 - First);
}

std::string WindowName(uint32_t Offset) {
  using namespace sim::ecreg;
  // The tests run in order and the first match wins. DecodeTrace compares the result with this
  // exact text to keep the flags off a run of window bytes, so both places must change together.
  if (Offset == WindowKeyFlags) {
    return "key agreement flags";
  }
  if (Offset >= WindowPublicX && Offset < WindowPublicX + WindowElementSize) {
    return "public x";
  }
  if (Offset >= WindowSharedX && Offset < WindowSharedX + WindowElementSize) {
    return "shared x";
  }
  if (Offset == WindowGpioMirror) {
    return "GPIO mirror";
  }
  return "window";
}

// The driver's timer reads: the build's port, and the machine's timer
// wherever that machine decodes it (q35: 0x608).
bool IsPmTimerPort(const sim::Machine &M, uint64_t Port) { return Port == sim::PmTimerPort || Port == M.PmTimerAt; }

// What a raw line says a port is, by the direction of the access.
std::string PortName(const sim::Machine &M, uint16_t Port, sim::Direction Dir) {
  using namespace sim::ecreg;
  const bool Read = Dir == sim::Direction::Read;
  if (IsPmTimerPort(M, Port)) {
    return "PM timer";
  }
  switch (Port) {
  case AcpiCommandPort:
    return Read ? "ACPI status" : "ACPI command";
  case AcpiDataPort:
    return "ACPI data";
  case MailboxCommandPort:
    return Read ? "mailbox status" : "mailbox command";
  case MailboxDataPort:
    return "mailbox data";
  case sim::PostPort:
    return "POST code";
  case sim::GpioPort:
    return "GPIO";
  }
  return "";
}

bool IsPmTimerRead(const sim::Machine &M, const sim::Access &A) {
  return (A.Via == sim::Route::SmmIo || A.Via == sim::Route::CpuIo) && IsPmTimerPort(M, A.Address) &&
         A.Dir == sim::Direction::Read;
}

std::string RawLabel(const sim::Machine &M, const sim::Access &A) {
  switch (A.Via) {
  case sim::Route::SmmIo:
  case sim::Route::CpuIo:
    return PortName(M, static_cast<uint16_t>(A.Address), A.Dir);
  case sim::Route::Memory:
    return A.Address >= sim::WindowBase && A.Address < sim::WindowBase + sim::WindowSize
               ? "window " + Hex(A.Address - sim::WindowBase, 3)
               : "";
  case sim::Route::Msr:
    return (A.Address == PerfCtlMsr ? "IA32_PERF_CTL, cpu" : "cpu") + std::to_string(A.Cpu);
  case sim::Route::Tsc:
    return "time-stamp counter, cpu" + std::to_string(A.Cpu);
  }
  return "";
}

std::string StatusName(uint64_t Status) {
  static const std::pair<EFI_STATUS, const char *> Names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},           {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},   {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"}, {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},       {EFI_TIMEOUT, "EFI_TIMEOUT"}};
  for (const auto &[Value, Name] : Names) {
    if (Value == Status) {
      return Name;
    }
  }
  // A status outside the table is still shown, as its full 64-bit value, so that no result is lost
  // from the trace.
  return Hex(Status, 16);
}

// "0x00000007 NV+BS+RT": the variable attribute bits by their UEFI names.
std::string Attributes(uint32_t Value) {
  static const std::pair<uint32_t, const char *> Bits[] = {{0x1, "NV"}, {0x2, "BS"}, {0x4, "RT"}};
  std::string Names;
  // Rest starts as the whole value and loses each bit that gets a name. What remains is appended
  // in hex: 0x27 gives NV+BS+RT and then 0x20. A value of 0 prints as the number alone.
  uint32_t Rest = Value;
  for (const auto &[Bit, Name] : Bits) {
    if (Value & Bit) {
      Names += (Names.empty() ? "" : "+") + std::string(Name);
      Rest &= ~Bit;
    }
  }
  if (Rest != 0) {
    Names += (Names.empty() ? "" : "+") + Hex(Rest, 0);
  }
  return Hex(Value, 8) + (Names.empty() ? "" : " " + Names);
}

std::string VariableCall(const sim::VariableCallEvent &V) {
  const std::string Bytes = std::to_string(V.DataSize) + (V.DataSize == 1 ? " byte" : " bytes");
  if (V.Set) {
    return "SetVariable \"" + V.Name + "\" = " + Hex(V.Value) + (V.DataSize > 1 ? " ..." : "") + " (" + Bytes +
           ", attributes " + Attributes(V.Attributes) + ") -> " + StatusName(V.Status);
  }
  std::string Line = "GetVariable \"" + V.Name + "\" -> " + StatusName(V.Status);
  // Value and attributes are printed for a successful read only. When the buffer was too small,
  // DataSize is reported as the size the variable holds; other failures end at the status name.
  if (V.Status == EFI_SUCCESS) {
    Line += ": " + Hex(V.Value) + (V.DataSize > 1 ? " ..." : "") + " (" + Bytes + ", attributes " +
            Attributes(V.Attributes) + ")";
  } else if (V.Status == EFI_BUFFER_TOO_SMALL) {
    Line += " (it holds " + Bytes + ")";
  }
  return Line;
}

// What a POST code after a failed attempt stands for, from the port
// accesses since the block's previous POST code: the last command byte
// written to an EC command port, and the EC RAM offset that followed it.
class FailureWords {
public:
  // One object serves one block. At must be called for each POST code of the block in time order,
  // even where its words are not needed, because each call consumes the accesses up to that code.
  FailureWords(const sim::Machine &M, const Block &B) : M(M), Access(B.FirstAccess), End(B.EndAccess) {}
  std::string At(uint64_t TimeNs, uint8_t Code) {
    using namespace sim::ecreg;
    // Local to the call, unlike Command and CommandPort, which outlive it: it tells whether a
    // command byte was written since the previous POST code, or whether the remembered one belongs
    // to an earlier attempt.
    bool Written = false;
    for (; Access < End && M.Trace[Access].TimeNs <= TimeNs; Access++) {
      const sim::Access &A = M.Trace[Access];
      // Addresses on these three routes are not port numbers and could match one by chance. Reads
      // are skipped since just the bytes sent to the EC identify the exchange.
      if (A.Via == sim::Route::Memory || A.Via == sim::Route::Msr || A.Via == sim::Route::Tsc ||
          A.Dir != sim::Direction::Write) {
        continue;
      }
      if (A.Address == MailboxCommandPort || A.Address == AcpiCommandPort) {
        Written = true;
        CommandPort = static_cast<uint16_t>(A.Address);
        Command = static_cast<uint8_t>(A.Value);
        // A new command has no offset yet; without the reset, a failure before the offset byte
        // would be blamed on the previous command's offset.
        Offset.reset();
      } else if (A.Address + 4 == CommandPort && !Offset) {
        // The data port lies 4 below its command port, as 0x68 does below 0x6C. The first byte
        // after the command is taken and later ones are ignored, since in a RAM write the second
        // byte is the value.
        Offset = static_cast<uint8_t>(A.Value);
      }
    }
    if (Code == PostCodeRawCommandFailed) {
      // Each failed attempt writes the same code: they count up to the
      // attempts of one exchange, then a new exchange starts.
      RawAttempts = RawAttempts % EcMailboxAttempts + 1;
      return "raw command " + Hex(Command) + " on " + Hex(CommandPort) + " failed, attempt " +
             std::to_string(RawAttempts);
    }
    // A different code ends the series of raw failures, so the next raw failure counts from
    // attempt 1 again.
    RawAttempts = 0;
    // Codes below the attempt limit are zero-based attempt numbers, so code 0 reads "attempt 1"
    // below. Other codes get no words, but their accesses have been consumed by now and cannot be
    // blamed for a later failure.
    if (Code >= EcMailboxAttempts) {
      return "";
    }
    const std::string Attempt = ", attempt " + std::to_string(Code + 1);
    if (!Written) {
      return "the exchange failed before its command byte was written" + Attempt;
    }
    // The RAM commands are put into words on the mailbox port only; the same byte on the ACPI port
    // gets the general wording at the end.
    if ((Command == ReadRam || Command == WriteRam) && CommandPort == MailboxCommandPort) {
      const char *What = Command == ReadRam ? "read" : "write";
      if (!Offset) {
        return std::string("an EC RAM ") + What + " (command " + Hex(Command) + ") failed before its offset was written" +
               Attempt;
      }
      const std::string Name = EcRamName(*Offset);
      return std::string("the ") + What + " of " + Hex(*Offset) + (Name.empty() ? "" : " (" + Name + ")") + " failed" +
             Attempt;
    }
    return "command " + Hex(Command) + " on " + Hex(CommandPort) + " failed" + Attempt;
  }

private:
  const sim::Machine &M;
  // Index in M.Trace of the first access not yet looked at; it stops at End, one past the block's
  // last access.
  size_t Access;
  size_t End;
  uint16_t CommandPort = 0;
  uint8_t Command = 0;
  // Empty from a command byte until the first data byte that follows it on the matching port.
  std::optional<uint8_t> Offset;
  unsigned RawAttempts = 0;
};

const char *RouteName(sim::Route R) {
  switch (R) {
  case sim::Route::SmmIo:
    return "SmmIo";
  case sim::Route::CpuIo:
    return "in/out";
  case sim::Route::Memory:
    return "memory";
  case sim::Route::Msr:
    return "msr";
  case sim::Route::Tsc:
    return "rdtsc";
  }
  return "?";
}

} // namespace

std::string EcRamName(uint8_t Offset) {
  using namespace sim::ecreg;
  static const std::map<uint8_t, const char *> Names = {
      {Control, "control"},
      {Speaker, "speaker"},
      {PowerStatus, "power status"},
      {PowerSourceA, "power source A"},
      {PowerSourceB, "power source B"},
      {PowerFlags, "power flags"},
      {SmbPrtcl, "SMB_PRTCL"},
      {SmbSts, "SMB_STS"},
      {SmbAddr, "SMB_ADDR"},
      {SmbCmd, "SMB_CMD"},
      {SmbBcnt, "SMB_BCNT"},
      {BlockSelector, "block selector"},
      {ConfigByte, "config byte"},
      {Temperature, "temperature"}};
  static const struct {
    uint8_t First;
    unsigned Size;
    const char *Name;
  } Arrays[] = {{QueryMask, QueryMaskSize, "query mask"},
                {SmbData, SmbDataSize, "SMB_DATA"},
                {Thermal, ThermalSize, "thermal"},
                {SelectedBlock, BlockSize, "block"}};
  // Single registers are looked up before the arrays, so an offset that is in both gets the
  // register's own name.
  if (auto It = Names.find(Offset); It != Names.end()) {
    return It->second;
  }
  for (const auto &A : Arrays) {
    // The sum is formed in unsigned, wider than the 8-bit offset, so an array that reaches the top
    // of EC RAM does not wrap round to 0.
    if (Offset >= A.First && Offset < A.First + A.Size) {
      return std::string(A.Name) + "[" + std::to_string(Offset - A.First) + "]";
    }
  }
  return "";
}

std::string Clock(uint64_t Ns) {
  char Buffer[40];
  if (Ns < 1000000000ULL) {
    std::snprintf(Buffer, sizeof(Buffer), "%8.3f ms", static_cast<double>(Ns) / 1e6);
  } else {
    // Microseconds while the number fits the column, fewer digits beyond.
    const double Seconds = static_cast<double>(Ns) / 1e9;
    // Each further digit before the point costs one after it, which keeps eight characters:
    // 9.123456, 12.34568, 123.4568. From 10000 s on the column grows. The space after "s" matches
    // the width of "ms".
    const int Decimals = Seconds < 10 ? 6 : Seconds < 100 ? 5 : Seconds < 1000 ? 4 : 3;
    std::snprintf(Buffer, sizeof(Buffer), "%8.*f s ", Decimals, Seconds);
  }
  return Buffer;
}

std::string DecodeTrace(const Runner &R, const TraceOptions &Options) {
  std::ostringstream Out;
  const sim::Machine &M = R.Machine();
  const bool Raw = Options.Raw;
  Out << "== " << R.ScenarioFile() << " on "
      << (R.TargetRun() == sim::TargetKind::Image ? "the image " + R.Image() : std::string("the host build")) << "\n";
  struct Totals {
    unsigned Count = 0;
    unsigned Exchanges = 0;
    uint64_t Ns = 0;
  };
  std::map<std::string, Totals> Summary;
  std::vector<std::string> Order;

  for (const Block &B : R.Blocks()) {
    Out << "== " << B.Title << "  [at " << Time(B.StartNs) << "]\n";
    unsigned Exchanges = 0;
    size_t Access = B.FirstAccess;
    unsigned PmTimerLeftOut = 0;
    uint64_t PmTimerLeftOutPort = sim::PmTimerPort;
    auto FlushRaw = [&](uint64_t UpTo) {
      for (; Raw && Access < B.EndAccess && M.Trace[Access].TimeNs <= UpTo; Access++) {
        const sim::Access &A = M.Trace[Access];
        if (!Options.PmTimer && IsPmTimerRead(M, A)) {
          PmTimerLeftOut++;
          PmTimerLeftOutPort = A.Address;
          continue;
        }
        const std::string Label = RawLabel(M, A);
        Out << "   " << Clock(A.TimeNs - B.StartNs) << "   . " << RouteName(A.Via) << ' '
            << (A.Dir == sim::Direction::Read ? "read " : "write") << ' '
            << Hex(A.Address, A.Via == sim::Route::Memory ? 8 : 4) << " = " << Hex(A.Value, 2 * A.Width)
            << (Label.empty() ? "" : " (" + Label + ")") << '\n';
      }
    };
    FailureWords Failure(M, B);
    // The EC logs a byte when it is next looked at, stamped with when it
    // took it; in time order the block reads as it happened.
    std::vector<sim::Event> Events(M.Events.begin() + B.FirstEvent, M.Events.begin() + B.EndEvent);
    std::stable_sort(Events.begin(), Events.end(), [](const auto &X, const auto &Y) { return X.TimeNs < Y.TimeNs; });
    for (size_t I = 0; I < Events.size(); I++) {
      const sim::Event &E = Events[I];
      FlushRaw(E.TimeNs);
      std::string Line;
      // The exchange that the operating system's pending byte completed is
      // the OS's: shown, not counted as the block's.
      const bool Os = B.OsByteTakenNs != 0 && E.TimeNs == B.OsByteTakenNs;
      const char *Whose = Os ? " (the OS's exchange)" : "";
      if (const auto *R = std::get_if<sim::EcRamEvent>(&E.Data)) {
        Exchanges += Os ? 0 : 1;
        const std::string Name = EcRamName(R->Offset);
        Line = std::string("EC RAM ") + (R->Write ? "write " : "read  ") + Hex(R->Offset) +
               (Name.empty() ? "" : " (" + Name + ")") + " = " + Hex(R->Value) + Whose;
      } else if (const auto *F = std::get_if<sim::EcRamFaultEvent>(&E.Data)) {
        Exchanges++;
        const std::string Name = EcRamName(F->Offset);
        Line = std::string("EC RAM ") + (F->Write ? "write " : "read  ") + Hex(F->Offset) +
               (Name.empty() ? "" : " (" + Name + ")") + " fails: " +
               (F->WrongByte ? "the EC shows " + Hex(F->Byte)
                             : std::string(F->Write ? "the write never lands" : "no answer"));
      } else if (const auto *Q = std::get_if<sim::AcpiQueryEvent>(&E.Data)) {
        Exchanges += Os ? 0 : 1;
        Line = "EC query 0x56 -> event " + Hex(Q->Event) + Whose;
      } else if (const auto *C = std::get_if<sim::AcpiCommandEvent>(&E.Data)) {
        Exchanges += Os ? 0 : 1;
        Line = "EC raw command " + Hex(C->Command) + " on 0x66" + Whose;
      } else if (const auto *T = std::get_if<sim::SmbusEvent>(&E.Data)) {
        Line = "SMBus transaction: protocol " + Hex(T->Protocol) + ", address " + Hex(T->AddressByte) + ", command " +
               Hex(T->Command) + ", status " + Hex(T->Status);
      } else if (const auto *Post = std::get_if<sim::PostCodeEvent>(&E.Data)) {
        const std::string Words = Failure.At(E.TimeNs, Post->Code);
        Line = "POST code " + Hex(Post->Code) + (Words.empty() ? "" : ": " + Words);
      } else if (const auto *Msr = std::get_if<sim::MsrWriteEvent>(&E.Data)) {
        Line = "MSR write CPU" + std::to_string(Msr->Cpu) + " " +
               (Msr->Index == PerfCtlMsr ? std::string("IA32_PERF_CTL") : "MSR " + std::to_string(Msr->Index)) +
               " = " + Hex(Msr->Value, 16) + " (ratio " + Hex((Msr->Value >> 8) & 0x7F) + ")";
      } else if (const auto *W = std::get_if<sim::WindowWriteEvent>(&E.Data)) {
        // Consecutive ascending window writes print as one line.
        std::string Bytes = Hex(W->Value);
        uint32_t Last = W->Offset;
        for (const sim::WindowWriteEvent *Next = nullptr;
             I + 1 < Events.size() && (Next = std::get_if<sim::WindowWriteEvent>(&Events[I + 1].Data)) != nullptr &&
             Next->Offset == Last + 1 && WindowName(Last + 1) != "key agreement flags";) {
          I++;
          Last = Next->Offset;
          Bytes += " " + Hex(Next->Value).substr(2);
        }
        const std::string Name =
            WindowName(W->Offset) == WindowName(Last) ? WindowName(W->Offset) : WindowName(W->Offset) + ", " + WindowName(Last);
        Line = "window write " + Hex(W->Offset, 3) + (Last != W->Offset ? ".." + Hex(Last, 3) : "") + " (" + Name +
               ") = " + Bytes;
      } else if (const auto *V = std::get_if<sim::VariableCallEvent>(&E.Data)) {
        Line = VariableCall(*V);
      } else if (const auto *Call = std::get_if<sim::ProtocolCallEvent>(&E.Data)) {
        Line = "call into " + Call->Protocol + " slot " + std::to_string(Call->Slot);
      } else if (const auto *Audit = std::get_if<sim::SmramAuditEvent>(&E.Data)) {
        Line = "outside SMRAM: " + Audit->Text;
      }
      Out << "   " << Clock(E.TimeNs - B.StartNs) << "   " << Line << '\n';
    }
    FlushRaw(~0ULL);
    if (PmTimerLeftOut > 0) {
      Out << "   (" << PmTimerLeftOut << " PM timer reads of " << Hex(PmTimerLeftOutPort, 4)
          << " left out; --pm-timer shows them)\n";
    }
    for (const std::string &Note : B.Notes) {
      Out << "   " << Note << '\n';
    }
    Out << "   -- " << Exchanges << " EC exchanges, " << Time(B.EndNs - B.StartNs) << " virtual\n\n";
    if (!Summary.count(B.Kind)) {
      Order.push_back(B.Kind);
    }
    Totals &T = Summary[B.Kind];
    T.Count++;
    T.Exchanges += Exchanges;
    T.Ns += B.EndNs - B.StartNs;
  }
  Out << "== summary\n";
  for (const std::string &Kind : Order) {
    const Totals &T = Summary[Kind];
    char Line[160];
    // The time right-aligned with its unit in the clock column's width, so
    // that seconds keep the gap the milliseconds have.
    std::snprintf(Line, sizeof(Line), "   %-10s %3u run%s %6u EC exchanges %11s virtual\n", Kind.c_str(), T.Count,
                  T.Count == 1 ? ", " : "s,", T.Exchanges, Time(T.Ns).c_str());
    Out << Line;
  }
  return Out.str();
}

} // namespace ecsmmsim
