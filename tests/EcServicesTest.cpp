/*
 * Calls the EC protocol through its table of function pointers and checks each result from the
 * simulated EC's side. The fixture fills the global protocol instance, and P, which the base
 * fixture supplies, holds the machine and the EC. A test sets Presets, Config or Faults before the
 * call, then reads what arrived from Seen, from the port trace or from the driver's own query
 * tables. Port operations are told apart by route, so a test can also tell which I/O path a
 * service used.
 */
#include <gtest/gtest.h>

#include "PlatformSupport.h"
#include "ec/EcServices.h"
#include "ec/Smbus.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

VOID EFIAPI TestHandler(VOID) {}

using test::PortOp;
using test::PortOps;

class EcServicesTest : public test::PromptEcTest {
protected:
  // gtest builds a new fixture object for each test, so the table is filled again before every
  // test body.
  EcServicesTest() { EcSmmFillProtocol(&EcSmmProtocolInstance); }
  EC_SMM_PROTOCOL *Ec = &EcSmmProtocolInstance;
};

TEST_F(EcServicesTest, SlotsHoldTheirMembers) {
  EXPECT_EQ(Ec->ReadRam, &EcSmmReadRam);
  EXPECT_EQ(Ec->WriteRam, &EcSmmWriteRam);
  EXPECT_EQ(Ec->ReadRamAlt, Ec->ReadRam);
  EXPECT_EQ(Ec->WriteRamAlt, Ec->WriteRam);
  EXPECT_EQ(Ec->SmbusExecute, &SmbusExecute);
  EXPECT_EQ(Ec->Reserved5, &EcSmmReserved);
  EXPECT_EQ(Ec->Reserved6, &EcSmmReserved);
  EXPECT_EQ(Ec->Reserved7, &EcSmmReserved);
  EXPECT_EQ(Ec->GetQueryEvent, &GetQueryEvent);
  EXPECT_EQ(Ec->ReadSelectedBlock, &ReadSelectedBlock);
  EXPECT_EQ(Ec->SetQueryHandler, &SetQueryHandler);
  EXPECT_EQ(Ec->SetQueryEnable, &SetQueryEnable);
  EXPECT_EQ(Ec->SendCommand, &SendCommand);
  // Calling the alternate slots as well shows that they reach the same EC RAM, in both directions.
  P.Ec.Presets.Ram[0x30] = 0x5C;
  EXPECT_EQ(Ec->ReadRamAlt(Ec, 0x30), 0x5C);
  Ec->WriteRamAlt(Ec, 0x31, 0x6D);
  EXPECT_EQ(P.Ec.Presets.Ram[0x31], 0x6D);
}

TEST_F(EcServicesTest, QueryIsDrainWaitCommandWaitReadOnSmmIo) {
  P.Ec.Presets.EventQueue.push_back(0x49);
  UINT8 Event = 0;
  EXPECT_TRUE(Ec->GetQueryEvent(Ec, &Event));
  EXPECT_EQ(Event, 0x49);
  // Each entry is direction, port and value. The first status read finds output-full (bit 0)
  // clear, so there is nothing to drain; the second finds input-full (bit 1) clear, so the command
  // may go out. Status 0x01 then announces the answer, which is read from 0x62.
  EXPECT_EQ(PortOps(P.M, sim::Route::SmmIo),
            (std::vector<PortOp>{{'R', 0x66, 0x00}, {'R', 0x66, 0x00}, {'W', 0x66, 0x56}, {'R', 0x66, 0x01},
                                 {'R', 0x62, 0x49}}));
  EXPECT_TRUE(PortOps(P.M, sim::Route::CpuIo).empty());
}

