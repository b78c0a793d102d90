// The mailbox engine: a transaction is one record, advanced by one step per
// status read until it reaches a final state. Beside it, the retry policy,
// EC RAM byte access, and the ACPI interface's polling routines.

#include "EcMailbox.h"

#include "../platform/PlatformAccess.h"
#include "../platform/PlatformMap.h"

enum EC_MAILBOX_STATE {
  MailboxStart, // draining stale bytes, then sending the command
  MailboxWriting,
  MailboxReading,
  MailboxInputTimeout,
  MailboxOutputTimeout,
  MailboxProtocolError,
  MailboxDone,
};

struct EC_MAILBOX_TRANSACTION {
  EC_MAILBOX_PACKET *Packet; // its ReadCount counts the bytes received
  UINT16 CommandPort;
  UINT16 DataPort;
  UINT32 Expected; // the ReadCount asked for; 0: no reply
  EC_MAILBOX_STATE State;
  UINT32 InputBudget;
  UINT32 OutputBudget;
  UINT32 WriteIndex;
  UINT32 Drained;
};

// Each byte moved, either way, restarts both wait budgets.
static VOID MailboxRestartBudgets(EC_MAILBOX_TRANSACTION *T) {
  T->InputBudget = MailboxWaitBudget;
  T->OutputBudget = MailboxWaitBudget;
}

static VOID MailboxSend(EC_MAILBOX_TRANSACTION *T, UINT16 Port, UINT8 Byte) {
  IoWrite8(Port, Byte);
  MailboxRestartBudgets(T);
}

static EC_MAILBOX_STATE MailboxAfterWrites(const EC_MAILBOX_TRANSACTION *T) {
  return T->Expected == 0 ? MailboxDone : MailboxReading;
}

// OBF: a byte from the EC waits at the data port and is read in every state.
static VOID MailboxTakeByte(EC_MAILBOX_TRANSACTION *T, UINT8 Byte) {
  EC_MAILBOX_PACKET *Packet = T->Packet;
  switch (T->State) {
  case MailboxStart:
    if (++T->Drained > EcDrainLimit) {
      T->State = MailboxProtocolError;
    }
    break;
  case MailboxWriting:
    T->State = MailboxProtocolError;
    break;
  case MailboxReading:
    MailboxRestartBudgets(T);
    if (Packet->ReadCount < EcMailboxDataSize) {
      Packet->Data[Packet->ReadCount] = Byte;
      Packet->ReadCount++;
    } else {
      T->State = MailboxDone;
    }
    if (T->Expected != 0 && Packet->ReadCount == T->Expected) {
      T->State = MailboxDone;
    }
    break;
  default:
    break;
  }
}

// Neither OBF nor IBF: the EC is ready for the next byte, or has none yet.
static VOID MailboxReady(EC_MAILBOX_TRANSACTION *T) {
  EC_MAILBOX_PACKET *Packet = T->Packet;
  switch (T->State) {
  case MailboxStart:
    MailboxSend(T, T->CommandPort, Packet->Command);
    T->State = Packet->WriteCount != 0 ? MailboxWriting : MailboxAfterWrites(T);
    break;
  case MailboxWriting:
    MailboxSend(T, T->DataPort, Packet->Data[T->WriteIndex]);
    T->WriteIndex++;
    if (T->WriteIndex == Packet->WriteCount) {
      T->State = MailboxAfterWrites(T);
    }
    break;
  case MailboxReading:
    if (T->OutputBudget != 0) {
      T->OutputBudget--;
      StallMicroseconds(MailboxPollStallUs);
    } else {
      T->State = MailboxOutputTimeout;
    }
    break;
  default:
    break;
  }
}

// The step: one status read and what it calls for.
static VOID MailboxAdvance(EC_MAILBOX_TRANSACTION *T) {
  const UINT8 Status = IoRead8(T->CommandPort);
  if ((Status & EcStatusObf) != 0) {
    MailboxTakeByte(T, IoRead8(T->DataPort));
  } else if ((Status & EcStatusIbf) != 0) {
    StallMicroseconds(MailboxPollStallUs);
    if (T->InputBudget == 0) {
      T->State = MailboxInputTimeout;
    } else {
      T->InputBudget--;
    }
  } else {
    MailboxReady(T);
  }
}

EFI_STATUS EcMailboxTransact(EC_MAILBOX_PACKET *Packet) {
  const UINT16 CommandPort = Packet->CommandPort;
  if (CommandPort != EcKbcCommandPort && CommandPort != EcAcpiCommandPort && CommandPort != EcMailboxCommandPort) {
    return EFI_DEVICE_ERROR;
  }
  // Data holds 32 bytes; a longer write would read past it.
  if (Packet->WriteCount > EcMailboxDataSize) {
    return EFI_DEVICE_ERROR;
  }
  EC_MAILBOX_TRANSACTION T = {};
  T.Packet = Packet;
  T.CommandPort = CommandPort;
  T.DataPort = static_cast<UINT16>(CommandPort - EcDataPortDistance);
  T.Expected = Packet->ReadCount;
  T.State = MailboxStart;
  MailboxRestartBudgets(&T);
  Packet->ReadCount = 0;

  for (;;) {
    switch (T.State) {
    case MailboxInputTimeout:
    case MailboxOutputTimeout:
      return EFI_TIMEOUT;
    case MailboxProtocolError:
      return EFI_DEVICE_ERROR;
    case MailboxDone:
      return EFI_SUCCESS;
    default:
      MailboxAdvance(&T);
      break;
    }
  }
}

EFI_STATUS EcMailboxTransactRetried(EC_MAILBOX_PACKET *Packet, EC_MAILBOX_FAILURE_POST Post) {
  const EC_MAILBOX_PACKET Request = *Packet;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  for (UINT8 Attempt = 0; Attempt < EcMailboxAttempts; Attempt++) {
    *Packet = Request;
    Status = EcMailboxTransact(Packet);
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
