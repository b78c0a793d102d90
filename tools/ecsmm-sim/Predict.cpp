#include "Predict.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "Hex.h"
#include "Residency.h"
#include "Runner.h"
#include "ec/EcMap.h"
#include "sim/EcRegisters.h"

namespace ecsmmsim {

namespace {

constexpr unsigned Q35Cpus = 2; // the bench's -smp 2

Step Line(std::vector<std::string> Words) {
  Step S;
  S.File = "q35 prediction";
  S.Words = std::move(Words);
  return S;
}

Scenario Q35NoEc() {
  Scenario S;
  S.File = "q35 prediction";
  S.Setup = {Line({"platform", "q35"}), Line({"cpus", std::to_string(Q35Cpus)})};
  S.Timeline = {Line({"boot"}), Line({"swsmi", "0x78"}), Line({"swsmi", "0x78"}), Line({"gpi", "0x25"}),
                Line({"gpi", "0x2C"})};
  return S;
}

// Whole microseconds, rounded up: a bound stays one.
uint64_t UpToUs(uint64_t Ns) { return (Ns + 999) / 1000; }

bool IsPort(const sim::Access &A) { return A.Via == sim::Route::SmmIo || A.Via == sim::Route::CpuIo; }

// Nothing logs a query when no EC decodes the ports: the driver's query
// command on the ACPI command port stands for it.
unsigned QueriesWithoutEc(const sim::Machine &M, const Block &B) {
  unsigned N = 0;
  for (size_t I = B.FirstAccess; I < B.EndAccess; I++) {
    const sim::Access &A = M.Trace[I];
    N += IsPort(A) && A.Dir == sim::Direction::Write && A.Address == sim::ecreg::AcpiCommandPort &&
         A.Value == EcCommandQuery;
  }
  return N;
}

// The port the driver's stalls read (its 32-bit reads other than the GPIO
// register), and whether a counting timer answered there.
std::string TimerLine(const sim::Machine &M) {
  std::map<uint64_t, unsigned> Reads;
  for (const sim::Access &A : M.Trace) {
    if (IsPort(A) && A.Dir == sim::Direction::Read && A.Width == 4 && A.Address != sim::GpioPort) {
      Reads[A.Address]++;
    }
  }
  if (Reads.empty()) {
    return "pm-timer: none";
  }
  const auto Most = std::max_element(Reads.begin(), Reads.end(),
                                     [](const auto &X, const auto &Y) { return X.second < Y.second; });
  const bool Counting = Most->first == M.PmTimerAt && !M.Faults.PmTimerFloats;
  return "pm-timer: " + Hex(Most->first, 4) + (Counting ? " counting" : " all-ones");
}

} // namespace

bool RunQ35Prediction(sim::TargetKind Target, const std::string &ImagePath, std::string *Out) {
  Runner R(Target, ImagePath);
  std::string Error;
  if (!R.Run(Q35NoEc(), &Error)) {
    *Out = Error + "\n";
    return false;
  }
  const sim::Machine &M = R.Machine();
  std::string Text = "platform: q35\n";
  Text += Target == sim::TargetKind::Image ? "target: image " + ImagePath + "\n" : "target: host\n";
  Text += TimerLine(M) + "\n";
  Text += "port-access-us: " + std::to_string(UpToUs(M.PortCostNs)) + "\n";
  // The boot's POST codes, in order.
  const Block &Boot = R.Blocks().front();
  std::string Post = "post:";
  for (size_t I = Boot.FirstEvent; I < Boot.EndEvent; I++) {
    if (const auto *P = std::get_if<sim::PostCodeEvent>(&M.Events[I].Data)) {
      Post += " " + Hex(P->Code);
    }
  }
  Text += Post + "\n";
  // Per kind, in the order first run: the largest bound and virtual time.
  struct Figures {
    std::string Name;
    uint64_t BoundNs = 0;
    uint64_t VirtualNs = 0;
  };
  std::vector<Figures> Kinds;
  for (const Block &B : R.Blocks()) {
    // "SW 0x78" is "smi sw-0x78", "GPI 0x2C" "smi gpi-0x2c".
    std::string Name;
    for (const char C : B.Kind) {
      Name += C == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    if (B.Kind != "boot") {
      Name = "smi " + Name;
    }
    const uint64_t Bound = B.Kind == "boot" ? 0
                           : SmiBoundNs(M, B.FirstEvent, B.EndEvent, Q35Cpus) +
                                 QueriesWithoutEc(M, B) * QueryBoundNs(M);
    auto It = std::find_if(Kinds.begin(), Kinds.end(), [&](const Figures &F) { return F.Name == Name; });
    if (It == Kinds.end()) {
      Kinds.push_back({Name});
      It = Kinds.end() - 1;
    }
    It->BoundNs = std::max(It->BoundNs, Bound);
    It->VirtualNs = std::max(It->VirtualNs, B.EndNs - B.StartNs);
  }
  // The start-up's budgets allow minutes (every exchange's full waits, all
  // attempts), which says nothing; its virtual time is what the run took.
  for (const Figures &F : Kinds) {
    Text += F.Name + (F.Name == "boot" ? "" : " bound-us: " + std::to_string(UpToUs(F.BoundNs))) +
            " virtual-us: " + std::to_string(UpToUs(F.VirtualNs)) + "\n";
  }
  *Out = Text;
  return true;
}

} // namespace ecsmmsim
