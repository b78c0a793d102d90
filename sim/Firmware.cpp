/*
 * Answers the driver's firmware calls from an in-process model and records what the driver asked
 * for. The constructor places the tables and protocols in modelled memory, points their members at
 * stubs over the static functions of Services, and installs the chosen ones in a handle database.
 * Those functions find the model through Firmware::Active, so one instance serves at a time. Port
 * access and log entries go on to the Machine. Later events enter through RaiseGpi, RaiseSwSmi and
 * InstallVariableService, which call back what the driver registered, so registration has to come
 * first. Injected faults are looked up at the moment of each call.
 */
#include "Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

// Set by the constructor and read by every service body. A second Firmware takes over from the
// first while it lives, so service calls then reach the newer one.
Firmware *Firmware::Active = nullptr;

namespace {
const EFI_GUID SmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
const EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID DevicePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID GpiGuid = EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID;
const EFI_GUID SwGuid = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
const EFI_GUID ConfigGuid = PLATFORM_CONFIG_PROTOCOL_GUID;
const EFI_GUID AuxGuid = AUX_EVENT_PROTOCOL_GUID;
const EFI_GUID VariableGuid = SMM_VARIABLE_PROTOCOL_GUID;

constexpr MemoryKind Smram = MemoryKind::Smram;
constexpr MemoryKind Ordinary = MemoryKind::Ordinary;

// EFI error codes carry the top bit, which is what EFI_ERROR tests; without EFI_ERROR_BIT a
// refused CPU start would read as a warning.
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
} // namespace

// The functions behind the published tables. They must be static, since a table member is a plain
// function pointer with no room for an object; F() supplies the instance instead.
struct Firmware::Services {
  static Firmware &F() { return *Firmware::Active; }

