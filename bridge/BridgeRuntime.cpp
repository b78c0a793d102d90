// The two memory routines the compiler may call for block copies and
// clears: the bridge's images have no C runtime, so they carry their own.

#include "../uefi/UefiBase.h"

extern "C" {

void *memset(void *Destination, int Value, UINTN Count) {
  volatile UINT8 *D = static_cast<volatile UINT8 *>(Destination);
  for (UINTN I = 0; I < Count; I++) {
    D[I] = static_cast<UINT8>(Value);
  }
  return Destination;
}

void *memcpy(void *Destination, const void *Source, UINTN Count) {
  volatile UINT8 *D = static_cast<volatile UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  for (UINTN I = 0; I < Count; I++) {
    D[I] = S[I];
  }
  return Destination;
}

}
