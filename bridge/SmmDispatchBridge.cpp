// The Framework software and GPI SMI dispatch protocols over the PI
// dispatch 2 protocols: each Framework registration is a record holding the
// Framework callback and the PI registration made for it with a thunk; the
// thunk finds the record by the PI handle and calls the callback as the
// Framework calls it, with the record as its handle.

#include "SmmBridge.h"

static EFI_GUID FrameworkSwDispatchGuid = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
static EFI_GUID FrameworkGpiDispatchGuid = EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID;

static SMM_BRIDGE_DISPATCH_RECORD *NewRecord(SMM_BRIDGE_DISPATCH_RECORD *Records) {
  for (UINTN I = 0; I < SmmBridgeMaxDispatchRecords; I++) {
    if (!Records[I].InUse) {
      return &Records[I];
    }
  }
  return nullptr;
}

static SMM_BRIDGE_DISPATCH_RECORD *RecordOfPiHandle(SMM_BRIDGE_DISPATCH_RECORD *Records, EFI_HANDLE PiHandle) {
  for (UINTN I = 0; I < SmmBridgeMaxDispatchRecords; I++) {
    if (Records[I].InUse && Records[I].PiHandle == PiHandle) {
      return &Records[I];
    }
  }
  return nullptr;
}

// A Framework handle names a record in use, or nothing.
static SMM_BRIDGE_DISPATCH_RECORD *RecordOfHandle(SMM_BRIDGE_DISPATCH_RECORD *Records, EFI_HANDLE Handle) {
  for (UINTN I = 0; I < SmmBridgeMaxDispatchRecords; I++) {
    if (Records[I].InUse && Handle == static_cast<EFI_HANDLE>(&Records[I])) {
      return &Records[I];
    }
  }
  return nullptr;
}

