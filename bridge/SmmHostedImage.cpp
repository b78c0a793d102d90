// Register's work in SMM: the image is first copied whole into SMRAM, so
// that nothing outside SMRAM can change it between the checks and the use;
// it is checked there, loaded into its own SMRAM pages (code pages for its
// code sections, data pages for the rest), relocated, given an
// SMM handle with its loaded-image protocol and its hosted-image record, and
// started with the hosted system table. Only until SMM ready-to-lock: the
// SMM page tables made then leave pages allocated later non-executable, so
// an image loaded after it would fault at its first instruction.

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

// The image's pages, in runs of one memory type: code for the pages of its
// code sections, data for the rest. A PI SMM core that protects SMRAM by
// memory type (at ready-to-lock, from its memory attributes table) makes
// code pages that belong to no image of its own read-only and data pages
// non-executable, so one code allocation would leave the image's data
// read-only. The runs are allocated at their addresses in a range found
// free first, so the image stays contiguous.
static UINT32 PageType(const UINT8 *Copy, const SMM_PE_IMAGE_INFO *Info, UINT64 Page) {
  return SmmPeImagePageIsCode(Copy, Info, Page) ? EfiRuntimeServicesCode : EfiRuntimeServicesData;
}

static UINT64 RunEnd(const UINT8 *Copy, const SMM_PE_IMAGE_INFO *Info, UINT64 Page, UINT64 Pages) {
  const UINT32 Type = PageType(Copy, Info, Page);
  UINT64 End = Page + 1;
  while (End < Pages && PageType(Copy, Info, End) == Type) {
    End++;
  }
  return End;
}

// Frees the runs below page Upto.
static VOID FreeImagePages(const UINT8 *Copy, const SMM_PE_IMAGE_INFO *Info, UINT8 *Base, UINT64 Upto) {
  for (UINT64 Page = 0; Page < Upto;) {
    const UINT64 End = RunEnd(Copy, Info, Page, Upto);
    FreePages(Base + Page * SmmBridgePageSize, End - Page);
    Page = End;
  }
}

static EFI_STATUS AllocateImagePages(const UINT8 *Copy, const SMM_PE_IMAGE_INFO *Info, UINT8 **Base) {
  const UINT64 Pages = PagesOf(Info->SizeOfImage);
  UINT8 *Range = nullptr;
  EFI_STATUS Status = AllocatePages(EfiRuntimeServicesData, Pages, &Range);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreePages(Range, Pages);
  for (UINT64 Page = 0; Page < Pages;) {
    const UINT64 End = RunEnd(Copy, Info, Page, Pages);
    const EFI_PHYSICAL_ADDRESS Wanted = reinterpret_cast<UINTN>(Range) + Page * SmmBridgePageSize;
    EFI_PHYSICAL_ADDRESS Address = Wanted;
    Status = SmmBridge.PiSmst->SmmAllocatePages(AllocateAddress, PageType(Copy, Info, Page), End - Page, &Address);
    if (!EFI_ERROR(Status) && Address != Wanted) {
      SmmBridge.PiSmst->SmmFreePages(Address, End - Page);
      Status = EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(Status)) {
      FreeImagePages(Copy, Info, Range, Page);
      return Status;
    }
    Page = End;
  }
  *Base = Range;
  return EFI_SUCCESS;
}

// Gives the loaded image its SMM handle with the loaded-image protocol and
// the hosted-image record; on failure the handle is gone again.
static EFI_STATUS Publish(SMM_BRIDGE_HOSTED *Hosted, UINT8 *Base, UINT64 Pages) {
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
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Pi->SmmInstallProtocolInterface(&Handle, &LoadedImageGuid, EFI_NATIVE_INTERFACE, Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Pi->SmmInstallProtocolInterface(&Handle, &HostedImageGuid, EFI_NATIVE_INTERFACE, Record);
  if (EFI_ERROR(Status)) {
    Pi->SmmUninstallProtocolInterface(Handle, &LoadedImageGuid, Loaded);
    return Status;
  }
  Hosted->InUse = TRUE;
  Hosted->Handle = Handle;
  return EFI_SUCCESS;
}

// Checks the copy, loads it into new pages and publishes it; on failure
// nothing of it is kept.
static EFI_STATUS LoadCopy(const UINT8 *Copy, UINTN Size, SMM_BRIDGE_HOSTED *Hosted, UINT32 *EntryRva) {
  SMM_PE_IMAGE_INFO Info;
  EFI_STATUS Status = SmmPeImageCheck(Copy, Size, &Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT64 Pages = PagesOf(Info.SizeOfImage);
  UINT8 *Base = nullptr;
  Status = AllocateImagePages(Copy, &Info, &Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SmmPeImageLoad(Copy, &Info, Base);
  if (!EFI_ERROR(Status)) {
    Status = Publish(Hosted, Base, Pages);
  }
  if (EFI_ERROR(Status)) {
    FreeImagePages(Copy, &Info, Base, Pages);
    return Status;
  }
  *EntryRva = Info.EntryRva;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBridgeReadyToLockNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  static EFI_GUID ReadyToLockGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  // The protocol has no interface: being found is the lock.
  VOID *Interface = nullptr;
  if (!EFI_ERROR(SmmBridge.PiSmst->SmmLocateProtocol(&ReadyToLockGuid, nullptr, &Interface))) {
    SmmBridge.Locked = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmBridgeHostImage(const UINT8 *Image, UINTN ImageSize, EFI_HANDLE *Handle, BOOLEAN *Started) {
  *Started = FALSE;
  if (SmmBridge.Locked) {
    return EFI_ACCESS_DENIED;
  }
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
  UINT32 EntryRva = 0;
  Status = LoadCopy(Copy, ImageSize, Hosted, &EntryRva);
  FreePages(Copy, CopyPages);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Started, the image stays: its entry point may have left callbacks and
  // protocols behind, even when it fails.
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  SmmBridge.HostedSystemTable.NumberOfTableEntries = Pi->NumberOfTableEntries;
  SmmBridge.HostedSystemTable.ConfigurationTable = Pi->SmmConfigurationTable;
  SmmBridgeRefreshFrameworkTable();
  *Started = TRUE;
  *Handle = Hosted->Handle;
  const auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<UINT8 *>(Hosted->LoadedImage.ImageBase) +
                                                             EntryRva);
  Hosted->Record.EntryStatus = Entry(Hosted->Handle, &SmmBridge.HostedSystemTable);
  return Hosted->Record.EntryStatus;
}