TEST_F(EcServicesTest, QueryWithStaleOutputAndSlowEc) {
  P.Ec.Config.Acpi = {5000, 60000};
  // A byte left over in the output buffer has to be drained before the query command, or it would
  // be taken for the event.
  P.Ec.Presets.AcpiStale.push_back(0x11);
  P.Ec.Presets.EventQueue.push_back(0x26);
  UINT8 Event = 0;
  // A null event pointer is accepted and the query still runs to its end: 0x26 is used up, so the
  // next call gets 0x27.
  EXPECT_TRUE(Ec->GetQueryEvent(Ec, nullptr));
  P.Ec.Presets.EventQueue.push_back(0x27);
  EXPECT_TRUE(Ec->GetQueryEvent(Ec, &Event));
  EXPECT_EQ(Event, 0x27);
}

TEST_F(EcServicesTest, QueryAgainstASilentEcReadsStatusThirtyThreeTimes) {
  P.Ec.Faults.Acpi.NeverAnswers = true;
  P.M.ScriptReads(0x62, {});
  UINT8 Event = 0x99;
  // The call returns TRUE even though the wait ran out, so the return value does not tell an
  // answer from a timeout.
  EXPECT_TRUE(Ec->GetQueryEvent(Ec, &Event));
  const auto Ops = PortOps(P.M, sim::Route::SmmIo);
  // Two status reads, the command, 33 polls that find no output, and one data read: 37 operations,
  // with the polls at indices 3 to 35.
  ASSERT_EQ(Ops.size(), 2u + 1 + 33 + 1);
  for (size_t I = 3; I < 3 + 33; I++) {
    EXPECT_EQ(Ops[I], (PortOp{'R', 0x66, 0x00}));
  }
  // The data port is read even after the timeout, and whatever it returns becomes the event.
  EXPECT_EQ(Ops.back().Port, 0x62);
  EXPECT_EQ(Event, Ops.back().Value);
  const auto Timer = P.M.PortTrace(sim::PmTimerPort);
  EXPECT_GT(Timer.size(), 33u);
}

TEST_F(EcServicesTest, QueryDrainIsBoundedWhenObfNeverClears) {
  P.Ec.Faults.Acpi.ObfStuck = true;
  UINT8 Event = 0;
  EXPECT_TRUE(Ec->GetQueryEvent(Ec, &Event));
  const auto Ops = PortOps(P.M, sim::Route::SmmIo);
  size_t DataReads = 0;
  for (const auto &Op : Ops) {
    DataReads += Op.Port == 0x62 ? 1 : 0;
  }
  // The last of these reads fetches the event itself, which leaves 64 for the drain. Without that
  // bound a stuck output-full bit would hold the caller in the loop.
  EXPECT_EQ(DataReads, 65u);
}

TEST_F(EcServicesTest, SelectedBlockIsReadTenMillisecondsAfterTheSelector) {
  UINT8 Buffer[17];
  std::fill(std::begin(Buffer), std::end(Buffer), 0xCC);
  // Byte 0 is the selector and is left as it was; the block is returned in bytes 1 to 16. The 0xCC
  // fill makes a byte that was not written stand out.
  Buffer[0] = 0x07;
  Ec->ReadSelectedBlock(Ec, Buffer);
  EXPECT_EQ(Buffer[0], 0x07);
  for (unsigned I = 0; I < 16; I++) {
    EXPECT_EQ(Buffer[1 + I], sim::EcModel::SelectedBlockByte(0x07, I)) << I;
  }
  const auto &Log = P.Ec.Seen.RamLog;
  // One write of the selector to EC RAM 0x81, then sixteen reads from 0xA0 to 0xAF in rising
  // order.
  ASSERT_EQ(Log.size(), 17u);
  EXPECT_TRUE(Log[0].Write);
  EXPECT_EQ(Log[0].Offset, 0x81);
  for (unsigned I = 0; I < 16; I++) {
    EXPECT_FALSE(Log[1 + I].Write);
    EXPECT_EQ(Log[1 + I].Offset, 0xA0 + I);
  }
  // Times are in nanoseconds: the gap must be at least 10 ms and may exceed it by less than 20
  // microseconds.
  EXPECT_GE(Log[1].TimeNs - Log[0].TimeNs, 10000000u);
  EXPECT_LT(Log[1].TimeNs - Log[0].TimeNs, 10020000u);

  P.Ec.Seen.RamLog.clear();
  // With no buffer there is no selector to send, so the EC RAM must not be touched.
  Ec->ReadSelectedBlock(Ec, nullptr);
  EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
}

