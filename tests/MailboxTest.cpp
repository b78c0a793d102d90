/*
 * Runs the EC mailbox engine and the EC RAM read and write against a simulated EC, and checks
 * results, port traffic, post codes and simulated time. A transaction polls the status at the
 * command port, writes the command there, then passes data through the port four below it. Status
 * bit 0 (OBF) means a byte waits to be read, bit 1 (IBF) that the EC has not yet taken the last
 * one. Faults and presets are set before the call, and the recorded trace is read after it. The
 * step function is also checked alone, as a table of states and status bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>

#include "PlatformSupport.h"
#include "ec/EcMailbox.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

using test::PortOp;
using test::PortOps;

// One exchange as the engine takes it; Data's first bytes as given, the rest 0.
EC_MAILBOX_PACKET Packet(uint16_t CommandPort, uint8_t Command, uint8_t WriteCount, uint16_t ReadCount,
                         std::initializer_list<uint8_t> Data = {}) {
  EC_MAILBOX_PACKET P = {};
  P.CommandPort = CommandPort;
  P.Command = Command;
  P.WriteCount = WriteCount;
  P.ReadCount = ReadCount;
  // The copy has no bound of its own, so the list must fit in the packet's Data. WriteCount is
  // separate: it says how many of these bytes are sent, whatever the length of the list.
  std::copy(Data.begin(), Data.end(), P.Data);
  return P;
}

// P.M records accesses by route. CpuOps keeps the processor's port accesses, so the PM timer reads
// of a stall, which go by the SMM route, don't disturb the exact sequences expected below.
class MailboxTest : public test::PromptEcTest {
protected:
  std::vector<PortOp> CpuOps() const { return PortOps(P.M, sim::Route::CpuIo); }
};

TEST_F(MailboxTest, RamReadIsSixAccessesAgainstAPromptEc) {
  P.Ec.Presets.Ram[0x46] = 0x5A;
  EXPECT_EQ(EcRamRead(0x46), 0x5A);
  // A status read with IBF clear comes before each write, then one status read finds OBF set and
  // the answer is taken from 0x68. A slower EC would add status reads, so the exact list holds
  // just for a prompt one.
  const std::vector<PortOp> Expected = {{'R', 0x6C, 0x00}, {'W', 0x6C, 0xB7}, {'R', 0x6C, 0x00},
                                        {'W', 0x68, 0x46}, {'R', 0x6C, 0x01}, {'R', 0x68, 0x5A}};
  EXPECT_EQ(CpuOps(), Expected);
  EXPECT_TRUE(PortOps(P.M, sim::Route::SmmIo).empty());
}

TEST_F(MailboxTest, RamWriteIsCommandOffsetValue) {
  EcRamWrite(0xC8, 0x37);
  // A write has no reply, so the sequence ends with the value and no wait for OBF follows.
  const std::vector<PortOp> Expected = {{'R', 0x6C, 0x00}, {'W', 0x6C, 0xB1}, {'R', 0x6C, 0x00},
                                        {'W', 0x68, 0xC8}, {'R', 0x6C, 0x00}, {'W', 0x68, 0x37}};
  EXPECT_EQ(CpuOps(), Expected);
  EXPECT_EQ(P.Ec.Presets.Ram[0xC8], 0x37);
}

TEST_F(MailboxTest, RealisticLatencyStillReadsTheByte) {
  P.Ec.Config.Mailbox = {3000, 40000};
  P.Ec.Presets.Ram[0x30] = 0x99;
  EXPECT_EQ(EcRamRead(0x30), 0x99);
  EcRamWrite(0x31, 0x42);
  EXPECT_EQ(EcRamRead(0x31), 0x42);
  // A failed attempt posts a code, so an empty list shows that the latency was absorbed by polling
  // and not by a retry.
  EXPECT_TRUE(P.M.PostCodes.empty());
}

TEST_F(MailboxTest, SilentEcCostsThreeFullOutputWaits) {
  P.Ec.Faults.Mailbox.NeverAnswers = true;
  // The polls run into the tens of thousands, and recording would put all of them in the trace;
  // this test needs just the clock and the post codes.
  P.M.Recording = false;
  const uint64_t Start = P.M.NowNs();
  EXPECT_EQ(EcRamRead(0x46), 0);
  const double Seconds = static_cast<double>(P.M.NowNs() - Start) / 1e9;
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  // Three attempts of 20000 stalls of 30 us each.
  EXPECT_GT(Seconds, 1.80);
  // A fourth attempt would bring the total to about 2.4 s, so this bound also fixes the number of
  // attempts at three.
  EXPECT_LT(Seconds, 2.0);
}

TEST_F(MailboxTest, PostCodesGoThroughSmmIo) {
  // Without a count the fault lasts, so all three attempts fail, each posts its number, and the
  // EC's byte keeps its old value.
  P.Ec.Faults.FailWrite(0x10);
  EcRamWrite(0x10, 0xFF);
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  const auto SmmOps = PortOps(P.M, sim::Route::SmmIo);
  EXPECT_EQ(SmmOps, (std::vector<PortOp>{{'W', 0x80, 0}, {'W', 0x80, 1}, {'W', 0x80, 2}}));
  EXPECT_EQ(P.Ec.Presets.Ram[0x10], 0x00);
}

TEST_F(MailboxTest, ReplyBeforeTheOffsetIsRetried) {
  P.Ec.Faults.Mailbox.FailNextCommands = 1;
  P.Ec.Presets.Ram[0x34] = 0x80;
  // The first attempt is spent on the fault and posts 0x00; the second starts again with the
  // command and gets the byte.
  EXPECT_EQ(EcRamRead(0x34), 0x80);
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00}));
}

// Faults of one EC RAM offset: the driver's retries against them, and the
// other offsets untouched.
struct OffsetFaultCase {
  const char *Name;
  std::function<void(sim::EcFaults &)> Arrange;
  uint8_t Read;                    // what EcRamRead(0x46) returns
  std::vector<uint8_t> PostCodes;  // one per failed attempt
};

// MailboxTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class OffsetFaultTest : public MailboxTest, public ::testing::WithParamInterface<OffsetFaultCase> {};

TEST_P(OffsetFaultTest, ReadOf0x46) {
  const OffsetFaultCase &C = GetParam();
  P.M.Recording = false;
  P.Ec.Presets.Ram[0x46] = 0x5A;
  P.Ec.Presets.Ram[0x34] = 0x80;
  C.Arrange(P.Ec.Faults);
  // Two failures leave the third attempt to succeed, giving 0x5A and codes 0x00 and 0x01. With
  // three failures the read returns 0, which a caller can't tell from a stored 0. A wrong byte
  // ends the exchange normally, so it is returned with no retry.
  EXPECT_EQ(EcRamRead(0x46), C.Read);
  EXPECT_EQ(P.M.PostCodes, C.PostCodes);
  // The fault belongs to 0x46, so a read of another offset succeeds at once and adds no code to
  // the list.
  EXPECT_EQ(EcRamRead(0x34), 0x80);
  EXPECT_EQ(P.M.PostCodes, C.PostCodes);
}

std::optional<uint8_t> Answer0x46With0x77(const sim::EcRamAccess &A) {
  // An empty optional means the hook has no answer, and the access goes on to the configured
  // faults and the RAM.
  return !A.Write && A.Offset == 0x46 ? std::optional<uint8_t>(0x77) : std::nullopt;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OffsetFaultTest,
    ::testing::Values(
        OffsetFaultCase{"FailsOnce", [](auto &F) { F.FailRead(0x46, 1); }, 0x5A, {0x00}},
        OffsetFaultCase{"FailsTwice", [](auto &F) { F.FailRead(0x46, 2); }, 0x5A, {0x00, 0x01}},
        OffsetFaultCase{"AlwaysFails", [](auto &F) { F.FailRead(0x46); }, 0x00, {0x00, 0x01, 0x02}},
        OffsetFaultCase{"WrongByte",
                        [](auto &F) { F.FailRead(0x46, sim::EcRamFault::Always, sim::EcRamFailure::WrongByte, 0x33); },
                        0x33, {}},
        OffsetFaultCase{"HookTakesOver", [](auto &F) { F.Hook = Answer0x46With0x77; }, 0x77, {}},
        OffsetFaultCase{"HookFallsThroughToTheFault",
                        [](auto &F) {
                          // This hook declines every access, so the single failure set up beside
                          // it still happens and costs one retry.
                          F.Hook = [](const sim::EcRamAccess &) { return std::optional<uint8_t>(); };
                          F.FailRead(0x46, 1);
                        },
                        0x5A, {0x00}}),
    test::CaseName());

TEST_F(MailboxTest, WriteOfOneOffsetFailsThenLands) {
  // Two failures use up the first two of three attempts, and the third stores the byte.
  P.Ec.Faults.FailWrite(0x10, 2);
  EcRamWrite(0x10, 0xFF);
  EXPECT_EQ(P.Ec.Presets.Ram[0x10], 0xFF);
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0x00, 0x01}));
  EcRamWrite(0x11, 0x01);
  EXPECT_EQ(P.Ec.Presets.Ram[0x11], 0x01);
  EXPECT_EQ(P.M.PostCodes.size(), 2u);
}

TEST_F(MailboxTest, WriteThatNeverLandsOrIsReplacedGoesUnnoticed) {
  // With NoAnswer the EC takes the bytes and stays silent. A write waits for no reply, so the
  // driver sees a normal end: no retry, no post code. Finding out that a write didn't land takes a
  // read of the offset.
  P.Ec.Faults.FailWrite(0x10, sim::EcRamFault::Always, sim::EcRamFailure::NoAnswer);
  P.Ec.Faults.Hook = [](const sim::EcRamAccess &A) {
    // The value returned for a write is what ends up stored: 0x99 in place of the 0x01 sent.
    return A.Write && A.Offset == 0x12 ? std::optional<uint8_t>(0x99) : std::nullopt;
  };
  EcRamWrite(0x10, 0xFF);
  EcRamWrite(0x12, 0x01);
  EXPECT_EQ(P.Ec.Presets.Ram[0x10], 0x00);
  EXPECT_EQ(P.Ec.Presets.Ram[0x12], 0x99);
  EXPECT_TRUE(P.M.PostCodes.empty());
}

TEST_F(MailboxTest, StaleByteIsDrainedBeforeTheCommand) {
  P.Ec.Presets.MailboxStale.push_back(0x77);
  P.Ec.Presets.Ram[0x39] = 0x12;
  EXPECT_EQ(EcRamRead(0x39), 0x12);
  const auto Ops = CpuOps();
  ASSERT_GE(Ops.size(), 3u);
  // OBF is set before anything was asked, so the byte is read and dropped, and the status is read
  // again before the command goes out. Without the drain, 0x77 would be taken as the answer for
  // offset 0x39.
  EXPECT_EQ(Ops[0], (PortOp{'R', 0x6C, 0x01}));
  EXPECT_EQ(Ops[1], (PortOp{'R', 0x68, 0x77}));
  EXPECT_EQ(Ops[3], (PortOp{'W', 0x6C, 0xB7}));
}

// One transaction and its expected end. ReadCountAfter is the packet's ReadCount on return.
// SIZE_MAX in PortAccesses means that the accesses are not counted, which also turns recording off
// for the cases that run a wait to its end.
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
  test::MakePromptEc(P);
  P.M.Recording = C.PortAccesses != SIZE_MAX;
  if (C.Setup) {
    C.Setup(P);
  }
  EC_MAILBOX_PACKET Exchange = Packet(C.CommandPort, 0xB7, C.WriteCount, C.ReadCount, {0x20});
  EXPECT_EQ(EcMailboxTransact(&Exchange), C.Status);
  // ReadCount goes in as the number asked for and comes out as the number received. The two cases
  // refused before any port access leave it at the 1 that was passed in.
  EXPECT_EQ(Exchange.ReadCount, C.ReadCountAfter);
  if (C.PortAccesses != SIZE_MAX) {
    EXPECT_EQ(PortOps(P.M, sim::Route::CpuIo).size(), C.PortAccesses);
  }
}

// Scripts a reply of Count bytes 0..Count-1 on the mailbox: status 0 to take
// the command, then OBF with each byte.
void ScriptReply(sim::Platform &P, unsigned Count) {
  // The script has one status for the command and one per reply byte, so it suits a transaction
  // with WriteCount 0; a data byte to write would use up a status of its own.
  std::vector<uint32_t> Status = {0x00};
  std::vector<uint32_t> Data;
  for (unsigned I = 0; I < Count; I++) {
    Status.push_back(0x01);
    Data.push_back(I);
  }
  P.M.ScriptReads(0x6C, Status);
  P.M.ScriptReads(0x68, Data);
}

// Accesses add up in pairs of status and transfer. Two bytes asked of three sent cost 2 for the
// command, 2 for the offset and 4 for the reply, 8 in all. A stuck OBF costs 130, which is 65
// drained bytes before the engine gives up. With 40 asked the count stops at 32, yet the engine
// wants a 33rd byte: it succeeds if that comes and times out if not.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineTest,
    ::testing::Values(
        EngineCase{"DataPortAsCommandPort", 0x62, 1, 1, nullptr, EFI_DEVICE_ERROR, 1, 0},
        EngineCase{"WriteCountAbove32", 0x6C, 33, 1, nullptr, EFI_DEVICE_ERROR, 1, 0},
        EngineCase{"CommandOnly", 0x66, 0, 0, nullptr, EFI_SUCCESS, 0, 2},
        EngineCase{"ReplyDuringWrite", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Faults.Mailbox.ReplyDuringWrite = true; },
                   EFI_DEVICE_ERROR, 0, 4},
        EngineCase{"ThreeBytesForTwo", 0x6C, 1, 2, [](sim::Platform &P) { P.Ec.Faults.Mailbox.ExtraReplyBytes = 2; },
                   EFI_SUCCESS, 2, 8},
        EngineCase{"FortyAskedThirtyThreeSent", 0x6C, 0, 40, [](sim::Platform &P) { ScriptReply(P, 33); },
                   EFI_SUCCESS, 32, 2 + 2 * 33},
        EngineCase{"FortyAskedThirtyTwoSent", 0x6C, 0, 40, [](sim::Platform &P) { ScriptReply(P, 32); }, EFI_TIMEOUT,
                   32, SIZE_MAX},
        EngineCase{"StatusReadsFF", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Faults.Mailbox.StatusFF = true; },
                   EFI_DEVICE_ERROR, 0, 130},
        EngineCase{"ObfStuck", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Faults.Mailbox.ObfStuck = true; },
                   EFI_DEVICE_ERROR, 0, 130},
        EngineCase{"IbfStuck", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Faults.Mailbox.IbfStuck = true; }, EFI_TIMEOUT,
                   0, SIZE_MAX},
        EngineCase{"NeverAnswers", 0x6C, 1, 1, [](sim::Platform &P) { P.Ec.Faults.Mailbox.NeverAnswers = true; },
                   EFI_TIMEOUT, 0, SIZE_MAX}),
    test::CaseName());

TEST_F(MailboxTest, ThirdByteStaysInTheEcUntilTheNextDrain) {
  P.Ec.Faults.Mailbox.ExtraReplyBytes = 1;
  P.Ec.Presets.Ram[0x20] = 0x11;
  EC_MAILBOX_PACKET Exchange = Packet(0x6C, 0xB7, 1, 1, {0x20});
  EXPECT_EQ(EcMailboxTransact(&Exchange), EFI_SUCCESS);
  // The engine stops once it has the one byte asked for, so the extra one stays in the output
  // buffer. The next transaction has to drain it, or it would be returned as the value of offset
  // 0x21.
  EXPECT_TRUE(P.Ec.MailboxOutputPending());
  P.Ec.Faults.Mailbox.ExtraReplyBytes = 0;
  P.Ec.Presets.Ram[0x21] = 0x22;
  EXPECT_EQ(EcRamRead(0x21), 0x22);
}

TEST_F(MailboxTest, KeyboardControllerPortHasItsDataPortFourBelow) {
  // Two scripted status bytes with OBF and IBF clear, one for the command and one for the data
  // byte. The data port is the command port less four: 0x64 gives 0x60, as 0x6C gives 0x68.
  P.M.ScriptReads(0x64, {0x00, 0x00});
  EC_MAILBOX_PACKET Exchange = Packet(0x64, 0xD1, 1, 0, {0xDF});
  EXPECT_EQ(EcMailboxTransact(&Exchange), EFI_SUCCESS);
  EXPECT_EQ(CpuOps(), (std::vector<PortOp>{{'R', 0x64, 0x00}, {'W', 0x64, 0xD1}, {'R', 0x64, 0x00}, {'W', 0x60, 0xDF}}));
}

// Each reply byte has a wait of its own: two bytes, each coming after
// about 15000 empty polls, together well past one budget of 20000.
TEST_F(MailboxTest, EveryByteReceivedRestartsTheOutputWait) {
  P.M.Recording = false;
  // 470 ms is about 15,700 stalls of 30 us, within one budget of 20000 (600 ms). Two such waits
  // take 940 ms, so a budget shared by both bytes would end in a timeout.
  P.Ec.Config.Mailbox.AnswerNs = 470000000;
  P.Ec.Faults.Mailbox.ExtraReplyBytes = 1;
  P.Ec.Presets.Ram[0x20] = 0x4D;
  EC_MAILBOX_PACKET Exchange = Packet(0x6C, 0xB7, 1, 2, {0x20});
  const uint64_t Start = P.M.NowNs();
  EXPECT_EQ(EcMailboxTransact(&Exchange), EFI_SUCCESS);
  EXPECT_GT(P.M.NowNs() - Start, 2 * P.Ec.Config.Mailbox.AnswerNs);
  ASSERT_EQ(Exchange.ReadCount, 2);
  EXPECT_EQ(Exchange.Data[0], 0x4D);
  EXPECT_EQ(Exchange.Data[1], 0xE0);
}

TEST_F(MailboxTest, InputWaitIsTwentyThousandAndOneStalls) {
  P.Ec.Faults.Mailbox.IbfStuck = true;
  EC_MAILBOX_PACKET Exchange = Packet(0x6C, 0xB7, 0, 0);
  EXPECT_EQ(EcMailboxTransact(&Exchange), EFI_TIMEOUT);
  // Every IBF sighting is one status read followed by one stall.
  EXPECT_EQ(PortOps(P.M, sim::Route::CpuIo).size(), 20001u);
}

// The wait that ran out, as the trace shows it after the last byte written:
// its status reads, its stalls (each a run of PM timer reads), and whether
// a stall came after the last status read.
struct WaitSeen {
  size_t StatusReads = 0;
  size_t Stalls = 0;
  bool LastReadStalled = false;
};

// Counts start again at each port write by the processor, so what remains at the end belongs to
// the wait after the last write, or to the whole trace if nothing was written.
WaitSeen LastWait(const sim::Machine &M) {
  WaitSeen Seen;
  bool InStall = false;
  for (const sim::Access &A : M.Trace) {
    if (A.Via == sim::Route::CpuIo && A.Dir == sim::Direction::Write) {
      Seen = {};
      InStall = false;
    } else if (A.Via == sim::Route::CpuIo && A.Address == 0x6C) {
      Seen.StatusReads++;
      Seen.LastReadStalled = false;
      InStall = false;
    } else if (A.Via == sim::Route::SmmIo && A.Address == sim::PmTimerPort && !InStall) {
      Seen.Stalls++;
      Seen.LastReadStalled = true;
      InStall = true;
    }
  }
  return Seen;
}

// The input wait stalls after every IBF sighting, the one that finds the
// budget spent too; the output wait looks at the budget before it stalls.
TEST_F(MailboxTest, EachWaitRunsOutWithItsOwnCountOfStalls) {
  struct Row {
    const char *Name;
    bool IbfStuck;
    EC_MAILBOX_PACKET Exchange;
    size_t Stalls;
    bool LastReadStalled;
  };
  const Row Rows[] = {
      {"input", true, Packet(0x6C, 0xB7, 0, 0), 20001, true},
      {"output", false, Packet(0x6C, 0xB7, 1, 1, {0x46}), 20000, false},
  };
  for (const Row &R : Rows) {
    // The rows share one fixture, so the faults and the trace of the row before have to go first.
    // Exactly one of the two faults is then set, which picks the wait that runs out.
    P.Ec.Faults = {};
    P.Ec.Faults.Mailbox.IbfStuck = R.IbfStuck;
    P.Ec.Faults.Mailbox.NeverAnswers = !R.IbfStuck;
    P.M.Trace.clear();
    // The transaction updates the packet, so it works on a copy and the row stays as written.
    EC_MAILBOX_PACKET Exchange = R.Exchange;
    EXPECT_EQ(EcMailboxTransact(&Exchange), EFI_TIMEOUT) << R.Name;
    const WaitSeen Seen = LastWait(P.M);
    // Both waits read the status 20001 times. The input wait stalls after the last read as well,
    // for 20001 stalls; the output wait sees the spent budget first and leaves with 20000.
    EXPECT_EQ(Seen.StatusReads, 20001u) << R.Name;
    EXPECT_EQ(Seen.Stalls, R.Stalls) << R.Name;
    EXPECT_EQ(Seen.LastReadStalled, R.LastReadStalled) << R.Name;
  }
}

// The step as a table: OBF first, then IBF, then neither ("ready"), for every
// status byte (the other bits ignored) and every state.
struct StepRow {
  EC_MAILBOX_STATE State;
  EC_MAILBOX_MOVE Obf, Ibf, Ready;
};

TEST(MailboxStepTest, EveryStateAndStatusByte) {
  // The four end states keep themselves and ask for no action whatever the status, so a further
  // step can't restart a finished transaction.
  const EC_MAILBOX_MOVE Stay[] = {
      {MailboxInputTimeout, MailboxNoAction},  {MailboxOutputTimeout, MailboxNoAction},
      {MailboxProtocolError, MailboxNoAction}, {MailboxDone, MailboxNoAction}};
  // OBF means something different in each active state: a stale byte to drain at the start, a
  // protocol error while writing, and the awaited reply while reading. IBF makes all three wait
  // without a change of state.
  const StepRow Table[] = {
      {MailboxStart, {MailboxStart, MailboxDrainByte}, {MailboxStart, MailboxWaitInput},
       {MailboxWriting, MailboxSendCommand}},
      {MailboxWriting, {MailboxProtocolError, MailboxDropByte}, {MailboxWriting, MailboxWaitInput},
       {MailboxWriting, MailboxSendData}},
      {MailboxReading, {MailboxReading, MailboxTakeByte}, {MailboxReading, MailboxWaitInput},
       {MailboxReading, MailboxWaitOutput}},
      {MailboxInputTimeout, Stay[0], Stay[0], Stay[0]},
      {MailboxOutputTimeout, Stay[1], Stay[1], Stay[1]},
      {MailboxProtocolError, Stay[2], Stay[2], Stay[2]},
      {MailboxDone, Stay[3], Stay[3], Stay[3]},
  };
  for (const StepRow &Row : Table) {
    for (unsigned Status = 0; Status < 256; Status++) {
      // OBF is tested before IBF: status 0x03 takes the Obf column, 0x02 the Ibf column, and 0xFC,
      // with both bits clear, the Ready column.
      const EC_MAILBOX_MOVE &Want = (Status & 1) != 0 ? Row.Obf : (Status & 2) != 0 ? Row.Ibf : Row.Ready;
      const EC_MAILBOX_MOVE Got = EcMailboxStep(Row.State, static_cast<UINT8>(Status));
      EXPECT_EQ(Got.Next, Want.Next) << "state " << Row.State << ", status 0x" << std::hex << Status;
      EXPECT_EQ(Got.Action, Want.Action) << "state " << Row.State << ", status 0x" << std::hex << Status;
    }
  }
}

} // namespace