// ------------------------------------------------------------ software SMI
static EFI_STATUS EFIAPI SwThunk(EFI_HANDLE DispatchHandle, const VOID *, VOID *, UINTN *) {
  SMM_BRIDGE_DISPATCH_RECORD *Record = RecordOfPiHandle(SmmBridge.SwRecords, DispatchHandle);
  if (Record == nullptr) {
    return EFI_SUCCESS;
  }
  SmmBridgeUnhookClosedEvents();
  SmmBridgeRefreshFrameworkTable();
  Record->Context = Record->Value;
  reinterpret_cast<EFI_SMM_SW_DISPATCH>(Record->Function)(
      static_cast<EFI_HANDLE>(Record), reinterpret_cast<EFI_SMM_SW_DISPATCH_CONTEXT *>(&Record->Context));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FrameworkSwRegister(EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_SMM_SW_DISPATCH DispatchFunction,
                                             EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext,
                                             EFI_HANDLE *DispatchHandle) {
  if (DispatchFunction == nullptr || DispatchContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SMM_BRIDGE_DISPATCH_RECORD *Record = NewRecord(SmmBridge.SwRecords);
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SMM_SW_REGISTER_CONTEXT PiContext;
  PiContext.SwSmiInputValue = DispatchContext->SwSmiInputValue;
  EFI_HANDLE PiHandle = nullptr;
  const EFI_SMM_SW_DISPATCH2_PROTOCOL *Pi = SmmBridge.PiSwDispatch;
  const EFI_STATUS Status = Pi->Register(Pi, SwThunk, &PiContext, &PiHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A PI dispatcher may choose the value itself; the caller learns it.
  DispatchContext->SwSmiInputValue = PiContext.SwSmiInputValue;
  Record->InUse = TRUE;
  Record->Function = reinterpret_cast<VOID *>(DispatchFunction);
  Record->Value = PiContext.SwSmiInputValue;
  Record->PiHandle = PiHandle;
  *DispatchHandle = static_cast<EFI_HANDLE>(Record);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FrameworkSwUnRegister(EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_HANDLE DispatchHandle) {
  SMM_BRIDGE_DISPATCH_RECORD *Record = RecordOfHandle(SmmBridge.SwRecords, DispatchHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_SMM_SW_DISPATCH2_PROTOCOL *Pi = SmmBridge.PiSwDispatch;
  const EFI_STATUS Status = Pi->UnRegister(Pi, Record->PiHandle);
  if (!EFI_ERROR(Status)) {
    Record->InUse = FALSE;
  }
  return Status;
}

EFI_STATUS EFIAPI SmmBridgePiSwDispatchNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (SmmBridge.PiSwDispatch != nullptr) {
    return EFI_SUCCESS;
  }
  static EFI_GUID PiSwDispatchGuid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(SmmBridge.PiSmst->SmmLocateProtocol(&PiSwDispatchGuid, nullptr, &Interface)) ||
      Interface == nullptr) {
    return EFI_SUCCESS;
  }
  SmmBridge.PiSwDispatch = static_cast<const EFI_SMM_SW_DISPATCH2_PROTOCOL *>(Interface);
  EFI_SMM_SW_DISPATCH_PROTOCOL *Framework = &SmmBridge.FrameworkSwDispatch;
  Framework->Register = FrameworkSwRegister;
  Framework->UnRegister = FrameworkSwUnRegister;
  Framework->MaximumSwiValue = SmmBridge.PiSwDispatch->MaximumSwiValue;
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = SmmBridge.PiSmst->SmmInstallProtocolInterface(&Handle, &FrameworkSwDispatchGuid,
                                                                          EFI_NATIVE_INTERFACE, Framework);
  if (EFI_ERROR(Status)) {
    SmmBridge.PiSwDispatch = nullptr;
  }
  return EFI_SUCCESS;
}

// ------------------------------------------------------------------- GPI
static EFI_STATUS EFIAPI GpiThunk(EFI_HANDLE DispatchHandle, const VOID *, VOID *, UINTN *) {
  SMM_BRIDGE_DISPATCH_RECORD *Record = RecordOfPiHandle(SmmBridge.GpiRecords, DispatchHandle);
  if (Record == nullptr) {
    return EFI_SUCCESS;
  }
  SmmBridgeUnhookClosedEvents();
  SmmBridgeRefreshFrameworkTable();
  Record->Context = Record->Value;
  reinterpret_cast<EFI_SMM_GPI_DISPATCH>(Record->Function)(
      static_cast<EFI_HANDLE>(Record), reinterpret_cast<EFI_SMM_GPI_DISPATCH_CONTEXT *>(&Record->Context));
  return EFI_SUCCESS;
}

// The GPI number passes unchanged: both sides name GPI[N] by N.
static EFI_STATUS EFIAPI FrameworkGpiRegister(EFI_SMM_GPI_DISPATCH_PROTOCOL *, EFI_SMM_GPI_DISPATCH DispatchFunction,
                                              EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext,
                                              EFI_HANDLE *DispatchHandle) {
  if (DispatchFunction == nullptr || DispatchContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SMM_BRIDGE_DISPATCH_RECORD *Record = NewRecord(SmmBridge.GpiRecords);
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SMM_GPI_REGISTER_CONTEXT PiContext;
  PiContext.GpiNum = DispatchContext->GpiNum;
  EFI_HANDLE PiHandle = nullptr;
  const EFI_SMM_GPI_DISPATCH2_PROTOCOL *Pi = SmmBridge.PiGpiDispatch;
  const EFI_STATUS Status = Pi->Register(Pi, GpiThunk, &PiContext, &PiHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->InUse = TRUE;
  Record->Function = reinterpret_cast<VOID *>(DispatchFunction);
  Record->Value = DispatchContext->GpiNum;
  Record->PiHandle = PiHandle;
  *DispatchHandle = static_cast<EFI_HANDLE>(Record);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FrameworkGpiUnRegister(EFI_SMM_GPI_DISPATCH_PROTOCOL *, EFI_HANDLE DispatchHandle) {
  SMM_BRIDGE_DISPATCH_RECORD *Record = RecordOfHandle(SmmBridge.GpiRecords, DispatchHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_SMM_GPI_DISPATCH2_PROTOCOL *Pi = SmmBridge.PiGpiDispatch;
  const EFI_STATUS Status = Pi->UnRegister(Pi, Record->PiHandle);
  if (!EFI_ERROR(Status)) {
    Record->InUse = FALSE;
  }
  return Status;
}

EFI_STATUS EFIAPI SmmBridgePiGpiDispatchNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (SmmBridge.PiGpiDispatch != nullptr) {
    return EFI_SUCCESS;
  }
  static EFI_GUID PiGpiDispatchGuid = EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(SmmBridge.PiSmst->SmmLocateProtocol(&PiGpiDispatchGuid, nullptr, &Interface)) ||
      Interface == nullptr) {
    return EFI_SUCCESS;
  }
  SmmBridge.PiGpiDispatch = static_cast<const EFI_SMM_GPI_DISPATCH2_PROTOCOL *>(Interface);
  EFI_SMM_GPI_DISPATCH_PROTOCOL *Framework = &SmmBridge.FrameworkGpiDispatch;
  Framework->Register = FrameworkGpiRegister;
  Framework->UnRegister = FrameworkGpiUnRegister;
  Framework->NumSupportedGpis = SmmBridge.PiGpiDispatch->NumSupportedGpis;
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = SmmBridge.PiSmst->SmmInstallProtocolInterface(&Handle, &FrameworkGpiDispatchGuid,
                                                                          EFI_NATIVE_INTERFACE, Framework);
  if (EFI_ERROR(Status)) {
    SmmBridge.PiGpiDispatch = nullptr;
  }
  return EFI_SUCCESS;
}
