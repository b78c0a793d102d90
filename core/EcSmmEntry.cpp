// The image entry point and the SMM bootstrap. The entry point runs twice:
// in boot services it asks the SMM base protocol to load a copy into SMRAM;
// in that copy, inside SMM, it publishes the SMM system table and starts up.

#include "EcSmmCore.h"

EFI_BOOT_SERVICES *EcBootServices;
EFI_SMM_BASE_PROTOCOL *EcSmmBase;
EFI_SMM_SYSTEM_TABLE *SmstLocation;

static EFI_GUID SmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
static EFI_GUID LoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static EFI_GUID LoadedImageDevicePathProtocolGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

EFI_STATUS EcSmmBootstrap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, BOOLEAN *InSmm) {
  EcBootServices = SystemTable->BootServices;

  VOID *Interface = nullptr;
  EFI_STATUS Status = EcBootServices->LocateProtocol(&SmmBaseProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Found means success and an interface: a null one is as good as absent.
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  EcSmmBase = static_cast<EFI_SMM_BASE_PROTOCOL *>(Interface);

  VOID *LoadedImage = nullptr;
  Status = EcBootServices->HandleProtocol(ImageHandle, &LoadedImageProtocolGuid, &LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EcSmmBase->InSmm(EcSmmBase, InSmm);

  if (!*InSmm && ImageHandle != nullptr) {
    VOID *DevicePath = nullptr;
    Status = EcBootServices->HandleProtocol(ImageHandle, &LoadedImageDevicePathProtocolGuid, &DevicePath);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_HANDLE SmramImage = nullptr;
    Status = EcSmmBase->Register(EcSmmBase, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), nullptr, 0,
                                 &SmramImage, FALSE);
    return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
  }

  EcSmmBase->GetSmstLocation(EcSmmBase, &SmstLocation);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOOLEAN InSmm = FALSE;
  EcSmmBootstrap(ImageHandle, SystemTable, &InSmm);
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  // Every port access of the SMM copy goes through Smst->SmmIo, so without a
  // system table there is no start-up at all: the copy stays inert.
  if (SmstLocation == nullptr) {
    return EFI_SUCCESS;
  }
  Smst = SmstLocation;
  EcSmmStartup();
  return EFI_SUCCESS;
}
