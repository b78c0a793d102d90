// The boot-services half. Boot-services code cannot call into SMRAM, so all
// that DXE calls of the Framework SMM base lives here and reaches the SMM
// half by SMM communication, in a runtime-data buffer outside SMRAM.

#include "DxeBridge.h"
#include "../uefi/PiFirmware.h"

DXE_BRIDGE_STATE DxeBridge;

static EFI_GUID CommunicationProtocolGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
static EFI_GUID BridgeCommunicationGuid = FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID;
static EFI_GUID FrameworkSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
static EFI_GUID FirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
static EFI_GUID DxeDispatchGroupGuid = EFI_EVENT_DXE_DISPATCH_GUID;

static constexpr UINTN PageSize = 4096;
static constexpr UINTN Overhead = EFI_SMM_COMMUNICATE_HEADER_SIZE + FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE;

// The marker the mirrored GUIDs are installed with: never called.
static UINT64 MirrorMarker;

EFI_STATUS DxeBridgeSend(UINT64 Function, const VOID *Data, UINTN DataSize, VOID *Answer, UINTN AnswerSize) {
  if (DataSize > ~static_cast<UINTN>(0) - Overhead - PageSize || AnswerSize > DataSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINTN Size = Overhead + DataSize;
  const UINTN Pages = (Size + PageSize - 1) / PageSize;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = DxeBridge.BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(static_cast<UINTN>(Address));
  Header->HeaderGuid = BridgeCommunicationGuid;
  Header->MessageLength = FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + DataSize;
  auto *Message = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Header->Data);
  Message->Function = Function;
  Message->Status = EFI_NOT_STARTED;
  Message->DataSize = DataSize;
  BridgeCopy(Message->Data, Data, DataSize);
  UINTN CommSize = Size;
  Status = DxeBridge.Communication->Communicate(DxeBridge.Communication, Header, &CommSize);
  if (!EFI_ERROR(Status)) {
    Status = Message->Status;
    BridgeCopy(Answer, Message->Data, AnswerSize);
  }
  DxeBridge.BootServices->FreePages(Address, Pages);
  return Status;
}

// The PE32 section of the firmware-volume file that FilePath names: the
// volume's handle by LocateDevicePath, the file's GUID from the node that
// follows. The section's buffer comes from the volume's pool.
static EFI_STATUS ReadFirmwareFile(EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID **Buffer, UINTN *Size) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = FilePath;
  EFI_HANDLE Volume = nullptr;
  EFI_STATUS Status = DxeBridge.BootServices->LocateDevicePath(&FirmwareVolume2Guid, &Remaining, &Volume);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Remaining == nullptr || Remaining->Type != MEDIA_DEVICE_PATH || Remaining->SubType != MEDIA_PIWG_FW_FILE_DP ||
      static_cast<UINTN>(Remaining->Length[0] | (Remaining->Length[1] << 8)) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID FileName;
  BridgeCopy(&FileName, &reinterpret_cast<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Remaining)->FvFileName,
             sizeof(FileName));
  VOID *Interface = nullptr;
  Status = DxeBridge.BootServices->HandleProtocol(Volume, &FirmwareVolume2Guid, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);
  *Buffer = nullptr;
  *Size = 0;
  UINT32 Authentication = 0;
  return Fv->ReadSection(Fv, &FileName, EFI_SECTION_PE32, 0, Buffer, Size, &Authentication);
}

static EFI_STATUS EFIAPI DxeRegister(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                                     UINTN SourceSize, EFI_HANDLE *ImageHandle, BOOLEAN LegacyIA32Binary) {
  if (LegacyIA32Binary) {
    return EFI_UNSUPPORTED;
  }
  VOID *FileBuffer = nullptr;
  VOID *Image = SourceBuffer;
  UINTN ImageSize = SourceSize;
  if (FilePath != nullptr) {
    const EFI_STATUS Status = ReadFirmwareFile(FilePath, &FileBuffer, &ImageSize);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Image = FileBuffer;
  }
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (Image != nullptr && ImageSize != 0) {
    // The SMM handle comes back in the first 8 bytes of the message's copy.
    EFI_HANDLE Handle = nullptr;
    Status = DxeBridgeSend(FrameworkSmmBridgeRegister, Image, ImageSize, &Handle,
                           ImageSize < sizeof(Handle) ? 0 : sizeof(Handle));
    if (!EFI_ERROR(Status) && ImageHandle != nullptr) {
      *ImageHandle = Handle;
    }
  }
  if (FileBuffer != nullptr) {
    DxeBridge.BootServices->FreePool(FileBuffer);
  }
  return Status;
}

