// Whole timelines played by ecsmm-sim's runner on the host build: a set-up
// (CPUs, services missing or late, the configuration, the stored speaker
// variable, the key agreement's flags), the boot, then a run of GPI 0x25
// events, GPI 0x2C with an input level, software SMI 0x78 with the
// window's done flag, protocol calls, waits, EC RAM bytes, the variable
// service arriving and faults of the catalogue. Each run checks what a user
// would see, from the machine's events:
// - IA32_PERF_CTL changes only in bits 14:8, on any CPU;
// - SetVariable stores only the byte EC RAM 0x30 gave in the same SMI, with
//   the attributes GetVariable reported;
// - each GPI 0x2C (and the boot) writes window 0x5A0 once, bit 5 the input
//   level and the other bits as they were;
// - each SW 0x78 leaves the window alone when 0x3A0 bit 7 is set, else
//   writes the public x, the shared x the EC computes from it (byte for
//   byte, in the window's order) and then 0x3A0 with bit 7 set;
// - every SMI ends within the bound the driver's wait budgets give it.
//
// Input: set-up bytes (CPUs, services, policy and ratios, variable, the
// flags byte 0x3A0), then up to MaxSteps steps of an operation byte and
// its arguments.

#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "sim/EcModel.h"
#include "tools/ecsmm-sim/Faults.h"
#include "tools/ecsmm-sim/Residency.h"
#include "tools/ecsmm-sim/Runner.h"

namespace {

using Words = std::vector<std::string>;
constexpr unsigned MaxSteps = 12;
constexpr uint32_t MirrorOffset = 0x5A0;
constexpr uint32_t FlagsOffset = 0x3A0;
constexpr uint8_t FlagsDone = 0x80;
constexpr uint8_t MirrorBit = 0x20;

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%" PRIX64, V);
  return Text;
}

// Faults that make the driver's waits run out their budgets (no answer,
// a status stuck at IBF, an EC that answers at the last poll) hold about
// 10^6 port accesses per EC RAM read in the trace, and a few of them more
// memory than a fuzzing run has; the residency campaign plays those. A
// read that gets no answer is fuzzed in the query_handlers, smbus and
// protocol targets.
bool TooSlowToTrace(const ecsmmsim::FaultKind &F, const std::vector<std::string> &Args) {
  const std::string Name = F.Name;
  return Name == "ec-dead" || Name == "ec-ibf-stuck" || Name == "ec-last-poll" ||
         (Name == "ec-slow" && Args.at(0) == "mailbox") ||
         Name == "ec-answers-one-in" || (Name == "ram-read" && Args.size() < 3);
}

// What the generated timeline set, to check the blocks against.
struct Played {
  std::vector<bool> GpioHigh; // the level at boot, then at each GPI 0x2C
  std::vector<uint8_t> Flags; // window 0x3A0 before each SW 0x78
  uint8_t Mirror = 0;         // window 0x5A0 at set-up
  bool TscFaulty = false;     // a TSC fault or reading may leave the key agreement without a key
  bool EcGarbage = false;     // the driver may read bytes the EC model never logged as EC RAM
};

