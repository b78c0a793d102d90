// QEMU's q35 machine without an EC, as its UEFI shell reads it (`mm ... -IO`):
// the EC's ports and 0xA60 float at all ones, the window reads zeros, the PM
// timer counts at 0x608 and nothing decodes 0x1808. Then the driver on it:
// every exchange fails, every wait ends, every SMI returns.
#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

std::unique_ptr<sim::Platform> Q35() {
  sim::PlatformOptions Options;
  Options.Machine = sim::Board::Q35;
  Options.Firmware.Cpus = 2;
  return std::make_unique<sim::Platform>(Options);
}

struct PortCase {
  const char *Name;
  uint16_t Port;
  unsigned Width;
  uint32_t Reads;
};

class Q35PortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(Q35PortTest, ReadsAsQemuAndDropsWrites) {
  const PortCase &C = GetParam();
  auto P = Q35();
  P->M.GpioLevel = true;
  EXPECT_EQ(P->M.PortRead(sim::Route::SmmIo, C.Port, C.Width), C.Reads);
  P->M.PortWrite(sim::Route::SmmIo, C.Port, C.Width, 0x08);
  EXPECT_EQ(P->M.PortRead(sim::Route::CpuIo, C.Port, C.Width), C.Reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, Q35PortTest,
                         ::testing::Values(PortCase{"AcpiData", 0x62, 1, 0xFF}, PortCase{"AcpiStatus", 0x66, 1, 0xFF},
                                           PortCase{"MailboxData", 0x68, 1, 0xFF},
                                           PortCase{"MailboxStatus", 0x6C, 1, 0xFF},
                                           PortCase{"GpioLevel", 0xA60, 4, 0xFFFFFFFF},
                                           PortCase{"BoardPmTimer", 0x1808, 4, 0xFFFFFFFF}),
                         test::CaseName());

TEST(Q35MachineTest, TheWindowReadsZerosWhateverWasWritten) {
  auto P = Q35();
  P->M.Window[0x3A0] = 0x80;
  for (const uint64_t Address : {sim::WindowBase, sim::WindowBase + 0x3A0, sim::WindowBase + 0x5A0}) {
    P->M.MemoryWrite8(Address, 0x5A);
    EXPECT_EQ(P->M.MemoryRead8(Address), 0x00) << std::hex << Address;
  }
}

TEST(Q35MachineTest, ThePmTimerCountsInTwentyFourBitsAt0x608) {
  auto P = Q35();
  P->M.SetPmTimer(0xFFFFF0);
  const uint32_t First = P->M.PortRead(sim::Route::SmmIo, 0x608, 4);
  P->M.Advance(1000000000); // one second: 3579545 ticks, through a wrap
  const uint32_t Second = P->M.PortRead(sim::Route::SmmIo, 0x608, 4);
  EXPECT_EQ(First & 0xFF000000u, 0u);
  EXPECT_EQ(Second & 0xFF000000u, 0u);
  // The timer port read itself costs the machine's port time; each reading
  // is rounded down to its tick.
  const double Ticks = (1000000000.0 + static_cast<double>(P->M.PortCostNs)) * sim::PmTimerHz / 1e9;
  EXPECT_NEAR(static_cast<double>((Second - First) & 0xFFFFFF), Ticks, 1.0);
}

// The driver's stall reads its build's timer port: on q35 a counting timer
// when that is 0x608, else a port that floats.
bool DriverTimerCounts() { return sim::PmTimerPort == sim::Q35PmTimerPort; }

TEST(Q35DriverTest, TheStartUpFailsEveryExchangeThreeTimesAndReturns) {
  auto P = Q35();
  ASSERT_EQ(P->Boot(), EFI_SUCCESS);
  EXPECT_NE(P->Protocol(), nullptr);
  // Every exchange fails all its attempts, each posting its number.
  const std::vector<uint8_t> &Posts = P->M.PostCodes;
  ASSERT_FALSE(Posts.empty());
  ASSERT_EQ(Posts.size() % 3, 0u);
  for (size_t I = 0; I < Posts.size(); I++) {
    EXPECT_EQ(Posts[I], I % 3) << "POST code " << I;
  }
  EXPECT_TRUE(P->Fw.VariableCalls.empty());
}

TEST(Q35DriverTest, EveryReadOfTheEcGotAllOnesAndEveryWaitEnded) {
  auto P = Q35();
  ASSERT_EQ(P->Boot(), EFI_SUCCESS);
  P->RaiseSwSmi(0x78);
  P->RaiseSwSmi(0x78);
  P->RaiseGpi(0x25);
  P->RaiseGpi(0x2C);
  size_t TimerReads = 0;
  size_t Unchanged = 0;
  uint64_t Previous = ~0ULL;
  for (const sim::Access &A : P->M.Trace) {
    if (A.Via == sim::Route::Memory && A.Dir == sim::Direction::Read) {
      EXPECT_EQ(A.Value, 0u) << "window " << std::hex << A.Address;
    }
    const bool PortRead = (A.Via == sim::Route::SmmIo || A.Via == sim::Route::CpuIo) && A.Dir == sim::Direction::Read;
    if (!PortRead || A.Address != sim::PmTimerPort) {
      Previous = ~0ULL;
      Unchanged = 0;
    }
    if (!PortRead) {
      continue;
    }
    if (A.Address == 0x62 || A.Address == 0x66 || A.Address == 0x68 || A.Address == 0x6C) {
      EXPECT_EQ(A.Value, 0xFFu) << "port " << std::hex << A.Address;
    } else if (A.Address == 0xA60) {
      EXPECT_EQ(A.Value, 0xFFFFFFFFu);
    } else if (A.Address == sim::PmTimerPort) {
      TimerReads++;
      EXPECT_EQ(A.Value == 0xFFFFFFFF, !DriverTimerCounts());
      // A wait on a floating timer ends at its 16th equal reading after the first.
      Unchanged = A.Value == Previous ? Unchanged + 1 : 0;
      EXPECT_LE(Unchanged, 16u);
      Previous = A.Value;
    }
  }
  EXPECT_GT(TimerReads, 0u);
  // Event 0xFF, read from the floating data port, has no handler.
  for (unsigned Cpu = 0; Cpu < 2; Cpu++) {
    EXPECT_EQ(P->M.Msr(Cpu, 0x199), 0u);
  }
  EXPECT_TRUE(P->Fw.VariableCalls.empty());
}

} // namespace
