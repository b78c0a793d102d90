#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ec/EcMailbox.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

using test::PortOp;
using test::PortOps;

class MailboxTest : public ::testing::Test {
protected:
  MailboxTest() {
    P.BindSmst();
    P.Ec.Mailbox.Timing = {0, 0};
    P.Ec.Acpi.Timing = {0, 0};
  }
  std::vector<PortOp> CpuOps() const { return PortOps(P.M, sim::Route::CpuIo); }
  sim::Platform P;
};

TEST_F(MailboxTest, RamReadIsSixAccessesAgainstAPromptEc) {
  P.Ec.Ram[0x46] = 0x5A;
  EXPECT_EQ(EcRamRead(0x46), 0x5A);
  const std::vector<PortOp> Expected = {{'R', 0x6C, 0x00}, {'W', 0x6C, 0xB7}, {'R', 0x6C, 0x00},
                                        {'W', 0x68, 0x46}, {'R', 0x6C, 0x01}, {'R', 0x68, 0x5A}};
  EXPECT_EQ(CpuOps(), Expected);
  EXPECT_TRUE(PortOps(P.M, sim::Route::SmmIo).empty());
}

TEST_F(MailboxTest, RamWriteIsCommandOffsetValue) {
  EcRamWrite(0xC8, 0x37);
  const std::vector<PortOp> Expected = {{'R', 0x6C, 0x00}, {'W', 0x6C, 0xB1}, {'R', 0x6C, 0x00},
                                        {'W', 0x68, 0xC8}, {'R', 0x6C, 0x00}, {'W', 0x68, 0x37}};
  EXPECT_EQ(CpuOps(), Expected);
  EXPECT_EQ(P.Ec.Ram[0xC8], 0x37);
}

TEST_F(MailboxTest, RealisticLatencyStillReadsTheByte) {
  P.Ec.Mailbox.Timing = {3000, 40000};
  P.Ec.Ram[0x30] = 0x99;
  EXPECT_EQ(EcRamRead(0x30), 0x99);
  EcRamWrite(0x31, 0x42);
  EXPECT_EQ(EcRamRead(0x31), 0x42);
  EXPECT_TRUE(P.M.PostCodes.empty());
}

TEST_F(MailboxTest, SilentEcCostsThreeFullOutputWaits) {
  P.Ec.Mailbox.Faults.NeverAnswers = true;
  P.M.Recording = false;
  const uint64_t Start = P.M.NowNs();
  EXPECT_EQ(EcRamRead(0x46), 0);
  const double Seconds = static_cast<double>(P.M.NowNs() - Start) / 1e9;
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  // Three attempts of 20000 stalls of 30 us each.
  EXPECT_GT(Seconds, 1.80);
  EXPECT_LT(Seconds, 2.0);
}

TEST_F(MailboxTest, PostCodesGoThroughSmmIo) {
  P.Ec.Mailbox.Faults.FailNextCommands = 3;
  EcRamWrite(0x10, 0xFF);
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  const auto SmmOps = PortOps(P.M, sim::Route::SmmIo);
  EXPECT_EQ(SmmOps, (std::vector<PortOp>{{'W', 0x80, 0}, {'W', 0x80, 1}, {'W', 0x80, 2}}));
  EXPECT_EQ(P.Ec.Ram[0x10], 0x00);
}

TEST_F(MailboxTest, ReplyBeforeTheOffsetIsRetried) {
  P.Ec.Mailbox.Faults.FailNextCommands = 1;
  P.Ec.Ram[0x34] = 0x80;
  EXPECT_EQ(EcRamRead(0x34), 0x80);
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00}));
}

TEST_F(MailboxTest, StaleByteIsDrainedBeforeTheCommand) {
  P.Ec.Mailbox.Preload(0x77);
  P.Ec.Ram[0x39] = 0x12;
  EXPECT_EQ(EcRamRead(0x39), 0x12);
  const auto Ops = CpuOps();
  ASSERT_GE(Ops.size(), 3u);
  EXPECT_EQ(Ops[0], (PortOp{'R', 0x6C, 0x01}));
  EXPECT_EQ(Ops[1], (PortOp{'R', 0x68, 0x77}));
  EXPECT_EQ(Ops[3], (PortOp{'W', 0x6C, 0xB7}));
}

struct EngineCase {
  const char *Name;
  uint16_t CommandPort;
  uint8_t WriteCount;
  uint16_t ReadCount;
  std::function<void(sim::Platform &)> Setup;
  EFI_STATUS Status;
  uint16_t ReadCountAfter;
  size_t PortAccesses; // processor port accesses, timer excluded
};

class EngineTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTest, EndsInTheRightStateWithTheRightCount) {
  const EngineCase &C = GetParam();
  sim::Platform P;
  P.BindSmst();
  P.Ec.Mailbox.Timing = {0, 0};
  P.Ec.Acpi.Timing = {0, 0};
  P.M.Recording = C.PortAccesses != SIZE_MAX;
  if (C.Setup) {
    C.Setup(P);
  }
  EC_MAILBOX_PACKET Packet = {};
  Packet.CommandPort = C.CommandPort;
  Packet.Command = 0xB7;
  Packet.WriteCount = C.WriteCount;
  Packet.ReadCount = C.ReadCount;
  Packet.Data[0] = 0x20;
  EXPECT_EQ(EcMailboxTransact(&Packet), C.Status);
  EXPECT_EQ(Packet.ReadCount, C.ReadCountAfter);
  if (C.PortAccesses != SIZE_MAX) {
    EXPECT_EQ(PortOps(P.M, sim::Route::CpuIo).size(), C.PortAccesses);
  }
}

// Scripts a reply of Count bytes 0..Count-1 on the mailbox: status 0 to take
// the command, then OBF with each byte.
void ScriptReply(sim::Platform &P, unsigned Count) {
  std::vector<uint32_t> Status = {0x00};
  std::vector<uint32_t> Data;
  for (unsigned I = 0; I < Count; I++) {
    Status.push_back(0x01);
    Data.push_back(I);
  }
  P.M.ScriptReads(0x6C, Status);
  P.M.ScriptReads(0x68, Data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineTest,
    ::testing::Values(
        EngineCase{"DataPortAsCommandPort", 0x62, 1, 1, nullptr, EFI_DEVICE_ERROR, 1, 0},
        EngineCase{"WriteCountAbove32", 0x6C, 33, 1, nullptr, EFI_DEVICE_ERROR, 1, 0},
        EngineCase{"CommandOnly", 0x66, 0, 0, nullptr, EFI_SUCCESS, 0, 2},
        EngineCase{"ReplyDuringWrite", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Mailbox.Faults.ReplyDuringWrite = true; },
                   EFI_DEVICE_ERROR, 0, 4},
        EngineCase{"ThreeBytesForTwo", 0x6C, 1, 2, [](sim::Platform &P) { P.Ec.Mailbox.Faults.ExtraReplyBytes = 2; },
                   EFI_SUCCESS, 2, 8},
        EngineCase{"FortyAskedThirtyThreeSent", 0x6C, 0, 40, [](sim::Platform &P) { ScriptReply(P, 33); },
                   EFI_SUCCESS, 32, 2 + 2 * 33},
        EngineCase{"FortyAskedThirtyTwoSent", 0x6C, 0, 40, [](sim::Platform &P) { ScriptReply(P, 32); }, EFI_TIMEOUT,
                   32, SIZE_MAX},
        EngineCase{"StatusReadsFF", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Mailbox.Faults.StatusFF = true; },
                   EFI_DEVICE_ERROR, 0, 2 * (MailboxDrainLimit + 1)},
        EngineCase{"ObfStuck", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Mailbox.Faults.ObfStuck = true; },
                   EFI_DEVICE_ERROR, 0, 2 * (MailboxDrainLimit + 1)},
        EngineCase{"IbfStuck", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Mailbox.Faults.IbfStuck = true; }, EFI_TIMEOUT,
                   0, SIZE_MAX},
        EngineCase{"NeverAnswers", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Mailbox.Faults.NeverAnswers = true; },
                   EFI_TIMEOUT, 0, SIZE_MAX}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(MailboxTest, ThirdByteStaysInTheEcUntilTheNextDrain) {
  P.Ec.Mailbox.Faults.ExtraReplyBytes = 1;
  P.Ec.Ram[0x20] = 0x11;
  EC_MAILBOX_PACKET Packet = {};
  Packet.CommandPort = 0x6C;
  Packet.Command = 0xB7;
  Packet.WriteCount = 1;
  Packet.ReadCount = 1;
  Packet.Data[0] = 0x20;
  EXPECT_EQ(EcMailboxTransact(&Packet), EFI_SUCCESS);
  EXPECT_TRUE(P.Ec.Mailbox.OutputPending());
  P.Ec.Mailbox.Faults.ExtraReplyBytes = 0;
  P.Ec.Ram[0x21] = 0x22;
  EXPECT_EQ(EcRamRead(0x21), 0x22);
}

TEST_F(MailboxTest, InputWaitIsTwentyThousandAndOneStalls) {
  P.Ec.Mailbox.Faults.IbfStuck = true;
  EC_MAILBOX_PACKET Packet = {};
  Packet.CommandPort = 0x6C;
  Packet.Command = 0xB7;
  EXPECT_EQ(EcMailboxTransact(&Packet), EFI_TIMEOUT);
  // Every IBF sighting is one status read followed by one stall.
  EXPECT_EQ(PortOps(P.M, sim::Route::CpuIo).size(), 20001u);
}

} // namespace
