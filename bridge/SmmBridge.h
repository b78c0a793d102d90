// The SMM half of the Framework SMM bridge: its state, kept in one static
// record inside the bridge's own image (so in SMRAM), and the services its
// files share. The pieces, each in its own file:
//   SmmBridgeEntry.cpp      the entry point: PI SMST, SMRAM ranges, what it publishes
//   SmmFrameworkTable.cpp   the Framework SMM system table and SMM base protocol
//   SmmDispatchBridge.cpp   the Framework SW and GPI dispatch protocols over the PI ones
//   SmmVariableBridge.cpp   SMM_VARIABLE_PROTOCOL over the PI SMM variable protocol
//   SmmBootServices.cpp     the system table and boot services a hosted image runs with
//   SmmPeImage.cpp          the PE32+ checks, the copy and the relocations
//   SmmHostedImage.cpp      Register: an image loaded into SMRAM pages and started
//   SmmCommunication.cpp    the communication handler (Register, Query)
#pragma once

#include "../uefi/FrameworkSmm.h"
#include "../uefi/PiSmm.h"
#include "BridgeCommon.h"

// The SMM variable protocol the Framework driver locates: the PI SMM variable
// protocol's first three members, published under this GUID.
#define SMM_BRIDGE_VARIABLE_PROTOCOL_GUID \
  { 0xCDFCA3E8, 0xC45C, 0x47BA, { 0xBA, 0x50, 0xF5, 0xC2, 0xEA, 0xE3, 0x3E, 0x7E } }
struct SMM_BRIDGE_VARIABLE_PROTOCOL {
  VOID *GetVariable;
  VOID *GetNextVariableName;
  VOID *SetVariable;
};

constexpr UINTN SmmBridgeMaxSmramRanges = 16;
constexpr UINTN SmmBridgeMaxDispatchRecords = 32; // of each of the two kinds
constexpr UINTN SmmBridgeMaxEvents = 16;
constexpr UINTN SmmBridgeMaxHostedImages = 8;
constexpr UINTN SmmBridgePageSize = 4096;

// One Framework registration and the PI registration that carries it.
struct SMM_BRIDGE_DISPATCH_RECORD {
  BOOLEAN InUse;
  VOID *Function;           // the Framework callback
  UINTN Value;              // the software SMI value or the GPI number
  UINTN Context;            // what the callback gets as its context
  EFI_HANDLE PiHandle;
};

enum SMM_BRIDGE_EVENT_STATE : UINT8 {
  SmmBridgeEventFree = 0,
  SmmBridgeEventCreated,
  SmmBridgeEventHooked,  // a PI protocol notification calls it
  SmmBridgeEventClosing, // closed from its own notification: unhooked later
};

// An event of a hosted image's CreateEvent.
struct SMM_BRIDGE_EVENT {
  SMM_BRIDGE_EVENT_STATE State;
  BOOLEAN Notifying;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  EFI_GUID Protocol;
  VOID *Registration; // the PI registration
};

struct SMM_BRIDGE_HOSTED {
  BOOLEAN InUse;
  EFI_HANDLE Handle;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage;
  FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE Record;
};

// Zero is the state before the entry point has run.
struct SMM_BRIDGE_STATE {
  EFI_SMM_SYSTEM_TABLE2 *PiSmst;
  EFI_HANDLE ImageHandle;
  UINTN SmramRangeCount;
  EFI_SMRAM_DESCRIPTOR SmramRanges[SmmBridgeMaxSmramRanges];

  EFI_SMM_SYSTEM_TABLE FrameworkSmst;
  EFI_SMM_BASE_PROTOCOL FrameworkSmmBase;

  const EFI_SMM_SW_DISPATCH2_PROTOCOL *PiSwDispatch;
  EFI_SMM_SW_DISPATCH_PROTOCOL FrameworkSwDispatch;
  const EFI_SMM_GPI_DISPATCH2_PROTOCOL *PiGpiDispatch;
  EFI_SMM_GPI_DISPATCH_PROTOCOL FrameworkGpiDispatch;
  SMM_BRIDGE_DISPATCH_RECORD SwRecords[SmmBridgeMaxDispatchRecords];
  SMM_BRIDGE_DISPATCH_RECORD GpiRecords[SmmBridgeMaxDispatchRecords];

