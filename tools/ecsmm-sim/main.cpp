// ecsmm-sim: boots the EC SMM driver on the simulated platform (the shipped
// image, or the host build of the same sources), plays a scenario and
// prints the decoded trace; --vcd also writes the run as a waveform. Or it
// runs one of its campaigns: every SMI under every fault (--residency), the
// OS's EC transaction under the SMI (--os-interleave), what each SMI reaches
// outside SMRAM (--smram-audit), the SMM stack under every fault (--stack).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "loader/DebuggerHooks.h"

#include "Faults.h"
#include "OsInterleave.h"
#include "Predict.h"
#include "Residency.h"
#include "Runner.h"
#include "Scenario.h"
#include "SmramReport.h"
#include "TraceDecoder.h"
#include "VcdWriter.h"

namespace {
const char UsageText[] =
    "usage: ecsmm-sim [--raw [--pm-timer]] [--host | --image FILE] [--vcd FILE [--vcd-signals GROUP,...]]\n"
    "                 [SCENARIO-FILE]\n"
    "       ecsmm-sim --residency [--smi NAME ...] [--fault NAME ...] [--host | --image FILE]\n"
    "       ecsmm-sim --os-interleave [--host | --image FILE]\n"
    "       ecsmm-sim --smram-audit [--image FILE] [SCENARIO-FILE]\n"
    "       ecsmm-sim --stack [--image FILE]\n"
    "       ecsmm-sim --predict q35 [--host | --image FILE]\n"
    "       ecsmm-sim --budget-plan\n"
    "       ecsmm-sim --gdb FILE [--image FILE]\n"
    "       ecsmm-sim --list-commands | --list-faults\n"
    "  SCENARIO-FILE    the scenario to play (default: the typical event 0x49,\n"
    "                   " ECSMM_DEFAULT_SCENARIO ")\n"
    "  --raw            add every port, memory, MSR and TSC access to the trace\n"
    "  --pm-timer       with --raw, keep the PM timer reads (left out by default)\n"
    "  --host           run the host build of the driver instead of the image\n"
    "  --image FILE     run this image (default: the one the build made)\n"
    "  --vcd FILE       also write the run as a Value Change Dump, and FILE's name with\n"
    "                   .gtkw for GTKWave (the vectors joined, hex, the first SMI in view)\n"
    "  --vcd-signals GROUP,...\n"
    "                   only these groups in the VCD (default: all): " VCD_GROUP_NAMES "\n"
    "  --residency      time every SMI under every fault, without a trace, next to its bound\n"
    "  --smi NAME       with --residency, only this SMI (the table's first column; repeatable)\n"
    "  --fault NAME     with --residency, only this fault kind (repeatable)\n"
    "  --os-interleave  the OS's ACPI EC transactions with the SMI landing at each step\n"
    "  --smram-audit    with a scenario: its trace with what the image reached outside SMRAM;\n"
    "                   then (or alone) that for every SMI kind, after the scenario's set-up\n"
    "  --stack          the image's deepest SMM stack use per SMI under every fault\n"
    "  --predict q35    the POST codes of the start-up and a bound for each SMI on QEMU's\n"
    "                   q35 without an EC, as lines for a program (scenarios/README.md)\n"
    "  --budget-plan    the wait budgets that keep each SMI's bound under 1, 10, 100 ms\n"
    "  --gdb FILE       write a gdb command file that loads the image's symbols into each\n"
    "                   copy as the runner maps it (gdb -x FILE --args ecsmm-sim ...)\n"
    "  --list-commands  print the scenario commands as the scenario README lists them\n"
    "  --list-faults    print the fault catalogue as the scenario README lists it\n"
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
  const char *VcdSignals = nullptr;
  const char *Gdb = nullptr;
  const char *Path = nullptr;
  const char *Predict = nullptr;
  ecsmmsim::ResidencySelection Selection;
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
    } else if (A == "--image" || A == "--vcd" || A == "--gdb") {
      if (I + 1 >= Argc) {
        return Usage(A + " needs a FILE");
      }
      (A == "--image" ? Image : A == "--vcd" ? Vcd : Gdb) = Argv[++I];
    } else if (A == "--predict") {
      if (I + 1 >= Argc) {
        return Usage(A + " needs a PLATFORM (q35)");
      }
      Predict = Argv[++I];
    } else if (A == "--vcd-signals") {
      if (I + 1 >= Argc) {
        return Usage(A + " needs GROUP,...");
      }
      VcdSignals = Argv[++I];
    } else if (A == "--smi" || A == "--fault") {
      if (I + 1 >= Argc) {
        return Usage(A + " needs a NAME");
      }
      (A == "--smi" ? Selection.Smis : Selection.Faults).push_back(Argv[++I]);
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
  if (VcdSignals != nullptr && Vcd == nullptr) {
    return Usage("--vcd-signals only changes what --vcd writes");
  }
  if (!(Selection.Smis.empty() && Selection.Faults.empty()) && !Residency) {
    return Usage("--smi and --fault pick runs of --residency");
  }
  std::string Error;
  if (Gdb != nullptr) {
    if (Host || Residency || Interleave || Path != nullptr || Trace.Raw || Vcd != nullptr) {
      return Usage("--gdb only writes the command file: at most --image with it");
    }
    std::ofstream Out(Gdb);
    Out << loader::GdbCommandFile(loader::DebugFileOf(ImagePath));
    Out.close();
    if (!Out) {
      std::fprintf(stderr, "ecsmm-sim: %s: cannot write the gdb command file\n", Gdb);
      return 1;
    }
    return 0;
  }
  if (Predict != nullptr) {
    if (std::strcmp(Predict, "q35") != 0) {
      return Usage("--predict knows one platform, q35; got '" + std::string(Predict) + "'");
    }
    if (Residency || Interleave || Audit || Stack || Path != nullptr || Trace.Raw || Vcd != nullptr) {
      return Usage("--predict plays its own runs: at most --host or --image with it");
    }
    std::string Lines;
    const bool Ok = ecsmmsim::RunQ35Prediction(Target, ImagePath, &Lines);
    std::fputs(Lines.c_str(), Ok ? stdout : stderr);
    return Ok ? 0 : 1;
  }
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
    if (Residency && Interleave) {
      return Usage("--residency and --os-interleave are two campaigns: one at a time");
    }
    if (Path != nullptr || Trace.Raw || Vcd != nullptr) {
      return Usage("a campaign plays its own runs: no scenario, --raw or --vcd");
    }
    if (!ecsmmsim::CheckResidencySelection(Selection, &Error)) {
      return Usage(Error);
    }
    std::string Table;
    const bool Ok = Residency ? ecsmmsim::RunResidency(Target, ImagePath, Selection, &Table)
                              : ecsmmsim::RunOsInterleave(Target, ImagePath, &Table);
    std::fputs(Table.c_str(), Ok ? stdout : stderr);
    return Ok ? 0 : 1;
  }
  ecsmmsim::VcdGroups Groups;
  if (!ecsmmsim::ParseVcdGroups(VcdSignals != nullptr ? VcdSignals : "", &Groups, &Error)) {
    return Usage(Error);
  }
  // The waveform's files are checked before the run, not after its trace.
  if (Vcd != nullptr && !ecsmmsim::CheckVcdWritable(Vcd, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  if (Path == nullptr) {
    Path = ECSMM_DEFAULT_SCENARIO;
  }
  ecsmmsim::Scenario S;
  if (!ecsmmsim::LoadScenario(Path, &S, &Error, ecsmmsim::Runner::IsCommand)) {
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
  if (Vcd != nullptr && !ecsmmsim::WriteVcd(R, Vcd, Groups, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
