// The commands that set the simulated platform up: before the boot, and
// (all but the set-up-only ones) at any point of the timeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Args.h"
#include "fixture/Platform.h"
#include "sim/OsEcTransaction.h"

namespace ecsmmsim {

// When the scenario set the GPIO input, and to what level.
struct GpioChange {
  uint64_t TimeNs;
  bool High;
};

// What the set-up commands and the faults work on.
struct SetupContext {
  sim::PlatformOptions &Options; // what the set-up-only commands choose, before the platform is made
  sim::Platform *P;              // the platform, once made
  std::unique_ptr<sim::OsEcTransaction> &OsTransaction; // waiting for the next SMI
  std::vector<GpioChange> &GpioMoves;
};

using SetupCommand = bool (*)(SetupContext &C, Args &A);

// Set-up only: they choose the platform's options.
bool SetPlatform(SetupContext &C, Args &A);
bool SetCpus(SetupContext &C, Args &A);
bool SetService(SetupContext &C, Args &A);
bool SetMemory(SetupContext &C, Args &A);
bool SetSmmStack(SetupContext &C, Args &A);
// Set-up or timeline: they change the platform.
bool SetBytes(SetupContext &C, Args &A);
bool SetMsr(SetupContext &C, Args &A);
bool SetVariable(SetupContext &C, Args &A);
bool SetEc(SetupContext &C, Args &A);
bool SetPmTimer(SetupContext &C, Args &A);
bool SetTsc(SetupContext &C, Args &A);
bool SetApRefuse(SetupContext &C, Args &A);
bool SetGpio(SetupContext &C, Args &A);
bool SetQueue(SetupContext &C, Args &A);
bool SetFault(SetupContext &C, Args &A);

// "smm-base, smst, ..." for the command table.
std::string ServiceNames();
// "platform-config, aux-event, ...": the protocols `memory` places.
std::string PlacedProtocolNames();

} // namespace ecsmmsim
