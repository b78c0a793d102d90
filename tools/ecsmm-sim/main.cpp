// ecsmm-sim: boots the EC SMM driver on the simulated platform (the shipped
// image, or the host build of the same sources), plays a scenario and
// prints the decoded trace; or runs one of its campaigns: every SMI under
// every fault (--residency), the OS's EC transaction under the SMI
// (--os-interleave).

#include <cstdio>
#include <cstring>
#include <string>

#include "Faults.h"
#include "OsInterleave.h"
#include "Residency.h"
#include "Runner.h"
#include "Scenario.h"
#include "TraceDecoder.h"

namespace {
int Usage() {
  std::fprintf(stderr, "usage: ecsmm-sim [--raw] [--host | --image FILE] SCENARIO-FILE\n"
                       "       ecsmm-sim --list-commands | --list-faults\n"
                       "       ecsmm-sim --residency | --os-interleave [--host | --image FILE]\n"
                       "  --raw          add every port, memory, MSR and TSC access to the trace\n"
                       "  --host         run the host build of the driver instead of the image\n"
                       "  --image FILE   run this image (default: the one the build made)\n"
                       "  --list-commands  print the scenario commands as the scenario README lists them\n"
                       "  --list-faults    print the fault catalogue as the scenario README lists it\n"
                       "  --residency      time every SMI under every fault, without a trace, next to its bound\n"
                       "  --os-interleave  the OS's ACPI EC transactions with the SMI landing at each step\n"
                       "The scenario language is described in tools/ecsmm-sim/scenarios/README.md.\n");
  return 2;
}
} // namespace

int main(int Argc, char **Argv) {
  bool Raw = false;
  bool Residency = false;
  bool Interleave = false;
  sim::TargetKind Target = sim::TargetKind::Image;
  std::string ImagePath = sim::DefaultImagePath();
  const char *Path = nullptr;
  for (int I = 1; I < Argc; I++) {
    if (std::strcmp(Argv[I], "--list-commands") == 0 && Argc == 2) {
      std::fputs(ecsmmsim::Runner::CommandList().c_str(), stdout);
      return 0;
    }
    if (std::strcmp(Argv[I], "--list-faults") == 0 && Argc == 2) {
      std::fputs(ecsmmsim::FaultList().c_str(), stdout);
      return 0;
    }
    if (std::strcmp(Argv[I], "--residency") == 0) {
      Residency = true;
    } else if (std::strcmp(Argv[I], "--os-interleave") == 0) {
      Interleave = true;
    } else if (std::strcmp(Argv[I], "--raw") == 0) {
      Raw = true;
    } else if (std::strcmp(Argv[I], "--host") == 0) {
      Target = sim::TargetKind::Host;
    } else if (std::strcmp(Argv[I], "--image") == 0 && I + 1 < Argc) {
      ImagePath = Argv[++I];
    } else if (Argv[I][0] == '-' || Path != nullptr) {
      return Usage();
    } else {
      Path = Argv[I];
    }
  }
  if (Residency || Interleave) {
    if (Path != nullptr || Raw || (Residency && Interleave)) {
      return Usage();
    }
    std::string Table;
    const bool Ok = Residency ? ecsmmsim::RunResidency(Target, ImagePath, &Table)
                              : ecsmmsim::RunOsInterleave(Target, ImagePath, &Table);
    std::fputs(Table.c_str(), Ok ? stdout : stderr);
    return Ok ? 0 : 1;
  }
  if (Path == nullptr) {
    return Usage();
  }
  ecsmmsim::Scenario S;
  std::string Error;
  if (!ecsmmsim::LoadScenario(Path, &S, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  ecsmmsim::Runner R(Target, ImagePath);
  if (!R.Run(S, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  std::fputs(ecsmmsim::DecodeTrace(R, Raw).c_str(), stdout);
  return 0;
}
