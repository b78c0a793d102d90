// The scenario language: its commands, when each may stand, its README
// tables, and the check of a whole scenario before it plays.
#include "Calls.h"
#include "Faults.h"
#include "Runner.h"

namespace ecsmmsim {

// Each entry gives the name, the part of the scenario where it may stand, its handler and its
// README rows. Commands allowed in set-up carry a plain function in the first handler slot;
// timeline-only commands leave that null and carry a Runner member in the second. A new entry has
// to fill the slot that matches its phase. The order here is also the order of the README rows.
const std::vector<Runner::Command> &Runner::Commands() {
  using C = Command;
  // Built on the first call because some rows take their text from other functions. None of those
  // may call Commands or Find, since entering this initialisation again before it has finished is
  // undefined.
  static const std::vector<Command> Table = {
      {"platform", C::SetupOnly, SetPlatform, nullptr,
       {{"platform default|q35",
         "the machine: the board the driver is built for (default), or QEMU's q35 without an EC: ports 0x62, 0x66, "
         "0x68, 0x6C and 0xA60 read all ones, the window reads zeros, writes to them go nowhere, the PM timer "
         "counts at 0x608 and nothing decodes 0x1808"}}},
      {"cpus", C::SetupOnly, SetCpus, nullptr, {{"cpus N", "number of CPUs (1 to 64)"}}},
      {"service", C::SetupOnly, SetService, nullptr,
       {{"service NAME present|absent", ServiceNames()},
        {"service variable present|late|never",
         "the SMM variable service at boot, later (`variable-service arrives`) or never"}}},
      {"memory", C::SetupOnly, SetMemory, nullptr,
       {{"memory PROTOCOL smram|ordinary",
         "where the protocol's interface, what it points to and its code live (default smram): " +
             PlacedProtocolNames()}}},
      {"smm-stack", C::SetupOnly, SetSmmStack, nullptr,
       {{"smm-stack BYTES", "the SMM stack of each SMI and call on the image (default 8192)"}}},
      {"ec-ram", C::Anytime, SetBytes, nullptr, {{"ec-ram OFF V [V ...]", "EC RAM bytes from OFF on"}}},
      {"config", C::Anytime, SetBytes, nullptr,
       {{"config OFF V [V ...]", "platform configuration bytes (offsets up to 0xFFF)"}}},
      {"window", C::Anytime, SetBytes, nullptr,
       {{"window OFF V [V ...]", "EC memory window bytes (offsets up to 0xFFF)"}}},
      {"msr", C::Anytime, SetMsr, nullptr, {{"msr CPU|all INDEX VALUE", "an MSR of one CPU or all"}}},
      {"variable", C::Anytime, SetVariable, nullptr, {{"variable NAME ATTR V [V ...]", "a stored UEFI variable"}}},
      {"ec", C::Anytime, SetEc, nullptr,
       {{"ec timing mailbox|acpi consume D answer D", "how long the EC takes a byte and answers"},
        {"ec smbus-delay D", "how long an SMBus transaction takes"},
        {"ec fault mailbox|acpi F", "older spellings: " + EcFaultAliases()},
        {"ec fault smbus prtcl-never-clears", "older spelling of `fault smbus-never-done`"},
        {"ec fault ram-read OFF N|always", "older spelling of `fault ram-read OFF N|always`"},
        {"ec fault ram-write OFF N|always", "older spelling of `fault ram-write OFF N|always`"}}},
      {"pm-timer", C::Anytime, SetPmTimer, nullptr, {{"pm-timer V", "the PM timer reads V now"}}},
      {"tsc", C::Anytime, SetTsc, nullptr, {{"tsc V [V ...]", "the next time-stamp counter readings"}}},
      {"ap-refuse", C::Anytime, SetApRefuse, nullptr,
       {{"ap-refuse CPU N|always", "older spelling of `fault cpu-starts-late CPU N` and `fault cpu-never-starts CPU`"}}},
      {"gpio", C::Anytime, SetGpio, nullptr, {{"gpio high|low", "the input level at bit 30 of port 0xA60"}}},
      {"queue", C::Anytime, SetQueue, nullptr, {{"queue EVENT", "put a query event in the EC's queue without an SMI"}}},
      {"fault", C::Anytime, SetFault, nullptr, {{"fault NAME [ARGS]", "a fault of the catalogue (the Faults table)"}}},
      {"boot", C::TimelineOnly, nullptr, &Runner::Boot, {{"boot", "the DXE dispatcher starts the image"}}},
      {"event", C::TimelineOnly, nullptr, &Runner::Smi, {{"event EVENT", "the EC queues EVENT and raises GPI SMI 0x25"}}},
      {"gpi", C::TimelineOnly, nullptr, &Runner::Smi, {{"gpi N", "a GPI SMI of context N"}}},
      {"swsmi", C::TimelineOnly, nullptr, &Runner::Smi, {{"swsmi N", "a software SMI of value N"}}},
      {"wait", C::TimelineOnly, nullptr, &Runner::Wait, {{"wait D", "virtual time passes"}}},
      {"variable-service", C::TimelineOnly, nullptr, &Runner::VariableService,
       {{"variable-service arrives", "another driver installs SMM_VARIABLE_PROTOCOL"}}},
      {"exit-boot-services", C::TimelineOnly, nullptr, &Runner::ExitBootServices,
       {{"exit-boot-services", "the OS takes the platform: boot services and boot-services memory are gone"}}},
      {"call", C::TimelineOnly, nullptr, &Runner::Call,
       {{"call MEMBER ARGS", "another driver calls EC_SMM_PROTOCOL: " + CallVocabulary("`", true)}}},
  };
  return Table;
}

// Goes through the whole table once for each phase, so a command's place in the table sets its
// order within a section but not which section it lands in.
std::string Runner::CommandList() {
  static const std::pair<Command::Phase, const char *> Sections[] = {
      {Command::SetupOnly, "Set-up only (before `boot`):"},
      {Command::Anytime, "Set-up or timeline:"},
      {Command::TimelineOnly, "Timeline only:"}};
  // A '|' inside a table cell is escaped.
  auto Escape = [](const std::string &Text) {
    // A usage such as `gpio high|low` would otherwise be split into two cells; it is written as
    // `gpio high\|low`.
    std::string Out;
    for (char C : Text) {
      Out += C == '|' ? std::string("\\|") : std::string(1, C);
    }
    return Out;
  };
  std::string Out;
  for (const auto &[Phase, Heading] : Sections) {
    // The blank line before the second and third headings ends the previous table, as Markdown
    // would otherwise take the heading for another row.
    Out += std::string(Out.empty() ? "" : "\n") + Heading + "\n\n| command | meaning |\n|---|---|\n";
    for (const Command &C : Commands()) {
      for (const Command::Row &R : C.Rows) {
        // The phase belongs to the command and not to the row, so the rows of one command stay
        // together in one section.
        if (C.When == Phase) {
          Out += "| `" + Escape(R.Usage) + "` | " + Escape(R.Meaning) + " |\n";
        }
      }
    }
  }
  return Out;
}

// The match is exact. The pointer leads into the static table, so it stays valid and must not be
// freed; null means that no command has this name.
const Runner::Command *Runner::Find(const std::string &Name) {
  for (const Command &C : Commands()) {
    if (Name == C.Name) {
      return &C;
    }
  }
  return nullptr;
}

// Every line names a command of the language, in the part of the file where
// it may stand; the first that does not is reported at its line.
bool Runner::Check(const Scenario &Sc, std::string *Error) {
  // The set-up is checked before the timeline. Taking the addresses of both parts lets the tests
  // below tell which one a step came from by comparing pointers.
  for (const std::vector<Step> *Part : {&Sc.Setup, &Sc.Timeline}) {
    for (const Step &S : *Part) {
      // Binds the step's place to the caller's Error, so a message from Fail names the line at
      // fault.
      Args A(S, Error);
      // Each step must have at least one word. Only this first word and the step's part are judged
      // here; the arguments are left to the command's handler.
      const Command *C = Find(S.Words[0]);
      if (C == nullptr) {
        std::string Closest;
        // With the strict comparison below, a name is suggested only at a distance of 2 or less,
        // and on a tie the earlier table entry is kept. `evnt` is one edit from `event` and gets
        // that suggestion; a word far from all names gets none.
        size_t Best = 3;
        for (const Command &Known : Commands()) {
          if (const size_t D = EditDistance(S.Words[0], Known.Name); D < Best) {
            Best = D;
            Closest = Known.Name;
          }
        }
        *Error = A.Where + "unknown command '" + S.Words[0] + "'" +
                 (Closest.empty() ? "" : " (did you mean '" + Closest + "'?)");
        return false;
      }
      // Commands marked Anytime pass this test and the next, so `fault` or `ec-ram` may stand in
      // either part.
      if (Part == &Sc.Setup && C->When == Command::TimelineOnly) {
        return A.Fail("this command belongs after 'boot'");
      }
      if (Part == &Sc.Timeline && C->When == Command::SetupOnly) {
        return A.Fail("this command belongs before 'boot' (set-up only)");
      }
    }
  }
  return true;
}

} // namespace ecsmmsim