// One event number and its expected outcome. MaskByte is -1 for a refused event and is not used as
// an index then, because the loop moves on first.
struct HandlerCase {
  uint8_t Event;
  bool Accepted;
  int MaskByte;
  uint8_t Bit;
};

TEST_F(EcServicesTest, SetQueryHandlerRangeAndMaskBit) {
  // Events 0x10 to 0x7F are accepted, and the cases sit on both edges. The mask byte is the event
  // divided by 8 and the bit is its low three bits: 0x43 gives byte 8 and bit 3, which is 0x08.
  const HandlerCase Cases[] = {{0x0F, false, -1, 0}, {0x80, false, -1, 0}, {0xFF, false, -1, 0},
                               {0x10, true, 2, 0x01}, {0x7F, true, 15, 0x80}, {0x43, true, 8, 0x08}};
  const QUERY_HANDLER Handler = TestHandler;
  for (const HandlerCase &C : Cases) {
    // The mask is global and collects bits, so it is cleared for each case; the comparison below
    // expects the whole byte to equal one bit.
    std::fill(std::begin(QueryEnableMask), std::end(QueryEnableMask), 0);
    P.Ec.Seen.RamLog.clear();
    EXPECT_EQ(Ec->SetQueryHandler(Ec, C.Event, Handler, TRUE), C.Accepted ? TRUE : FALSE) << int(C.Event);
    if (!C.Accepted) {
      EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
      EXPECT_TRUE(std::all_of(std::begin(QueryEnableMask), std::end(QueryEnableMask), [](UINT8 B) { return B == 0; }));
      continue;
    }
    // The handler table starts at event 0x10, while the mask is indexed from event 0.
    EXPECT_EQ(QueryHandlerTable[C.Event - 0x10], Handler);
    EXPECT_EQ(QueryEnableMask[C.MaskByte], C.Bit);
    // With TRUE as the last argument the changed mask byte is also copied to EC RAM at 0x10 plus
    // its index, in a single write: event 0x43 writes 0x08 to 0x18.
    EXPECT_EQ(P.Ec.Seen.RamWrites(), (std::vector<std::pair<uint8_t, uint8_t>>{{0x10 + C.MaskByte, C.Bit}}));
  }
}

TEST_F(EcServicesTest, NullHandlerRestoresTheDefaultAndClearsTheBit) {
  const QUERY_HANDLER Handler = TestHandler;
  // FALSE as the last argument changes only the driver's own mask and sends nothing to the EC.
  // Event 0x21 is byte 4, bit 1.
  Ec->SetQueryHandler(Ec, 0x21, Handler, FALSE);
  EXPECT_EQ(QueryEnableMask[4], 0x02);
  EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
  EXPECT_TRUE(Ec->SetQueryHandler(Ec, 0x21, nullptr, FALSE));
  // Removing a handler puts the default function in the entry instead of null.
  EXPECT_EQ(QueryHandlerTable[0x11], &NullQueryHandler);
  EXPECT_EQ(QueryEnableMask[4], 0x00);
  EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
}

