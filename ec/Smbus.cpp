// SMBus through the EC: every register access is one EC RAM exchange, in the
// order the EC's host controller expects (data, count, then protocol last).

#include "Smbus.h"

#include "../platform/PlatformAccess.h"
#include "EcMailbox.h"

BOOLEAN SmbusWaitDone(VOID) {
  for (UINT32 Poll = 0; Poll < SmbusWaitPolls; Poll++) {
    StallMicroseconds(SmbusPollStallUs);
    if (EcRamRead(EcRamSmbPrtcl) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Writing the protocol byte starts the transaction; the EC clears it when
// done. A read with nowhere to put its result is not waited for.
static BOOLEAN SmbusStart(UINT8 Protocol, BOOLEAN Wait) {
  EcRamWrite(EcRamSmbPrtcl, Protocol);
  return Wait && SmbusWaitDone();
}

VOID SmbusWriteByte(UINT8 Protocol, UINT8 Value) {
  EcRamWrite(EcRamSmbData, Value);
  SmbusStart(Protocol, TRUE);
}

VOID SmbusReadByte(UINT8 Protocol, UINT8 *Data) {
  if (SmbusStart(Protocol, Data != nullptr)) {
    Data[0] = EcRamRead(EcRamSmbData);
  }
}

VOID SmbusWriteWord(UINT8 Protocol, UINT16 Value) {
  EcRamWrite(EcRamSmbData, static_cast<UINT8>(Value));
  EcRamWrite(EcRamSmbData + 1, static_cast<UINT8>(Value >> 8));
  SmbusStart(Protocol, TRUE);
}

// The word at Data may be unaligned: it is moved as two bytes, low first.
VOID SmbusReadWord(UINT8 Protocol, UINT8 *Data) {
  if (SmbusStart(Protocol, Data != nullptr)) {
    const UINT8 Low = EcRamRead(EcRamSmbData);
    const UINT8 High = EcRamRead(EcRamSmbData + 1);
    const UINT16 Word = static_cast<UINT16>(High * 256 + Low);
    Data[0] = static_cast<UINT8>(Word);
    Data[1] = static_cast<UINT8>(Word >> 8);
  }
}

VOID SmbusWriteBlock(UINT8 Protocol, UINT8 Length, const UINT8 *Data) {
  if (Length > SmbMaxBlock) {
    return;
  }
  for (UINT8 I = 0; I < Length; I++) {
    EcRamWrite(static_cast<UINT8>(EcRamSmbData + I), Data[I]);
  }
  EcRamWrite(EcRamSmbBcnt, Length);
  SmbusStart(Protocol, TRUE);
}

VOID SmbusReadBlock(UINT8 Protocol, UINT8 Length, UINT8 *Data) {
  if (Length > SmbMaxBlock) {
    return;
  }
  if (SmbusStart(Protocol, Data != nullptr)) {
    UINT8 Count = EcRamRead(EcRamSmbBcnt);
    if (Count > Length) {
      Count = Length;
    }
    for (UINT8 I = 0; I < Count; I++) {
      Data[I] = EcRamRead(static_cast<UINT8>(EcRamSmbData + I));
    }
  }
}

UINT8 EFIAPI SmbusExecute(EC_SMM_PROTOCOL *This, UINT8 Address, UINT8 Protocol, UINT8 Command, UINT8 Length,
                          VOID *Data) {
  (VOID) This;
  EcRamWrite(EcRamSmbAddr, Address);
  EcRamWrite(EcRamSmbCmd, Command);
  EcRamWrite(EcRamSmbSts, 0);

  UINT8 *Bytes = static_cast<UINT8 *>(Data);
  // The write types read Data; a null pointer from another driver starts no
  // transaction rather than being dereferenced.
  switch (Protocol & SmbProtocolCodeMask) {
  case SmbProtocolWriteByte:
    if (Bytes != nullptr) {
      SmbusWriteByte(Protocol, Bytes[0]);
    }
    break;
  case SmbProtocolReadByte:
    SmbusReadByte(Protocol, Bytes);
    break;
  case SmbProtocolWriteWord:
    if (Bytes != nullptr) {
      SmbusWriteWord(Protocol, static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)));
    }
    break;
  case SmbProtocolReadWord:
    SmbusReadWord(Protocol, Bytes);
    break;
  case SmbProtocolWriteBlock:
    if (Bytes != nullptr || Length == 0) {
      SmbusWriteBlock(Protocol, Length, Bytes);
    }
    break;
  case SmbProtocolReadBlock:
    SmbusReadBlock(Protocol, Length, Bytes);
    break;
  default:
    break;
  }
  return EcRamRead(EcRamSmbSts);
}
