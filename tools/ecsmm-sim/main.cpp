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
#include <string_view>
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
#include "UsageText.h"
#include "VcdWriter.h"

namespace {
// Character by character rather than through std::string_view: GCC cannot
// evaluate string_view's search as a constant under AddressSanitizer.
constexpr bool TextHolds(const char *Text, const char *Part) {
  // Each position in Text is tried as the start of Part, and after a mismatch the search moves on
  // by one character only. Looking for "aab" in "aaab" fails at index 0 on the third character and
  // succeeds at index 1.
  for (; *Text != '\0'; Text++) {
    const char *T = Text;
    const char *P = Part;
    // Testing only Part for its end is enough: where Text runs out first, its terminator differs
    // from the nonzero *P and stops the loop, so T never passes the end of Text.
    while (*P != '\0' && *T == *P) {
      T++;
      P++;
    }
    if (*P == '\0') {
      return true;
    }
  }
  return false;
}

// The text is tools/ecsmm-sim/usage.txt, which scripts/sim --help prints
// before anything is built; it must name what the build defines.
static_assert(TextHolds(EcsmmSimUsageText, VCD_GROUP_NAMES), "usage.txt lists the VCD groups");
// The literal is matched anywhere in the macro's path, so the directories in front of it may
// differ between builds. Choosing another default scenario stops the build here until this literal
// is changed too.
static_assert(TextHolds(ECSMM_DEFAULT_SCENARIO, "/tools/ecsmm-sim/scenarios/typical-event-0x49.scn"),
              "usage.txt names the default scenario");
const char *const UsageText = EcsmmSimUsageText;

// Returns the exit status, so that a caller can write return Usage(...). Status 2 means a refused
// command line, as against 1 for work that failed, and stdout stays empty for scripts that read
// it.
int Usage(const std::string &Problem) {
  std::fprintf(stderr, "ecsmm-sim: %s\n%s", Problem.c_str(), UsageText);
  return 2;
}
} // namespace

// Options are gathered first and their combinations checked afterwards, so their order on the
// command line rarely matters. Then the first mode that applies does its work and returns: gdb
// file, prediction, stack campaign, audit without a scenario, residency or interleave. What is
// left plays a scenario.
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
    // The Argc test makes this a query that stands alone. With other arguments beside it the name
    // falls through to the "stands alone" refusal further down.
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
      // The one string holds either the table or the text about the failure, so Ok picks both the
      // stream and the exit status. The campaigns below follow the same pattern.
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
      // The value is consumed with ++I, so the loop never sees it as an option or a scenario. The
      // bound has to be tested before that step.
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
      // Unlike the options that keep their last value, these two add up: --smi A --smi B selects
      // both. The names are checked later, by CheckResidencySelection.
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
      // Points into Argv, which lives as long as main; A is gone at the end of this iteration.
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
    // gdb would fail on every mapping without the symbols, and the run
    // would go on without its breakpoints.
    const std::string DebugFile = loader::DebugFileOf(ImagePath);
    if (!std::ifstream(DebugFile)) {
      std::fprintf(stderr, "ecsmm-sim: %s: no such file: the image's symbols must be beside it (the build puts "
                   "EcSmm.debug beside EcSmm.efi)\n", DebugFile.c_str());
      return 1;
    }
    std::ofstream Out(Gdb);
    Out << loader::GdbCommandFile(DebugFile);
    // Closing flushes the buffer, so a write error such as a full disk shows in the stream state
    // only after it. The test must stay below.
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
  // The flags add up as integers, so any two of them give 2 and are refused without a test for
  // each pair.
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
  // With a scenario, --smram-audit does not stop here: the scenario is played and traced below,
  // and its audit table follows the trace.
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
    // For --os-interleave the selection is empty by now, since --smi and --fault without
    // --residency were refused above.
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
  // No --vcd-signals becomes "", which gives an empty list, and WriteVcd then keeps all groups.
  // This must come before CheckVcdWritable, which empties the files it opens: a mistyped group
  // leaves an earlier waveform as it was.
  if (!ecsmmsim::ParseVcdGroups(VcdSignals != nullptr ? VcdSignals : "", &Groups, &Error)) {
    return Usage(Error);
  }
  // The waveform's files are checked before the run, not after its trace.
  if (Vcd != nullptr && !ecsmmsim::CheckVcdWritable(Vcd, &Error)) {
    std::fprintf(stderr, "ecsmm-sim: %s\n", Error.c_str());
    return 1;
  }
  // The default is filled in only here because the checks above read a null Path as "no scenario
  // given". Set any earlier, it would make --residency refuse its own command line and
  // --smram-audit alone play a scenario.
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
  // Printed before the audit and the waveform, so the trace is still there when either of them
  // fails.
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
