// The announce list and the byte routines of both halves.

#include "BridgeCommon.h"
#include "BridgeSettings.h"
#include "../uefi/FrameworkSmm.h"

static_assert(ECSMM_BRIDGE_ANNOUNCE_COUNT <= 62, "the presence bits hold 62 announced GUIDs");

EFI_GUID BridgeAnnounceList[] = {EFI_SMM_SW_DISPATCH_PROTOCOL_GUID,
                                 EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID ECSMM_BRIDGE_ANNOUNCE_INITIALIZERS};
const UINTN BridgeAnnounceCount = sizeof(BridgeAnnounceList) / sizeof(BridgeAnnounceList[0]);

VOID BridgeCopy(VOID *Destination, const VOID *Source, UINTN Count) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  for (UINTN I = 0; I < Count; I++) {
    D[I] = S[I];
  }
}

VOID BridgeZero(VOID *Destination, UINTN Count) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  for (UINTN I = 0; I < Count; I++) {
    D[I] = 0;
  }
}
