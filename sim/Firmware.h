// The firmware model: boot services with a protocol database and protocol
// notifications, the Framework SMM base protocol and SMM system table, the
// GPI and software SMI dispatchers, the SMM variable service, the aux-event
// protocol and the platform configuration block. Each service can be left
// out or made to fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <string>
#include <vector>

#include "../include/EcSmmProtocol.h"
#include "../include/PlatformProtocols.h"
#include "FirmwareMemory.h"
#include "Machine.h"

namespace sim {

enum class Arrival { Present, Late, Never };

// What fails, as plain data; {} resets it.
struct FirmwareFaults {
  EFI_STATUS SmmRegister = EFI_SUCCESS; // the SMM base protocol's Register
  bool CreateEvent = false;             // CreateEvent fails
  EFI_STATUS GpiRegister = EFI_SUCCESS;
  EFI_STATUS SwRegister = EFI_SUCCESS;
  EFI_STATUS GetVariable = EFI_SUCCESS;
  EFI_STATUS SetVariable = EFI_SUCCESS;
  // SmmStartupThisAp refusals per CPU: a count, or -1 for always.
  std::map<UINTN, int> ApRefusals{};
  // The variable service call of this number (1: the first) fails with
  // EFI_DEVICE_ERROR; 0: none. Counted over GetVariable and SetVariable.
  unsigned FailVariableCall = 0;
  // The SMM CPU I/O service fails the next N reads of a port (~0u: every
  // one) without reaching it, by port.
  std::map<uint16_t, unsigned> IoReadFailures{};
  // LocateProtocol of the SMM base protocol succeeds with a null interface.
  bool SmmBaseNull = false;
};

struct FirmwareOptions {
  bool SmmBase = true;
  bool LoadedImage = true;       // the driver's handle carries the loaded-image protocol
  bool DevicePath = true;        // ... and its device path
  bool SmstAvailable = true;     // GetSmstLocation yields a table
  bool GpiDispatch = true;
  bool SwDispatch = true;
  bool PlatformConfig = true;
  bool AuxEvent = true;
  bool AuxSlot3 = true;
  Arrival Variable = Arrival::Present;
  unsigned Cpus = 1;
  // Where each located protocol's interface, what it points to and the code
  // of its functions live: by default in SMRAM, as SMM drivers publish them.
  MemoryKind ConfigMemory = MemoryKind::Smram; // the interface and the configuration bytes
  MemoryKind AuxMemory = MemoryKind::Smram;
  MemoryKind GpiDispatchMemory = MemoryKind::Smram;
  MemoryKind SwDispatchMemory = MemoryKind::Smram;
  MemoryKind VariableMemory = MemoryKind::Smram;
  // The code every service stub jumps through (FirmwareMemory::Stub); 0:
  // the services are reached directly.
  uintptr_t ServiceGate = 0;
  // The SMM stack the image runner gives each SMI and SMM call; 0: its
  // default.
  size_t SmmStackSize = 0;
};

// What the driver reached that the audit looks at: memory outside SMRAM
// while in SMM, SMRAM code run outside SMM, memory gone after
// ExitBootServices.
enum class AuditAccess : uint8_t { Read, Write, Callout, SmramCodeOutsideSmm, Gone };
const char *AuditAccessName(AuditAccess Access);
struct AuditRecord {
  std::string During; // the SMI or call, or "boot services" outside SMM
  AuditAccess Access;
  std::string Object;
  uint64_t Offset;
  bool Refused; // a write the platform does not allow, reported and undone
};

// How an SMI or a protocol call made in SMM runs the driver's function: the
// image runner runs it on an SMM stack with ordinary memory taken away.
// Arguments as the Microsoft x64 convention passes them.
using SmmCaller = std::function<uint64_t(const char *During, const void *Function, const uint64_t *Arguments,
                                         unsigned Count)>;

struct SmmRegisterCall {
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *SourceBuffer;
  UINTN SourceSize;
  bool HandleOut;
  BOOLEAN Legacy;
  // What Register returned: the fault, or the status of the SMRAM copy's
  // entry point, which the SMM core passes on as the Framework's does.
  EFI_STATUS Status = EFI_SUCCESS;
};

struct CreateEventCall {
  UINT32 Type;
  EFI_TPL Tpl;
  VOID *Context;
};

struct DispatchRegistration {
  UINTN Context; // the dispatcher's own copy
  VOID *Function;
  EFI_HANDLE Handle;
  VOID *ContextAddress; // where the caller's context lived
  VOID *HandleAddress;  // the caller's handle variable
};

struct VariableRecord {
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

struct VariableCall {
  bool Set;
  std::u16string Name;
  UINT32 Attributes;
  UINTN DataSize;
  uint8_t Value; // first data byte of a SetVariable
  EFI_STATUS Status;
};

struct AuxCall {
  unsigned Slot;
  VOID *This;
};

struct ApStartCall {
  UINTN Cpu;
  EFI_STATUS Status;
  uint64_t TimeNs;
};

// How the SMM base protocol starts the SMRAM copy of the driver: the host
// build calls its entry point again; the image runner maps a second copy.
using SmmImageStarter = std::function<EFI_STATUS(EFI_HANDLE SmramImage, EFI_SYSTEM_TABLE *SystemTable)>;

class Firmware {
public:
  Firmware(Machine &M, FirmwareOptions Options);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  FirmwareOptions Options;
  FirmwareFaults Faults;
  FirmwareMemory Memory;
  EFI_SYSTEM_TABLE &SystemTable;
  EFI_BOOT_SERVICES &BootServices;
  EFI_RUNTIME_SERVICES &RuntimeServices;
  EFI_SMM_BASE_PROTOCOL &SmmBase;
  EFI_SMM_SYSTEM_TABLE &Smst;
  EFI_SMM_GPI_DISPATCH_PROTOCOL &GpiDispatch;
  EFI_SMM_SW_DISPATCH_PROTOCOL &SwDispatch;
  SMM_VARIABLE_PROTOCOL &Variable;
  AUX_EVENT_PROTOCOL &Aux;
  PLATFORM_CONFIG_PROTOCOL &Config;
  std::span<uint8_t> ConfigBytes;

