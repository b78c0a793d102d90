// Driver core: the entry point, the SMM bootstrap and the start-up sequence,
// and the driver-wide values they publish.
#pragma once

#include "../platform/PlatformAccess.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EcSmmBootstrap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, BOOLEAN *InSmm);
VOID EcSmmStartup(VOID);
VOID EFIAPI VariableProtocolNotify(EFI_EVENT Event, VOID *Context);

// Kept by the bootstrap from the system table it was started with.
extern EFI_BOOT_SERVICES *EcBootServices;
extern EFI_SMM_BASE_PROTOCOL *EcSmmBase;
extern EFI_SMM_SYSTEM_TABLE *SmstLocation;
