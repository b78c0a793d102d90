// ecsmm-sim: boots the EC SMM driver on the simulated platform (the shipped
// image, or the host build of the same sources), plays a scenario and
// prints the decoded trace; --vcd also writes the run as a waveform. Or it
// runs one of its campaigns: every SMI under every fault (--residency), the
// OS's EC transaction under the SMI (--os-interleave), what each SMI reaches
// outside SMRAM (--smram-audit), the SMM stack under every fault (--stack).

#include <cstdio>
#include <cstring>
#include <string>

#include "Faults.h"
#include "OsInterleave.h"
#include "Residency.h"
#include "Runner.h"
#include "Scenario.h"
#include "SmramReport.h"
#include "TraceDecoder.h"
#include "VcdWriter.h"

namespace {
const char UsageText[] =
    "usage: ecsmm-sim [--raw [--pm-timer]] [--host | --image FILE] [--vcd FILE] SCENARIO-FILE\n"
    "       ecsmm-sim --list-commands | --list-faults\n"
    "       ecsmm-sim --residency | --os-interleave [--host | --image FILE]\n"
    "       ecsmm-sim --smram-audit [--image FILE] [SCENARIO-FILE]\n"
    "       ecsmm-sim --stack [--image FILE]\n"
    "       ecsmm-sim --budget-plan\n"
    "  --raw            add every port, memory, MSR and TSC access to the trace\n"
    "  --pm-timer       with --raw, keep the PM timer reads (left out by default)\n"
    "  --host           run the host build of the driver instead of the image\n"
    "  --image FILE     run this image (default: the one the build made)\n"
    "  --vcd FILE       also write the run as a Value Change Dump (GTKWave, PulseView)\n"
    "  --list-commands  print the scenario commands as the scenario README lists them\n"
    "  --list-faults    print the fault catalogue as the scenario README lists it\n"
    "  --residency      time every SMI under every fault, without a trace, next to its bound\n"
    "  --os-interleave  the OS's ACPI EC transactions with the SMI landing at each step\n"
    "  --smram-audit    with a scenario: its trace with what the image reached outside SMRAM;\n"
    "                   then (or alone) that for every SMI kind, after the scenario's set-up\n"
    "  --stack          the image's deepest SMM stack use per SMI under every fault\n"
    "  --budget-plan    the wait budgets that keep each SMI's bound under 1, 10, 100 ms\n"
    "  --version        print the version and exit\n"
    "  -h, --help       print this and exit\n"
    "The scenario language is described in tools/ecsmm-sim/scenarios/README.md.\n";

int Usage(const std::string &Problem) {
  std::fprintf(stderr, "ecsmm-sim: %s\n%s", Problem.c_str(), UsageText);
  return 2;
}
} // namespace

