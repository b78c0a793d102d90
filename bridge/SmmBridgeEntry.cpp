// The SMM half's entry point, run by the PI SMM core with the UEFI system
// table: it finds the PI SMM system table through EFI_SMM_BASE2_PROTOCOL and
// the SMRAM ranges through EFI_SMM_ACCESS2_PROTOCOL, fills the Framework
// tables, registers the communication handler, watches for the PI
// dispatchers, the PI variable service and SMM ready-to-lock, and installs
// the Framework SMM base protocol in SMM's database. A failure undoes what it did: the core
// unloads a driver whose entry point fails.

#include "SmmBridge.h"

SMM_BRIDGE_STATE SmmBridge;

static EFI_GUID SmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
static EFI_GUID SmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
static EFI_GUID FrameworkSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
static EFI_GUID CommunicationGuid = FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID;

struct SMM_BRIDGE_WATCH {
  EFI_GUID Protocol;
  EFI_SMM_NOTIFY_FN Notify;
};
static SMM_BRIDGE_WATCH Watches[] = {
    {EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID, SmmBridgePiSwDispatchNotify},
    {EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID, SmmBridgePiGpiDispatchNotify},
    {EFI_SMM_VARIABLE_PROTOCOL_GUID, SmmBridgePiVariableNotify},
    {EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, SmmBridgeReadyToLockNotify},
};
constexpr UINTN WatchCount = sizeof(Watches) / sizeof(Watches[0]);

static EFI_STATUS ReadSmramRanges(EFI_BOOT_SERVICES *BootServices) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&SmmAccess2Guid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(Interface);
  UINTN MapSize = sizeof(SmmBridge.SmramRanges);
  Status = Access->GetCapabilities(Access, &MapSize, SmmBridge.SmramRanges);
  if (EFI_ERROR(Status)) {
    return Status == EFI_BUFFER_TOO_SMALL ? EFI_OUT_OF_RESOURCES : Status;
  }
  // Without a range the handler could not tell SMRAM from the rest.
  SmmBridge.SmramRangeCount = MapSize / sizeof(EFI_SMRAM_DESCRIPTOR);
  if (SmmBridge.SmramRangeCount == 0 || SmmBridge.SmramRangeCount > SmmBridgeMaxSmramRanges) {
    SmmBridge.SmramRangeCount = 0;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS FindPiSmst(EFI_BOOT_SERVICES *BootServices) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&SmmBase2Guid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *Base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = Base2->GetSmstLocation(Base2, &Smst);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Smst == nullptr) {
    return EFI_NOT_FOUND;
  }
  SmmBridge.PiSmst = Smst;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI SmmBridgeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_STATUS Status = FindPiSmst(BootServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ReadSmramRanges(BootServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SmmBridge.ImageHandle = ImageHandle;
  SmmBridgeFillFrameworkTable();
  SmmBridgeFillHostedSystemTable();

  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  EFI_HANDLE Dispatch = nullptr;
  Status = Pi->SmiHandlerRegister(SmmBridgeCommunicationHandler, &CommunicationGuid, &Dispatch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Registrations[WatchCount] = {};
  UINTN Watched = 0;
  for (; Watched < WatchCount; Watched++) {
    Status = Pi->SmmRegisterProtocolNotify(&Watches[Watched].Protocol, Watches[Watched].Notify,
                                           &Registrations[Watched]);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  EFI_HANDLE BaseHandle = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = Pi->SmmInstallProtocolInterface(&BaseHandle, &FrameworkSmmBaseGuid, EFI_NATIVE_INTERFACE,
                                             &SmmBridge.FrameworkSmmBase);
  }
  if (EFI_ERROR(Status)) {
    for (UINTN I = 0; I < Watched; I++) {
      Pi->SmmRegisterProtocolNotify(&Watches[I].Protocol, nullptr, &Registrations[I]);
    }
    Pi->SmiHandlerUnRegister(Dispatch);
    return Status;
  }
  // What is there already is taken now; the notifications bring the rest.
  for (UINTN I = 0; I < WatchCount; I++) {
    Watches[I].Notify(&Watches[I].Protocol, nullptr, nullptr);
  }
  return EFI_SUCCESS;
}
