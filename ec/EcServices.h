// The EC services protocol instance, its members, and the query-event data
// that two of them manage. Each member ignores This.
#pragma once

#include "../include/EcSmmProtocol.h"
#include "EcMap.h"

extern EC_SMM_PROTOCOL EcSmmProtocolInstance;
// One handler per event 0x10..0x7F, by (Event - QueryEventFirst); never null
// once the start-up has filled it.
extern QUERY_HANDLER QueryHandlerTable[QueryEventCount];
// One enable bit per event number, bit (Event & 7) of byte (Event >> 3), as
// last written to EC RAM 0x10..0x1F or about to be.
extern UINT8 QueryEnableMask[QueryEnableMaskBytes];

// The only event numbers the table and the mask serve.
inline bool QueryEventInRange(UINT8 Event) { return Event >= QueryEventFirst && Event <= QueryEventLast; }

VOID EFIAPI NullQueryHandler(VOID);
// What slots 5 to 7 hold: the null handler's counterpart with the slots' own
// signature, so that a call through a slot calls a function of its type.
VOID EFIAPI EcSmmReserved(EC_SMM_PROTOCOL *This);

// One EC RAM byte, as EcRamRead and EcRamWrite: a read that fails every
// attempt yields 0.
UINT8 EFIAPI EcSmmReadRam(EC_SMM_PROTOCOL *This, UINT8 Offset);
VOID EFIAPI EcSmmWriteRam(EC_SMM_PROTOCOL *This, UINT8 Offset, UINT8 Value);
// Fetches one query event over the primary interface into *Event (if not
// null). Always TRUE: when the EC does not answer, the byte read is stored
// all the same.
BOOLEAN EFIAPI GetQueryEvent(EC_SMM_PROTOCOL *This, UINT8 *Event);
// Buffer[0] selects the block; its 16 bytes come back in Buffer[1..16],
// read 10 ms after the selector is written. A null Buffer does nothing.
VOID EFIAPI ReadSelectedBlock(EC_SMM_PROTOCOL *This, UINT8 *Buffer);
// Sets the event's handler (a null Handler means NullQueryHandler) and its
// enable bit (set with a handler, clear without); with UpdateEc the mask byte
// goes to EC RAM as well. FALSE, with nothing changed, outside 0x10..0x7F.
BOOLEAN EFIAPI SetQueryHandler(EC_SMM_PROTOCOL *This, UINT8 Event, QUERY_HANDLER Handler, BOOLEAN UpdateEc);
// Sets or clears the event's enable bit and always writes its mask byte to
// EC RAM; outside 0x10..0x7F nothing happens.
VOID EFIAPI SetQueryEnable(EC_SMM_PROTOCOL *This, UINT8 Event, BOOLEAN Enable);
// Sends Command and up to 32 bytes of Data on the primary interface through
// the mailbox engine, with the engine's retries. A DataCount above 32 is cut
// to 32: the first 32 bytes are sent (where SmbusWriteBlock refuses a block
// over 32 and sends nothing). No reply bytes are asked
// for: on success *ResponseCount (if not null) is 0 and ResponseData is not
// written; on failure neither is written.
VOID EFIAPI SendCommand(EC_SMM_PROTOCOL *This, UINT8 Command, UINT8 DataCount, UINT8 *Data, UINT8 *ResponseCount,
                        UINT8 *ResponseData);

constexpr UINTN SelectedBlockSettleUs = 10000;
constexpr UINTN SelectedBlockSize = 16;

// Fills the thirteen slots in slot order.
VOID EcSmmFillProtocol(EC_SMM_PROTOCOL *Protocol);
