// What the stand-in DXE driver of the dispatch test and the application
// that checks the dispatch share: the record the stand-in publishes, and the
// search for an image the DXE core started from a firmware file.
#pragma once

#include "DispatchTestSettings.h" // generated: the file GUID and the DEPEX list of the build
#include "tests/ovmf/StandInSmmBase.h"

namespace ovmftest {

// The stand-in's record, installed as a protocol of the test's own.
#define DISPATCH_TEST_RECORD_GUID \
  { 0x6D5053B3, 0xEDA9, 0x4E41, { 0xA6, 0xB0, 0xAA, 0x06, 0x69, 0x3B, 0x46, 0x18 } }

struct DISPATCH_TEST_RECORD {
  UINTN StandInStarts;
  BOOLEAN DriverStartedBeforeStandIn; // the driver's image existed when the stand-in started
  UINT32 InstalledMask;               // bit I: DEPEX protocol I is installed
  UINT32 InstallFailedMask;
  STAND_IN_SMM_BASE_RECORD SmmBase; // what the driver asked of the stand-in SMM base protocol
};

inline const EFI_GUID DriverFileGuid = ECSMM_FILE_GUID_INITIALIZER;
constexpr UINTN DepexProtocolCount = ECSMM_DEPEX_PROTOCOL_COUNT;
// One spare entry, so that an empty list still declares an array.
inline const EFI_GUID DepexProtocols[DepexProtocolCount + 1] = {ECSMM_DEPEX_PROTOCOL_INITIALIZERS};
static_assert(DepexProtocolCount < 32, "one bit per protocol in the record");

// The last node of Path is the firmware-file node (media, PIWG firmware
// file) naming File.
inline bool EndsInFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_GUID *File) {
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *Last = nullptr;
  for (UINTN Guard = 0; Node != nullptr && !(Node[0] == 0x7F && Node[1] == 0xFF) && Guard < 64; Guard++) {
    const UINTN Length = Node[2] | (Node[3] << 8);
    if (Length < 4) {
      return false;
    }
    Last = Node;
    Node += Length;
  }
  if (Last == nullptr || Last[0] != 0x04 || Last[1] != 0x06 || (Last[2] | (Last[3] << 8)) != 20) {
    return false;
  }
  return EfiGuidEqual(reinterpret_cast<const EFI_GUID *>(Last + 4), File);
}

// The handle of the loaded image whose file path ends in File's node, or
// null: the DXE core loads a file's image only once its DEPEX holds.
inline EFI_HANDLE FindImageOfFile(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *File) {
  EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &LoadedImageGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(Handles[I], &LoadedImageGuid, &Interface)) &&
        EndsInFileNode(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->FilePath, File)) {
      Found = Handles[I];
    }
  }
  BootServices->FreePool(Handles);
  return Found;
}

} // namespace ovmftest
