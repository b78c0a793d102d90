#include "VcdWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "GtkwaveSave.h"
#include "Hex.h"
#include "sim/EcRegisters.h"

namespace ecsmmsim {

namespace {

struct Signal {
  std::string Scope;
  std::string Name;
  unsigned Width;
  uint64_t Initial;
  std::vector<std::pair<uint64_t, uint64_t>> Changes; // time, value; in time order
};

// VCD identifier codes: printable characters from '!' on, base 94.
std::string Code(size_t Index) {
  std::string Out;
  do {
    Out += static_cast<char>('!' + Index % 94);
    Index /= 94;
  } while (Index != 0);
  return Out;
}

bool IsPort(const sim::Access &A) { return A.Via == sim::Route::SmmIo || A.Via == sim::Route::CpuIo; }

// The last byte written to and read from each EC port, and the status bits
// as the driver read them.
void AddPorts(const sim::Machine &M, std::vector<Signal> &Out) {
  using namespace sim::ecreg;
  const struct {
    const char *Interface;
    uint16_t Command;
    uint16_t Data;
  } Interfaces[] = {{"acpi", AcpiCommandPort, AcpiDataPort}, {"mailbox", MailboxCommandPort, MailboxDataPort}};
  for (const auto &I : Interfaces) {
    const std::string Scope = std::string(I.Interface) + "_ports";
    Signal Ibf{Scope, std::string(I.Interface) + "_ibf", 1, 0, {}};
    Signal Obf{Scope, std::string(I.Interface) + "_obf", 1, 0, {}};
    for (const uint16_t Port : {I.Command, I.Data}) {
      const std::string Base = std::string(I.Interface) + "_" + Hex(Port).substr(2);
      Signal Written{Scope, Base + "_written", 8, 0, {}};
      Signal Read{Scope, Base + "_read", 8, 0, {}};
      for (const sim::Access &A : M.Trace) {
        if (!IsPort(A) || A.Address != Port) {
          continue;
        }
        const bool IsRead = A.Dir == sim::Direction::Read;
        (IsRead ? Read : Written).Changes.push_back({A.TimeNs, A.Value & 0xFF});
        if (IsRead && Port == I.Command) {
          Ibf.Changes.push_back({A.TimeNs, (A.Value & StatusIbf) != 0});
          Obf.Changes.push_back({A.TimeNs, (A.Value & StatusObf) != 0});
        }
      }
      Out.push_back(std::move(Written));
      Out.push_back(std::move(Read));
    }
    Out.push_back(std::move(Ibf));
    Out.push_back(std::move(Obf));
  }
}

// The mailbox exchange in progress: from a command byte on 0x6C to the last
// data byte on 0x68 before the next command (or the end of the block); the
// first data byte written is the EC RAM offset, a second one written, or one
// read, the value.
void AddMailboxExchange(const Runner &R, std::vector<Signal> &Out) {
  using namespace sim::ecreg;
  const sim::Machine &M = R.Machine();
  Signal Busy{"mailbox_exchange", "exchange_busy", 1, 0, {}};
  Signal Command{"mailbox_exchange", "exchange_command", 8, 0, {}};
  Signal Offset{"mailbox_exchange", "exchange_offset", 8, 0, {}};
  Signal Value{"mailbox_exchange", "exchange_value", 8, 0, {}};
  for (const Block &B : R.Blocks()) {
    for (size_t I = B.FirstAccess; I < B.EndAccess; I++) {
      const sim::Access &A = M.Trace[I];
      if (!IsPort(A) || A.Address != MailboxCommandPort || A.Dir != sim::Direction::Write) {
        continue;
      }
      Busy.Changes.push_back({A.TimeNs, 1});
      Command.Changes.push_back({A.TimeNs, A.Value & 0xFF});
      uint64_t EndNs = A.TimeNs;
      unsigned Written = 0;
      size_t J = I + 1;
      for (; J < B.EndAccess; J++) {
        const sim::Access &D = M.Trace[J];
        if (!IsPort(D)) {
          continue;
        }
        if (D.Address == MailboxCommandPort && D.Dir == sim::Direction::Write) {
          break;
        }
        if (D.Address != MailboxDataPort) {
          continue;
        }
        EndNs = D.TimeNs;
        if (D.Dir == sim::Direction::Write && Written++ == 0) {
          Offset.Changes.push_back({D.TimeNs, D.Value & 0xFF});
        } else {
          Value.Changes.push_back({D.TimeNs, D.Value & 0xFF});
        }
      }
      Busy.Changes.push_back({EndNs, 0});
      I = J - 1;
    }
  }
  for (Signal *S : {&Busy, &Command, &Offset, &Value}) {
    Out.push_back(std::move(*S));
  }
}

// Each boot, SMI, notification and call high while it runs; one signal per
// kind ("GPI 0x25" is smi.gpi_0x25).
void AddBlocks(const Runner &R, std::vector<Signal> &Out) {
  std::map<std::string, size_t> ByKind;
  for (const Block &B : R.Blocks()) {
    auto [It, New] = ByKind.try_emplace(B.Kind, Out.size());
    if (New) {
      std::string Name;
      for (char C : B.Kind) {
        Name += C == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
      }
      const bool Smi = B.Kind.rfind("GPI ", 0) == 0 || B.Kind.rfind("SW ", 0) == 0;
      Out.push_back({Smi ? "smi" : "driver", Name, 1, 0, {}});
    }
    Out[It->second].Changes.push_back({B.StartNs, 1});
    Out[It->second].Changes.push_back({B.EndNs, 0});
  }
}

void AddPostCode(const sim::Machine &M, std::vector<Signal> &Out) {
  Signal Post{"post", "post_code", 8, 0, {}};
  for (const sim::Access &A : M.Trace) {
    if (IsPort(A) && A.Address == sim::PostPort && A.Dir == sim::Direction::Write) {
      Post.Changes.push_back({A.TimeNs, A.Value & 0xFF});
    }
  }
  Out.push_back(std::move(Post));
}

// IA32_PERF_CTL bits 14:8, the ratio, of each CPU; GPIO input 0xA60 bit 30.
void AddCpusAndGpio(const Runner &R, std::vector<Signal> &Out) {
  const BootState &Start = R.AtBoot();
  for (unsigned Cpu = 0; Cpu < Start.PerfCtl.size(); Cpu++) {
    Signal Ratio{"cpu", "cpu" + std::to_string(Cpu) + "_perf_ratio", 7, (Start.PerfCtl[Cpu] >> 8) & 0x7F, {}};
    for (const sim::Access &A : R.Machine().Trace) {
      if (A.Via == sim::Route::Msr && A.Dir == sim::Direction::Write && A.Cpu == Cpu && A.Address == PerfCtlMsr) {
        Ratio.Changes.push_back({A.TimeNs, (A.Value >> 8) & 0x7F});
      }
    }
    Out.push_back(std::move(Ratio));
  }
  Signal Gpio{"gpio", "a60_bit30", 1, Start.GpioLevel, {}};
  for (const GpioChange &G : R.GpioChanges()) {
    if (G.TimeNs >= Start.TimeNs) {
      Gpio.Changes.push_back({G.TimeNs, G.High});
    }
  }
  Out.push_back(std::move(Gpio));
}

// Every window byte the driver read or wrote, from its value at boot.
void AddWindow(const Runner &R, std::vector<Signal> &Out) {
  std::map<uint32_t, Signal> Bytes;
  for (const sim::Access &A : R.Machine().Trace) {
    if (A.Via != sim::Route::Memory || A.Address < sim::WindowBase || A.Address >= sim::WindowBase + sim::WindowSize) {
      continue;
    }
    const auto Offset = static_cast<uint32_t>(A.Address - sim::WindowBase);
    auto It = Bytes.try_emplace(Offset, Signal{"window", "w" + Hex(Offset, 3).substr(2), 8, R.AtBoot().Window[Offset], {}})
                  .first;
    It->second.Changes.push_back({A.TimeNs, A.Value & 0xFF});
  }
  for (auto &[Offset, S] : Bytes) {
    Out.push_back(std::move(S));
  }
}

// One bit of a value, as a VCD scalar change.
void Bit(std::ofstream &Out, uint64_t Value, unsigned B, const std::string &Id) {
  Out << ((Value >> B) & 1) << Id << '\n';
}

std::vector<std::string> Split(const std::string &List) {
  std::vector<std::string> Out;
  std::istringstream In(List);
  for (std::string Item; std::getline(In, Item, ',');) {
    Out.push_back(Item);
  }
  return Out;
}

// The view: the first SMI after the boot (else the first run after it, else
// the boot), with a tenth of its length on either side.
void FirstSmiView(const Runner &R, uint64_t *StartNs, uint64_t *EndNs) {
  const Block *Boot = nullptr;
  const Block *After = nullptr;
  const Block *Smi = nullptr;
  for (const Block &B : R.Blocks()) {
    if (Boot == nullptr) {
      Boot = B.Kind == "boot" ? &B : nullptr;
      continue;
    }
    After = After != nullptr ? After : &B;
    if (B.Kind.rfind("GPI ", 0) == 0 || B.Kind.rfind("SW ", 0) == 0) {
      Smi = &B;
      break;
    }
  }
  const Block *View = Smi != nullptr ? Smi : After != nullptr ? After : Boot;
  if (View == nullptr) {
    *StartNs = 0;
    *EndNs = R.Machine().NowNs();
    return;
  }
  const uint64_t Margin = std::max<uint64_t>((View->EndNs - View->StartNs) / 10, 100);
  *StartNs = View->StartNs > Margin ? View->StartNs - Margin : 0;
  *EndNs = View->EndNs + Margin;
}

} // namespace

bool ParseVcdGroups(const std::string &List, VcdGroups *Groups, std::string *Error) {
  const std::vector<std::string> Known = Split(VCD_GROUP_NAMES);
  Groups->clear();
  if (List.empty()) {
    return true;
  }
  for (const std::string &G : Split(List)) {
    if (std::find(Known.begin(), Known.end(), G) == Known.end()) {
      *Error = "--vcd-signals: no group '" + G + "'; the groups: " VCD_GROUP_NAMES;
      return false;
    }
    Groups->push_back(G);
  }
  return true;
}

std::string GtkwavePathOf(const std::string &Path) {
  const std::string Vcd = ".vcd";
  const bool HasVcd = Path.size() > Vcd.size() && Path.compare(Path.size() - Vcd.size(), Vcd.size(), Vcd) == 0;
  return (HasVcd ? Path.substr(0, Path.size() - Vcd.size()) : Path) + ".gtkw";
}

bool CheckVcdWritable(const std::string &Path, std::string *Error) {
  for (const std::string &File : {Path, GtkwavePathOf(Path)}) {
    std::ofstream Out(File);
    if (!Out) {
      *Error = File + ": cannot write the waveform file: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool WriteVcd(const Runner &R, const std::string &Path, const VcdGroups &Groups, std::string *Error) {
  // The runs, POST code and EC ports come first: sigrok's VCD output takes
  // at most 94 channels, the first ones of the file.
  std::vector<Signal> Signals;
  AddBlocks(R, Signals);
  AddPostCode(R.Machine(), Signals);
  AddPorts(R.Machine(), Signals);
  AddMailboxExchange(R, Signals);
  AddCpusAndGpio(R, Signals);
  AddWindow(R, Signals);
  if (!Groups.empty()) {
    std::erase_if(Signals, [&](const Signal &S) { return std::find(Groups.begin(), Groups.end(), S.Scope) == Groups.end(); });
  }
  // One $scope section per scope, in the order the scopes first appear.
  std::map<std::string, size_t> ScopeOrder;
  for (const Signal &S : Signals) {
    ScopeOrder.try_emplace(S.Scope, ScopeOrder.size());
  }
  std::stable_sort(Signals.begin(), Signals.end(),
                   [&](const Signal &A, const Signal &B) { return ScopeOrder[A.Scope] < ScopeOrder[B.Scope]; });

  std::ofstream Out(Path);
  if (!Out) {
    *Error = Path + ": cannot write the waveform file";
    return false;
  }
  Out << "$version ecsmm-sim $end\n$comment " << R.ScenarioFile() << " on "
      << (R.TargetRun() == sim::TargetKind::Image ? "the image" : "the host build") << " $end\n$timescale 1 ns $end\n";
  // Bit B of signal S has the identifier Ids[S][B].
  std::vector<std::vector<std::string>> Ids(Signals.size());
  size_t Next = 0;
  std::string Scope;
  for (size_t S = 0; S < Signals.size(); S++) {
    const Signal &Sig = Signals[S];
    if (Sig.Scope != Scope) {
      Out << (Scope.empty() ? "" : "$upscope $end\n") << "$scope module " << Sig.Scope << " $end\n";
      Scope = Sig.Scope;
    }
    for (unsigned B = 0; B < Sig.Width; B++) {
      Ids[S].push_back(Code(Next++));
    }
    for (unsigned B = Sig.Width; B-- > 0;) {
      Out << "$var wire 1 " << Ids[S][B] << ' ' << Sig.Name;
      if (Sig.Width > 1) {
        Out << " [" << B << ']';
      }
      Out << " $end\n";
    }
  }
  Out << (Scope.empty() ? "" : "$upscope $end\n") << "$enddefinitions $end\n#0\n$dumpvars\n";
  std::vector<uint64_t> Now(Signals.size());
  for (size_t S = 0; S < Signals.size(); S++) {
    Now[S] = Signals[S].Initial;
    for (unsigned B = 0; B < Signals[S].Width; B++) {
      Bit(Out, Now[S], B, Ids[S][B]);
    }
  }
  Out << "$end\n";

  // Every change in time order; at one time, a signal's last value counts.
  struct Change {
    uint64_t TimeNs;
    size_t Signal;
    uint64_t Value;
  };
  std::vector<Change> Changes;
  for (size_t S = 0; S < Signals.size(); S++) {
    for (const auto &[Time, Value] : Signals[S].Changes) {
      Changes.push_back({Time, S, Value});
    }
  }
  std::stable_sort(Changes.begin(), Changes.end(), [](const Change &A, const Change &B) { return A.TimeNs < B.TimeNs; });
  for (size_t I = 0; I < Changes.size();) {
    const uint64_t Time = Changes[I].TimeNs;
    std::map<size_t, uint64_t> Final;
    for (; I < Changes.size() && Changes[I].TimeNs == Time; I++) {
      Final[Changes[I].Signal] = Changes[I].Value;
    }
    bool Stamped = false;
    for (const auto &[S, Value] : Final) {
      if (Value == Now[S]) {
        continue;
      }
      if (!Stamped) {
        Out << '#' << Time << '\n';
        Stamped = true;
      }
      for (unsigned B = 0; B < Signals[S].Width; B++) {
        if (((Value ^ Now[S]) >> B) & 1) {
          Bit(Out, Value, B, Ids[S][B]);
        }
      }
      Now[S] = Value;
    }
  }
  // The run's end, after its last change, so that a reader that samples up
  // to the last time stamp keeps the last values.
  const uint64_t LastNs = Changes.empty() ? 0 : Changes.back().TimeNs;
  Out << '#' << std::max(R.Machine().NowNs(), LastNs + 1) << '\n';
  Out.close();
  if (!Out) {
    *Error = Path + ": cannot write the waveform file";
    return false;
  }

  std::vector<GtkwaveSignal> Saved;
  for (const Signal &S : Signals) {
    Saved.push_back({S.Scope, S.Name, S.Width});
  }
  uint64_t ViewStart = 0;
  uint64_t ViewEnd = 0;
  FirstSmiView(R, &ViewStart, &ViewEnd);
  const std::string SavePath = GtkwavePathOf(Path);
  std::ofstream Save(SavePath);
  Save << GtkwaveSave(Path, Saved, ViewStart, ViewEnd);
  Save.close();
  if (!Save) {
    *Error = SavePath + ": cannot write the GTKWave save file";
    return false;
  }
  return true;
}

} // namespace ecsmmsim
