/*
 * Calls SmbusExecute directly against the simulated EC and checks the exact order of its EC RAM
 * accesses. A transaction writes address (0x52), command (0x53) and a cleared status (0x51), then
 * any data from 0x54 up, and last the protocol byte to 0x50, which starts it. The driver then
 * polls 0x50 until it clears, fetches data for a read, and returns the status from 0x51. SmbusTest
 * gives access to the device at 0x02 and its record of transactions, and the parameterized suites
 * build on it.
 */
#include <gtest/gtest.h>

#include "PlatformSupport.h"

#include "ec/Smbus.h"
#include "fixture/Platform.h"

namespace {

using test::PrintTo;

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
using Reads = std::vector<uint8_t>;

class SmbusTest : public test::PromptEcTest {
protected:
  // Returns a reference, so a test can set the device's reply before the call; at() throws if no
  // device is configured at 0x02.
  sim::SmbusDevice &Device() { return P.Ec.Config.SmbusDevices.at(0x02); }
  // What the device at 0x02 took part in.
  std::vector<sim::SmbusRecord> &Received() { return P.Ec.Seen.SmbusReceived[0x02]; }
};

TEST_F(SmbusTest, StartupBlockWriteIsNineWritesThenPollAndStatus) {
  UINT8 Block[4] = {0x22, 0x2A, 0x39, 0x3C};
  EXPECT_EQ(SmbusExecute(nullptr, 0x02, 0x0A, 0x0E, 4, Block), 0x80);
  // Three setup writes, four data bytes, the count in 0x74 and the start in 0x50. The start has to
  // come last, since the EC acts on what the other registers hold by then.
  EXPECT_EQ(P.Ec.Seen.RamWrites(), (Writes{{0x52, 0x02}, {0x53, 0x0E}, {0x51, 0x00}, {0x54, 0x22}, {0x55, 0x2A},
                                      {0x56, 0x39}, {0x57, 0x3C}, {0x74, 0x04}, {0x50, 0x0A}}));
  EXPECT_EQ(P.Ec.Seen.RamReadOffsets(), (Reads{0x50, 0x51}));
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0].Protocol, 0x0A);
  EXPECT_EQ(Received()[0].Command, 0x0E);
  EXPECT_EQ(Received()[0].Data, (std::vector<uint8_t>{0x22, 0x2A, 0x39, 0x3C}));
}

struct SmbusCase {
  const char *Name;
  uint8_t Protocol;
  uint8_t Length;
  Writes ExpectedWrites;     // after the address, command and status writes
  Reads ExpectedReads;       // every EC RAM read, the final status included
  bool DeviceSees;           // the device at 0x02 took part in a transaction
};

class SmbusProtocolTest : public SmbusTest, public ::testing::WithParamInterface<SmbusCase> {};

// The three setup writes are expected in every case, refused ones included. A refused case adds no
// write to 0x50 and reads only the status.
TEST_P(SmbusProtocolTest, RegisterOrderAndDeviceView) {
  const SmbusCase &C = GetParam();
  // Longer than the 33 bytes the largest case asks for. Each byte is 0xA0 plus its index, so a
  // swapped or skipped byte shows in the writes.
  std::vector<UINT8> Data(40);
  for (size_t I = 0; I < Data.size(); I++) {
    Data[I] = static_cast<UINT8>(0xA0 + I);
  }
  Device().Block.assign(Data.begin(), Data.begin() + 32);
  SmbusExecute(nullptr, 0x02, C.Protocol, 0x33, C.Length, Data.data());
  Writes Expected = {{0x52, 0x02}, {0x53, 0x33}, {0x51, 0x00}};
  Expected.insert(Expected.end(), C.ExpectedWrites.begin(), C.ExpectedWrites.end());
  EXPECT_EQ(P.Ec.Seen.RamWrites(), Expected);
  EXPECT_EQ(P.Ec.Seen.RamReadOffsets(), C.ExpectedReads);
  EXPECT_EQ(!Received().empty(), C.DeviceSees);
  if (C.DeviceSees) {
    EXPECT_EQ(Received()[0].Protocol, C.Protocol);
  }
}

