// The EC mailbox: a transaction engine over the EC's host interfaces, and
// EC RAM byte access through it on the second interface (0x6C/0x68).
#pragma once

#include "../uefi/UefiBase.h"
#include "EcMap.h"

struct EC_MAILBOX_PACKET {
  UINT16 CommandPort;
  UINT8 Command;
  UINT8 WriteCount;
  UINT16 ReadCount;
  UINT8 Data[EcMailboxDataSize];
};

enum EC_MAILBOX_STATE {
  MailboxStart,
  MailboxWriting,
  MailboxReading,
  MailboxInputTimeout,
  MailboxOutputTimeout,
  MailboxProtocolError,
  MailboxDone,
};

// Wait budget per byte moved: 20000 polls with a 30 us stall each.
constexpr UINT32 MailboxWaitBudget = 20000;
constexpr UINTN MailboxPollStallUs = 30;
// Stale bytes drained before the command, at most; see EcMailboxTransact.
constexpr UINT32 MailboxDrainLimit = 64;
constexpr UINT8 EcRamAttempts = 3;

EFI_STATUS EcMailboxTransact(EC_MAILBOX_PACKET *Packet);
UINT8 EcRamRead(UINT8 Offset);
VOID EcRamWrite(UINT8 Offset, UINT8 Value);
