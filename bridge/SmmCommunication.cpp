// The SMM half's communication handler. The buffer comes from outside
// SMRAM and may change under it: its size and the header's fields are read
// once, and a buffer that reaches into SMRAM is refused before anything in
// it is read.

#include "SmmBridge.h"

BOOLEAN SmmBridgeOverlapsSmram(UINTN Address, UINTN Size) {
  if (Size == 0) {
    return FALSE;
  }
  if (Address + Size < Address) {
    return TRUE;
  }
  for (UINTN I = 0; I < SmmBridge.SmramRangeCount; I++) {
    const UINT64 Start = SmmBridge.SmramRanges[I].CpuStart;
    const UINT64 End = Start + SmmBridge.SmramRanges[I].PhysicalSize;
    if (Address < End && Start < Address + Size) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT64 SmmBridgePresence(VOID) {
  UINT64 Bits = 0;
  for (UINTN I = 0; I < BridgeAnnounceCount; I++) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(SmmBridge.PiSmst->SmmLocateProtocol(&BridgeAnnounceList[I], nullptr, &Interface)) &&
        Interface != nullptr) {
      Bits |= 1ULL << I;
    }
  }
  return Bits;
}

static VOID Store64(volatile UINT8 *Data, UINT64 Value) {
  for (UINTN I = 0; I < 8; I++) {
    Data[I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

EFI_STATUS EFIAPI SmmBridgeCommunicationHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Size = *CommBufferSize;
  if (SmmBridgeOverlapsSmram(reinterpret_cast<UINTN>(CommBuffer), Size)) {
    return EFI_ACCESS_DENIED;
  }
  if (Size < FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Message = static_cast<volatile FRAMEWORK_SMM_BRIDGE_MESSAGE *>(CommBuffer);
  const UINT64 Function = Message->Function;
  const UINT64 DataSize = Message->DataSize;
  if (DataSize > Size - FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  volatile UINT8 *Data = static_cast<UINT8 *>(CommBuffer) + FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE;

  SmmBridgeUnhookClosedEvents();
  SmmBridgeRefreshFrameworkTable();
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (Function == FrameworkSmmBridgeRegister) {
    EFI_HANDLE Handle = nullptr;
    BOOLEAN Started = FALSE;
    Status = SmmBridgeHostImage(const_cast<const UINT8 *>(Data), DataSize, &Handle, &Started);
    if (Started && DataSize >= 8) {
      Store64(Data, reinterpret_cast<UINTN>(Handle));
    }
  } else if (Function == FrameworkSmmBridgeQuery) {
    Status = EFI_BUFFER_TOO_SMALL;
    if (DataSize >= 8) {
      Store64(Data, SmmBridgePresence());
      Status = EFI_SUCCESS;
    }
    if (DataSize >= 16) {
      Store64(Data + 8, reinterpret_cast<UINTN>(&SmmBridge.FrameworkSmst));
    }
  }
  Message->Status = Status;
  SmmBridgeUnhookClosedEvents();
  return EFI_SUCCESS;
}
