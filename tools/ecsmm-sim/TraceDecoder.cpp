#include "TraceDecoder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace ecsmmsim {

namespace {

std::string Hex(uint64_t V, int Digits = 2) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return Buffer;
}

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
  if (Offset == 0x3A0) {
    return "key agreement flags";
  }
  if (Offset >= 0x3A1 && Offset <= 0x3B2) {
    return "public x";
  }
  if (Offset >= 0x3B3 && Offset <= 0x3C4) {
    return "shared x";
  }
  if (Offset == 0x5A0) {
    return "GPIO mirror";
  }
  return "window";
}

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
  static const std::map<uint8_t, const char *> Names = {
      {0x00, "control"},        {0x30, "speaker"},      {0x34, "power status"},   {0x38, "power source A"},
      {0x39, "power source B"}, {0x46, "power flags"},  {0x50, "SMB_PRTCL"},      {0x51, "SMB_STS"},
      {0x52, "SMB_ADDR"},       {0x53, "SMB_CMD"},      {0x74, "SMB_BCNT"},       {0x81, "block selector"},
      {0xC8, "config byte"},    {0xC9, "temperature"}};
  if (auto It = Names.find(Offset); It != Names.end()) {
    return It->second;
  }
  if (Offset >= 0x10 && Offset <= 0x1F) {
    return "query mask[" + std::to_string(Offset - 0x10) + "]";
  }
  if (Offset >= 0x54 && Offset <= 0x73) {
    return "SMB_DATA[" + std::to_string(Offset - 0x54) + "]";
  }
  if (Offset >= 0x88 && Offset <= 0x8B) {
    return "thermal[" + std::to_string(Offset - 0x88) + "]";
  }
  if (Offset >= 0xA0 && Offset <= 0xAF) {
    return "block[" + std::to_string(Offset - 0xA0) + "]";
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
      switch (E.Kind) {
      case sim::EventKind::EcRamRead:
      case sim::EventKind::EcRamWrite: {
        Exchanges++;
        const std::string Name = EcRamName(static_cast<uint8_t>(E.A));
        Line = std::string("EC RAM ") + (E.Kind == sim::EventKind::EcRamRead ? "read  " : "write ") + Hex(E.A) +
               (Name.empty() ? "" : " (" + Name + ")") + " = " + Hex(E.B);
        break;
      }
      case sim::EventKind::AcpiQuery:
        Exchanges++;
        Line = "EC query 0x56 -> event " + Hex(E.A);
        break;
      case sim::EventKind::AcpiCommand:
        Exchanges++;
        Line = "EC raw command " + Hex(E.A) + " on 0x66";
        break;
      case sim::EventKind::SmbusTransaction:
        Line = "SMBus transaction: protocol " + Hex(E.A) + ", address " + Hex((E.B >> 16) & 0xFF) + ", command " +
               Hex((E.B >> 8) & 0xFF) + ", status " + Hex(E.B & 0xFF);
        break;
      case sim::EventKind::PostCode:
        Line = "POST code " + Hex(E.A);
        break;
      case sim::EventKind::MsrWrite:
        Line = "MSR write CPU" + std::to_string(E.A) + " " + (std::stoul(E.Text) == 0x199 ? std::string("IA32_PERF_CTL") : "MSR " + E.Text) + " = " +
               Hex(E.B, 16) + " (ratio " + Hex((E.B >> 8) & 0x7F) + ")";
        break;
      case sim::EventKind::WindowWrite: {
        // Consecutive ascending window writes print as one line.
        std::string Bytes = Hex(E.B);
        uint32_t Last = E.A;
        while (I + 1 < Events.size() && Events[I + 1].Kind == sim::EventKind::WindowWrite &&
               Events[I + 1].A == Last + 1 && WindowName(Last + 1) != "key agreement flags") {
          I++;
          Last = Events[I].A;
          Bytes += " " + Hex(Events[I].B).substr(2);
        }
        const std::string Name = WindowName(E.A) == WindowName(Last) ? WindowName(E.A) : WindowName(E.A) + ", " + WindowName(Last);
        Line = "window write " + Hex(E.A, 3) + (Last != E.A ? ".." + Hex(Last, 3) : "") + " (" + Name + ") = " + Bytes;
        break;
      }
      case sim::EventKind::VariableWrite:
        Line = "variable \"" + E.Text + "\" set to " + Hex(E.B) + " (attributes " + Hex(E.A, 8) + ")";
        break;
      case sim::EventKind::ProtocolCall:
        Line = "call into " + E.Text;
        break;
      case sim::EventKind::SmiBegin:
      case sim::EventKind::SmiEnd:
      case sim::EventKind::Note:
        continue;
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