// For Count 2 this gives 0x54=0xA0, 0x55=0xA1, 0x74=2, 0x50=0x0A. With 32 bytes the data ends at
// 0x73, directly below the count register; a 33rd byte would fall on 0x74.
Writes BlockWrites(unsigned Count) {
  Writes W;
  for (unsigned I = 0; I < Count; I++) {
    W.emplace_back(0x54 + I, 0xA0 + I);
  }
  W.emplace_back(0x74, Count);
  W.emplace_back(0x50, 0x0A);
  return W;
}

// One poll, the count, the data bytes, then the status. For Count 0 that leaves 0x50, 0x74, 0x51.
Reads BlockReads(unsigned Count) {
  Reads R = {0x50, 0x74};
  for (unsigned I = 0; I < Count; I++) {
    R.push_back(0x54 + I);
  }
  R.push_back(0x51);
  return R;
}

// Reads have a single write after the setup, the start itself. 0x86 is write-byte 0x06 with bit 7
// set, and reaches 0x50 unchanged. Block lengths are accepted up to 32, and 33 is refused before
// anything starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmbusProtocolTest,
    ::testing::Values(SmbusCase{"WriteByteWithPec", 0x86, 0, {{0x54, 0xA0}, {0x50, 0x86}}, {0x50, 0x51}, true},
                      SmbusCase{"SendByteUnsupported", 0x04, 0, {}, {0x51}, false},
                      SmbusCase{"ProcessCallUnsupported", 0x0C, 0, {}, {0x51}, false},
                      SmbusCase{"QuickUnsupported", 0x02, 0, {}, {0x51}, false},
                      SmbusCase{"WriteWordLowThenHigh", 0x08, 0, {{0x54, 0xA0}, {0x55, 0xA1}, {0x50, 0x08}},
                                {0x50, 0x51}, true},
                      SmbusCase{"ReadByte", 0x07, 0, {{0x50, 0x07}}, {0x50, 0x54, 0x51}, true},
                      SmbusCase{"ReadWord", 0x09, 0, {{0x50, 0x09}}, {0x50, 0x54, 0x55, 0x51}, true},
                      SmbusCase{"WriteBlock32", 0x0A, 32, BlockWrites(32), {0x50, 0x51}, true},
                      SmbusCase{"WriteBlock33Refused", 0x0A, 33, {}, {0x51}, false},
                      SmbusCase{"WriteBlockEmpty", 0x0A, 0, BlockWrites(0), {0x50, 0x51}, true},
                      SmbusCase{"ReadBlock32", 0x0B, 32, {{0x50, 0x0B}}, BlockReads(32), true},
                      SmbusCase{"ReadBlock33Refused", 0x0B, 33, {}, {0x51}, false},
                      SmbusCase{"ReadBlockLengthZero", 0x0B, 0, {{0x50, 0x0B}}, BlockReads(0), true}),
    test::CaseName());

TEST_F(SmbusTest, ReadBlockTakesTheSmallerOfCountAndLength) {
  struct {
    int EcCount;
    uint8_t Length;
    size_t BytesRead;
  } Cases[] = {{40, 32, 32}, {3, 10, 3}, {8, 8, 8}};
  for (const auto &C : Cases) {
    // A new platform for each case keeps one case's count override and block from reaching the
    // next.
    sim::Platform Q;
    Q.BindSmst();
    auto &Dev = Q.Ec.Config.SmbusDevices.at(0x02);
    Dev.Block.assign(32, 0x11);
    Dev.BlockCountOverride = C.EcCount;
    std::vector<UINT8> Data(32, 0xCC);
    SmbusExecute(nullptr, 0x02, 0x0B, 0x01, C.Length, Data.data());
    for (size_t I = 0; I < Data.size(); I++) {
      // The buffer starts as 0xCC and the device sends 0x11, so the border between them shows how
      // many bytes were stored: with count 3 and length 10, bytes 0 to 2 change and the rest stay.
      EXPECT_EQ(Data[I], I < C.BytesRead ? 0x11 : 0xCC) << "count " << C.EcCount << " byte " << I;
    }
  }
}