int main(int Argc, char **Argv) {
  ecsmmsim::TraceOptions Trace;
  bool Host = false;
  bool Residency = false;
  bool Interleave = false;
  bool Audit = false;
  bool Stack = false;
  const char *Image = nullptr;
  const char *Vcd = nullptr;
  const char *Path = nullptr;
  for (int I = 1; I < Argc; I++) {
    const std::string A = Argv[I];
    if (A == "--list-commands" && Argc == 2) {
      std::fputs(ecsmmsim::Runner::CommandList().c_str(), stdout);
      return 0;
    }
    if (A == "--list-faults" && Argc == 2) {
      std::fputs(ecsmmsim::FaultList().c_str(), stdout);
      return 0;
    }
    if (A == "--budget-plan" && Argc == 2) {
      std::string Table;
      const bool Ok = ecsmmsim::RunBudgetPlan(&Table);
      std::fputs(Table.c_str(), Ok ? stdout : stderr);
      return Ok ? 0 : 1;
    }
    if (A == "--version" && Argc == 2) {
      std::puts("ecsmm-sim " ECSMM_VERSION);
      return 0;
    }
    if (A == "-h" || A == "--help") {
      std::fputs(UsageText, stdout);
      return 0;
    }
    if (A == "--raw") {
      Trace.Raw = true;
    } else if (A == "--pm-timer") {
      Trace.PmTimer = true;
    } else if (A == "--host") {
      Host = true;
    } else if (A == "--residency") {
      Residency = true;
    } else if (A == "--os-interleave") {
      Interleave = true;
    } else if (A == "--smram-audit") {
      Audit = true;
    } else if (A == "--stack") {
      Stack = true;
    } else if (A == "--image" || A == "--vcd") {
      if (I + 1 >= Argc) {
        return Usage(A + " needs a FILE");
      }
      (A == "--image" ? Image : Vcd) = Argv[++I];
    } else if (A == "--list-commands" || A == "--list-faults" || A == "--budget-plan") {
      return Usage(A + " stands alone");
    } else if (A.size() > 1 && A[0] == '-') {
      return Usage("unknown option '" + A + "'");
    } else if (Path != nullptr) {
      return Usage("one scenario at a time ('" + std::string(Path) + "', then '" + A + "')");
    } else {
      Path = Argv[I];
    }
  }
  if (Host && Image != nullptr) {
    return Usage("--host runs the host build, which takes no --image");
  }
  if (Trace.PmTimer && !Trace.Raw) {
    return Usage("--pm-timer only changes what --raw prints");
  }
  const sim::TargetKind Target = Host ? sim::TargetKind::Host : sim::TargetKind::Image;
  const std::string ImagePath = Image != nullptr ? Image : sim::DefaultImagePath();
  if ((Audit || Stack) && Host) {
    return Usage("the SMRAM audit and the SMM stack are the image's: no --host");
  }
  if (Residency + Interleave + Audit + Stack > 1) {
    return Usage("--residency, --os-interleave, --smram-audit and --stack are campaigns: one at a time");
  }
  if (Stack) {
    if (Path != nullptr || Trace.Raw || Vcd != nullptr) {
      return Usage("a campaign plays its own runs: no scenario, --raw or --vcd");
    }
    std::string Table;
    const bool Ok = ecsmmsim::RunStackCampaign(ImagePath, &Table);
    std::fputs(Table.c_str(), Ok ? stdout : stderr);
    return Ok ? 0 : 1;
  }
  if (Audit && Path == nullptr) {
    std::string Table;
    const bool Ok = ecsmmsim::RunSmramAudit(ImagePath, {}, &Table);
    std::fputs(Table.c_str(), Ok ? stdout : stderr);
    return Ok ? 0 : 1;
  }
  if (Residency || Interleave) {
    if (Path != nullptr || Trace.Raw || Vcd != nullptr) {
      return Usage("a campaign plays its own runs: no scenario, --raw or --vcd");
    }
    std::string Table;
    const bool Ok = Residency ? ecsmmsim::RunResidency(Target, ImagePath, &Table)
                              : ecsmmsim::RunOsInterleave(Target, ImagePath, &Table);
    std::fputs(Table.c_str(), Ok ? stdout : stderr);
    return Ok ? 0 : 1;
  }
  if (Path == nullptr) {
    return Usage("no scenario file");
  }
  ecsmmsim::Scenario S;
  std::string Error;
  if (!ecsmmsim::LoadScenario(Path, &S, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  ecsmmsim::Runner R(Target, ImagePath);
  R.AuditTrace = Audit;
  if (!R.Run(S, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  std::fputs(ecsmmsim::DecodeTrace(R, Trace).c_str(), stdout);
  if (Audit) {
    std::string Table;
    const bool Ok = ecsmmsim::RunSmramAudit(ImagePath, S, &Table);
    std::fputs(("\n" + Table).c_str(), Ok ? stdout : stderr);
    if (!Ok) {
      return 1;
    }
  }
  if (Vcd != nullptr && !ecsmmsim::WriteVcd(R, Vcd, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
