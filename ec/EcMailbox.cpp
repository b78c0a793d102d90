// The mailbox engine: an exchange is its request, fixed, and the progress of
// one attempt at it; a table step per status read says what to do next until
// a final state. Beside it, the retry policy, EC RAM byte access, and the
// ACPI interface's polling routines.

#include "EcMailbox.h"

#include "../platform/PlatformAccess.h"
#include "../platform/PlatformMap.h"

// What was asked, taken from the packet once and the same for every
// attempt. The request bytes are kept here because the reply lands in the
// packet's Data over them.
struct EC_MAILBOX_REQUEST {
  UINT16 CommandPort;
  UINT16 DataPort;
  UINT8 Command;
  UINT8 WriteCount;
  UINT16 ReadCount; // reply bytes asked for; 0: none
  UINT8 Data[EcMailboxDataSize];
};

// What has happened in one attempt: all zero when it starts.
struct EC_MAILBOX_PROGRESS {
  UINT32 Written;     // request bytes sent after the command
  UINT32 Received;    // reply bytes read, a dropped 33rd included
  UINT32 Drained;     // stale bytes read before the command
  UINT32 InputWaits;  // IBF stalls since the last byte moved
  UINT32 OutputWaits; // empty stalls since the last byte moved
};

// The step: what a status read calls for in each state. OBF, a byte from the
// EC at the data port, is read in every state; IBF, the EC not yet done with
// the last byte, is waited out; neither means the EC is ready for the next
// byte, or has none for us yet.
EC_MAILBOX_MOVE EcMailboxStep(EC_MAILBOX_STATE State, UINT8 Status) {
  const bool Obf = (Status & EcStatusObf) != 0;
  const bool Ibf = (Status & EcStatusIbf) != 0;
  switch (State) {
  case MailboxStart:
    return Obf ? EC_MAILBOX_MOVE{MailboxStart, MailboxDrainByte}
           : Ibf ? EC_MAILBOX_MOVE{MailboxStart, MailboxWaitInput}
                 : EC_MAILBOX_MOVE{MailboxWriting, MailboxSendCommand};
  case MailboxWriting:
    return Obf ? EC_MAILBOX_MOVE{MailboxProtocolError, MailboxDropByte}
           : Ibf ? EC_MAILBOX_MOVE{MailboxWriting, MailboxWaitInput}
                 : EC_MAILBOX_MOVE{MailboxWriting, MailboxSendData};
  case MailboxReading:
    return Obf ? EC_MAILBOX_MOVE{MailboxReading, MailboxTakeByte}
           : Ibf ? EC_MAILBOX_MOVE{MailboxReading, MailboxWaitInput}
                 : EC_MAILBOX_MOVE{MailboxReading, MailboxWaitOutput};
  default:
    return EC_MAILBOX_MOVE{State, MailboxNoAction};
  }
}

static VOID MailboxByteMoved(EC_MAILBOX_PROGRESS *Progress) {
  Progress->InputWaits = 0;
  Progress->OutputWaits = 0;
}

// Where the request goes once its bytes are all sent.
static EC_MAILBOX_STATE MailboxAfterWrites(const EC_MAILBOX_REQUEST *Request, const EC_MAILBOX_PROGRESS *Progress) {
  if (Progress->Written < Request->WriteCount) {
    return MailboxWriting;
  }
  return Request->ReadCount == 0 ? MailboxDone : MailboxReading;
}

// Does what the step called for. The counts decide what the table cannot: a
// phase whose bytes are all moved, a drain over its limit, a wait budget
// run out; otherwise the exchange goes on to the step's state.
static EC_MAILBOX_STATE MailboxPerform(EC_MAILBOX_MOVE Move, const EC_MAILBOX_REQUEST *Request,
                                       EC_MAILBOX_PROGRESS *Progress, EC_MAILBOX_PACKET *Packet) {
  switch (Move.Action) {
  case MailboxDrainByte:
    IoRead8(Request->DataPort);
    return ++Progress->Drained > EcDrainLimit ? MailboxProtocolError : Move.Next;
  case MailboxDropByte:
    IoRead8(Request->DataPort);
    return Move.Next;
  case MailboxSendCommand:
    IoWrite8(Request->CommandPort, Request->Command);
    MailboxByteMoved(Progress);
    return MailboxAfterWrites(Request, Progress);
  case MailboxSendData:
    IoWrite8(Request->DataPort, Request->Data[Progress->Written]);
    Progress->Written++;
    MailboxByteMoved(Progress);
    return MailboxAfterWrites(Request, Progress);
  case MailboxTakeByte: {
    const UINT8 Byte = IoRead8(Request->DataPort);
    MailboxByteMoved(Progress);
    if (Progress->Received < EcMailboxDataSize) {
      Packet->Data[Progress->Received] = Byte;
      Packet->ReadCount = static_cast<UINT16>(Progress->Received + 1);
    }
    Progress->Received++;
    return Progress->Received > EcMailboxDataSize || Progress->Received == Request->ReadCount ? MailboxDone
                                                                                              : Move.Next;
  }
  case MailboxWaitInput:
    StallMicroseconds(MailboxPollStallUs);
    if (Progress->InputWaits == MailboxWaitBudget) {
      return MailboxInputTimeout;
    }
    Progress->InputWaits++;
    return Move.Next;
  case MailboxWaitOutput:
    if (Progress->OutputWaits == MailboxWaitBudget) {
      return MailboxOutputTimeout;
    }
    Progress->OutputWaits++;
    StallMicroseconds(MailboxPollStallUs);
    return Move.Next;
  default:
    return Move.Next;
  }
}

