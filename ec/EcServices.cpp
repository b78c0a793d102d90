// The members of EC_SMM_PROTOCOL and the query-event data they manage.

#include "EcServices.h"

#include "../platform/PlatformAccess.h"
#include "EcMailbox.h"
#include "Smbus.h"

EC_SMM_PROTOCOL EcSmmProtocolInstance;
QUERY_HANDLER QueryHandlerTable[QueryEventCount];
UINT8 QueryEnableMask[QueryEnableMaskBytes];

VOID EFIAPI NullQueryHandler(VOID) {}

VOID EFIAPI EcSmmReserved(EC_SMM_PROTOCOL *This) { (VOID) This; }

UINT8 EFIAPI EcSmmReadRam(EC_SMM_PROTOCOL *This, UINT8 Offset) {
  (VOID) This;
  return EcRamRead(Offset);
}

VOID EFIAPI EcSmmWriteRam(EC_SMM_PROTOCOL *This, UINT8 Offset, UINT8 Value) {
  (VOID) This;
  EcRamWrite(Offset, Value);
}

BOOLEAN EFIAPI GetQueryEvent(EC_SMM_PROTOCOL *This, UINT8 *Event) {
  (VOID) This;
  DrainOutputBuffer(EcAcpiCommandPort, EcAcpiDataPort);
  WaitInputBufferEmpty(EcAcpiCommandPort);
  SmmIoWrite8(EcAcpiCommandPort, EcCommandQuery);
  WaitOutputBufferFull(EcAcpiCommandPort);
  const UINT8 Byte = SmmIoRead8(EcAcpiDataPort);
  if (Event != nullptr) {
    *Event = Byte;
  }
  return TRUE;
}

VOID EFIAPI ReadSelectedBlock(EC_SMM_PROTOCOL *This, UINT8 *Buffer) {
  (VOID) This;
  if (Buffer == nullptr) {
    return;
  }
  EcRamWrite(EcRamBlockSelector, Buffer[0]);
  StallMicroseconds(SelectedBlockSettleUs);
  for (UINTN I = 0; I < SelectedBlockSize; I++) {
    Buffer[1 + I] = EcRamRead(static_cast<UINT8>(EcRamSelectedBlock + I));
  }
}

BOOLEAN EFIAPI SetQueryHandler(EC_SMM_PROTOCOL *This, UINT8 Event, QUERY_HANDLER Handler, BOOLEAN UpdateEc) {
  (VOID) This;
  if (!QueryEventInRange(Event)) {
    return FALSE;
  }
  const UINT8 Byte = static_cast<UINT8>(Event >> 3);
  const UINT8 Bit = static_cast<UINT8>(1u << (Event & 7));
  if (Handler != nullptr) {
    QueryHandlerTable[Event - QueryEventFirst] = Handler;
    QueryEnableMask[Byte] = static_cast<UINT8>(QueryEnableMask[Byte] | Bit);
  } else {
    QueryHandlerTable[Event - QueryEventFirst] = NullQueryHandler;
    QueryEnableMask[Byte] = static_cast<UINT8>(QueryEnableMask[Byte] & ~Bit);
  }
  if (UpdateEc != 0) {
    EcRamWrite(static_cast<UINT8>(EcRamQueryMaskBase + Byte), QueryEnableMask[Byte]);
  }
  return TRUE;
}

VOID EFIAPI SetQueryEnable(EC_SMM_PROTOCOL *This, UINT8 Event, BOOLEAN Enable) {
  (VOID) This;
  if (!QueryEventInRange(Event)) {
    return;
  }
  const UINT8 Byte = static_cast<UINT8>(Event >> 3);
  const UINT8 Bit = static_cast<UINT8>(1u << (Event & 7));
  QueryEnableMask[Byte] = static_cast<UINT8>(QueryEnableMask[Byte] & ~Bit);
  if (Enable != 0) {
    QueryEnableMask[Byte] = static_cast<UINT8>(QueryEnableMask[Byte] | Bit);
  }
  EcRamWrite(static_cast<UINT8>(EcRamQueryMaskBase + Byte), QueryEnableMask[Byte]);
}

// No response bytes are ever asked for (ReadCount 0), so a successful call
// reports a count of 0 and leaves ResponseData alone. Pointers from another
// driver are not trusted: with data to send but no Data nothing is sent, and
// a null ResponseCount is not written.
VOID EFIAPI SendCommand(EC_SMM_PROTOCOL *This, UINT8 Command, UINT8 DataCount, UINT8 *Data, UINT8 *ResponseCount,
                        UINT8 *ResponseData) {
  (VOID) This;
  const UINT8 Count = DataCount > EcMailboxDataSize ? static_cast<UINT8>(EcMailboxDataSize) : DataCount;
  if (Count != 0 && Data == nullptr) {
    return;
  }
  EC_MAILBOX_PACKET Packet = {};
  Packet.CommandPort = EcAcpiCommandPort;
  Packet.Command = Command;
  Packet.WriteCount = Count;
  Packet.ReadCount = 0;
  for (UINT8 I = 0; I < Count; I++) {
    Packet.Data[I] = Data[I];
  }
  if (EFI_ERROR(EcMailboxTransactRetried(&Packet, MailboxPostRawCommandFailed))) {
    return;
  }
  for (UINT16 I = 0; I < Packet.ReadCount && ResponseData != nullptr; I++) {
    ResponseData[I] = Packet.Data[I];
  }
  if (ResponseCount != nullptr) {
    *ResponseCount = static_cast<UINT8>(Packet.ReadCount);
  }
}

VOID EcSmmFillProtocol(EC_SMM_PROTOCOL *Protocol) {
  Protocol->ReadRam = EcSmmReadRam;
  Protocol->WriteRam = EcSmmWriteRam;
  Protocol->ReadRamAlt = EcSmmReadRam;
  Protocol->WriteRamAlt = EcSmmWriteRam;
  Protocol->SmbusExecute = SmbusExecute;
  Protocol->Reserved5 = EcSmmReserved;
  Protocol->Reserved6 = EcSmmReserved;
  Protocol->Reserved7 = EcSmmReserved;
  Protocol->GetQueryEvent = GetQueryEvent;
  Protocol->ReadSelectedBlock = ReadSelectedBlock;
  Protocol->SetQueryHandler = SetQueryHandler;
  Protocol->SetQueryEnable = SetQueryEnable;
  Protocol->SendCommand = SendCommand;
}
