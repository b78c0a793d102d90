// What both halves of the bridge share: the announce list and the byte
// routines (the images have no C library).
#pragma once

#include "FrameworkSmmBridge.h"

// The GUIDs whose presence in SMM the boot-services half mirrors into the
// boot-services database: the Framework software and GPI SMI dispatch
// protocols, then the build setting ECSMM_BRIDGE_ANNOUNCE_PROTOCOLS. Bit i of
// a Query's presence bits stands for entry i.
extern EFI_GUID BridgeAnnounceList[];
extern const UINTN BridgeAnnounceCount;

VOID BridgeCopy(VOID *Destination, const VOID *Source, UINTN Count);
VOID BridgeZero(VOID *Destination, UINTN Count);
