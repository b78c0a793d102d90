// The EC's host interfaces at byte level: the mailbox transaction engine,
// the one retry policy of every engine exchange, EC RAM byte access through
// the engine on the second interface (0x6C/0x68), and the polling routines
// of the primary (ACPI) interface (0x66/0x62).
#pragma once

#include "../uefi/UefiBase.h"
#include "EcMap.h"
#include "WaitBudgets.h"

// One exchange: a command byte to CommandPort, WriteCount bytes of Data to
// the data port four below it, then up to ReadCount reply bytes into Data.
struct EC_MAILBOX_PACKET {
  UINT16 CommandPort;
  UINT8 Command;
  UINT8 WriteCount;
  UINT16 ReadCount; // expected reply bytes going in (0: none), received coming out
  UINT8 Data[EcMailboxDataSize];
};

// Wait budget per byte moved: polls with a stall each (by default 20000 of
// 30 us; build settings).
constexpr UINT32 MailboxWaitBudget = ECSMM_MAILBOX_WAIT_POLLS;
constexpr UINTN MailboxPollStallUs = ECSMM_MAILBOX_POLL_STALL_US;
// Stale bytes a drain reads at most, twice the largest reply. A drain has
// no wait budget, so a status that always shows OBF (a port reading 0xFF)
// would otherwise hold the processor. The engine then takes the EC as
// broken; the ACPI drain goes on and leaves it to its bounded waits.
constexpr UINT32 EcDrainLimit = 64;
// Attempts of one exchange before its caller gives up (by default 3).
constexpr UINT8 EcMailboxAttempts = ECSMM_MAILBOX_ATTEMPTS;

// Runs one exchange on the processor's own port instructions. Port 0x64,
// 0x66 or 0x6C; another port, or WriteCount above 32, is refused before any
// access with EFI_DEVICE_ERROR and the packet untouched. Stale reply bytes
// are drained first. A byte from the EC while writing, or more than
// EcDrainLimit stale ones, gives EFI_DEVICE_ERROR; a wait budget run out
// gives EFI_TIMEOUT. With ReadCount 0 the exchange ends as soon as its last
// byte is written; with ReadCount above 32 it ends, with success, at a 33rd
// reply byte, which is dropped.
EFI_STATUS EcMailboxTransact(EC_MAILBOX_PACKET *Packet);

// The engine's states, and the step: for a state and the status read in it,
// the state it goes to and the action it calls for. Final states take no
// step. The engine's loop performs the action, and the counts it keeps (bytes
// moved, stale bytes, wait budgets) may end a phase or the exchange early.
enum EC_MAILBOX_STATE {
  MailboxStart, // draining stale bytes, then sending the command
  MailboxWriting,
  MailboxReading,
  MailboxInputTimeout,
  MailboxOutputTimeout,
  MailboxProtocolError,
  MailboxDone,
};
enum EC_MAILBOX_ACTION {
  MailboxNoAction,
  MailboxDrainByte,   // read the data port, a stale byte counted against EcDrainLimit
  MailboxDropByte,    // read the data port, the byte dropped
  MailboxSendCommand, // the command to the command port
  MailboxSendData,    // the next request byte to the data port
  MailboxTakeByte,    // read the data port into the reply
  MailboxWaitInput,   // one stall, counted against the input budget after it
  MailboxWaitOutput,  // one stall, counted against the output budget before it
};
struct EC_MAILBOX_MOVE {
  EC_MAILBOX_STATE Next;
  EC_MAILBOX_ACTION Action;
};
EC_MAILBOX_MOVE EcMailboxStep(EC_MAILBOX_STATE State, UINT8 Status);

// The POST code written after a failed attempt: the attempt number (0, 1,
// 2), or PostCodeRawCommandFailed.
enum EC_MAILBOX_FAILURE_POST {
  MailboxPostAttemptNumber,
  MailboxPostRawCommandFailed,
};
constexpr UINT8 PostCodeRawCommandFailed = 0xCC;

// Runs the exchange in Packet up to EcMailboxAttempts times, with a POST
// code after each failed one. Every attempt sends the request as first
// given: a failed attempt's reply bytes in Data do not change it. Returns the
// last attempt's status; on success ReadCount and Data[0..ReadCount) are its
// reply.
EFI_STATUS EcMailboxTransactRetried(EC_MAILBOX_PACKET *Packet, EC_MAILBOX_FAILURE_POST Post);

// One EC RAM byte by command 0xB7 / 0xB1 on the second interface, retried as
// above. A read that fails every attempt yields 0; a failed write is lost.
UINT8 EcRamRead(UINT8 Offset);
// The same read, for a caller that must not take a failure for a value:
// FALSE after every attempt failed, with *Value then set to 0.
BOOLEAN EcRamTryRead(UINT8 Offset, UINT8 *Value);
VOID EcRamWrite(UINT8 Offset, UINT8 Value);

// The primary interface's port routines, through SmmIo. Each returns when
// its condition holds or its poll count runs out, without saying which.
constexpr UINT32 AcpiEcWaitPolls = ECSMM_ACPI_WAIT_POLLS; // by default 33
constexpr UINTN AcpiEcPollStallUs = 30;
// Reads the data port while OBF shows, at most EcDrainLimit bytes.
VOID DrainOutputBuffer(UINT16 StatusPort, UINT16 DataPort);
VOID WaitInputBufferEmpty(UINT16 StatusPort);
VOID WaitOutputBufferFull(UINT16 StatusPort);
