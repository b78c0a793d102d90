#include "TraceDecoder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "Hex.h"
#include "sim/EcRegisters.h"

namespace ecsmmsim {

namespace {

std::string Time(uint64_t Ns) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "%.3f ms", static_cast<double>(Ns) / 1e6);
  return Buffer;
}

std::string Micro(uint64_t Ns) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "%10.3f us", static_cast<double>(Ns) / 1e3);
  return Buffer;
}

std::string WindowName(uint32_t Offset) {
  using namespace sim::ecreg;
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

constexpr uint32_t PerfCtlMsr = 0x199; // IA32_PERF_CTL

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
  if (auto It = Names.find(Offset); It != Names.end()) {
    return It->second;
  }
  for (const auto &A : Arrays) {
    if (Offset >= A.First && Offset < A.First + A.Size) {
      return std::string(A.Name) + "[" + std::to_string(Offset - A.First) + "]";
    }
  }
  return "";
}

std::string DecodeTrace(const Runner &R, bool Raw) {
  std::ostringstream Out;
  const sim::Machine &M = R.Machine();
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
    auto FlushRaw = [&](uint64_t UpTo) {
      for (; Raw && Access < B.EndAccess && M.Trace[Access].TimeNs <= UpTo; Access++) {
        const sim::Access &A = M.Trace[Access];
        Out << "   " << Micro(A.TimeNs - B.StartNs) << "   . " << RouteName(A.Via) << ' '
            << (A.Dir == sim::Direction::Read ? "read " : "write") << ' '
            << Hex(A.Address, A.Via == sim::Route::Memory ? 8 : 4) << " = " << Hex(A.Value, 2 * A.Width)
            << (A.Via == sim::Route::Msr || A.Via == sim::Route::Tsc ? " cpu" + std::to_string(A.Cpu) : "") << '\n';
      }
    };
    // The EC logs a byte when it is next looked at, stamped with when it
    // took it; in time order the block reads as it happened.
    std::vector<sim::Event> Events(M.Events.begin() + B.FirstEvent, M.Events.begin() + B.EndEvent);
    std::stable_sort(Events.begin(), Events.end(), [](const auto &X, const auto &Y) { return X.TimeNs < Y.TimeNs; });
    for (size_t I = 0; I < Events.size(); I++) {
      const sim::Event &E = Events[I];
      FlushRaw(E.TimeNs);
      std::string Line;
      if (const auto *R = std::get_if<sim::EcRamEvent>(&E.Data)) {
        Exchanges++;
        const std::string Name = EcRamName(R->Offset);
        Line = std::string("EC RAM ") + (R->Write ? "write " : "read  ") + Hex(R->Offset) +
               (Name.empty() ? "" : " (" + Name + ")") + " = " + Hex(R->Value);
      } else if (const auto *F = std::get_if<sim::EcRamFaultEvent>(&E.Data)) {
        Exchanges++;
        const std::string Name = EcRamName(F->Offset);
        Line = std::string("EC RAM ") + (F->Write ? "write " : "read  ") + Hex(F->Offset) +
               (Name.empty() ? "" : " (" + Name + ")") + " fails: " +
               (F->WrongByte ? "the EC shows " + Hex(F->Byte)
                             : std::string(F->Write ? "the write never lands" : "no answer"));
      } else if (const auto *Q = std::get_if<sim::AcpiQueryEvent>(&E.Data)) {
        Exchanges++;
        Line = "EC query 0x56 -> event " + Hex(Q->Event);
      } else if (const auto *C = std::get_if<sim::AcpiCommandEvent>(&E.Data)) {
        Exchanges++;
        Line = "EC raw command " + Hex(C->Command) + " on 0x66";
      } else if (const auto *T = std::get_if<sim::SmbusEvent>(&E.Data)) {
        Line = "SMBus transaction: protocol " + Hex(T->Protocol) + ", address " + Hex(T->AddressByte) + ", command " +
               Hex(T->Command) + ", status " + Hex(T->Status);
      } else if (const auto *Post = std::get_if<sim::PostCodeEvent>(&E.Data)) {
        Line = "POST code " + Hex(Post->Code);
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
      } else if (const auto *V = std::get_if<sim::VariableWriteEvent>(&E.Data)) {
        Line = "variable \"" + V->Name + "\" set to " + Hex(V->Value) + " (attributes " + Hex(V->Attributes, 8) + ")";
      } else if (const auto *Call = std::get_if<sim::ProtocolCallEvent>(&E.Data)) {
        Line = "call into " + Call->Protocol + " slot " + std::to_string(Call->Slot);
      }
      Out << "   " << Micro(E.TimeNs - B.StartNs) << "   " << Line << '\n';
    }
    FlushRaw(~0ULL);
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
    std::snprintf(Line, sizeof(Line), "   %-10s %3u run%s %6u EC exchanges %14s virtual\n", Kind.c_str(), T.Count,
                  T.Count == 1 ? ", " : "s,", T.Exchanges, Time(T.Ns).c_str());
    Out << Line;
  }
  return Out.str();
}

} // namespace ecsmmsim
