// SMM_VARIABLE_PROTOCOL over the platform's PI SMM variable protocol: its
// three slots have the form of the PI protocol's first three members
// (GetVariable, GetNextVariableName, SetVariable, without an interface
// argument), so they are those members; a setting written through it lands
// in the platform's variable store.

#include "SmmBridge.h"

EFI_STATUS EFIAPI SmmBridgePiVariableNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (SmmBridge.VariablePublished) {
    return EFI_SUCCESS;
  }
  static EFI_GUID PiVariableGuid = EFI_SMM_VARIABLE_PROTOCOL_GUID;
  static EFI_GUID VariableGuid = SMM_BRIDGE_VARIABLE_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(SmmBridge.PiSmst->SmmLocateProtocol(&PiVariableGuid, nullptr, &Interface)) || Interface == nullptr) {
    return EFI_SUCCESS;
  }
  const auto *Pi = static_cast<const EFI_SMM_VARIABLE_PROTOCOL *>(Interface);
  SMM_BRIDGE_VARIABLE_PROTOCOL *Variable = &SmmBridge.Variable;
  Variable->GetVariable = Pi->SmmGetVariable;
  Variable->GetNextVariableName = Pi->SmmGetNextVariableName;
  Variable->SetVariable = Pi->SmmSetVariable;
  // Set before the install: its notifications may bring this callback back.
  SmmBridge.VariablePublished = TRUE;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(SmmBridge.PiSmst->SmmInstallProtocolInterface(&Handle, &VariableGuid, EFI_NATIVE_INTERFACE,
                                                              Variable))) {
    SmmBridge.VariablePublished = FALSE;
  }
  return EFI_SUCCESS;
}
