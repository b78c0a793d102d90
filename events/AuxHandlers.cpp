// The smaller handlers: the speaker variable, the GPIO level mirror and the
// events forwarded to another driver's protocol.

#include "EventHandlers.h"

#include "../ec/EcMailbox.h"
#include "../ec/EcMap.h"
#include "../platform/PlatformAccess.h"
#include "../platform/PlatformMap.h"

AUX_EVENT_PROTOCOL *AuxEvent;
// Written by the start-up or, in boot services, by the protocol
// notification: the pointer first, then the flag. Read here in the
// opposite order.
SMM_VARIABLE_PROTOCOL *volatile SmmVariable;
volatile BOOLEAN SmmVariableReady;

static CHAR16 SpeakerVariableName[] = u"SpeakerMuteAndVolume";
static EFI_GUID SpeakerVariableGuid = SPEAKER_VARIABLE_GUID;

VOID EFIAPI SaveSpeakerMuteAndVolume(VOID) {
  // The same exchange as the protocol's ReadRam, but one that says whether
  // the EC answered: a byte the EC never gave must not replace the user's
  // stored setting, which outlives the boot.
  UINT8 Value = 0;
  const BOOLEAN Read = EcRamTryRead(EcRamSpeaker, &Value);
  if (!Read || !SmmVariableReady) {
    return;
  }
  CompilerBarrier();
  SMM_VARIABLE_PROTOCOL *Variable = SmmVariable;

  UINT32 Attributes = 0;
  UINTN DataSize = 1;
  UINT8 Stored = 0;
  // Only a variable that already exists with one byte gives attributes to
  // reuse. Without them nothing is written: the driver invents none.
  if (Variable->GetVariable(SpeakerVariableName, &SpeakerVariableGuid, &Attributes, &DataSize, &Stored) !=
      EFI_SUCCESS) {
    return;
  }
  Variable->SetVariable(SpeakerVariableName, &SpeakerVariableGuid, Attributes, 1, &Value);
}

VOID EFIAPI ForwardQuery14(VOID) {
  if (AuxEvent != nullptr) {
    AuxEvent->Slot0(AuxEvent);
  }
}

VOID EFIAPI ForwardQuery15(VOID) {
  if (AuxEvent != nullptr) {
    AuxEvent->Slot1(AuxEvent);
  }
}

VOID EFIAPI ForwardQuery16(VOID) {
  if (AuxEvent != nullptr && AuxEvent->Slot3 != nullptr) {
    AuxEvent->Slot3(AuxEvent);
  }
}

VOID SyncGpioToWindow(VOID) {
  const UINT32 Level = IoRead32(GpioLevelPort);
  UINT8 Window = 0;
  EcWindowRead8(EcWindowGpioMirror, &Window);
  if ((Level & GpioLevelInputBit) != 0) {
    IoWrite32(GpioLevelPort, Level | GpioLevelOutputBit);
    Window = static_cast<UINT8>(Window | EcWindowGpioMirrorBit);
  } else {
    IoWrite32(GpioLevelPort, Level & ~GpioLevelOutputBit);
    Window = static_cast<UINT8>(Window & ~EcWindowGpioMirrorBit);
  }
  EcWindowWrite8(EcWindowGpioMirror, Window);
}

VOID EFIAPI GpioMirrorSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext) {
  (VOID) DispatchHandle;
  (VOID) DispatchContext;
  SyncGpioToWindow();
}