TEST_F(SmbusTest, WordAndByteReadsLandInTheCallersBuffer) {
  Device().WordValue = 0x1234;
  Device().ByteValue = 0x77;
  UINT8 Unaligned[3] = {0xCC, 0xCC, 0xCC};
  // The word goes one byte into the array, so byte 0 shows whether anything was stored in front of
  // it. 0x1234 arrives low byte first, as 0x34, 0x12.
  SmbusExecute(nullptr, 0x02, 0x09, 0x05, 0, Unaligned + 1);
  EXPECT_EQ(Unaligned[0], 0xCC);
  EXPECT_EQ(Unaligned[1], 0x34);
  EXPECT_EQ(Unaligned[2], 0x12);
  UINT8 Byte = 0;
  SmbusExecute(nullptr, 0x02, 0x07, 0x06, 0, &Byte);
  EXPECT_EQ(Byte, 0x77);
  UINT16 Word = 0xABCD;
  SmbusExecute(nullptr, 0x02, 0x08, 0x07, 0, &Word);
  EXPECT_EQ(Received().back().Data, (std::vector<uint8_t>{0xCD, 0xAB}));
}

struct NullReadCase {
  const char *Name;
  uint8_t Protocol;
  uint8_t Length;
};

class NullReadTest : public SmbusTest, public ::testing::WithParamInterface<NullReadCase> {};

// A read with a null Data is started and returns at once: no poll of 0x50,
// no data or count read.
TEST_P(NullReadTest, StartsButDoesNotWait) {
  const NullReadCase &C = GetParam();
  // The result is 0x00, the value just written to 0x51, and not the 0x80 a finished transaction
  // leaves.
  EXPECT_EQ(SmbusExecute(nullptr, 0x02, C.Protocol, 0x01, C.Length, nullptr), 0x00);
  EXPECT_EQ(P.Ec.Seen.RamWrites(), (Writes{{0x52, 0x02}, {0x53, 0x01}, {0x51, 0x00}, {0x50, C.Protocol}}));
  EXPECT_EQ(P.Ec.Seen.RamReadOffsets(), (Reads{0x51}));
}

INSTANTIATE_TEST_SUITE_P(Cases, NullReadTest,
                         ::testing::Values(NullReadCase{"ReadByte", 0x07, 0}, NullReadCase{"ReadWord", 0x09, 0},
                                           NullReadCase{"ReadBlock", 0x0B, 4}),
                         test::CaseName());

TEST_F(SmbusTest, NullDataForAWriteStartsNoTransaction) {
  for (uint8_t Protocol : {0x06, 0x08, 0x0A}) {
    SmbusExecute(nullptr, 0x02, Protocol, 0x01, 4, nullptr);
  }
  EXPECT_TRUE(Received().empty());
  // Only the setup registers may be written; a write to 0x50 would start a transaction without
  // data.
  for (const auto &[Offset, Value] : P.Ec.Seen.RamWrites()) {
    EXPECT_TRUE(Offset == 0x52 || Offset == 0x53 || Offset == 0x51) << int(Offset);
  }
}

TEST_F(SmbusTest, AddressNobodyAnswersShowsInTheStatus) {
  UINT8 Byte = 0x42;
  // 0x90 is the 0x80 of a finished transaction with 0x10 added.
  EXPECT_EQ(SmbusExecute(nullptr, 0x20, 0x06, 0x01, 0, &Byte), 0x90);
  EXPECT_TRUE(Received().empty());
}

TEST_F(SmbusTest, ProtocolThatNeverClearsEndsAfterAHundredPolls) {
  P.Ec.Faults.Smbus.PrtclNeverClears = true;
  UINT8 Data[4] = {0xCC, 0xCC, 0xCC, 0xCC};
  const uint64_t Start = P.M.NowNs();
  EXPECT_EQ(SmbusExecute(nullptr, 0x02, 0x0B, 0x01, 4, Data), 0x80);
  const uint64_t Elapsed = P.M.NowNs() - Start;
  const auto ReadsDone = P.Ec.Seen.RamReadOffsets();
  // The polling gives up after 100 reads of 0x50. The status is still read and returned, but the
  // count in 0x74 and the data are not, so the caller's buffer keeps its 0xCC.
  EXPECT_EQ(std::count(ReadsDone.begin(), ReadsDone.end(), 0x50), 100);
  EXPECT_EQ(ReadsDone.back(), 0x51);
  EXPECT_EQ(std::count(ReadsDone.begin(), ReadsDone.end(), 0x74), 0);
  // 100 ms in nanoseconds, about 1 ms for each poll, with 10 ms of room for the accesses
  // themselves.
  EXPECT_GE(Elapsed, 100000000u);
  EXPECT_LT(Elapsed, 110000000u);
  EXPECT_EQ(Data[0], 0xCC);
}

} // namespace
