// The boot-services half of the Framework SMM bridge: the Framework SMM
// base protocol in the boot-services database, whose Register hands an
// image to the SMM half through SMM communication, and the mirror of the
// announce list. Its state is one static record.
#pragma once

#include "../uefi/FrameworkSmm.h"
#include "../uefi/PiSmm.h"
#include "BridgeCommon.h"

struct DXE_BRIDGE_STATE {
  EFI_BOOT_SERVICES *BootServices;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication;
  EFI_SMM_BASE_PROTOCOL SmmBase;
  EFI_HANDLE SmmBaseHandle;
  EFI_HANDLE MarkerHandle; // holds the mirrored GUIDs
  UINT64 Mirrored;         // presence bits already mirrored
  EFI_EVENT DispatchEvent;
};
extern DXE_BRIDGE_STATE DxeBridge;

extern "C" EFI_STATUS EFIAPI DxeBridgeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Sends one message (Function, Data of DataSize bytes) to the SMM half and
// copies the first AnswerSize bytes of the message's Data, as the SMM half
// left them, to Answer. Returns Communicate's error, or the message's Status.
EFI_STATUS DxeBridgeSend(UINT64 Function, const VOID *Data, UINTN DataSize, VOID *Answer, UINTN AnswerSize);
// Asks the SMM half which announced GUIDs are present in SMM and installs
// each one not yet mirrored, as a marker interface, in the boot-services
// database.
VOID DxeBridgeMirror(VOID);
