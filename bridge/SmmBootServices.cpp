// The system table a hosted image runs its entry point with, in SMRAM. Its
// boot services answer from SMM's protocol database: PI SMM cores map
// ordinary memory non-executable in SMM, so a call into the real boot
// services would fault. Mapped: LocateProtocol, HandleProtocol and
// InstallProtocolInterface to their SMM counterparts; CreateEvent makes an
// event record, RegisterProtocolNotify hooks it to a PI protocol
// notification whose callback calls the event's notify function, and
// CloseEvent unhooks it. Every other boot service is EFI_UNSUPPORTED.

#include "SmmBridge.h"

static constexpr UINT64 SystemTableSignature = 0x5453595320494249ULL;   // "IBI SYST"
static constexpr UINT64 BootServicesSignature = 0x56524553544f4f42ULL; // "BOOTSERV"
// The tables are UEFI ones: they carry a UEFI revision (2.70), not the PI
// SMM table's.
static constexpr UINT32 UefiRevision = (2 << 16) | 70;

static EFI_STATUS EFIAPI HostedLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return SmmBridge.PiSmst->SmmLocateProtocol(Protocol, Registration, Interface);
}

static EFI_STATUS EFIAPI HostedHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return SmmBridge.PiSmst->SmmHandleProtocol(Handle, Protocol, Interface);
}

static EFI_STATUS EFIAPI HostedInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                        EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return SmmBridge.PiSmst->SmmInstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}

static SMM_BRIDGE_EVENT *EventOf(EFI_EVENT Event) {
  for (UINTN I = 0; I < SmmBridgeMaxEvents; I++) {
    if (Event == static_cast<EFI_EVENT>(&SmmBridge.Events[I]) && SmmBridge.Events[I].State != SmmBridgeEventFree &&
        SmmBridge.Events[I].State != SmmBridgeEventClosing) {
      return &SmmBridge.Events[I];
    }
  }
  return nullptr;
}

