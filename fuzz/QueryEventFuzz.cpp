// One GPI 0x25 SMI against an EC whose answers are the fuzzer's: the query
// on 0x66/0x62 (which picks the event, so every handler the driver has is in
// reach) and every mailbox answer the event's handler gets.
//
// Input: the EC's answers (see RawEc), in the order the driver asks.

#include <vector>

#include "FuzzedEc.h"

using namespace fuzz;

namespace {

// An event nobody registers; its handler shows whether dispatch called it.
constexpr uint8_t ProbeEvent = 0x20;
unsigned ProbeCalls = 0;
VOID EFIAPI ProbeHandler(VOID) { ProbeCalls++; }

// Every EC RAM access of one handler; none needs more than a dozen.
constexpr uint64_t HandlerRamAccesses = 16;

// Walks the ACPI interface's accesses as the query makes them: drain (at
// most 64 stale bytes), wait for IBF clear (33 polls), 0x56, wait for OBF
// (33 polls), the event byte. Returns the event byte.
uint8_t CheckQuery(const std::vector<PortAccess> &Log) {
  std::vector<PortAccess> Acpi;
  for (const PortAccess &A : Log) {
    if (A.Port == AcpiCommandPort || A.Port == AcpiDataPort) {
      Acpi.push_back(A);
    }
  }
  size_t I = 0;
  auto Next = [&](uint16_t Port, bool Write) -> uint8_t {
    FUZZ_CHECK(I < Acpi.size() && Acpi[I].Port == Port && Acpi[I].Write == Write);
    return Acpi[I++].Value;
  };
  unsigned Discarded = 0;
  while ((Next(AcpiCommandPort, false) & StatusObf) != 0 && Discarded < 64) {
    Next(AcpiDataPort, false);
    Discarded++;
  }
  for (unsigned Poll = 0; Poll < 33 && (Next(AcpiCommandPort, false) & StatusIbf) != 0; Poll++) {
  }
  FUZZ_CHECK(Next(AcpiCommandPort, true) == AcpiQuery);
  for (unsigned Poll = 0; Poll < 33 && (Next(AcpiCommandPort, false) & StatusObf) == 0; Poll++) {
  }
  const uint8_t Event = Next(AcpiDataPort, false);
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

  P.RaiseGpi(0x25);

  const uint8_t Event = CheckQuery(Ec.Log);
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
