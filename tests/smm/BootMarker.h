// What the SMM firmware image's boot test shares between its marker DXE
// driver (a file inserted into the DXE volume beside the driver's) and the
// boot application: the marker's file name and the record it installs.
#pragma once

#include "uefi/UefiTables.h"

namespace smmtest {

// The marker driver's FFS file (the build's ecsmm-ffs call uses the same).
#define SMM_BOOT_MARKER_FILE_GUID \
  { 0x2C4A9D1E, 0x5B7F, 0x4E0A, { 0x9C, 0x31, 0x8D, 0x6E, 0x2F, 0x40, 0xB7, 0x15 } }

// The record the marker installs on a new handle as a protocol of the
// test's own.
#define SMM_BOOT_MARKER_RECORD_GUID \
  { 0x8F1D6B2A, 0x33C4, 0x4D59, { 0xA7, 0x0E, 0x51, 0xC2, 0x9B, 0x6D, 0x04, 0xE8 } }

constexpr UINT64 SmmBootMarkerSignature = 0x52454B52414D4653; // "SFMARKER"

struct SMM_BOOT_MARKER_RECORD {
  UINT64 Signature;
  EFI_HANDLE ImageHandle; // the marker's own, as the DXE core started it
  UINTN Starts;
};

} // namespace smmtest
