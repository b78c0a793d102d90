// The platform operations above the seam: the PM timer wait, a failing SmmIo
// service, the window block write.
#include <gtest/gtest.h>

#include "PlatformSupport.h"

#include "core/EcSmmCore.h"
#include "platform/PlatformAccess.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

struct StallCase {
  const char *Name;
  UINTN Microseconds;
  std::vector<uint32_t> Readings; // what the PM timer shows, read by read
  size_t ReadsTaken;              // how many of them the wait consumes
};

// Count readings of Value, then the others.
std::vector<uint32_t> Repeated(uint32_t Value, size_t Count, std::vector<uint32_t> Then) {
  std::vector<uint32_t> R(Count, Value);
  R.insert(R.end(), Then.begin(), Then.end());
  return R;
}

class StallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTest, EndsAtTheSpecifiedReading) {
  sim::Platform P;
  P.BindSmst();
  const StallCase &C = GetParam();
  P.M.ScriptReads(sim::PmTimerPort, C.Readings);
  StallMicroseconds(C.Microseconds);
  const auto Reads = P.M.PortTrace(sim::PmTimerPort);
  ASSERT_EQ(Reads.size(), C.ReadsTaken);
  for (const auto &A : Reads) {
    EXPECT_EQ(A.Via, sim::Route::SmmIo);
    EXPECT_EQ(A.Width, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallTest,
    ::testing::Values(
        StallCase{"ZeroReadsNothing", 0, {0x100}, 0},
        // 107 ticks + 1 after 0x100: the first reading of 0x16C or more ends it.
        StallCase{"ThirtyFrom0x100", 30, {0x100, 0x150, 0x16B, 0x16C, 0x16D}, 4},
        StallCase{"ThirtyFrom0x100Overshoot", 30, {0x100, 0x200, 0x300}, 2},
        // 16 ticks below the wrap: End is 0x5C after one wrap. A high reading
        // before the wrap does not end the wait.
        StallCase{"AcrossTheWrap", 30, {0xFFFFF0, 0xFFFFF8, 0x000010, 0x00005B, 0x00005C, 0x60}, 5},
        // No wrap owed, the end point missed: the wrap itself ends the wait.
        StallCase{"MissedEndAtWrap", 30, {0x100, 0x150, 0x000020, 0x16C}, 3},
        // A thousand microseconds: 3580 ticks.
        StallCase{"OneMillisecond", 1000, {0x1000, 0x1DFC, 0x1DFD, 0x1E00}, 3},
        // A reading equal to the one before is no wrap, with no wrap owed or one.
        StallCase{"EqualReadingsAreNoWrap", 30, {0x100, 0x100, 0x100, 0x16C}, 4},
        StallCase{"EqualReadingsWithAWrapOwed", 30, {0xFFFFF0, 0xFFFFF0, 0xFFFFF0, 0x000010, 0x00005C}, 5},
        // Fifteen unchanged readings in a row are a slow timer; the sixteenth ends the wait.
        StallCase{"FifteenUnchangedReadings", 30, Repeated(0x100, 16, {0x16C}), 17},
        StallCase{"SixteenUnchangedReadings", 30, Repeated(0x100, 17, {0x16C}), 17},
        // The wrap is seen against the first reading.
        StallCase{"WrapAtTheSecondReading", 30, {0x100, 0x000020, 0x16C}, 2},
        StallCase{"OwedWrapAtTheSecondReading", 30, {0xFFFFF0, 0x000010, 0x00005C}, 3},
        // Only the low 24 bits count: bits above them, steady or counting on
        // as in a 32-bit timer, neither hide the wrap nor end the wait early.
        StallCase{"HighBitsSetAcrossTheWrap", 30, {0xABFFFFF0, 0xABFFFFF8, 0xAB000010, 0xAB00005B, 0xAB00005C, 0xAB000060}, 5},
        StallCase{"ThirtyTwoBitTimerAcrossTheWrap", 30, {0x12FFFFF0, 0x12FFFFF8, 0x13000010, 0x1300005B, 0x1300005C, 0x13000060}, 5},
        // A slow timer: each reading four times more, then one tick on. Only
        // readings unchanged in a row count, so twenty of them do not end it.
        StallCase{"RepeatsThenMovesOn", 30,
                  Repeated(0x100, 5, Repeated(0x101, 5, Repeated(0x102, 5, Repeated(0x103, 5, {0x16C})))), 21}),
    test::CaseName());

TEST(StallTimeTest, WaitsAtLeastTheTicksOnTheRunningTimer) {
  sim::Platform P;
  P.BindSmst();
  P.M.SetPmTimer(0xFFFF00);
  const uint64_t Start = P.M.NowNs();
  StallMicroseconds(10000);
  const uint64_t Elapsed = P.M.NowNs() - Start;
  EXPECT_GE(Elapsed, 10000000u);
  EXPECT_LT(Elapsed, 10010000u);
}

// The simulated timer counts on past the point where its nanoseconds times
// its rate no longer fit in 64 bits (about 5154 s of virtual time, which a
// long fuzzing run reaches): a stall across it still waits its time.
TEST(StallTimeTest, WaitsItsTimeAcrossHoursOfVirtualTime) {
  const uint64_t Overflow = ~0ULL / sim::PmTimerHz;
  for (uint64_t Before : {5000ULL, 20000ULL}) {
    sim::Platform P;
    P.BindSmst();
    P.M.Advance(Overflow - Before - P.M.NowNs());
    const uint64_t Start = P.M.NowNs();
    StallMicroseconds(30);
    EXPECT_GE(P.M.NowNs() - Start, 30000u) << Before;
  }
}

EFI_STATUS EFIAPI FailingIo(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  return EFI_DEVICE_ERROR;
}

TEST(SmmIoTest, AFailingServiceReadsAllOnes) {
  EFI_SMM_SYSTEM_TABLE Failing = {};
  Failing.SmmIo.Io.Read = FailingIo;
  Failing.SmmIo.Io.Write = FailingIo;
  EFI_SMM_SYSTEM_TABLE *Saved = Smst;
  Smst = &Failing;
  EXPECT_EQ(SmmIoRead8(0x66), 0xFF);
  EXPECT_EQ(SmmIoRead32(0x1808), 0xFFFFFFFFu);
  Smst = Saved;
}

TEST(WindowTest, WriteBlockWritesEachByteInAscendingOrder) {
  sim::Platform P;
  const UINT8 Bytes[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  EcWindowWriteBlock(0x3A1, 0, Bytes);
  EXPECT_TRUE(P.M.Trace.empty());
  EcWindowWriteBlock(0x3A1, 18, Bytes);
  ASSERT_EQ(P.M.Trace.size(), 18u);
  for (size_t I = 0; I < 18; I++) {
    EXPECT_EQ(P.M.Trace[I].Via, sim::Route::Memory);
    EXPECT_EQ(P.M.Trace[I].Dir, sim::Direction::Write);
    EXPECT_EQ(P.M.Trace[I].Address, 0xFF0003A1u + I);
    EXPECT_EQ(P.M.Trace[I].Value, I + 1);
  }
}

} // namespace
