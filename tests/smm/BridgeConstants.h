// The bridge's public constants as the bench uses them: the GUID of its
// communication handler, its message header and functions, and the record
// it installs on each hosted image's SMM handle. They must equal the
// bridge's own header, bridge/FrameworkSmmBridge.h, which this file gives
// way to once both are in one tree.
#pragma once

#include "uefi/PiSmm.h"

#define FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID \
  { 0x9AA6C2C2, 0x93F9, 0x4A0E, { 0xB3, 0xFD, 0x3A, 0x11, 0x40, 0x83, 0x79, 0x40 } }
#define FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_PROTOCOL_GUID \
  { 0xF1A588D5, 0x1AE9, 0x4D72, { 0xB9, 0x55, 0x0C, 0x1A, 0x1B, 0x9B, 0xAD, 0xFD } }

struct FRAMEWORK_SMM_BRIDGE_MESSAGE {
  UINT64 Function;
  EFI_STATUS Status;
  UINT64 DataSize;
  UINT8 Data[];
};
constexpr UINTN FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE = 24;
static_assert(EFI_OFFSET_OF(FRAMEWORK_SMM_BRIDGE_MESSAGE, Data) == FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE,
              "bridge message header");

// Function 1: Data holds a PE32+ image to host; Function 2: Data's first
// 8 bytes receive the bit set of what the bridge found in SMM.
constexpr UINT64 FrameworkSmmBridgeRegister = 1;
constexpr UINT64 FrameworkSmmBridgeQuery = 2;
constexpr UINT64 FrameworkSmmBridgeHasSwDispatch = 1ULL << 0;
constexpr UINT64 FrameworkSmmBridgeHasGpiDispatch = 1ULL << 1;
constexpr UINTN FrameworkSmmBridgeAnnounceFirstBit = 2;

constexpr UINT64 FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_REVISION = 1;
struct FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE {
  UINT64 Revision;
  UINT64 ImageBase;
  UINT64 ImageSize;
  EFI_STATUS EntryStatus;
  UINT64 PagesAllocated;
};
static_assert(sizeof(FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE) == 40, "hosted image record");