static EFI_STATUS EFIAPI DxeUnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI DxeUnsupported() { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI DxeInSmm(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *InSmm) {
  if (InSmm == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InSmm = FALSE;
  return EFI_SUCCESS;
}

// The Framework table's address in SMRAM, as the SMM half reports it: a
// value to hand on, not to read outside SMM.
static EFI_STATUS EFIAPI DxeGetSmstLocation(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **Smst) {
  if (Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Answer[2] = {0, 0};
  const EFI_STATUS Status = DxeBridgeSend(FrameworkSmmBridgeQuery, Answer, sizeof(Answer), Answer, sizeof(Answer));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Answer[1] == 0) {
    return EFI_NOT_FOUND;
  }
  *Smst = reinterpret_cast<EFI_SMM_SYSTEM_TABLE *>(static_cast<UINTN>(Answer[1]));
  return EFI_SUCCESS;
}

VOID DxeBridgeMirror(VOID) {
  UINT64 Presence = 0;
  if (EFI_ERROR(DxeBridgeSend(FrameworkSmmBridgeQuery, &Presence, sizeof(Presence), &Presence, sizeof(Presence)))) {
    return;
  }
  for (UINTN I = 0; I < BridgeAnnounceCount; I++) {
    const UINT64 Bit = 1ULL << I;
    if ((Presence & Bit) == 0 || (DxeBridge.Mirrored & Bit) != 0) {
      continue;
    }
    if (!EFI_ERROR(DxeBridge.BootServices->InstallProtocolInterface(&DxeBridge.MarkerHandle, &BridgeAnnounceList[I],
                                                                    EFI_NATIVE_INTERFACE, &MirrorMarker))) {
      DxeBridge.Mirrored |= Bit;
    }
  }
}

// After each round of DXE dispatch (PiSmmIpl's notification, created
// before this one, has just dispatched the SMM drivers), so the DXE core's
// next look at the DEPEXes sees what SMM now holds.
static VOID EFIAPI DispatchRoundNotify(EFI_EVENT, VOID *) { DxeBridgeMirror(); }

extern "C" EFI_STATUS EFIAPI DxeBridgeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DxeBridge.BootServices = SystemTable->BootServices;
  VOID *Interface = nullptr;
  EFI_STATUS Status = DxeBridge.BootServices->LocateProtocol(&CommunicationProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  DxeBridge.Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);

  EFI_SMM_BASE_PROTOCOL *Base = &DxeBridge.SmmBase;
  Base->Register = DxeRegister;
  Base->UnRegister = DxeUnRegister;
  Base->Communicate = reinterpret_cast<EFI_OPAQUE_SERVICE>(DxeUnsupported);
  Base->RegisterCallback = reinterpret_cast<EFI_OPAQUE_SERVICE>(DxeUnsupported);
  Base->InSmm = DxeInSmm;
  Base->SmmAllocatePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(DxeUnsupported);
  Base->SmmFreePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(DxeUnsupported);
  Base->GetSmstLocation = DxeGetSmstLocation;
  Status = DxeBridge.BootServices->InstallProtocolInterface(&DxeBridge.SmmBaseHandle, &FrameworkSmmBaseGuid,
                                                            EFI_NATIVE_INTERFACE, Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Installed, the protocol must stay: from here on the entry point succeeds.
  DxeBridgeMirror();
  DxeBridge.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DispatchRoundNotify, nullptr,
                                        &DxeDispatchGroupGuid, &DxeBridge.DispatchEvent);
  return EFI_SUCCESS;
}
