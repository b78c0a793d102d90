// What the SMM firmware image's boot test shares between its marker
// drivers (files inserted into the DXE volume beside the driver's: one DXE
// driver, one SMM driver) and the boot application: the markers' file
// names, the record the DXE marker installs and the reply of the SMM
// marker's communication handler.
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

// The SMM marker's file, and the GUID its communication handler is
// registered under.
#define SMM_BOOT_MARKER_SMM_FILE_GUID \
  { 0x6E0B3F57, 0xA2D8, 0x4C61, { 0xB4, 0x9A, 0x17, 0xE3, 0x5C, 0x88, 0x2D, 0x06 } }
#define SMM_BOOT_MARKER_HANDLER_GUID \
  { 0xB3E7C9A0, 0x4F15, 0x4A2B, { 0x86, 0xD4, 0x3A, 0x0C, 0x71, 0xE9, 0x5B, 0x2F } }

// What the handler writes into the message of each call.
struct SMM_BOOT_MARKER_REPLY {
  UINT64 Signature;
  UINT64 HandlerAddress; // where the handler runs: inside SMRAM
  UINT64 Calls;          // this call included
  UINT64 EntryInSmram;   // the SMM base 2 protocol's InSmm at the marker's entry
};

} // namespace smmtest