  EFI_HANDLE DriverImage = nullptr; // the handle the driver is started with
  SmmImageStarter StartSmmImage;

  // Protocol database.
  EFI_HANDLE NewHandle();
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface);
  VOID *Find(const EFI_GUID &Guid) const;
  void InstallVariableService(); // a late arrival, or a second installation
  // The variable service's N-th call from now (1: the next) fails.
  void FailVariableCallFromNow(unsigned N) { Faults.FailVariableCall = VariableCallsMade + N; }

  // SMIs.
  void RaiseGpi(UINTN GpiNum);
  void RaiseSwSmi(UINTN Value);
  // A call of one of the driver's functions in SMM (an SMI's callback, or a
  // protocol member called by another SMM driver); During names it.
  template <typename R, typename... A> R CallInSmm(const char *During, R(EFIAPI *Function)(A...), std::type_identity_t<A>... Arguments) {
    const bool Was = InSmm;
    InSmm = true;
    struct Restore {
      bool &Flag;
      bool Value;
      ~Restore() { Flag = Value; }
    } Undo{InSmm, Was};
    if (!SmmCall) {
      return Function(Arguments...);
    }
    const uint64_t Packed[] = {0, ToArgument(Arguments)...};
    const uint64_t Result = SmmCall(During, reinterpret_cast<const void *>(Function), Packed + 1, sizeof...(A));
    if constexpr (!std::is_void_v<R>) {
      return static_cast<R>(Result);
    }
  }
  SmmCaller SmmCall;

  // ExitBootServices: the boot services, and every object in boot-services
  // memory, are gone; the driver's access to them is recorded as Gone.
  void ExitBootServices();
  bool BootServicesExited = false;

  // The audit's findings, in order; the image runner adds them.
  std::vector<AuditRecord> Audit;
  // The deepest use of the SMM stack, in bytes, per SMI or call name.
  std::map<std::string, uint64_t> StackDepth;
  // Also log each into the machine's trace (ecsmm-sim --smram-audit).
  bool AuditInTrace = false;
  void AddAudit(AuditRecord Record);

  // What the driver did.
  bool InSmm = false;
  std::vector<SmmRegisterCall> SmmRegisterCalls;
  std::vector<DispatchRegistration> GpiRegistrations;
  std::vector<DispatchRegistration> SwRegistrations;
  std::vector<VariableCall> VariableCalls;
  std::vector<AuxCall> AuxCalls;
  std::vector<ApStartCall> ApStartCalls;
  std::vector<CreateEventCall> CreateEventCalls; // every call, also those that fail
  unsigned EventsCreated = 0;
  unsigned NotificationsRun = 0;
  unsigned EventsClosed = 0;

  // Variable store.
  std::map<std::u16string, VariableRecord> Variables;

  // Test hooks: called as a protocol is installed and as a dispatcher
  // registers a callback, to look at the platform at that moment.
  std::function<void(const EFI_GUID &Guid, VOID *Interface)> OnInstall;
  // Called at each SmmStartupThisAp, before the CPU is started or refused.
  std::function<void(UINTN Cpu)> OnApStart;
  std::function<void(const char *Dispatcher, UINTN Context)> OnRegister;

  static Firmware *Active;

  // Service bodies, reached through static thunks.
  struct Services;

private:
  template <typename T> static uint64_t ToArgument(T Value) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<uintptr_t>(Value);
    } else {
      return static_cast<uint64_t>(Value);
    }
  }
  void CallNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, VOID *Context);
  struct HandleRecord {
    std::vector<std::pair<EFI_GUID, VOID *>> Protocols;
  };
  struct EventRecord {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    VOID *Context;
    bool Closed = false;
  };
  struct NotifyRecord {
    EFI_GUID Guid;
    EventRecord *Event;
    std::vector<VOID *> Fresh{}; // installed since, not yet located by this key
  };
  friend struct Services;
  EFI_STATUS VariableCallStatus(EFI_STATUS Configured);
  unsigned VariableCallsMade = 0;

  Machine &M;
  EFI_DEVICE_PATH_PROTOCOL *DriverDevicePath;
  EFI_LOADED_IMAGE_PROTOCOL *DriverLoadedImage;
  EFI_LOADED_IMAGE_PROTOCOL *SmramLoadedImage;
  std::vector<std::unique_ptr<HandleRecord>> Handles;
  std::vector<std::unique_ptr<EventRecord>> Events;
  std::vector<NotifyRecord> Notifies;
  std::vector<std::unique_ptr<int>> DispatchHandles;
};

} // namespace sim
