// The operating system's ACPI EC driver shares 0x66/0x62 with the SMM
// driver: the GPI SMI landing at each step of the OS's transaction, and
// what becomes of both, on either target.
#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"
#include "sim/OsEcTransaction.h"

namespace {

using test::Booted;
using test::PrintTo;
using Outcome = sim::OsEcOutcome;

struct SharingCase {
  const char *Name;
  sim::OsEcCommand Kind;
  unsigned Step;      // steps the OS has made when the SMI lands
  Outcome Os;         // what becomes of the OS's transaction
  uint8_t DriverTook; // the byte the SMM driver took as its event
};

class OsEcSharingTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(OsEcSharingTest, TheOsTransactionAndTheSmiEvent) {
  const SharingCase &C = GetParam();
  auto P = Booted();
  P->Ec.Presets.Ram[sim::OsEcTransaction::ReadAddress] = 0x2A;
  P->Ec.Presets.Ram[sim::OsEcTransaction::WriteAddress] = 0x00;
  sim::OsEcTransaction Os(P->M, P->Ec, C.Kind);
  Os.Run(C.Step);
  const size_t First = P->M.Trace.size();
  P->EcEvent(0x49);
  uint64_t Took = 0;
  for (size_t I = First; I < P->M.Trace.size(); I++) {
    const sim::Access &A = P->M.Trace[I];
    if (A.Via == sim::Route::SmmIo && A.Dir == sim::Direction::Read && A.Address == 0x62) {
      Took = A.Value;
    }
  }
  EXPECT_EQ(Os.Finish(), C.Os);
  EXPECT_EQ(Took, C.DriverTook);
}

using K = sim::OsEcCommand;
INSTANTIATE_TEST_SUITE_P(
    Steps, OsEcSharingTest,
    ::testing::Values(
        // Before the command, or before the EC took it: the OS sees nothing.
        SharingCase{"ReadBeforeCommand", K::Read, 1, Outcome::Completed, 0x49},
        // The query ends the OS's read command: its address goes nowhere, the
        // output wait runs out and the retry succeeds.
        SharingCase{"ReadAfterCommand", K::Read, 2, Outcome::Retried, 0x49},
        SharingCase{"ReadBeforeAddress", K::Read, 3, Outcome::Retried, 0x49},
        // The OS's byte is on its way: the driver takes it as the event and
        // the OS reads the event in its place.
        SharingCase{"ReadWaitingForData", K::Read, 4, Outcome::WrongByte, 0x2A},
        // The OS's byte waits: the driver drains it, the OS reads the event.
        SharingCase{"ReadBeforeData", K::Read, 5, Outcome::WrongByte, 0x49},
        SharingCase{"WriteBeforeCommand", K::Write, 1, Outcome::Completed, 0x49},
        // The query ends the OS's write command: its bytes are dropped and no
        // wait of the OS runs out.
        SharingCase{"WriteBeforeAddress", K::Write, 3, Outcome::Lost, 0x49},
        SharingCase{"WriteBeforeValue", K::Write, 5, Outcome::Lost, 0x49},
        SharingCase{"WriteDone", K::Write, 6, Outcome::Completed, 0x49},
        // One queue for both: whoever queries first gets the oldest event.
        SharingCase{"QueryBeforeCommand", K::Query, 1, Outcome::WrongByte, sim::OsEcTransaction::QueryEvent},
        SharingCase{"QueryBeforeData", K::Query, 3, Outcome::WrongByte, 0x49}),
    test::CaseName());

} // namespace