void Generate(fuzz::FuzzInput &In, ecsmmsim::Scenario *S, Played *P) {
  auto Add = [S](std::vector<ecsmmsim::Step> *Part, Words W) {
    Part->push_back({S->File, static_cast<int>(S->Setup.size() + S->Timeline.size() + 1), std::move(W)});
  };
  S->File = "fuzzed";
  // Two CPUs at least: the catalogue's CPU faults name CPU 1.
  Add(&S->Setup, {"cpus", std::to_string(2 + In.Byte() % 3)});
  const uint8_t Services = In.Byte();
  const char *Names[] = {"platform-config", "aux-event", "aux-slot3", "sw-dispatch", "gpi-dispatch"};
  for (unsigned I = 0; I < 5; I++) {
    if ((Services >> I & 1) != 0 && (Services & 0x80) != 0) {
      Add(&S->Setup, {"service", Names[I], "absent"});
    }
  }
  // Now and then a boot without the SMM base protocol, the driver's loaded
  // image or its device path, or the SMM system table.
  const uint8_t Base = In.Byte();
  const bool Installs = (Base & 0xF0) != 0xF0; // the protocol, to call it
  if (!Installs) {
    const char *Missing[] = {"smm-base", "loaded-image", "device-path", "smst"};
    Add(&S->Setup, {"service", Missing[Base & 3], "absent"});
  }
  const char *Arrivals[] = {"present", "late", "never", "present"};
  Add(&S->Setup, {"service", "variable", Arrivals[(Services >> 5) & 3]});
  Add(&S->Setup, {"config", "0xDF7", Hex(In.Byte())});
  Add(&S->Setup, {"config", "0xDFC", Hex(In.Byte()), Hex(In.Byte()), Hex(In.Byte())});
  const uint8_t Stored = In.Byte();
  if ((Stored & 1) != 0) {
    Add(&S->Setup, {"variable", "SpeakerMuteAndVolume", Hex(In.Byte()), Hex(In.Byte())});
  }
  const uint8_t Flags = In.Byte() & FlagsDone;
  P->Mirror = In.Byte();
  Add(&S->Setup, {"window", Hex(FlagsOffset), Hex(Flags)});
  Add(&S->Setup, {"window", Hex(MirrorOffset), Hex(P->Mirror)});
  bool High = (In.Byte() & 1) != 0;
  Add(&S->Setup, {"gpio", High ? "high" : "low"});
  Add(&S->Timeline, {"boot"});
  P->GpioHigh.push_back(High);
  const std::vector<ecsmmsim::FaultKind> &Catalogue = ecsmmsim::FaultCatalogue();
  for (unsigned N = 0; N < MaxSteps && !In.Empty(); N++) {
    const uint8_t Op = In.Byte();
    switch (Op % 9) {
    case 0:
      Add(&S->Timeline, {"event", Hex(In.Byte())});
      break;
    case 1:
      High = (Op & 0x10) != 0;
      Add(&S->Timeline, {"gpio", High ? "high" : "low"});
      Add(&S->Timeline, {"gpi", "0x2C"});
      P->GpioHigh.push_back(High);
      break;
    case 2: {
      const uint8_t Value = In.Byte();
      if ((Op & 0x80) != 0) {
        // The key's seed from a TSC reading of the fuzzer's.
        Add(&S->Timeline, {"tsc", Hex(static_cast<uint64_t>(In.Byte()) << (8 * (Op & 3)))});
        P->TscFaulty = true;
      }
      Add(&S->Timeline, {"window", Hex(FlagsOffset), Hex(Value)});
      Add(&S->Timeline, {"swsmi", "0x78"});
      P->Flags.push_back(Value);
      break;
    }
    case 3: {
      const uint8_t A = In.Byte();
      const uint8_t B = In.Byte();
      if (!Installs) {
        break;
      }
      const Words Calls[] = {{"call", "ReadRam", Hex(A)},
                             {"call", "WriteRam", Hex(A), Hex(B)},
                             {"call", "SmbusExecute", "0x02", Hex(B), "0x0E", "2", "0x11", "0x22"},
                             {"call", "GetQueryEvent"},
                             {"call", "ReadSelectedBlock", Hex(B)},
                             {"call", "SetQueryHandler", Hex(B), Hex(A & 1)},
                             {"call", "SetQueryEnable", Hex(B), Hex(A & 1)},
                             {"call", "SendCommand", Hex(B), Hex(A)}};
      Add(&S->Timeline, Calls[A % 8]);
      break;
    }
    case 4: {
      const ecsmmsim::FaultKind &F = Catalogue[In.Byte() % Catalogue.size()];
      if (F.Campaign.empty()) {
        break;
      }
      const std::vector<std::string> &Args = F.Campaign[In.Byte() % F.Campaign.size()];
      if (TooSlowToTrace(F, Args)) {
        break;
      }
      Words W{"fault", F.Name};
      W.insert(W.end(), Args.begin(), Args.end());
      P->TscFaulty = P->TscFaulty || std::string(F.Name).rfind("tsc", 0) == 0;
      // Bytes on the mailbox that are no EC RAM reply: the driver cannot
      // tell some of them from one.
      for (const char *Garbage : {"ec-random", "ec-extra-reply", "ec-reply-during-write", "ec-fail-next",
                                  "ec-obf-stuck", "ec-status-ff"}) {
        P->EcGarbage = P->EcGarbage || std::string(F.Name) == Garbage;
      }
      Add(&S->Timeline, W);
      break;
    }
    case 5:
      Add(&S->Timeline, {"variable-service", "arrives"});
      break;
    case 6:
      Add(&S->Timeline, {"wait", std::to_string(In.Byte()) + "us"});
      break;
    case 7: {
      static const uint8_t Offsets[] = {0x30, 0x34, 0x38, 0x39, 0x46, 0x88, 0xC9, 0x50};
      Add(&S->Timeline, {"ec-ram", Hex(Offsets[Op >> 5]), Hex(In.Byte())});
      break;
    }
    default:
      Add(&S->Timeline, {"event", "0x43"});
      break;
    }
  }
}

