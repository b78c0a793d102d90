// Register's work in SMM: the image is first copied whole into SMRAM, so
// that nothing outside SMRAM can change it between the checks and the use;
// it is checked there, loaded into its own SMRAM pages, relocated, given an
// SMM handle with its loaded-image protocol and its hosted-image record, and
// started with the hosted system table.

#include "SmmBridge.h"

static EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static EFI_GUID HostedImageGuid = FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_PROTOCOL_GUID;

static UINT64 PagesOf(UINT64 Size) { return (Size + SmmBridgePageSize - 1) / SmmBridgePageSize; }

static EFI_STATUS AllocatePages(UINT32 MemoryType, UINT64 Pages, UINT8 **Memory) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  const EFI_STATUS Status = SmmBridge.PiSmst->SmmAllocatePages(AllocateAnyPages, MemoryType, Pages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Memory = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address));
  return EFI_SUCCESS;
}

static VOID FreePages(UINT8 *Memory, UINT64 Pages) {
  SmmBridge.PiSmst->SmmFreePages(reinterpret_cast<UINTN>(Memory), Pages);
}

// Checks and loads the copy into new code pages; on failure nothing is kept.
static EFI_STATUS LoadCopy(const UINT8 *Copy, UINTN Size, UINT8 **Base, UINT64 *Pages, UINT32 *EntryRva) {
  SMM_PE_IMAGE_INFO Info;
  EFI_STATUS Status = SmmPeImageCheck(Copy, Size, &Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT64 ImagePages = PagesOf(Info.SizeOfImage);
  Status = AllocatePages(EfiRuntimeServicesCode, ImagePages, Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SmmPeImageLoad(Copy, &Info, *Base);
  if (EFI_ERROR(Status)) {
    FreePages(*Base, ImagePages);
    return Status;
  }
  *Pages = ImagePages;
  *EntryRva = Info.EntryRva;
  return EFI_SUCCESS;
}

EFI_STATUS SmmBridgeHostImage(const UINT8 *Image, UINTN ImageSize, EFI_HANDLE *Handle, BOOLEAN *Started) {
  *Started = FALSE;
  SMM_BRIDGE_HOSTED *Hosted = nullptr;
  for (UINTN I = 0; I < SmmBridgeMaxHostedImages && Hosted == nullptr; I++) {
    if (!SmmBridge.Hosted[I].InUse) {
      Hosted = &SmmBridge.Hosted[I];
    }
  }
  if (Hosted == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (ImageSize == 0) {
    return EFI_LOAD_ERROR;
  }

  const UINT64 CopyPages = PagesOf(ImageSize);
  UINT8 *Copy = nullptr;
  EFI_STATUS Status = AllocatePages(EfiRuntimeServicesData, CopyPages, &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BridgeCopy(Copy, Image, ImageSize);
  UINT8 *Base = nullptr;
  UINT64 Pages = 0;
  UINT32 EntryRva = 0;
  Status = LoadCopy(Copy, ImageSize, &Base, &Pages, &EntryRva);
  FreePages(Copy, CopyPages);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  BridgeZero(Hosted, sizeof(*Hosted));
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = &Hosted->LoadedImage;
  Loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded->ParentHandle = SmmBridge.ImageHandle;
  Loaded->SystemTable = &SmmBridge.HostedSystemTable;
  Loaded->ImageBase = Base;
  Loaded->ImageSize = Pages * SmmBridgePageSize;
  Loaded->ImageCodeType = EfiRuntimeServicesCode;
  Loaded->ImageDataType = EfiRuntimeServicesData;
  FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE *Record = &Hosted->Record;
  Record->Revision = FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_REVISION;
  Record->ImageBase = reinterpret_cast<UINTN>(Base);
  Record->ImageSize = Pages * SmmBridgePageSize;
  Record->EntryStatus = EFI_NOT_STARTED;
  Record->PagesAllocated = Pages;

  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  EFI_HANDLE NewHandle = nullptr;
  Status = Pi->SmmInstallProtocolInterface(&NewHandle, &LoadedImageGuid, EFI_NATIVE_INTERFACE, Loaded);
  if (EFI_ERROR(Status)) {
    FreePages(Base, Pages);
    return Status;
  }
  Status = Pi->SmmInstallProtocolInterface(&NewHandle, &HostedImageGuid, EFI_NATIVE_INTERFACE, Record);
  if (EFI_ERROR(Status)) {
    Pi->SmmUninstallProtocolInterface(NewHandle, &LoadedImageGuid, Loaded);
    FreePages(Base, Pages);
    return Status;
  }
  Hosted->InUse = TRUE;
  Hosted->Handle = NewHandle;

  // Started, the image stays: its entry point may have left callbacks and
  // protocols behind, even when it fails.
  SmmBridge.HostedSystemTable.NumberOfTableEntries = Pi->NumberOfTableEntries;
  SmmBridge.HostedSystemTable.ConfigurationTable = Pi->SmmConfigurationTable;
  SmmBridgeRefreshFrameworkTable();
  *Started = TRUE;
  *Handle = NewHandle;
  const auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Base + EntryRva);
  Record->EntryStatus = Entry(NewHandle, &SmmBridge.HostedSystemTable);
  return Record->EntryStatus;
}
