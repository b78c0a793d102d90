// The EC services protocol instance, its members, and the query-event data
// that two of them manage.
#pragma once

#include "../include/EcSmmProtocol.h"
#include "EcMap.h"

extern EC_SMM_PROTOCOL EcSmmProtocolInstance;
extern QUERY_HANDLER QueryHandlerTable[QueryEventCount];
extern UINT8 QueryEnableMask[QueryEnableMaskBytes];

VOID EFIAPI NullQueryHandler(VOID);

UINT8 EFIAPI EcSmmReadRam(EC_SMM_PROTOCOL *This, UINT8 Offset);
VOID EFIAPI EcSmmWriteRam(EC_SMM_PROTOCOL *This, UINT8 Offset, UINT8 Value);
BOOLEAN EFIAPI GetQueryEvent(EC_SMM_PROTOCOL *This, UINT8 *Event);
VOID EFIAPI ReadSelectedBlock(EC_SMM_PROTOCOL *This, UINT8 *Buffer);
BOOLEAN EFIAPI SetQueryHandler(EC_SMM_PROTOCOL *This, UINT8 Event, QUERY_HANDLER Handler, BOOLEAN UpdateEc);
VOID EFIAPI SetQueryEnable(EC_SMM_PROTOCOL *This, UINT8 Event, BOOLEAN Enable);
VOID EFIAPI SendCommand(EC_SMM_PROTOCOL *This, UINT8 Command, UINT8 DataCount, UINT8 *Data, UINT8 *ResponseCount,
                        UINT8 *ResponseData);

// The primary interface's port routines, used by GetQueryEvent.
VOID DrainOutputBuffer(UINT16 StatusPort, UINT16 DataPort);
VOID WaitInputBufferEmpty(UINT16 StatusPort);
VOID WaitOutputBufferFull(UINT16 StatusPort);

constexpr UINT32 AcpiEcWaitPolls = 33;
constexpr UINTN AcpiEcPollStallUs = 30;
// Bytes DrainOutputBuffer discards at most; see there.
constexpr UINT32 AcpiEcDrainLimit = 64;
constexpr UINTN SelectedBlockSettleUs = 10000;
constexpr UINTN SelectedBlockSize = 16;
constexpr UINT8 SendCommandAttempts = 3;

// Fills the thirteen slots in slot order.
VOID EcSmmFillProtocol(EC_SMM_PROTOCOL *Protocol);
