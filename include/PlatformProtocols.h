// The other drivers' protocols that this driver locates: their GUIDs and the
// parts of their interfaces that it uses.
#pragma once

#include "../uefi/FrameworkSmm.h"

// PLATFORM_CONFIG_PROTOCOL: only its first field, the pointer to the
// platform configuration bytes, is used.
#define PLATFORM_CONFIG_PROTOCOL_GUID \
  { 0xE6F014AB, 0xCB0E, 0x456E, { 0x8A, 0xF7, 0x72, 0x21, 0xED, 0xB7, 0x02, 0xF7 } }
struct PLATFORM_CONFIG_PROTOCOL {
  UINT8 *ConfigBytes;
};

// AUX_EVENT_PROTOCOL: a table of notifications, each called with the
// interface pointer as its only argument. Slots 0, 1 and 3 are used.
#define AUX_EVENT_PROTOCOL_GUID \
  { 0x833C7D9B, 0x7A2C, 0x439B, { 0xAB, 0x1F, 0x0C, 0x1C, 0x11, 0x02, 0x7D, 0x34 } }
struct AUX_EVENT_PROTOCOL;
typedef UINTN(EFIAPI *AUX_EVENT_NOTIFY)(AUX_EVENT_PROTOCOL *This);
struct AUX_EVENT_PROTOCOL {
  AUX_EVENT_NOTIFY Slot0;
  AUX_EVENT_NOTIFY Slot1;
  AUX_EVENT_NOTIFY Slot2;
  AUX_EVENT_NOTIFY Slot3;
};
static_assert(EFI_OFFSET_OF(AUX_EVENT_PROTOCOL, Slot3) == 0x18, "aux slot 3");

// SMM_VARIABLE_PROTOCOL: the runtime-services variable calls, without an
// interface argument. Slot 0 GetVariable, slot 2 SetVariable.
#define SMM_VARIABLE_PROTOCOL_GUID \
  { 0xCDFCA3E8, 0xC45C, 0x47BA, { 0xBA, 0x50, 0xF5, 0xC2, 0xEA, 0xE3, 0x3E, 0x7E } }
struct SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE GetVariable;
  EFI_OPAQUE_SERVICE GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
};
static_assert(EFI_OFFSET_OF(SMM_VARIABLE_PROTOCOL, SetVariable) == 0x10, "SetVariable slot 2");

// The vendor GUID of the variable "SpeakerMuteAndVolume".
#define SPEAKER_VARIABLE_GUID \
  { 0x68FF2659, 0x86DD, 0x425F, { 0x9A, 0x42, 0xC9, 0x88, 0x4F, 0xF9, 0xC2, 0xF2 } }