  BOOLEAN VariablePublished;
  SMM_BRIDGE_VARIABLE_PROTOCOL Variable;

  // Set once SMM ready-to-lock is in SMM's database: Register is refused
  // from then on.
  BOOLEAN Locked;

  EFI_SYSTEM_TABLE HostedSystemTable;
  EFI_BOOT_SERVICES HostedBootServices;
  SMM_BRIDGE_EVENT Events[SmmBridgeMaxEvents];
  SMM_BRIDGE_HOSTED Hosted[SmmBridgeMaxHostedImages];
};
extern SMM_BRIDGE_STATE SmmBridge;

extern "C" EFI_STATUS EFIAPI SmmBridgeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// SmmFrameworkTable.cpp. Fills the Framework table and SMM base from the PI
// SMST; Refresh copies the members the PI core changes (the executing CPU,
// the CPU count, the save states, the configuration table) and runs before
// any Framework code is called.
VOID SmmBridgeFillFrameworkTable(VOID);
VOID SmmBridgeRefreshFrameworkTable(VOID);

// SmmDispatchBridge.cpp. Install the Framework protocol once its PI
// counterpart is found in SMM's database (a PI notification's callbacks).
EFI_STATUS EFIAPI SmmBridgePiSwDispatchNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI SmmBridgePiGpiDispatchNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// SmmVariableBridge.cpp.
EFI_STATUS EFIAPI SmmBridgePiVariableNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// SmmBootServices.cpp. Fills the hosted images' system table; unhooks the
// events closed from their own notification, which the PI core cannot
// unhook while it walks its notification list.
VOID SmmBridgeFillHostedSystemTable(VOID);
VOID SmmBridgeUnhookClosedEvents(VOID);

// SmmPeImage.cpp.
struct SMM_PE_IMAGE_INFO {
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 EntryRva;
  UINT64 PreferredBase;
  UINT16 Characteristics;
  UINT16 NumberOfSections;
  UINT64 SectionTableOffset;
  UINT32 RelocationRva;
  UINT32 RelocationSize;
};
// Checks File as an x86-64 PE32+ image: EFI_LOAD_ERROR for a truncated or
// malformed one (a header, a section or the entry point outside the file or
// outside SizeOfImage), EFI_UNSUPPORTED for another machine or format.
EFI_STATUS SmmPeImageCheck(const UINT8 *File, UINTN FileSize, SMM_PE_IMAGE_INFO *Info);
// Copies a checked image to Base (SizeOfImage bytes, cleared first) and
// applies its relocations for that address: EFI_LOAD_ERROR for a block or a
// fixup outside the image, EFI_UNSUPPORTED for a fixup other than DIR64 or
// ABSOLUTE, or for an image without relocations that is not at its base.
EFI_STATUS SmmPeImageLoad(const UINT8 *File, const SMM_PE_IMAGE_INFO *Info, UINT8 *Base);
// Whether page Page of a checked image holds part of a code or executable
// section: such pages are code, all others data.
BOOLEAN SmmPeImagePageIsCode(const UINT8 *File, const SMM_PE_IMAGE_INFO *Info, UINT64 Page);

// SmmHostedImage.cpp. Loads Image into SMRAM and runs its entry point. A
// failure before the entry point frees every page and handle it took and
// returns the error; once started, the image stays and its entry point's
// status is returned, with *Handle its SMM handle. After SMM ready-to-lock
// it returns EFI_ACCESS_DENIED at once, reading and allocating nothing.
EFI_STATUS SmmBridgeHostImage(const UINT8 *Image, UINTN ImageSize, EFI_HANDLE *Handle, BOOLEAN *Started);
// Sets SmmBridge.Locked when SMM ready-to-lock is in SMM's database (its
// notification, and the entry point's look at what is there already).
EFI_STATUS EFIAPI SmmBridgeReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// SmmCommunication.cpp.
BOOLEAN SmmBridgeOverlapsSmram(UINTN Address, UINTN Size);
UINT64 SmmBridgePresence(VOID);
EFI_STATUS EFIAPI SmmBridgeCommunicationHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                                UINTN *CommBufferSize);

