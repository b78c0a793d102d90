// The one-time start-up in SMM: locate the dispatchers and the other drivers'
// services, fill and install the EC services protocol, register the query
// handlers and the three SMI callbacks, run the first key agreement, and pick
// up the SMM variable service now or when it arrives.

#include "../ec/EcMailbox.h"
#include "../ec/EcMap.h"
#include "../ec/EcServices.h"
#include "../events/EventHandlers.h"
#include "../include/PlatformProtocols.h"
#include "../keyagree/KeyAgreement.h"
#include "EcSmmCore.h"

static EFI_GUID GpiDispatchGuid = EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID;
static EFI_GUID SwDispatchGuid = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
static EFI_GUID PlatformConfigGuid = PLATFORM_CONFIG_PROTOCOL_GUID;
static EFI_GUID AuxEventGuid = AUX_EVENT_PROTOCOL_GUID;
static EFI_GUID SmmVariableGuid = SMM_VARIABLE_PROTOCOL_GUID;
static EFI_GUID EcSmmProtocolGuid = EC_SMM_PROTOCOL_GUID;

// A protocol counts as found only with a success status and an interface.
static VOID *Locate(EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(EcBootServices->LocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}

// The pointer is written before the flag, and the compiler may not reorder
// the two: an SMI that finds the flag set finds the pointer valid.
static VOID PublishSmmVariable(SMM_VARIABLE_PROTOCOL *Variable) {
  SmmVariable = Variable;
  CompilerBarrier();
  SmmVariableReady = TRUE;
}

VOID EFIAPI VariableProtocolNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  EcBootServices->CloseEvent(Event);
  VOID *Variable = Locate(&SmmVariableGuid);
  if (Variable != nullptr) {
    PublishSmmVariable(static_cast<SMM_VARIABLE_PROTOCOL *>(Variable));
  }
}

// A dispatcher or configuration protocol that is not found is never called
// or read: only the steps that need it are skipped, so the EC services
// protocol, the other SMIs and the key agreement still work.
VOID EcSmmStartup(VOID) {
  auto *GpiDispatch = static_cast<EFI_SMM_GPI_DISPATCH_PROTOCOL *>(Locate(&GpiDispatchGuid));
  auto *SwDispatch = static_cast<EFI_SMM_SW_DISPATCH_PROTOCOL *>(Locate(&SwDispatchGuid));
  auto *Config = static_cast<PLATFORM_CONFIG_PROTOCOL *>(Locate(&PlatformConfigGuid));
  if (Config != nullptr) {
    PlatformConfig = Config->ConfigBytes;
  }
  AuxEvent = static_cast<AUX_EVENT_PROTOCOL *>(Locate(&AuxEventGuid));

  EcSmmFillProtocol(&EcSmmProtocolInstance);

  // The start-up sequence reaches EC RAM 0x00 both ways on purpose: here
  // directly, before the protocol is installed, and after the callbacks
  // through the instance's slots (the call of Reserved7 among them).
  const UINT8 Control = EcRamRead(EcRamControl);
  if ((Control & EcRamControlBeforeInstallBit) == 0) {
    EcRamWrite(EcRamControl, static_cast<UINT8>(Control | EcRamControlBeforeInstallBit));
  }

  EFI_HANDLE Handle = nullptr;
  EcBootServices->InstallProtocolInterface(&Handle, &EcSmmProtocolGuid, EFI_NATIVE_INTERFACE, &EcSmmProtocolInstance);

  RegisterQueryHandlers();

  EFI_SMM_GPI_DISPATCH_CONTEXT GpiContext;
  if (GpiDispatch != nullptr) {
    GpiContext.GpiNum = GpiQueryEvent;
    GpiDispatch->Register(GpiDispatch, DispatchQueryEvent, &GpiContext, &Handle);
    GpiContext.GpiNum = GpiGpioMirror;
    GpiDispatch->Register(GpiDispatch, GpioMirrorSmiHandler, &GpiContext, &Handle);
  }

  EC_SMM_PROTOCOL *Ec = &EcSmmProtocolInstance;
  Ec->Reserved7(Ec);

  const UINT8 Control2 = Ec->ReadRam(Ec, EcRamControl);
  Ec->WriteRam(Ec, EcRamControl, static_cast<UINT8>(Control2 | EcRamControlAfterCallbacksBit));

  RunEcKeyAgreement();

  EFI_SMM_SW_DISPATCH_CONTEXT SwContext;
  if (SwDispatch != nullptr) {
    SwContext.SwSmiInputValue = SwSmiKeyAgreement;
    SwDispatch->Register(SwDispatch, KeyAgreementSmiHandler, &SwContext, &Handle);
  }

  VOID *Variable = Locate(&SmmVariableGuid);
  if (Variable != nullptr) {
    PublishSmmVariable(static_cast<SMM_VARIABLE_PROTOCOL *>(Variable));
    return;
  }
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(EcBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableProtocolNotify, nullptr,
                                             &Event))) {
    VOID *Registration = nullptr;
    EcBootServices->RegisterProtocolNotify(&SmmVariableGuid, Event, &Registration);
  }
}
