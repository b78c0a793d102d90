// Busy-wait on the ACPI PM timer, and the EC window's byte operations:
// logic above the seam, shared by both builds.

#include "../ec/EcMap.h"
#include "PlatformAccess.h"

// 3.579545 MHz, taken as 358 ticks per 100 us.
static constexpr UINT64 PmTimerTicksPer100Us = 358;
static constexpr UINT64 PmTimerMask = 0xFFFFFF;

VOID StallMicroseconds(UINTN Microseconds) {
  if (Microseconds == 0) {
    return;
  }
  UINT64 Current = SmmIoRead32(PmTimerPort);
  UINT64 Previous = Current;
  const UINT64 Ticks = (static_cast<UINT64>(Microseconds) * PmTimerTicksPer100Us) / 100;
  UINT64 End = Current + 1 + Ticks;
  UINT64 Wraps = End >> 24;
  End &= PmTimerMask;
  for (;;) {
    if (Wraps == 0 && Current >= End) {
      return;
    }
    Current = SmmIoRead32(PmTimerPort);
    if (Current < Previous) {
      // The timer wrapped; with no wrap still owed the end point has passed.
      if (Wraps == 0) {
        return;
      }
      Wraps--;
    }
    Previous = Current;
  }
}

VOID EcWindowRead8(UINTN Offset, UINT8 *Value) { *Value = MmioRead8(EcWindowBase + Offset); }

VOID EcWindowWrite8(UINTN Offset, UINT8 Value) { MmioWrite8(EcWindowBase + Offset, Value); }

VOID EcWindowWriteBlock(UINTN Offset, UINT8 Count, const UINT8 *Source) {
  for (UINTN I = 0; I < Count; I++) {
    EcWindowWrite8(Offset + I, Source[I]);
  }
}
