// Busy-wait on the ACPI PM timer: logic above the seam, shared by both
// builds.

#include "PlatformAccess.h"
#include "PlatformMap.h"

// 3.579545 MHz, taken as 358 ticks per 100 us.
static constexpr UINT64 PmTimerTicksPer100Us = 358;
// The timer counts in 24 bits. Bits above them are not the count: a failed
// SmmIo read (all ones) or a 32-bit counter would otherwise put the end
// point up to 256 wraps (20 minutes) away.
static constexpr UINT64 PmTimerMask = 0xFFFFFF;
// The timer moves every 0.28 us and a port read takes longer than that, so
// a working timer never gives the same reading twice in a row, let alone
// this many times. A timer that does (frozen, or a port floating at all
// ones) ends the wait after about as many reads as a 30 us wait makes with
// a working timer, so an SMI full of waits on a dead timer lasts about as
// long as on a live one instead of forever.
static constexpr UINT32 PmTimerStuckReadings = 16;

VOID StallMicroseconds(UINTN Microseconds) {
  if (Microseconds == 0) {
    return;
  }
  UINT64 Current = SmmIoRead32(PmTimerPort) & PmTimerMask;
  UINT64 Previous = Current;
  const UINT64 Ticks = (static_cast<UINT64>(Microseconds) * PmTimerTicksPer100Us) / 100;
  UINT64 End = Current + 1 + Ticks;
  UINT64 Wraps = End >> 24;
  End &= PmTimerMask;
  UINT32 Unchanged = 0;
  for (;;) {
    if (Wraps == 0 && Current >= End) {
      return;
    }
    Current = SmmIoRead32(PmTimerPort) & PmTimerMask;
    if (Current < Previous) {
      // The timer wrapped; with no wrap still owed the end point has passed.
      if (Wraps == 0) {
        return;
      }
      Wraps--;
    }
    Unchanged = Current == Previous ? Unchanged + 1 : 0;
    if (Unchanged == PmTimerStuckReadings) {
      return;
    }
    Previous = Current;
  }
}
