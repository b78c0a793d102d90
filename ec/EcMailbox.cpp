// The mailbox engine: one pass per status poll, one named state per step,
// every exit a final state.

#include "EcMailbox.h"

#include "../platform/PlatformAccess.h"
#include "../platform/PlatformMap.h"

EFI_STATUS EcMailboxTransact(EC_MAILBOX_PACKET *Packet) {
  const UINT16 CommandPort = Packet->CommandPort;
  if (CommandPort != EcKbcCommandPort && CommandPort != EcAcpiCommandPort && CommandPort != EcMailboxCommandPort) {
    return EFI_DEVICE_ERROR;
  }
  // Data holds 32 bytes; a longer write would read past it. Refused before
  // any port access, with the packet untouched.
  if (Packet->WriteCount > EcMailboxDataSize) {
    return EFI_DEVICE_ERROR;
  }
  const UINT16 DataPort = static_cast<UINT16>(CommandPort - EcDataPortDistance);

  EC_MAILBOX_STATE State = MailboxStart;
  bool Queued = false;
  UINT16 QueuedPort = 0;
  UINT8 QueuedByte = 0;
  UINT32 InputBudget = MailboxWaitBudget;
  UINT32 OutputBudget = MailboxWaitBudget;
  UINT32 WriteIndex = 0;
  UINT32 Received = 0;
  UINT32 Drained = 0;
  const UINT32 Expected = Packet->ReadCount;
  Packet->ReadCount = 0;

  for (;;) {
    if (Queued) {
      IoWrite8(QueuedPort, QueuedByte);
      Queued = false;
      InputBudget = MailboxWaitBudget;
      OutputBudget = MailboxWaitBudget;
    }

    switch (State) {
    case MailboxInputTimeout:
    case MailboxOutputTimeout:
      return EFI_TIMEOUT;
    case MailboxProtocolError:
      return EFI_DEVICE_ERROR;
    case MailboxDone:
      return EFI_SUCCESS;
    default:
      break;
    }

    const UINT8 Status = IoRead8(CommandPort);

    if ((Status & EcStatusObf) != 0) {
      const UINT8 Byte = IoRead8(DataPort);
      switch (State) {
      case MailboxStart:
        // The drain has no wait budget; a status that always shows OBF (a
        // port reading 0xFF) would hold the processor. After 64 stale bytes,
        // twice the largest reply, the EC is taken as broken.
        if (++Drained > MailboxDrainLimit) {
          State = MailboxProtocolError;
        }
        break;
      case MailboxWriting:
        State = MailboxProtocolError;
        break;
      case MailboxReading:
        InputBudget = MailboxWaitBudget;
        OutputBudget = MailboxWaitBudget;
        if (Received < EcMailboxDataSize) {
          Packet->Data[Received] = Byte;
          Received++;
          Packet->ReadCount = static_cast<UINT16>(Received);
        } else {
          State = MailboxDone;
        }
        if (Expected != 0 && Received == Expected) {
          State = MailboxDone;
        }
        break;
      default:
        break;
      }
      continue;
    }

    if ((Status & EcStatusIbf) != 0) {
      StallMicroseconds(MailboxPollStallUs);
      if (InputBudget == 0) {
        State = MailboxInputTimeout;
      } else {
        InputBudget--;
      }
      continue;
    }

    switch (State) {
    case MailboxStart:
      Queued = true;
      QueuedPort = CommandPort;
      QueuedByte = Packet->Command;
      if (Packet->WriteCount != 0) {
        State = MailboxWriting;
      } else {
        State = Expected == 0 ? MailboxDone : MailboxReading;
      }
      break;
    case MailboxWriting:
      Queued = true;
      QueuedPort = DataPort;
      QueuedByte = Packet->Data[WriteIndex];
      WriteIndex++;
      if (WriteIndex == Packet->WriteCount) {
        State = Expected == 0 ? MailboxDone : MailboxReading;
      }
      break;
    case MailboxReading:
      if (OutputBudget != 0) {
        OutputBudget--;
        StallMicroseconds(MailboxPollStallUs);
      } else {
        State = MailboxOutputTimeout;
      }
      break;
    default:
      break;
    }
  }
}

UINT8 EcRamRead(UINT8 Offset) {
  for (UINT8 Attempt = 0; Attempt < EcRamAttempts; Attempt++) {
    EC_MAILBOX_PACKET Packet = {};
    Packet.CommandPort = EcMailboxCommandPort;
    Packet.Command = EcCommandReadRam;
    Packet.WriteCount = 1;
    Packet.ReadCount = 1;
    Packet.Data[0] = Offset;
    if (!EFI_ERROR(EcMailboxTransact(&Packet))) {
      return Packet.Data[0];
    }
    SmmIoWrite8(PostCodePort, Attempt);
  }
  return 0;
}

VOID EcRamWrite(UINT8 Offset, UINT8 Value) {
  for (UINT8 Attempt = 0; Attempt < EcRamAttempts; Attempt++) {
    EC_MAILBOX_PACKET Packet = {};
    Packet.CommandPort = EcMailboxCommandPort;
    Packet.Command = EcCommandWriteRam;
    Packet.WriteCount = 2;
    Packet.ReadCount = 0;
    Packet.Data[0] = Offset;
    Packet.Data[1] = Value;
    if (!EFI_ERROR(EcMailboxTransact(&Packet))) {
      return;
    }
    SmmIoWrite8(PostCodePort, Attempt);
  }
}
