// The public face of the Framework SMM bridge: the GUID of its
// communication handler, the message its two halves exchange, and the
// record it installs beside each image it hosts in SMRAM.
#pragma once

#include "../uefi/PiSmm.h"

// The SMM half's communication handler (SmiHandlerRegister with this type).
// It answers EFI_ACCESS_DENIED for a buffer that overlaps SMRAM and
// EFI_BAD_BUFFER_SIZE for one shorter than the message header or than the
// length the header claims, writing and running nothing; otherwise it
// answers EFI_SUCCESS with the operation's status in the message.
#define FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID \
  { 0x9AA6C2C2, 0x93F9, 0x4A0E, { 0xB3, 0xFD, 0x3A, 0x11, 0x40, 0x83, 0x79, 0x40 } }

// Function 1: Data holds a PE32+ image of DataSize bytes; on success its
// first 8 bytes receive the hosted image's SMM handle. Once SMM
// ready-to-lock is in SMM's database the Status is EFI_ACCESS_DENIED and
// nothing beyond the header is read.
constexpr UINT64 FrameworkSmmBridgeRegister = 1;
// Function 2: Data's first 8 bytes receive the presence bits (bit 0 the
// Framework software SMI dispatch protocol in SMM, bit 1 the Framework GPI
// dispatch protocol, bit i+2 the i-th GUID of the announce list); when
// DataSize is at least 16, the next 8 receive the address of the Framework
// SMM system table.
constexpr UINT64 FrameworkSmmBridgeQuery = 2;

constexpr UINT64 FrameworkSmmBridgeHasSwDispatch = 1ULL << 0;
constexpr UINT64 FrameworkSmmBridgeHasGpiDispatch = 1ULL << 1;
constexpr UINTN FrameworkSmmBridgeAnnounceFirstBit = 2;

struct FRAMEWORK_SMM_BRIDGE_MESSAGE {
  UINT64 Function;
  EFI_STATUS Status;
  UINT64 DataSize;
  UINT8 Data[];
};
constexpr UINTN FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE = 24;
static_assert(EFI_OFFSET_OF(FRAMEWORK_SMM_BRIDGE_MESSAGE, Data) == FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE,
              "message header");

// Installed in SMM's protocol database on each hosted image's handle, beside
// its EFI_LOADED_IMAGE_PROTOCOL.
#define FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_PROTOCOL_GUID \
  { 0xF1A588D5, 0x1AE9, 0x4D72, { 0xB9, 0x55, 0x0C, 0x1A, 0x1B, 0x9B, 0xAD, 0xFD } }
constexpr UINT64 FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_REVISION = 1;
struct FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE {
  UINT64 Revision;
  UINT64 ImageBase;
  UINT64 ImageSize;
  EFI_STATUS EntryStatus;
  UINT64 PagesAllocated;
};
static_assert(sizeof(FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE) == 40, "hosted image record");
