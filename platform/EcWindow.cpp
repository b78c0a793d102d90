// The EC window's byte operations: logic above the seam, shared by both
// builds.

#include "PlatformAccess.h"
#include "PlatformMap.h"

VOID EcWindowRead8(UINTN Offset, UINT8 *Value) { *Value = MmioRead8(EcWindowBase + Offset); }

VOID EcWindowWrite8(UINTN Offset, UINT8 Value) { MmioWrite8(EcWindowBase + Offset, Value); }

VOID EcWindowWriteBlock(UINTN Offset, UINT8 Count, const UINT8 *Source) {
  for (UINTN I = 0; I < Count; I++) {
    EcWindowWrite8(Offset + I, Source[I]);
  }
}
