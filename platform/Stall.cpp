// Busy-wait on the ACPI PM timer: logic above the seam, shared by both
// builds.

#include "PlatformAccess.h"
#include "PlatformMap.h"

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
