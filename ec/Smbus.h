// SMBus transactions through the EC's SMBus host registers in EC RAM.
#pragma once

#include "../include/EcSmmProtocol.h"

UINT8 EFIAPI SmbusExecute(EC_SMM_PROTOCOL *This, UINT8 Address, UINT8 Protocol, UINT8 Command, UINT8 Length,
                          VOID *Data);
BOOLEAN SmbusWaitDone(VOID);
VOID SmbusWriteByte(UINT8 Protocol, UINT8 Value);
VOID SmbusReadByte(UINT8 Protocol, UINT8 *Data);
VOID SmbusWriteWord(UINT8 Protocol, UINT16 Value);
VOID SmbusReadWord(UINT8 Protocol, UINT8 *Data);
VOID SmbusWriteBlock(UINT8 Protocol, UINT8 Length, const UINT8 *Data);
VOID SmbusReadBlock(UINT8 Protocol, UINT8 Length, UINT8 *Data);

constexpr UINT32 SmbusWaitPolls = 100;
constexpr UINTN SmbusPollStallUs = 1000;
