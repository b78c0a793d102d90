// Driver core: the entry point, the SMM bootstrap and the start-up sequence,
// and the driver-wide values they publish.
#pragma once

#include "../platform/PlatformAccess.h"

// Always EFI_SUCCESS. Outside SMM it has the SMM base load a copy into SMRAM;
// in that copy it publishes Smst and runs the start-up, or, without an SMM
// system table, stays inert.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Keeps the boot services and the SMM base, sets *InSmm, and outside SMM
// (given an image handle) registers the image with the SMM base; in SMM it
// fetches SmstLocation.
// Returns the status of the first failing lookup (the SMM base, which also
// fails as EFI_NOT_FOUND with a null interface, the loaded image, its device
// path) or of Register; otherwise EFI_SUCCESS. The statuses of InSmm and
// GetSmstLocation are not looked at: what they leave in *InSmm and
// SmstLocation is taken as it is. *InSmm is left alone when the SMM base or
// the loaded image is not found.
EFI_STATUS EcSmmBootstrap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, BOOLEAN *InSmm);
// The one-time start-up; each step whose service is missing is skipped.
VOID EcSmmStartup(VOID);
// Closes its event and, if the SMM variable service is found now, publishes
// it: the pointer before the ready flag.
VOID EFIAPI VariableProtocolNotify(EFI_EVENT Event, VOID *Context);

// Kept by the bootstrap from the system table it was started with.
extern EFI_BOOT_SERVICES *EcBootServices;
extern EFI_SMM_BASE_PROTOCOL *EcSmmBase;
extern EFI_SMM_SYSTEM_TABLE *SmstLocation;