// Only notification events: in SMM nothing signals an event but the
// arrival of a protocol.
static EFI_STATUS EFIAPI HostedCreateEvent(UINT32 Type, EFI_TPL, EFI_EVENT_NOTIFY NotifyFunction,
                                           VOID *NotifyContext, EFI_EVENT *Event) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type != EVT_NOTIFY_SIGNAL) {
    return EFI_UNSUPPORTED;
  }
  if (NotifyFunction == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < SmmBridgeMaxEvents; I++) {
    SMM_BRIDGE_EVENT *Record = &SmmBridge.Events[I];
    if (Record->State == SmmBridgeEventFree) {
      Record->State = SmmBridgeEventCreated;
      Record->Notifying = FALSE;
      Record->Notify = NotifyFunction;
      Record->Context = NotifyContext;
      Record->Registration = nullptr;
      *Event = static_cast<EFI_EVENT>(Record);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// The PI notification has no context: each event slot has its own callback.
template <UINTN Slot>
static EFI_STATUS EFIAPI EventCallback(const EFI_GUID *, VOID *, EFI_HANDLE) {
  SMM_BRIDGE_EVENT *Record = &SmmBridge.Events[Slot];
  if (Record->State != SmmBridgeEventHooked) {
    return EFI_SUCCESS;
  }
  SmmBridgeRefreshFrameworkTable();
  Record->Notifying = TRUE;
  Record->Notify(static_cast<EFI_EVENT>(Record), Record->Context);
  Record->Notifying = FALSE;
  return EFI_SUCCESS;
}

static_assert(SmmBridgeMaxEvents == 16, "one callback per event slot");
static const EFI_SMM_NOTIFY_FN EventCallbacks[SmmBridgeMaxEvents] = {
    EventCallback<0>,  EventCallback<1>,  EventCallback<2>,  EventCallback<3>,
    EventCallback<4>,  EventCallback<5>,  EventCallback<6>,  EventCallback<7>,
    EventCallback<8>,  EventCallback<9>,  EventCallback<10>, EventCallback<11>,
    EventCallback<12>, EventCallback<13>, EventCallback<14>, EventCallback<15>};

// One protocol per event.
static EFI_STATUS EFIAPI HostedRegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  SMM_BRIDGE_EVENT *Record = EventOf(Event);
  if (Protocol == nullptr || Registration == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record->State != SmmBridgeEventCreated) {
    return EFI_UNSUPPORTED;
  }
  const UINTN Slot = static_cast<UINTN>(Record - SmmBridge.Events);
  VOID *PiRegistration = nullptr;
  const EFI_STATUS Status =
      SmmBridge.PiSmst->SmmRegisterProtocolNotify(Protocol, EventCallbacks[Slot], &PiRegistration);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->Protocol = *Protocol;
  Record->Registration = PiRegistration;
  Record->State = SmmBridgeEventHooked;
  // The PI registration is what SmmLocateProtocol takes as the key.
  *Registration = PiRegistration;
  return EFI_SUCCESS;
}

// A slot is reused only once its PI registration is gone: until then its
// callback could still be called, for the old protocol.
static VOID Unhook(SMM_BRIDGE_EVENT *Record) {
  const EFI_STATUS Status =
      SmmBridge.PiSmst->SmmRegisterProtocolNotify(&Record->Protocol, nullptr, &Record->Registration);
  Record->State = EFI_ERROR(Status) ? SmmBridgeEventClosing : SmmBridgeEventFree;
}

// The PI core walks its notification list around each callback and reads
// the entry after the callback returns, so an event closed from its own
// notify function keeps its PI registration until the next entry into the
// bridge (SmmBridgeUnhookClosedEvents); it is never called again.
static EFI_STATUS EFIAPI HostedCloseEvent(EFI_EVENT Event) {
  SMM_BRIDGE_EVENT *Record = EventOf(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record->State == SmmBridgeEventCreated) {
    Record->State = SmmBridgeEventFree;
  } else if (Record->Notifying) {
    Record->State = SmmBridgeEventClosing;
  } else {
    Unhook(Record);
  }
  return EFI_SUCCESS;
}

VOID SmmBridgeUnhookClosedEvents(VOID) {
  for (UINTN I = 0; I < SmmBridgeMaxEvents; I++) {
    SMM_BRIDGE_EVENT *Record = &SmmBridge.Events[I];
    if (Record->State == SmmBridgeEventClosing && !Record->Notifying) {
      Unhook(Record);
    }
  }
}

static EFI_STATUS EFIAPI HostedUnsupported() { return EFI_UNSUPPORTED; }

VOID SmmBridgeFillHostedSystemTable(VOID) {
  EFI_BOOT_SERVICES *Services = &SmmBridge.HostedBootServices;
  EFI_OPAQUE_SERVICE *Slots = reinterpret_cast<EFI_OPAQUE_SERVICE *>(&Services->RaiseTPL);
  const UINTN SlotCount = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(EFI_OPAQUE_SERVICE);
  for (UINTN I = 0; I < SlotCount; I++) {
    Slots[I] = reinterpret_cast<EFI_OPAQUE_SERVICE>(HostedUnsupported);
  }
  Services->Hdr.Signature = BootServicesSignature;
  Services->Hdr.Revision = UefiRevision;
  Services->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  Services->Hdr.CRC32 = 0;
  Services->Hdr.Reserved = 0;
  Services->LocateProtocol = HostedLocateProtocol;
  Services->HandleProtocol = HostedHandleProtocol;
  Services->InstallProtocolInterface = HostedInstallProtocolInterface;
  Services->CreateEvent = HostedCreateEvent;
  Services->RegisterProtocolNotify = HostedRegisterProtocolNotify;
  Services->CloseEvent = HostedCloseEvent;

  // No console and no runtime services in SMM; the configuration table is
  // SMM's own.
  EFI_SYSTEM_TABLE *Table = &SmmBridge.HostedSystemTable;
  BridgeZero(Table, sizeof(*Table));
  Table->Hdr.Signature = SystemTableSignature;
  Table->Hdr.Revision = UefiRevision;
  Table->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  Table->FirmwareVendor = SmmBridge.PiSmst->SmmFirmwareVendor;
  Table->FirmwareRevision = SmmBridge.PiSmst->SmmFirmwareRevision;
  Table->BootServices = Services;
  Table->NumberOfTableEntries = SmmBridge.PiSmst->NumberOfTableEntries;
  Table->ConfigurationTable = SmmBridge.PiSmst->SmmConfigurationTable;
}
