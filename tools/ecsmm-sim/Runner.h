// Plays a scenario on the simulated platform and keeps, for each thing the
// driver did (the boot, every SMI, every protocol call), where its events
// and port accesses start and end in the machine's logs.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Args.h"
#include "Scenario.h"
#include "Setup.h"
#include "fixture/Platform.h"
#include "sim/OsEcTransaction.h"

namespace ecsmmsim {

struct Block {
  std::string Kind;  // summary key: "boot", "GPI 0x25", "SW 0x78", "call", "notify"
  std::string Title; // what the trace prints as the block's heading
  uint64_t StartNs = 0;
  uint64_t EndNs = 0;
  size_t FirstEvent = 0;
  size_t EndEvent = 0;
  size_t FirstAccess = 0;
  size_t EndAccess = 0;
  // When the EC took the byte the operating system had left on 0x66/0x62
  // as the block began (0: none): the exchange it completes is the OS's.
  uint64_t OsByteTakenNs = 0;
  std::vector<std::string> Notes; // results the runner itself reports
};

constexpr uint32_t PerfCtlMsr = 0x199; // IA32_PERF_CTL

// What the driver met at boot, for a waveform that starts from it.
struct BootState {
  uint64_t TimeNs = 0;
  std::array<uint8_t, sim::WindowSize> Window{};
  std::vector<uint64_t> PerfCtl; // IA32_PERF_CTL of each CPU
  bool GpioLevel = false;
};


class Runner {
public:
  Runner(sim::TargetKind Target, std::string ImagePath) : Target(Target), ImagePath(std::move(ImagePath)) {}
  // On a bad scenario, returns false with "file:line: message".
  bool Run(const Scenario &S, std::string *Error);
  const std::vector<Block> &Blocks() const { return Done; }
  const sim::Machine &Machine() const { return P->M; }
  sim::TargetKind TargetRun() const { return Target; }
  const std::string &Image() const { return ImagePath; }
  const std::string &ScenarioFile() const { return File; }
  const BootState &AtBoot() const { return Start; }
  const std::vector<GpioChange> &GpioChanges() const { return GpioMoves; }
  const sim::Platform &Simulated() const { return *P; }
  // Protocol calls are made in SMM through the firmware.
  sim::Firmware &Firmware() { return P->Fw; }
  // On: the SMRAM audit's findings go into the trace as they happen.
  bool AuditTrace = false;
  // Off: the machine keeps no trace and no events, only the blocks' times.
  bool KeepTrace = true;
  // The scenario README's tables of commands, made from the command table.
  static std::string CommandList();
  // Whether the word names a command of the scenario language.
  static bool IsCommand(const std::string &Word) { return Find(Word) != nullptr; }
  // A block of the timeline: Begin just before the driver is entered, End
  // when it is done.
  void Begin(Block *B, const std::string &Kind, const std::string &Title);
  void End(Block *B);

private:
  // Every command of the scenario language: when it may appear, what runs it,
  // and its rows in the scenario README.
  struct Command {
    enum Phase { SetupOnly, Anytime, TimelineOnly };
    struct Row {
      std::string Usage;
      std::string Meaning;
    };
    const char *Name;
    Phase When;
    SetupCommand Setup;             // the set-up and anytime commands
    bool (Runner::*Timeline)(Args &A); // the timeline's own
    std::vector<Row> Rows;
  };
  static const std::vector<Command> &Commands();
  static const Command *Find(const std::string &Name);
  static bool Check(const Scenario &S, std::string *Error);
  bool Play(const Command &C, Args &A);

  // The timeline's commands.
  bool Boot(Args &A);
  bool Smi(Args &A);
  bool Wait(Args &A);
  bool VariableService(Args &A);
  bool ExitBootServices(Args &A);
  bool Call(Args &A);

  // The operating system's EC transaction an SMI interrupted goes on.
  void FinishOsTransaction(Block *B);

  sim::TargetKind Target;
  std::string ImagePath;
  sim::PlatformOptions Options; // what the set-up-only commands choose
  std::unique_ptr<sim::Platform> P;
  std::vector<Block> Done;
  std::string File;
  BootState Start;
  std::vector<GpioChange> GpioMoves;
  std::unique_ptr<sim::OsEcTransaction> OsTransaction; // waiting for the next SMI
};

} // namespace ecsmmsim
