// SMBus transactions through the EC's SMBus host registers in EC RAM
// (0x50..0x74), each register access one EC RAM exchange.
#pragma once

#include "../include/EcSmmProtocol.h"
#include "WaitBudgets.h"

// Writes Address to 0x52, Command to 0x53 and 0 to the status 0x51, runs the
// transaction that Protocol's low seven bits name (bit 7, the PEC request,
// goes to the EC as it is), and returns the status byte read from 0x51
// afterwards. An unknown protocol code runs no transaction. A write type with
// a null Data (but for an empty block) runs none either; a read type with a
// null Data is started but not waited for. Data gets the result of a read
// only if the EC finishes in time: one byte, a word low byte first, or a
// block of at most Length bytes (the EC's count, capped). A block over 32
// bytes runs no transaction.
UINT8 EFIAPI SmbusExecute(EC_SMM_PROTOCOL *This, UINT8 Address, UINT8 Protocol, UINT8 Command, UINT8 Length,
                          VOID *Data);

// TRUE once the EC has cleared the protocol register 0x50, polled after each
// 1 ms stall; FALSE after SmbusWaitPolls polls.
BOOLEAN SmbusWaitDone(VOID);
// The transactions, data and count registers first, the protocol register
// last (that write starts the EC). Each write waits for the end; each read
// with a non-null Data waits and, if the EC finished, stores its result.
VOID SmbusWriteByte(UINT8 Protocol, UINT8 Value);
VOID SmbusReadByte(UINT8 Protocol, UINT8 *Data);
VOID SmbusWriteWord(UINT8 Protocol, UINT16 Value);
VOID SmbusReadWord(UINT8 Protocol, UINT8 *Data);
VOID SmbusWriteBlock(UINT8 Protocol, UINT8 Length, const UINT8 *Data);
VOID SmbusReadBlock(UINT8 Protocol, UINT8 Length, UINT8 *Data);

// By default 100 polls of 1 ms (build settings).
constexpr UINT32 SmbusWaitPolls = ECSMM_SMBUS_WAIT_POLLS;
constexpr UINTN SmbusPollStallUs = ECSMM_SMBUS_POLL_STALL_US;
