// One GPI 0x25 SMI against an EC whose answers are the fuzzer's: the query
// on 0x66/0x62 (which picks the event, so every handler the driver has is in
// reach) and every mailbox answer the event's handler gets.
//
// Input: the EC's answers (see RawEc), in the order the driver asks.

#include <vector>

#include "EngineWaits.h"
#include "FuzzedEc.h"

using namespace fuzz;

namespace {

// An event nobody registers; its handler shows whether dispatch called it.
constexpr uint8_t ProbeEvent = 0x20;
unsigned ProbeCalls = 0;
VOID EFIAPI ProbeHandler(VOID) { ProbeCalls++; }

// Every EC RAM access of one handler; none needs more than a dozen.
constexpr uint64_t HandlerRamAccesses = 16;

// One access of the ACPI interface, and the stall after it (PM timer reads
// before the interface's next access).
struct AcpiAccess {
  uint16_t Port;
  bool Write;
  uint8_t Value;
  bool Stalled = false;
  uint64_t StallNs = 0;
};

std::vector<AcpiAccess> AcpiAccesses(const std::vector<sim::Access> &Trace) {
  std::vector<AcpiAccess> Acpi;
  uint64_t StallStart = 0;
  for (const sim::Access &A : Trace) {
    if (A.Via != sim::Route::SmmIo) {
      continue;
    }
    if (A.Address == AcpiCommandPort || A.Address == AcpiDataPort) {
      Acpi.push_back({static_cast<uint16_t>(A.Address), A.Dir == sim::Direction::Write, static_cast<uint8_t>(A.Value)});
    } else if (A.Address == sim::PmTimerPort && !Acpi.empty()) {
      if (!Acpi.back().Stalled) {
        Acpi.back().Stalled = true;
        StallStart = A.TimeNs;
      }
      Acpi.back().StallNs = A.TimeNs - StallStart;
    }
  }
  return Acpi;
}

// Walks the ACPI interface's accesses as the query makes them: drain (at
// most 64 stale bytes), wait for IBF clear (33 polls), 0x56, wait for OBF
// (33 polls), the event byte; each poll that finds the EC not ready is
// followed by a 30 us stall, the 33rd too. Returns the event byte.
uint8_t CheckQuery(const std::vector<sim::Access> &Trace) {
  const std::vector<AcpiAccess> Acpi = AcpiAccesses(Trace);
  size_t I = 0;
  auto Next = [&](uint16_t Port, bool Write) -> const AcpiAccess & {
    FUZZ_CHECK(I < Acpi.size() && Acpi[I].Port == Port && Acpi[I].Write == Write);
    return Acpi[I++];
  };
  auto Waited = [](const AcpiAccess &Poll) { return Poll.Stalled && Poll.StallNs >= 29000; };
  unsigned Discarded = 0;
  while ((Next(AcpiCommandPort, false).Value & StatusObf) != 0 && Discarded < 64) {
    Next(AcpiDataPort, false);
    Discarded++;
  }
  for (unsigned Poll = 0; Poll < 33; Poll++) {
    const AcpiAccess &Status = Next(AcpiCommandPort, false);
    if ((Status.Value & StatusIbf) == 0) {
      break;
    }
    FUZZ_CHECK(Waited(Status));
  }
  FUZZ_CHECK(Next(AcpiCommandPort, true).Value == AcpiQuery);
  for (unsigned Poll = 0; Poll < 33; Poll++) {
    const AcpiAccess &Status = Next(AcpiCommandPort, false);
    if ((Status.Value & StatusObf) != 0) {
      break;
    }
    FUZZ_CHECK(Waited(Status));
  }
  const uint8_t Event = Next(AcpiDataPort, false).Value;
  FUZZ_CHECK(I == Acpi.size());
  return Event;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  static const bool ProbeSet = [&P] {
    EC_SMM_PROTOCOL *Ec = P.Protocol();
    return Ec->SetQueryHandler(Ec, ProbeEvent, ProbeHandler, FALSE) == TRUE;
  }();
  FUZZ_CHECK(ProbeSet);

  FuzzInput In(Data, Size);
  RawEc Ec;
  Ec.Attach(P.M, &In);
  P.M.PostCodes.clear();
  ProbeCalls = 0;
  // The trace shows the stalls between the polls.
  P.M.Recording = true;
  P.M.Trace.clear();
  P.M.Events.clear();

  P.RaiseGpi(0x25);

  const uint8_t Event = CheckQuery(P.M.Trace);
  // Every mailbox wait of the event's handler that ran out ran out its budget.
  CheckEngineWaits(P.M.Trace, MailboxCommandPort);
  FUZZ_CHECK(ProbeCalls == (Event == ProbeEvent ? 1u : 0u));

  uint64_t MailboxAccesses = 0;
  uint64_t Commands = 0;
  for (const PortAccess &A : Ec.Log) {
    FUZZ_CHECK(A.Port != KbcCommandPort && A.Port != KbcDataPort);
    if (A.Port == MailboxCommandPort || A.Port == MailboxDataPort) {
      MailboxAccesses++;
      Commands += A.Write && A.Port == MailboxCommandPort;
    }
  }
  const bool Handled = Event >= 0x10 && Event <= 0x7F;
  FUZZ_CHECK(Handled || MailboxAccesses == 0);
  FUZZ_CHECK(Commands <= 3 * HandlerRamAccesses);
  FUZZ_CHECK(MailboxAccesses <= HandlerRamAccesses * EcRamAccessBound);
  // Each failed EC RAM access posts its attempts in order: 0, then 1, then 2.
  for (size_t I = 0; I < P.M.PostCodes.size(); I++) {
    const uint8_t Code = P.M.PostCodes[I];
    FUZZ_CHECK(Code == 0 || (Code <= 2 && I > 0 && P.M.PostCodes[I - 1] == Code - 1));
  }
  return 0;
}
