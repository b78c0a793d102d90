// The mailbox engine against an EC whose every status and data byte is the
// fuzzer's: EcRamRead, EcRamWrite, and raw transactions on any port.
//
// Input: an operation byte (0 read, 1 write, 2 transaction), its arguments,
// then the EC's answers (see RawEc).

#include <cstring>
#include <vector>

#include "EngineWaits.h"
#include "FuzzedEc.h"
#include "ec/EcMailbox.h"

using namespace fuzz;

namespace {

struct Walk {
  std::vector<uint8_t> Writes; // values, in order, on either port of the interface
  std::vector<uint8_t> Reply;  // data bytes read after the last write
  size_t ReadsDuringWrite = 0; // data bytes read after the command, before the last write
  size_t StaleReads = 0;       // data bytes read before the command
  // Status polls since the last byte moved, by what they showed.
  uint64_t IbfPolls = 0;
  uint64_t IdlePolls = 0;
  bool LastWasDataRead = false;
};

// Splits what the EC saw on one interface into the transaction's phases.
Walk WalkInterface(const std::vector<PortAccess> &Log, uint16_t CommandPort, size_t TotalWrites) {
  const uint16_t DataPort = static_cast<uint16_t>(CommandPort - 4);
  Walk W;
  for (const PortAccess &A : Log) {
    W.LastWasDataRead = false;
    if (A.Write) {
      W.Writes.push_back(A.Value);
      W.IbfPolls = W.IdlePolls = 0;
    } else if (A.Port == DataPort) {
      W.LastWasDataRead = true;
      if (W.Writes.empty()) {
        W.StaleReads++;
      } else if (W.Writes.size() < TotalWrites) {
        W.ReadsDuringWrite++;
      } else {
        W.Reply.push_back(A.Value);
        W.IbfPolls = W.IdlePolls = 0;
      }
    } else if ((A.Value & StatusObf) == 0) {
      ((A.Value & StatusIbf) != 0 ? W.IbfPolls : W.IdlePolls)++;
    }
  }
  return W;
}

void FuzzTransaction(FuzzInput &In, RawEc &Ec, const sim::Machine &M) {
  static constexpr uint16_t Ports[] = {KbcCommandPort, AcpiCommandPort, MailboxCommandPort};
  const uint8_t Choice = In.Byte();
  const uint16_t CommandPort = Choice % 4 < 3 ? Ports[Choice % 4] : In.Word();
  struct {
    uint8_t Before[GuardSize];
    EC_MAILBOX_PACKET Packet;
    uint8_t After[GuardSize];
  } Frame;
  std::memset(&Frame, GuardByte, sizeof(Frame));
  EC_MAILBOX_PACKET &P = Frame.Packet;
  P.CommandPort = CommandPort;
  P.Command = In.Byte();
  P.WriteCount = In.Byte();
  P.ReadCount = In.Word();
  for (uint8_t &B : P.Data) {
    B = In.Byte();
  }
  const EC_MAILBOX_PACKET Given = P;
  const uint32_t Expected = Given.ReadCount;
  const decltype(Frame) Before = Frame;

  const EFI_STATUS Status = EcMailboxTransact(&P);

  for (size_t I = 0; I < GuardSize; I++) {
    FUZZ_CHECK(Frame.Before[I] == GuardByte && Frame.After[I] == GuardByte);
  }
  FUZZ_CHECK(P.CommandPort == Given.CommandPort && P.Command == Given.Command && P.WriteCount == Given.WriteCount);

  const bool ValidPort = CommandPort == KbcCommandPort || CommandPort == AcpiCommandPort ||
                         CommandPort == MailboxCommandPort;
  if (!ValidPort || Given.WriteCount > sizeof(P.Data)) {
    // Refused before any port access, the packet untouched.
    FUZZ_CHECK(Status == EFI_DEVICE_ERROR);
    FUZZ_CHECK(Ec.Log.empty());
    FUZZ_CHECK(std::memcmp(&Before, &Frame, sizeof(Frame)) == 0);
    return;
  }
  FUZZ_CHECK(Ec.Log.size() <= MailboxAccessBound(Given.WriteCount));
  for (const PortAccess &A : Ec.Log) {
    FUZZ_CHECK(A.Port == CommandPort || A.Port == CommandPort - 4);
  }

  const size_t TotalWrites = 1 + Given.WriteCount;
  const Walk W = WalkInterface(Ec.Log, CommandPort, TotalWrites);
  // The command on the command port, then Data[0..WriteCount) on the data port.
  FUZZ_CHECK(W.Writes.size() <= TotalWrites);
  size_t WriteIndex = 0;
  for (const PortAccess &A : Ec.Log) {
    if (A.Write) {
      FUZZ_CHECK(A.Port == (WriteIndex == 0 ? CommandPort : CommandPort - 4));
      FUZZ_CHECK(A.Value == (WriteIndex == 0 ? Given.Command : Given.Data[WriteIndex - 1]));
      WriteIndex++;
    }
  }
  FUZZ_CHECK(W.StaleReads <= 65);

  // A timeout ends the one attempt, at the poll that found its wait's
  // budget spent and with that wait's stalls.
  const EngineTimeouts Timeouts = CheckEngineWaits(M.Trace, CommandPort);
  FUZZ_CHECK(Timeouts.Input + Timeouts.Output == (Status == EFI_TIMEOUT ? 1u : 0u));

  const size_t Stored = W.Reply.size() < 32 ? W.Reply.size() : 32;
  switch (Status) {
  case EFI_SUCCESS:
    FUZZ_CHECK(W.Writes.size() == TotalWrites && W.ReadsDuringWrite == 0);
    if (Expected == 0) {
      FUZZ_CHECK(W.Reply.empty() && !W.LastWasDataRead);
    } else {
      FUZZ_CHECK(W.Reply.size() == (Expected <= 32 ? Expected : 33));
    }
    break;
  case EFI_TIMEOUT:
    FUZZ_CHECK(W.ReadsDuringWrite == 0);
    if (W.Writes.size() < TotalWrites || Expected == 0) {
      // Only the input wait can run out before the reply phase.
      FUZZ_CHECK(W.IbfPolls == 20001);
    } else {
      FUZZ_CHECK((W.IbfPolls == 20001 && W.IdlePolls <= 20000) || (W.IdlePolls == 20001 && W.IbfPolls <= 20000));
      FUZZ_CHECK(W.Reply.size() < Expected || W.Reply.size() == 32);
    }
    break;
  case EFI_DEVICE_ERROR:
    // A reply byte while Data was still being sent, or a drain that never ended.
    FUZZ_CHECK(W.LastWasDataRead);
    FUZZ_CHECK((W.ReadsDuringWrite == 1 && !W.Writes.empty()) || (W.Writes.empty() && W.StaleReads == 65));
    FUZZ_CHECK(P.ReadCount == 0);
    break;
  default:
    FUZZ_CHECK(!"an unspecified status");
  }
  FUZZ_CHECK(P.ReadCount == Stored);
  for (size_t I = 0; I < sizeof(P.Data); I++) {
    FUZZ_CHECK(P.Data[I] == (I < Stored ? W.Reply[I] : Given.Data[I]));
  }
}

// The attempts of EcRamRead or EcRamWrite: each one starts with its command
// on 0x6C, each failed one ends with its number on port 0x80.
void CheckAttempts(const RawEc &Ec, const std::vector<sim::Access> &Trace, const std::vector<uint8_t> &PostCodes,
                   uint8_t Command, const std::vector<uint8_t> &Bytes) {
  FUZZ_CHECK(Ec.Log.size() <= EcRamAccessBound);
  FUZZ_CHECK(PostCodes.size() <= 3);
  for (size_t I = 0; I < PostCodes.size(); I++) {
    FUZZ_CHECK(PostCodes[I] == I);
  }
  size_t Commands = 0;
  size_t Sent = 0;
  for (const PortAccess &A : Ec.Log) {
    FUZZ_CHECK(A.Port == MailboxCommandPort || A.Port == MailboxDataPort);
    if (A.Write && A.Port == MailboxCommandPort) {
      FUZZ_CHECK(A.Value == Command);
      Commands++;
      Sent = 0;
    } else if (A.Write) {
      FUZZ_CHECK(Sent < Bytes.size() && A.Value == Bytes[Sent]);
      Sent++;
    }
  }
  // Every timeout ran out its wait's budget, and each one failed an attempt.
  const EngineTimeouts Timeouts = CheckEngineWaits(Trace, MailboxCommandPort);
  FUZZ_CHECK(Timeouts.Input + Timeouts.Output <= PostCodes.size());
  // A failed attempt may have ended before its command went out.
  FUZZ_CHECK(Commands <= PostCodes.size() + (PostCodes.size() < 3 ? 1 : 0));
  if (PostCodes.size() < 3) {
    FUZZ_CHECK(Commands >= 1 && Sent == Bytes.size());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  FuzzInput In(Data, Size);
  RawEc Ec;
  Ec.Attach(P.M, &In);
  P.M.PostCodes.clear();
  // The trace shows the stalls between the polls.
  P.M.Recording = true;
  P.M.Trace.clear();
  P.M.Events.clear();
  const uint8_t Operation = In.Byte() % 3;
  if (Operation == 0) {
    const uint8_t Offset = In.Byte();
    const uint8_t Result = EcRamRead(Offset);
    CheckAttempts(Ec, P.M.Trace, P.M.PostCodes, MailboxReadRam, {Offset});
    if (P.M.PostCodes.size() == 3) {
      FUZZ_CHECK(Result == 0);
    } else {
      // The successful attempt's one reply byte is the last byte read.
      FUZZ_CHECK(!Ec.Log.empty() && !Ec.Log.back().Write && Ec.Log.back().Port == MailboxDataPort);
      FUZZ_CHECK(Result == Ec.Log.back().Value);
    }
  } else if (Operation == 1) {
    const uint8_t Offset = In.Byte();
    const uint8_t Value = In.Byte();
    EcRamWrite(Offset, Value);
    CheckAttempts(Ec, P.M.Trace, P.M.PostCodes, MailboxWriteRam, {Offset, Value});
    if (P.M.PostCodes.size() < 3) {
      // Success returns as the value goes out, without waiting for the EC.
      FUZZ_CHECK(Ec.Log.back().Write && Ec.Log.back().Port == MailboxDataPort && Ec.Log.back().Value == Value);
    }
  } else {
    FuzzTransaction(In, Ec, P.M);
    FUZZ_CHECK(P.M.PostCodes.empty());
  }
  return 0;
}