// Port 0x64, 0x66 or 0x6C, and no more request bytes than Data holds (a
// longer write would read past it); anything else is refused.
static bool MailboxRequestOf(const EC_MAILBOX_PACKET *Packet, EC_MAILBOX_REQUEST *Request) {
  const UINT16 CommandPort = Packet->CommandPort;
  if (CommandPort != EcKbcCommandPort && CommandPort != EcAcpiCommandPort && CommandPort != EcMailboxCommandPort) {
    return false;
  }
  if (Packet->WriteCount > EcMailboxDataSize) {
    return false;
  }
  Request->CommandPort = CommandPort;
  Request->DataPort = static_cast<UINT16>(CommandPort - EcDataPortDistance);
  Request->Command = Packet->Command;
  Request->WriteCount = Packet->WriteCount;
  Request->ReadCount = Packet->ReadCount;
  for (UINT32 I = 0; I < Request->WriteCount; I++) {
    Request->Data[I] = Packet->Data[I];
  }
  return true;
}

// One attempt: the progress starts from zero, the reply goes to the packet.
static EFI_STATUS MailboxAttempt(const EC_MAILBOX_REQUEST *Request, EC_MAILBOX_PACKET *Packet) {
  EC_MAILBOX_PROGRESS Progress = {};
  EC_MAILBOX_STATE State = MailboxStart;
  Packet->ReadCount = 0;
  for (;;) {
    switch (State) {
    case MailboxInputTimeout:
    case MailboxOutputTimeout:
      return EFI_TIMEOUT;
    case MailboxProtocolError:
      return EFI_DEVICE_ERROR;
    case MailboxDone:
      return EFI_SUCCESS;
    default:
      State = MailboxPerform(EcMailboxStep(State, IoRead8(Request->CommandPort)), Request, &Progress, Packet);
      break;
    }
  }
}

EFI_STATUS EcMailboxTransact(EC_MAILBOX_PACKET *Packet) {
  EC_MAILBOX_REQUEST Request;
  if (!MailboxRequestOf(Packet, &Request)) {
    return EFI_DEVICE_ERROR;
  }
  return MailboxAttempt(&Request, Packet);
}

EFI_STATUS EcMailboxTransactRetried(EC_MAILBOX_PACKET *Packet, EC_MAILBOX_FAILURE_POST Post) {
  EC_MAILBOX_REQUEST Request;
  const bool Valid = MailboxRequestOf(Packet, &Request);
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  for (UINT8 Attempt = 0; Attempt < EcMailboxAttempts; Attempt++) {
    Status = Valid ? MailboxAttempt(&Request, Packet) : EFI_DEVICE_ERROR;
    if (!EFI_ERROR(Status)) {
      return Status;
    }
    SmmIoWrite8(PostCodePort, Post == MailboxPostAttemptNumber ? Attempt : PostCodeRawCommandFailed);
  }
  return Status;
}

// An EC RAM exchange on the second interface: the command, then the offset.
static EC_MAILBOX_PACKET EcRamPacket(UINT8 Command, UINT8 Offset, UINT8 WriteCount, UINT16 ReadCount) {
  EC_MAILBOX_PACKET Packet = {};
  Packet.CommandPort = EcMailboxCommandPort;
  Packet.Command = Command;
  Packet.WriteCount = WriteCount;
  Packet.ReadCount = ReadCount;
  Packet.Data[0] = Offset;
  return Packet;
}

BOOLEAN EcRamTryRead(UINT8 Offset, UINT8 *Value) {
  EC_MAILBOX_PACKET Packet = EcRamPacket(EcCommandReadRam, Offset, 1, 1);
  const bool Read = !EFI_ERROR(EcMailboxTransactRetried(&Packet, MailboxPostAttemptNumber));
  *Value = Read ? Packet.Data[0] : 0;
  return Read ? TRUE : FALSE;
}

UINT8 EcRamRead(UINT8 Offset) {
  UINT8 Value = 0;
  EcRamTryRead(Offset, &Value);
  return Value;
}

VOID EcRamWrite(UINT8 Offset, UINT8 Value) {
  EC_MAILBOX_PACKET Packet = EcRamPacket(EcCommandWriteRam, Offset, 2, 0);
  Packet.Data[1] = Value;
  EcMailboxTransactRetried(&Packet, MailboxPostAttemptNumber);
}

VOID DrainOutputBuffer(UINT16 StatusPort, UINT16 DataPort) {
  UINT32 Discarded = 0;
  while ((SmmIoRead8(StatusPort) & EcStatusObf) != 0 && Discarded < EcDrainLimit) {
    SmmIoRead8(DataPort);
    Discarded++;
  }
}

VOID WaitInputBufferEmpty(UINT16 StatusPort) {
  for (UINT32 Poll = 0; Poll < AcpiEcWaitPolls; Poll++) {
    if ((SmmIoRead8(StatusPort) & EcStatusIbf) == 0) {
      return;
    }
    StallMicroseconds(AcpiEcPollStallUs);
  }
}

VOID WaitOutputBufferFull(UINT16 StatusPort) {
  for (UINT32 Poll = 0; Poll < AcpiEcWaitPolls; Poll++) {
    if ((SmmIoRead8(StatusPort) & EcStatusObf) != 0) {
      return;
    }
    StallMicroseconds(AcpiEcPollStallUs);
  }
}
