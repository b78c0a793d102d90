// The marker SMM driver of the SMM firmware image's boot test: a file of
// type SMM that ecsmm-ovmf inserts into the DXE volume. When the SMM core
// dispatches it (its SMM dependency expression is TRUE), it registers a
// communication handler that answers where it runs and how often it was
// called, which the boot application asks: an inserted SMM file runs in
// SMRAM.

#include "tests/smm/BootMarker.h"
#include "uefi/PiSmm.h"

namespace {

UINT64 Calls;
UINT64 EntryInSmram;

// The SMM core has refused a communication buffer that overlaps SMRAM
// before it calls a handler; the message must hold the reply.
EFI_STATUS EFIAPI Handler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr ||
      *CommBufferSize < sizeof(smmtest::SMM_BOOT_MARKER_REPLY)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Reply = static_cast<smmtest::SMM_BOOT_MARKER_REPLY *>(CommBuffer);
  Reply->Signature = smmtest::SmmBootMarkerSignature;
  Reply->HandlerAddress = reinterpret_cast<UINT64>(&Handler);
  Reply->Calls = ++Calls;
  Reply->EntryInSmram = EntryInSmram;
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE, EFI_SYSTEM_TABLE *Table) {
  EFI_GUID Base2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(Table->BootServices->LocateProtocol(&Base2Guid, nullptr, &Interface)) || Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  const auto *Base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
  BOOLEAN InSmram = FALSE;
  EFI_SMM_SYSTEM_TABLE2 *Smst2 = nullptr;
  if (EFI_ERROR(Base2->InSmm(Base2, &InSmram)) || EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst2)) ||
      Smst2 == nullptr) {
    return EFI_NOT_FOUND;
  }
  EntryInSmram = InSmram;
  const EFI_GUID HandlerGuid = SMM_BOOT_MARKER_HANDLER_GUID;
  EFI_HANDLE Dispatch = nullptr;
  return Smst2->SmiHandlerRegister(Handler, &HandlerGuid, &Dispatch);
}