// A failed check shows the timeline it failed on, as a scenario file.
const ecsmmsim::Scenario *Playing = nullptr;
void PrintScenario() {
  for (const auto *Part : {&Playing->Setup, &Playing->Timeline}) {
    for (const ecsmmsim::Step &Step : *Part) {
      for (size_t I = 0; I < Step.Words.size(); I++) {
        std::fprintf(stderr, "%s%s", I == 0 ? "" : " ", Step.Words[I].c_str());
      }
      std::fprintf(stderr, "\n");
    }
  }
}

} // namespace

#define TIMELINE_CHECK(Condition)                                                                                      \
  do {                                                                                                                 \
    if (!(Condition)) {                                                                                                \
      PrintScenario();                                                                                                 \
      FUZZ_CHECK(Condition);                                                                                           \
    }                                                                                                                  \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::FuzzInput In(Data, Size);
  ecsmmsim::Scenario S;
  Played Plan;
  Generate(In, &S, &Plan);
  Playing = &S;
  // ECSMM_TIMELINE_PRINT=1 shows each timeline as a scenario file, to play
  // it again with ecsmm-sim.
  static const bool Print = std::getenv("ECSMM_TIMELINE_PRINT") != nullptr;
  if (Print) {
    PrintScenario();
  }
  ecsmmsim::Runner R(sim::TargetKind::Host, "");
  std::string Error;
  if (!R.Run(S, &Error)) {
    std::fprintf(stderr, "%s\n", Error.c_str());
    FUZZ_CHECK(!"the runner refused a generated timeline");
  }
  const sim::Machine &M = R.Machine();
  const sim::Firmware &Fw = R.Simulated().Fw;
  auto Registered = [](const std::vector<sim::DispatchRegistration> &List, UINTN Context) {
    for (const sim::DispatchRegistration &D : List) {
      if (D.Context == Context) {
        return true;
      }
    }
    return false;
  };
  const bool Mirrors0x2C = Registered(Fw.GpiRegistrations, 0x2C);
  const bool Serves0x78 = Registered(Fw.SwRegistrations, 0x78);

  std::vector<uint64_t> PerfCtl = R.AtBoot().PerfCtl;
  uint8_t Mirror = Plan.Mirror;
  size_t GpioBlocks = 0;
  size_t KeyAgreements = 0;
  for (const ecsmmsim::Block &B : R.Blocks()) {
    const bool Smi = B.Kind == "GPI 0x25" || B.Kind == "GPI 0x2C" || B.Kind == "SW 0x78";
    if (Smi) {
      // The bound counts the EC's waits; the handler's other port accesses
      // (the GPIO register, POST codes) and its TSC reads (25 ns each on
      // this machine) come on top.
      uint64_t Others = 0;
      uint64_t TscReads = 0;
      for (size_t I = B.FirstAccess; I < B.EndAccess; I++) {
        const sim::Access &A = M.Trace[I];
        const bool Port = A.Via == sim::Route::SmmIo || A.Via == sim::Route::CpuIo;
        const bool Ec = A.Address == 0x62 || A.Address == 0x66 || A.Address == 0x68 || A.Address == 0x6C;
        Others += Port && !Ec && A.Address != sim::PmTimerPort;
        TscReads += A.Via == sim::Route::Tsc;
      }
      TIMELINE_CHECK(B.EndNs - B.StartNs <=
                     ecsmmsim::SmiBoundNs(M, B.FirstEvent, B.EndEvent, M.CpuCount()) + Others * M.PortCostNs +
                         TscReads * 25);
    }
    // The speaker byte: the last answered read of EC RAM 0x30, and the
    // attributes the last GetVariable gave, in this block.
    bool Speaker = false;
    uint8_t SpeakerByte = 0;
    bool Got = false;
    uint32_t Attributes = 0;
    std::vector<const sim::WindowWriteEvent *> Window;
    for (size_t I = B.FirstEvent; I < B.EndEvent; I++) {
      const sim::EventData &E = M.Events[I].Data;
      if (const auto *Msr = std::get_if<sim::MsrWriteEvent>(&E); Msr && Msr->Index == ecsmmsim::PerfCtlMsr) {
        TIMELINE_CHECK(((Msr->Value ^ PerfCtl.at(Msr->Cpu)) & ~0x7F00ULL) == 0);
        PerfCtl[Msr->Cpu] = Msr->Value;
      } else if (const auto *Ram = std::get_if<sim::EcRamEvent>(&E); Ram && !Ram->Write && Ram->Offset == 0x30) {
        Speaker = true;
        SpeakerByte = Ram->Value;
      } else if (const auto *Bad = std::get_if<sim::EcRamFaultEvent>(&E);
                 Bad && !Bad->Write && Bad->Offset == 0x30 && Bad->WrongByte) {
        Speaker = true;
        SpeakerByte = Bad->Byte;
      } else if (const auto *V = std::get_if<sim::VariableCallEvent>(&E)) {
        if (!V->Set) {
          Got = V->Status == 0;
          Attributes = V->Attributes;
        } else {
          TIMELINE_CHECK(B.Kind == "GPI 0x25" && (Plan.EcGarbage || Speaker) && Got);
          TIMELINE_CHECK((Plan.EcGarbage || V->Value == SpeakerByte) && V->Attributes == Attributes && V->DataSize == 1);
        }
      } else if (const auto *W = std::get_if<sim::WindowWriteEvent>(&E)) {
        Window.push_back(W);
      }
    }
    // The mirror: window 0x5A0 follows the level in the boot and in each
    // GPI 0x2C, its other bits as they were.
    if (B.Kind == "boot" || B.Kind == "GPI 0x2C") {
      const bool High = Plan.GpioHigh.at(B.Kind == "boot" ? 0 : ++GpioBlocks);
      const uint8_t Expected = static_cast<uint8_t>((Mirror & ~MirrorBit) | (High ? MirrorBit : 0));
      unsigned Writes = 0;
      for (const sim::WindowWriteEvent *W : Window) {
        if (W->Offset == MirrorOffset) {
          TIMELINE_CHECK(W->Value == Expected);
          Mirror = W->Value;
          Writes++;
        }
      }
      TIMELINE_CHECK(Writes <= 1 && (B.Kind == "boot" || Writes == (Mirrors0x2C ? 1u : 0u)));
      TIMELINE_CHECK(B.Kind == "boot" || Window.size() == Writes);
    } else {
      for (const sim::WindowWriteEvent *W : Window) {
        TIMELINE_CHECK(W->Offset != MirrorOffset);
      }
    }
    if (B.Kind == "SW 0x78") {
      const uint8_t Flags = Plan.Flags.at(KeyAgreements++);
      if ((Flags & FlagsDone) != 0 || !Serves0x78 || (Plan.TscFaulty && Window.empty())) {
        TIMELINE_CHECK(Window.empty());
      } else {
        // The public and the shared x, then the flags with bit 7 set.
        TIMELINE_CHECK(Window.size() == 37 && Window.back()->Offset == FlagsOffset &&
                   Window.back()->Value == (Flags | FlagsDone));
        sim::EcModel::KeyBytes Public{};
        for (size_t I = 0; I + 1 < Window.size(); I++) {
          TIMELINE_CHECK(Window[I]->Offset == FlagsOffset + 1 + I);
          if (I < Public.size()) {
            Public[I] = Window[I]->Value;
          }
        }
        // The shared x, byte for byte in the window's order, as the EC
        // computes it from the public x just written.
        const auto Shared = sim::EcModel::SharedXBytes(Public);
        TIMELINE_CHECK(Shared.has_value());
        for (size_t I = 0; I < Shared->size(); I++) {
          TIMELINE_CHECK(Window[Public.size() + I]->Value == (*Shared)[I]);
        }
      }
    }
  }
  TIMELINE_CHECK(KeyAgreements == Plan.Flags.size() && GpioBlocks + 1 == Plan.GpioHigh.size());
  return 0;
}