  // Boot services.
  // With a Registration, as boot services do: the key must be a notify
  // registration of this protocol, and the answer is the next interface
  // installed since then that it has not yet been given; otherwise, or with
  // nothing new, EFI_NOT_FOUND.
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
    // The key is the event pointer that RegisterProtocolNotify handed out. Each call takes the
    // oldest entry of Fresh, so after two installations the key yields the first, then the second,
    // then EFI_NOT_FOUND.
    if (Registration != nullptr) {
      for (NotifyRecord &N : F().Notifies) {
        if (N.Event == Registration && EfiGuidEqual(&N.Guid, Protocol) && !N.Fresh.empty()) {
          *Interface = N.Fresh.front();
          N.Fresh.erase(N.Fresh.begin());
          return EFI_SUCCESS;
        }
      }
      *Interface = nullptr;
      return EFI_NOT_FOUND;
    }
    VOID *Found = F().Find(*Protocol);
    // The injected fault reports success with a null interface, which a caller that checks the
    // status alone would not notice. Every other protocol is located as usual.
    if (Found == &F().SmmBase && F().Faults.SmmBaseNull) {
      *Interface = nullptr;
      return EFI_SUCCESS;
    }
    *Interface = Found;
    return Found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
    Firmware &Fw = F();
    // The handle is compared with the addresses of known records and not dereferenced until it
    // matches, so a stray value gives EFI_INVALID_PARAMETER. A known handle without the protocol
    // gives EFI_UNSUPPORTED.
    auto It = std::find_if(Fw.Handles.begin(), Fw.Handles.end(),
                           [&](const auto &H) { return static_cast<EFI_HANDLE>(H.get()) == Handle; });
    if (Handle == nullptr || It == Fw.Handles.end()) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &[Guid, Iface] : (*It)->Protocols) {
      if (EfiGuidEqual(&Guid, Protocol)) {
        *Interface = Iface;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE Type, VOID *Interface) {
    if (Type != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    return F().Install(Handle, *Protocol, Interface);
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                       EFI_EVENT *Event) {
    Firmware &Fw = F();
    // Recorded before the fault and the argument check, so that failed attempts are counted too,
    // while EventsCreated counts successes.
    Fw.CreateEventCalls.push_back({Type, Tpl, Context});
    if (Fw.Faults.CreateEvent) {
      return EFI_OUT_OF_RESOURCES;
    }
    if ((Type & EVT_NOTIFY_SIGNAL) != 0 && Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The record is held by unique_ptr because its address is the EFI_EVENT the driver keeps;
    // growth of the vector must not move it.
    Fw.Events.push_back(std::make_unique<EventRecord>(EventRecord{Type, Tpl, Notify, Context}));
    Fw.EventsCreated++;
    *Event = Fw.Events.back().get();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    Firmware &Fw = F();
    auto *Record = static_cast<EventRecord *>(Event);
    // The record is marked and stays in Events. Install may still hold a pointer to it in its list
    // of signalled events, and checks Closed before the call. Dropping the Notifies entries also
    // ends the event's use as a registration key.
    Record->Closed = true;
    Fw.EventsClosed++;
    std::erase_if(Fw.Notifies, [&](const NotifyRecord &N) { return N.Event == Record; });
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
    Firmware &Fw = F();
    // Fresh starts empty, so an interface installed before this call is not returned under the key
    // and does not signal the event. A caller finds that one with a null Registration.
    Fw.Notifies.push_back({*Protocol, static_cast<EventRecord *>(Event)});
    *Registration = Event;
    return EFI_SUCCESS;
  }

  // SMM base protocol.
  static EFI_STATUS EFIAPI Register(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                    BOOLEAN Legacy) {
    (void)This;
    Firmware &Fw = F();
    // The index is kept, not a reference, because the image started below may call Register again
    // and make the vector reallocate. The entry is added up front, so calls appear in the order
    // they were made, and Status is filled in at the end.
    const size_t Call = Fw.SmmRegisterCalls.size();
    Fw.SmmRegisterCalls.push_back({FilePath, SourceBuffer, SourceSize, ImageHandle != nullptr, Legacy});
    if (EFI_ERROR(Fw.Faults.SmmRegister)) {
      Fw.SmmRegisterCalls[Call].Status = Fw.Faults.SmmRegister;
      return Fw.Faults.SmmRegister;
    }
    // The SMM core loads the copy on a handle of its own and starts it in SMM.
    EFI_HANDLE Smram = Fw.NewHandle();
    // Smram is the new handle here and hides the MemoryKind constant of the same name. The
    // loaded-image protocol goes on it before the start, so the copy's entry point can already
    // query its own handle.
    Fw.Install(&Smram, LoadedImageGuid, Fw.SmramLoadedImage);
    if (ImageHandle != nullptr) {
      *ImageHandle = Smram;
    }
    // The flag must be up while the entry point runs: the InSmm service reports it, and CallNotify
    // uses it to decide whether SMRAM code may run. With no starter set, the call counts as a
    // successful start.
    Fw.InSmm = true;
    const EFI_STATUS Started = Fw.StartSmmImage ? Fw.StartSmmImage(Smram, &Fw.SystemTable) : EFI_SUCCESS;
    Fw.InSmm = false;
    Fw.SmmRegisterCalls[Call].Status = Started;
    return Started;
  }

  static EFI_STATUS EFIAPI UnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag) {
    (void)This;
    *Flag = F().InSmm ? TRUE : FALSE;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Table) {
    (void)This;
    Firmware &Fw = F();
    if (!Fw.Options.SmstAvailable) {
      return EFI_NOT_FOUND;
    }
    *Table = &Fw.Smst;
    return EFI_SUCCESS;
  }

  // SMM CPU I/O.
  static EFI_STATUS EFIAPI IoRead(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                  UINTN Count, VOID *Buffer) {
    (void)This;
    // A failure is used up per call, not per item. With a count of 2, two calls return
    // EFI_DEVICE_ERROR and the third reaches the port; ~0u is left undiminished and so fails for
    // good. The port is not read on a failure, so the device's state does not move.
    if (auto It = F().Faults.IoReadFailures.find(static_cast<uint16_t>(Address));
        It != F().Faults.IoReadFailures.end() && It->second != 0) {
      if (It->second != ~0u) {
        It->second--;
      }
      return EFI_DEVICE_ERROR;
    }
    // Width is the exponent of the item size: 0, 1 and 2 give 1, 2 and 4 bytes, the last being all
    // that Value holds.
    const unsigned Bytes = 1u << Width;
    auto *Out = static_cast<uint8_t *>(Buffer);
    // The port address stays the same for every item while the buffer advances, so Count 3 at byte
    // width reads one port three times into three successive bytes.
    for (UINTN I = 0; I < Count; I++) {
      const uint32_t Value = F().M.PortRead(Route::SmmIo, static_cast<uint16_t>(Address), Bytes);
      std::memcpy(Out + I * Bytes, &Value, Bytes);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI IoWrite(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                   UINTN Count, VOID *Buffer) {
    (void)This;
    const unsigned Bytes = 1u << Width;
    const auto *In = static_cast<const uint8_t *>(Buffer);
    for (UINTN I = 0; I < Count; I++) {
      // Cleared for each item, since a narrow item fills just the low bytes and the rest would
      // otherwise be undefined.
      uint32_t Value = 0;
      std::memcpy(&Value, In + I * Bytes, Bytes);
      F().M.PortWrite(Route::SmmIo, static_cast<uint16_t>(Address), Bytes, Value);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN Cpu, VOID *Arguments) {
    Firmware &Fw = F();
    // The hook runs before the refusal table is consulted, so it can still change the outcome of
    // this very start.
    if (Fw.OnApStart) {
      Fw.OnApStart(Cpu);
    }
    EFI_STATUS Status = EFI_SUCCESS;
    // CPU 0 and numbers from CpuCount() up cannot be started: with 4 CPUs, 1 to 3 are accepted.
    // This check comes first, so an invalid number does not use up a refusal.
    if (Cpu == 0 || Cpu >= Fw.M.CpuCount()) {
      Status = EFI_INVALID_PARAMETER;
    } else if (auto It = Fw.Faults.ApRefusals.find(Cpu); It != Fw.Faults.ApRefusals.end() && It->second != 0) {
      // A positive count runs down to 0 and then the CPU starts; -1 is not decremented and refuses
      // for good.
      if (It->second > 0) {
        It->second--;
      }
      Status = EFI_NOT_READY;
    }
    Fw.ApStartCalls.push_back({Cpu, Status, Fw.M.NowNs()});
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // The procedure runs to its end on the caller's thread, with CurrentCpu switched so that the
    // machine attributes the work to the started CPU. The caller's number is put back afterwards,
    // not 0, as the caller need not be CPU 0.
    const unsigned Saved = Fw.M.CurrentCpu;
    Fw.M.CurrentCpu = static_cast<unsigned>(Cpu);
    Procedure(Arguments);
    Fw.M.CurrentCpu = Saved;
    return EFI_SUCCESS;
  }

  // Dispatchers: they keep their own copy of the context.
  template <typename Protocol, typename Function>
  static EFI_STATUS RegisterDispatch(Protocol *This, Protocol *Expected, Function Callback, UINTN *Context,
                             EFI_HANDLE *Handle, EFI_STATUS Failure, const char *Name,
                             std::vector<DispatchRegistration> *Registrations) {
    Firmware &Fw = F();
    // Context is null here when the caller passed a null context structure, because the two
    // wrappers test the structure before taking the member's address. Comparing This catches a
    // call made with another protocol's pointer.
    if (This != Expected || Callback == nullptr || Context == nullptr || Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Failure)) {
      return Failure;
    }
    // The int carries no meaning; its heap address is a unique handle that stays valid as the
    // vector grows.
    Fw.DispatchHandles.push_back(std::make_unique<int>(0));
    *Handle = Fw.DispatchHandles.back().get();
    // The hook sees the platform before this registration is in the list, but with the caller's
    // handle already written.
    if (Fw.OnRegister) {
      Fw.OnRegister(Name, *Context);
    }
    // The context value is copied and its address kept beside it. Dispatch works from the copy, so
    // the caller's structure may change or vanish; the two addresses merely tell where the
    // caller's variables were.
    Registrations->push_back({*Context, reinterpret_cast<VOID *>(Callback), *Handle, Context, Handle});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GpiRegister(EFI_SMM_GPI_DISPATCH_PROTOCOL *This, EFI_SMM_GPI_DISPATCH Function,
                                       EFI_SMM_GPI_DISPATCH_CONTEXT *Context, EFI_HANDLE *Handle) {
    Firmware &Fw = F();
    return RegisterDispatch(This, &Fw.GpiDispatch, Function, Context ? &Context->GpiNum : nullptr, Handle,
                    Fw.Faults.GpiRegister, "GPI", &Fw.GpiRegistrations);
  }

  static EFI_STATUS EFIAPI SwRegister(EFI_SMM_SW_DISPATCH_PROTOCOL *This, EFI_SMM_SW_DISPATCH Function,
                                      EFI_SMM_SW_DISPATCH_CONTEXT *Context, EFI_HANDLE *Handle) {
    Firmware &Fw = F();
    return RegisterDispatch(This, &Fw.SwDispatch, Function, Context ? &Context->SwSmiInputValue : nullptr, Handle,
                    Fw.Faults.SwRegister, "SW", &Fw.SwRegistrations);
  }

  // Registrations cannot be withdrawn through either dispatcher, so a callback stays in its list
  // after this call.
  static EFI_STATUS EFIAPI GpiUnRegister(EFI_SMM_GPI_DISPATCH_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SwUnRegister(EFI_SMM_SW_DISPATCH_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }

  // SMM variable service, with the UEFI size semantics.
  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data) {
    (void)Guid;
    Firmware &Fw = F();
    std::u16string Key(Name);
    // Called once on each path, faults included, because it advances the number that
    // FailVariableCall is compared with. A failure leaves the buffer and *DataSize untouched.
    EFI_STATUS Status = Fw.VariableCallStatus(Fw.Faults.GetVariable);
    UINT32 Stored = 0;
    uint8_t First = 0;
    if (!EFI_ERROR(Status)) {
      auto It = Fw.Variables.find(Key);
      if (It == Fw.Variables.end()) {
        Status = EFI_NOT_FOUND;
      } else if (*DataSize < It->second.Data.size()) {
        *DataSize = It->second.Data.size();
        Status = EFI_BUFFER_TOO_SMALL;
      } else {
        *DataSize = It->second.Data.size();
        std::memcpy(Data, It->second.Data.data(), It->second.Data.size());
        if (Attributes != nullptr) {
          *Attributes = It->second.Attributes;
        }
        Stored = It->second.Attributes;
        First = It->second.Data.empty() ? 0 : It->second.Data[0];
        Status = EFI_SUCCESS;
      }
    }
    // DataSize is logged after the lookup, so a short buffer shows the size needed. Converting the
    // name keeps one char per UTF-16 unit, which suits ASCII names.
    Fw.M.Log(VariableCallEvent{false, std::string(Key.begin(), Key.end()), Stored, *DataSize, First, Status});
    Fw.VariableCalls.push_back({false, Key, 0, *DataSize, 0, Status});
    return Status;
  }

  static EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       VOID *Data) {
    (void)Guid;
    Firmware &Fw = F();
    std::u16string Key(Name);
    // Data is read only when there is a byte to read, since a deletion may come with a null
    // pointer.
    const uint8_t First = DataSize > 0 ? *static_cast<uint8_t *>(Data) : 0;
    EFI_STATUS Status = Fw.VariableCallStatus(Fw.Faults.SetVariable);
    if (!EFI_ERROR(Status)) {
      const auto *Bytes = static_cast<uint8_t *>(Data);
      // A size of zero deletes the variable, and reports success even if there was none. Any other
      // size replaces both data and attributes; the store is keyed by name alone.
      if (DataSize == 0) {
        Fw.Variables.erase(Key);
      } else {
        Fw.Variables[Key] = {Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
      }
    }
    Fw.M.Log(VariableCallEvent{true, std::string(Key.begin(), Key.end()), Attributes, DataSize, First, Status});
    Fw.VariableCalls.push_back({true, Key, Attributes, DataSize, First, Status});
    return Status;
  }

  // Aux-event protocol: each slot records that it was called, and with what.
  template <unsigned Slot> static UINTN EFIAPI AuxSlot(AUX_EVENT_PROTOCOL *This) {
    F().AuxCalls.push_back({Slot, This});
    F().M.Log(ProtocolCallEvent{"aux-event", Slot});
    return 0;
  }
};

// Boot-services objects go with ExitBootServices; the system table and the
// runtime services stay. Every service is reached through a stub in the
// code of the driver that publishes it.
Firmware::Firmware(Machine &Machine, FirmwareOptions Opts)
    : Options(Opts), SystemTable(Memory.Place<EFI_SYSTEM_TABLE>("system table", Ordinary, false)),
      BootServices(Memory.Place<EFI_BOOT_SERVICES>("boot services table", Ordinary, true)),
      RuntimeServices(Memory.Place<EFI_RUNTIME_SERVICES>("runtime services table", Ordinary, false)),
      SmmBase(Memory.Place<EFI_SMM_BASE_PROTOCOL>("SMM base protocol", Ordinary, true)),
      Smst(Memory.Place<EFI_SMM_SYSTEM_TABLE>("SMM system table", Smram, false)),
      GpiDispatch(Memory.Place<EFI_SMM_GPI_DISPATCH_PROTOCOL>("GPI dispatch protocol", Opts.GpiDispatchMemory,
                                                              Opts.GpiDispatchMemory == Ordinary)),
      SwDispatch(Memory.Place<EFI_SMM_SW_DISPATCH_PROTOCOL>("SW dispatch protocol", Opts.SwDispatchMemory,
                                                            Opts.SwDispatchMemory == Ordinary)),
      Variable(Memory.Place<SMM_VARIABLE_PROTOCOL>("SMM variable protocol", Opts.VariableMemory,
                                                   Opts.VariableMemory == Ordinary)),
      Aux(Memory.Place<AUX_EVENT_PROTOCOL>("aux-event protocol", Opts.AuxMemory, Opts.AuxMemory == Ordinary)),
      Config(Memory.Place<PLATFORM_CONFIG_PROTOCOL>("platform configuration protocol", Opts.ConfigMemory,
                                                    Opts.ConfigMemory == Ordinary)),
      ConfigBytes(static_cast<uint8_t *>(Memory.Allocate("platform configuration bytes", Opts.ConfigMemory, 0x1000,
                                                         Opts.ConfigMemory == Ordinary)),
                  0x1000),
      M(Machine) {
  // Comes before the rest of the setup, so a stubbed service finds this model as soon as it can be
  // called.
  Active = this;
  // Has to precede the read of M.CpuCount() below, which fills NumberOfCpus.
  M.SetCpuCount(Options.Cpus);
  // Put in place before the first Stub call below.
  Memory.Gate = Options.ServiceGate;
  DriverDevicePath = &Memory.Place<EFI_DEVICE_PATH_PROTOCOL>("driver's device path", Ordinary, true);
  *DriverDevicePath = {0x7F, 0xFF, {4, 0}}; // an end-of-path node stands for the driver's file path
  DriverLoadedImage = &Memory.Place<EFI_LOADED_IMAGE_PROTOCOL>("driver's loaded image protocol", Ordinary, true);
  SmramLoadedImage = &Memory.Place<EFI_LOADED_IMAGE_PROTOCOL>("SMRAM copy's loaded image protocol", Ordinary, true);
  // The parameter decays to a function pointer, and decltype casts the stub back to that same
  // type, so each table member is still type-checked on assignment.
  const auto Boot = [this](auto Function) {
    return reinterpret_cast<decltype(Function)>(Memory.Stub("boot services", Ordinary, true, reinterpret_cast<void *>(Function)));
  };
  const auto Core = [this](auto Function) {
    return reinterpret_cast<decltype(Function)>(Memory.Stub("SMM core", Smram, false, reinterpret_cast<void *>(Function)));
  };
  // A protocol's functions are its publisher's code, in the same memory.
  const auto Publisher = [this](const char *Driver, MemoryKind Kind) {
    // Driver and Kind are captured by value: the outer lambda has returned by the time the inner
    // one is used.
    return [this, Driver, Kind](auto Function) {
      return reinterpret_cast<decltype(Function)>(
          Memory.Stub(Driver, Kind, Kind == Ordinary, reinterpret_cast<void *>(Function)));
    };
  };
  const auto AuxCode = Publisher("aux-event driver", Options.AuxMemory);
  const auto GpiCode = Publisher("GPI dispatch driver", Options.GpiDispatchMemory);
  const auto SwCode = Publisher("SW dispatch driver", Options.SwDispatchMemory);
  const auto VariableCode = Publisher("SMM variable driver", Options.VariableMemory);

  // Signatures read as text from the lowest byte up: 0x42 is "B", then 0x4f "O", and so on.
  BootServices.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  BootServices.LocateProtocol = Boot(Services::LocateProtocol);
  BootServices.HandleProtocol = Boot(Services::HandleProtocol);
  BootServices.InstallProtocolInterface = Boot(Services::InstallProtocolInterface);
  BootServices.CreateEvent = Boot(Services::CreateEvent);
  BootServices.CloseEvent = Boot(Services::CloseEvent);
  BootServices.RegisterProtocolNotify = Boot(Services::RegisterProtocolNotify);
  SystemTable.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;

  SmmBase.Register = Boot(Services::Register);
  SmmBase.UnRegister = Boot(Services::UnRegister);
  SmmBase.InSmm = Boot(Services::InSmm);
  SmmBase.GetSmstLocation = Boot(Services::GetSmstLocation);

  Smst.Hdr.Signature = 0x54534d53ULL; // "SMST"
  Smst.SmmIo.Io.Read = Core(Services::IoRead);
  Smst.SmmIo.Io.Write = Core(Services::IoWrite);
  Smst.SmmStartupThisAp = Core(Services::StartupThisAp);
  Smst.CurrentlyExecutingCpu = 0;
  Smst.NumberOfCpus = M.CpuCount();

  GpiDispatch.Register = GpiCode(Services::GpiRegister);
  GpiDispatch.UnRegister = GpiCode(Services::GpiUnRegister);
  GpiDispatch.NumSupportedGpis = 64;
  SwDispatch.Register = SwCode(Services::SwRegister);
  SwDispatch.UnRegister = SwCode(Services::SwUnRegister);
  SwDispatch.MaximumSwiValue = 0xFF;

  Variable.GetVariable = VariableCode(Services::GetVariable);
  Variable.SetVariable = VariableCode(Services::SetVariable);
  Aux.Slot0 = AuxCode(Services::AuxSlot<0>);
  Aux.Slot1 = AuxCode(Services::AuxSlot<1>);
  Aux.Slot2 = AuxCode(Services::AuxSlot<2>);
  // Without the option this member is null while the protocol itself is still installed.
  Aux.Slot3 = Options.AuxSlot3 ? AuxCode(Services::AuxSlot<3>) : nullptr;
  Config.ConfigBytes = ConfigBytes.data();

  // The handle exists even with both options off, so the driver can be started with a valid handle
  // that lacks its loaded image or device path.
  DriverImage = NewHandle();
  if (Options.LoadedImage) {
    Install(&DriverImage, LoadedImageGuid, DriverLoadedImage);
  }
  if (Options.DevicePath) {
    Install(&DriverImage, DevicePathGuid, DriverDevicePath);
  }
  EFI_HANDLE Handle = nullptr;
  if (Options.SmmBase) {
    // A null handle makes Install create one, so each protocol sits on a handle of its own. Left
    // over from the previous block, it would add this protocol to that handle.
    Handle = nullptr;
    Install(&Handle, SmmBaseGuid, &SmmBase);
  }
  if (Options.GpiDispatch) {
    Handle = nullptr;
    Install(&Handle, GpiGuid, &GpiDispatch);
  }
  if (Options.SwDispatch) {
    Handle = nullptr;
    Install(&Handle, SwGuid, &SwDispatch);
  }
  if (Options.PlatformConfig) {
    Handle = nullptr;
    Install(&Handle, ConfigGuid, &Config);
  }
  if (Options.AuxEvent) {
    Handle = nullptr;
    Install(&Handle, AuxGuid, &Aux);
  }
  // Late and Never look alike here; a late service appears when InstallVariableService is called.
  if (Options.Variable == Arrival::Present) {
    InstallVariableService();
  }
}

Firmware::~Firmware() {
  // A newer instance may have taken over, and its pointer must survive the end of this one.
  if (Active == this) {
    Active = nullptr;
  }
}

EFI_HANDLE Firmware::NewHandle() {
  Handles.push_back(std::make_unique<HandleRecord>());
  return Handles.back().get();
}

EFI_STATUS Firmware::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  if (*Handle == nullptr) {
    *Handle = NewHandle();
  }
  auto *Record = static_cast<HandleRecord *>(*Handle);
  // One handle carries a protocol at most once. The same GUID on another handle is accepted, which
  // lets InstallVariableService run twice and signal the watchers each time.
  for (const auto &[G, I] : Record->Protocols) {
    if (EfiGuidEqual(&G, &Guid)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The hook runs before the interface is in the database, so a lookup from it does not find the
  // new one yet.
  if (OnInstall) {
    OnInstall(Guid, Interface);
  }
  Record->Protocols.emplace_back(Guid, Interface);
  // Watchers of this protocol are signalled; their notifications run at
  // TPL_CALLBACK, here at once since the caller runs below it. A copy, since
  // a notification may close its own event.
  std::vector<EventRecord *> Signalled;
  // Every watcher gets the interface before any notification runs, so a notification can locate it
  // by its key at once.
  for (NotifyRecord &N : Notifies) {
    if (EfiGuidEqual(&N.Guid, &Guid)) {
      N.Fresh.push_back(Interface);
      Signalled.push_back(N.Event);
    }
  }
  for (EventRecord *E : Signalled) {
    // An earlier notification in this loop may have closed this event, so the flag is read just
    // before the call.
    if (!E->Closed && E->Notify != nullptr) {
      NotificationsRun++;
      CallNotify(E->Notify, E, E->Context);
    }
  }
  return EFI_SUCCESS;
}

VOID *Firmware::Find(const EFI_GUID &Guid) const {
  // Handles are searched in order of creation, so with several installations the one on the oldest
  // handle is found.
  for (const auto &H : Handles) {
    for (const auto &[G, I] : H->Protocols) {
      if (EfiGuidEqual(&G, &Guid)) {
        return I;
      }
    }
  }
  return nullptr;
}

EFI_STATUS Firmware::VariableCallStatus(EFI_STATUS Configured) {
  // Counting first makes the first call number 1, so the default of 0 matches none. After three
  // calls, FailVariableCallFromNow(1) sets 4, and the next call fails with EFI_DEVICE_ERROR
  // whatever status is configured for it.
  VariableCallsMade++;
  return VariableCallsMade == Faults.FailVariableCall ? EFI_DEVICE_ERROR : Configured;
}

void Firmware::InstallVariableService() {
  EFI_HANDLE Handle = nullptr;
  Install(&Handle, VariableGuid, &Variable);
}

// The dispatcher's context for the callback lives in SMRAM, as the
// dispatcher's own state does.
void Firmware::RaiseGpi(UINTN GpiNum) {
  char During[32];
  std::snprintf(During, sizeof(During), "GPI 0x%02llX", static_cast<unsigned long long>(GpiNum));
  // Iterates over a copy, because a callback may register another one and reallocate the list; a
  // callback added that way waits for the next SMI.
  for (const DispatchRegistration &R : std::vector<DispatchRegistration>(GpiRegistrations)) {
    if (R.Context == GpiNum) {
      // Built anew for each callback, so what one callback writes to it does not reach the next.
      // The name passed as During labels the audit: GPI 5 becomes "GPI 0x05".
      EFI_SMM_GPI_DISPATCH_CONTEXT Context = {R.Context};
      CallInSmm(During, reinterpret_cast<EFI_SMM_GPI_DISPATCH>(R.Function), R.Handle, &Context);
    }
  }
}

void Firmware::RaiseSwSmi(UINTN Value) {
  char During[32];
  std::snprintf(During, sizeof(During), "SW 0x%02llX", static_cast<unsigned long long>(Value));
  // Works as RaiseGpi does: several callbacks may share a value and run in order of registration,
  // and a value without a callback does nothing.
  for (const DispatchRegistration &R : std::vector<DispatchRegistration>(SwRegistrations)) {
    if (R.Context == Value) {
      EFI_SMM_SW_DISPATCH_CONTEXT Context = {R.Context};
      CallInSmm(During, reinterpret_cast<EFI_SMM_SW_DISPATCH>(R.Function), R.Handle, &Context);
    }
  }
}

// A notification is the boot services' event dispatch, outside SMM: a
// function of SMRAM code runs there only while SMRAM is still open.
void Firmware::CallNotify(EFI_EVENT_NOTIFY Notify, EFI_EVENT Event, VOID *Context) {
  const MemoryObject *Code = Memory.Holding(reinterpret_cast<uintptr_t>(Notify));
  // The finding is recorded and the notification still runs, so the driver's behaviour is not
  // altered by the audit. The offset is counted from the start of the object that holds the code.
  if (!InSmm && Code != nullptr && Code->Kind == MemoryKind::Smram) {
    AddAudit({"boot services event dispatch", AuditAccess::SmramCodeOutsideSmm, Code->Name,
              reinterpret_cast<uintptr_t>(Notify) - Code->Base, false});
  }
  Notify(Event, Context);
}

void Firmware::ExitBootServices() {
  BootServicesExited = true;
  // Later installations signal nobody, and registration keys stop yielding interfaces. The event
  // records themselves stay, so handles the driver still holds point at live objects.
  Notifies.clear();
}

// The last two names end in a colon because AddAudit puts the object's name straight after them.
const char *AuditAccessName(AuditAccess Access) {
  switch (Access) {
  case AuditAccess::Read:
    return "read";
  case AuditAccess::Write:
    return "write";
  case AuditAccess::Callout:
    return "callout";
  case AuditAccess::SmramCodeOutsideSmm:
    return "SMRAM code run outside SMM:";
  case AuditAccess::Gone:
    return "access to memory gone since ExitBootServices:";
  }
  return "?";
}

void Firmware::AddAudit(AuditRecord Record) {
  // The trace line is built before the record is moved into Audit, as the move empties its
  // strings. A refused write to offset 16 reads like "GPI 0x05: write name +0x10 (refused)".
  if (AuditInTrace) {
    char Offset[24];
    std::snprintf(Offset, sizeof(Offset), "0x%llX", static_cast<unsigned long long>(Record.Offset));
    M.Log(SmramAuditEvent{Record.During + ": " + AuditAccessName(Record.Access) + " " + Record.Object + " +" +
                          Offset + (Record.Refused ? " (refused)" : "")});
  }
  Audit.push_back(std::move(Record));
}

} // namespace sim