TEST_F(EcServicesTest, SetQueryEnableAlwaysWritesTheByte) {
  // Both events lie outside 0x10 to 0x7F, so they are ignored without any EC access.
  Ec->SetQueryEnable(Ec, 0x05, TRUE);
  Ec->SetQueryEnable(Ec, 0xF0, TRUE);
  EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
  Ec->SetQueryEnable(Ec, 0x31, FALSE); // already disabled
  Ec->SetQueryEnable(Ec, 0x32, TRUE);
  Ec->SetQueryEnable(Ec, 0x31, TRUE);
  // Events 0x31 and 0x32 share mask byte 6, kept at EC RAM 0x16, as bits 1 and 2. The first write
  // sends 0x00 although nothing changed; the next two add 0x04 and then 0x02.
  EXPECT_EQ(P.Ec.Seen.RamWrites(), (std::vector<std::pair<uint8_t, uint8_t>>{{0x16, 0x00}, {0x16, 0x04}, {0x16, 0x06}}));
  EXPECT_EQ(QueryHandlerTable[0x31 - 0x10], nullptr);
}

TEST_F(EcServicesTest, SendCommandClipsToThirtyTwoAndReportsNoBytes) {
  std::vector<UINT8> Data(40);
  for (size_t I = 0; I < Data.size(); I++) {
    Data[I] = static_cast<UINT8>(I);
  }
  UINT8 Count = 0x55;
  UINT8 Response[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  // Forty bytes are offered and the EC receives the first 32. On success Count is set to 0, and
  // the first response byte keeps its fill value.
  Ec->SendCommand(Ec, 0x9A, 40, Data.data(), &Count, Response);
  ASSERT_EQ(P.Ec.Seen.RawCommands.size(), 1u);
  EXPECT_EQ(P.Ec.Seen.RawCommands[0].Command, 0x9A);
  EXPECT_EQ(P.Ec.Seen.RawCommands[0].Data, std::vector<uint8_t>(Data.begin(), Data.begin() + 32));
  EXPECT_EQ(Count, 0);
  EXPECT_EQ(Response[0], 0xAB);
  EXPECT_TRUE(P.M.PostCodes.empty());
  // The raw command goes through the processor's own port instructions.
  for (const auto &Op : PortOps(P.M, sim::Route::CpuIo)) {
    EXPECT_TRUE(Op.Port == 0x66 || Op.Port == 0x62);
  }

  Count = 0x55;
  // A null data pointer is fine as long as the length is 0.
  Ec->SendCommand(Ec, 0x9B, 0, nullptr, &Count, nullptr);
  ASSERT_EQ(P.Ec.Seen.RawCommands.size(), 2u);
  EXPECT_TRUE(P.Ec.Seen.RawCommands[1].Data.empty());
  EXPECT_EQ(Count, 0);
}

TEST_F(EcServicesTest, SendCommandThatFailsThreeTimesPostsCC) {
  P.Ec.Faults.Acpi.FailNextCommands = 3;
  UINT8 Data[2] = {1, 2};
  UINT8 Count = 0x55;
  Ec->SendCommand(Ec, 0x9A, 2, Data, &Count, nullptr);
  // Each failed attempt posts one 0xCC. After the third the call gives up and leaves Count alone,
  // so 0x55 here means failure where 0 means success.
  EXPECT_EQ(P.M.PostCodes, (std::vector<uint8_t>{0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(Count, 0x55);
}

TEST_F(EcServicesTest, SendCommandDoesNotFollowNullPointers) {
  UINT8 Count = 0x55;
  // A length of 2 without data is refused before the first hardware access, hence the empty trace
  // and the unchanged Count.
  Ec->SendCommand(Ec, 0x9A, 2, nullptr, &Count, nullptr);
  EXPECT_TRUE(P.M.Trace.empty());
  EXPECT_EQ(Count, 0x55);
  UINT8 Data[1] = {7};
  // Count and Response are optional: the command is still sent when both are null.
  Ec->SendCommand(Ec, 0x9A, 1, Data, nullptr, nullptr);
  ASSERT_EQ(P.Ec.Seen.RawCommands.size(), 1u);
  EXPECT_EQ(P.Ec.Seen.RawCommands[0].Data, std::vector<uint8_t>{7});
}

} // namespace
