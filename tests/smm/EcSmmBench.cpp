// The bench's SMM driver: what OVMF lacks for the EC driver and what the
// bench application reads back from SMM.
//
// - A PI software SMI dispatcher, driven by a root SMI handler that reads
//   the value written to ICH9's APM control port (0xB2) and calls the
//   handler registered for it.
// - A PI GPI dispatcher, test-only: a GPI SMI is raised as the software SMI
//   value BenchGpiSmiValue (0xE1) with the GPI number in the APM status
//   port (0xB3).
// - Stand-ins for PLATFORM_CONFIG_PROTOCOL (its configuration bytes in this
//   image, so in SMRAM) and AUX_EVENT_PROTOCOL (counting each slot's calls).
// - The report handler (ECSMM_BENCH_REPORT_GUID), which writes what
//   happened in SMM into the caller's buffer and, once, probes the bridge's
//   communication handler with buffers it must refuse and writes the
//   bench's variable through the SMM_VARIABLE_PROTOCOL the bridge
//   published.

#include "include/EcSmmProtocol.h"
#include "include/PlatformProtocols.h"
#include "platform/PlatformAccess.h"
#include "tests/smm/BenchReport.h"

namespace {

EFI_SMM_SYSTEM_TABLE2 *PiSmst;

EFI_GUID SmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID SmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID SwDispatch2Guid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
EFI_GUID GpiDispatch2Guid = EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID;
EFI_GUID PlatformConfigGuid = PLATFORM_CONFIG_PROTOCOL_GUID;
EFI_GUID AuxEventGuid = AUX_EVENT_PROTOCOL_GUID;
EFI_GUID EcSmmGuid = EC_SMM_PROTOCOL_GUID;
EFI_GUID ReportGuid = ECSMM_BENCH_REPORT_GUID;
EFI_GUID BridgeGuid = FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID;
EFI_GUID HostedImageGuid = FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_PROTOCOL_GUID;
EFI_GUID SmmVariableGuid = SMM_VARIABLE_PROTOCOL_GUID;
EFI_GUID BenchVariableGuid = ECSMM_BENCH_VARIABLE_GUID;

// ------------------------------------------------------------------ SMRAM
// The SMRAM ranges, read once at entry. Without them no buffer can be shown
// to lie outside SMRAM, so the report handler then refuses every buffer.
EFI_SMRAM_DESCRIPTOR SmramRanges[BenchMaxSmramRanges];
UINTN SmramRangeCount;
bool SmramKnown;

void ReadSmramRanges(EFI_BOOT_SERVICES *BootServices) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&SmmAccess2Guid, nullptr, &Interface)) || Interface == nullptr) {
    return;
  }
  auto *Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(Interface);
  UINTN Size = sizeof(SmramRanges);
  if (EFI_ERROR(Access->GetCapabilities(Access, &Size, SmramRanges))) {
    return;
  }
  SmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  SmramKnown = SmramRangeCount > 0;
}

// True when [Address, Address + Size) lies wholly outside every SMRAM range
// (and does not wrap around).
bool OutsideSmram(UINT64 Address, UINT64 Size) {
  if (!SmramKnown || Address + Size < Address) {
    return false;
  }
  for (UINTN I = 0; I < SmramRangeCount; I++) {
    const UINT64 Start = SmramRanges[I].CpuStart;
    const UINT64 End = Start + SmramRanges[I].PhysicalSize;
    if (Address < End && Start < Address + Size) {
      return false;
    }
  }
  return true;
}

// True when [Address, Address + Size) lies wholly inside one SMRAM range.
bool InsideSmram(UINT64 Address, UINT64 Size) {
  for (UINTN I = 0; I < SmramRangeCount; I++) {
    const UINT64 Start = SmramRanges[I].CpuStart;
    if (Address >= Start && Size <= SmramRanges[I].PhysicalSize &&
        Address - Start <= SmramRanges[I].PhysicalSize - Size) {
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------ dispatchers
// One handler per value, as ICH9's dispatchers have it. A value's record
// stays when its handler is unregistered, so the report keeps its counts.
struct CHILD {
  ECSMM_BENCH_REGISTRATION Seen;
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  UINT64 Context; // the registered context's one field, passed back as Context
};

struct CHILD_TABLE {
  CHILD Children[BenchMaxRegistrations];
  UINTN Count;
};

CHILD_TABLE SwChildren;
CHILD_TABLE GpiChildren;
UINT64 RootSmis;
UINT64 UnclaimedSmis;

CHILD *FindChild(CHILD_TABLE *Table, UINT64 Value) {
  for (UINTN I = 0; I < Table->Count; I++) {
    if (Table->Children[I].Seen.Value == Value) {
      return &Table->Children[I];
    }
  }
  return nullptr;
}

CHILD *FindOrAddChild(CHILD_TABLE *Table, UINT64 Value) {
  CHILD *Child = FindChild(Table, Value);
  if (Child == nullptr && Table->Count < BenchMaxRegistrations) {
    Child = &Table->Children[Table->Count++];
    Child->Seen.Value = Value;
  }
  return Child;
}

// Registers Function for Value: refused (and counted) when the value is not
// allowed or already has a handler.
EFI_STATUS RegisterChild(CHILD_TABLE *Table, UINT64 Value, bool Allowed, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                         EFI_HANDLE *DispatchHandle) {
  CHILD *Child = FindOrAddChild(Table, Value);
  if (Child == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!Allowed || Function == nullptr || DispatchHandle == nullptr || Child->Seen.Active != 0) {
    Child->Seen.Refused++;
    return EFI_INVALID_PARAMETER;
  }
  Child->Function = Function;
  Child->Context = Value;
  Child->Seen.Active = 1;
  Child->Seen.Registered++;
  *DispatchHandle = Child;
  return EFI_SUCCESS;
}

EFI_STATUS UnregisterChild(CHILD_TABLE *Table, EFI_HANDLE DispatchHandle) {
  for (UINTN I = 0; I < Table->Count; I++) {
    CHILD *Child = &Table->Children[I];
    if (Child == DispatchHandle && Child->Seen.Active != 0) {
      Child->Seen.Active = 0;
      Child->Function = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Calls the handler of Value, if one is registered, with its registered
// context and CommBuffer/CommBufferSize; true when one ran.
bool DispatchChild(CHILD_TABLE *Table, UINT64 Value, VOID *CommBuffer, UINTN CommBufferSize) {
  CHILD *Child = FindChild(Table, Value);
  if (Child == nullptr || Child->Seen.Active == 0) {
    return false;
  }
  Child->Seen.Dispatched++;
  UINTN Size = CommBufferSize;
  Child->Function(Child, &Child->Context, CommBuffer, &Size);
  return true;
}

// The value 0 is what the firmware's SMM communication writes to the
// control port, and BenchGpiSmiValue is the bench's GPI SMI: neither can be
// given to a software SMI handler.
bool SwValueAllowed(UINT64 Value) { return Value > 0 && Value <= 0xFF && Value != BenchGpiSmiValue; }

EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                             EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  if (RegisterContext == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // (UINTN)-1 asks the dispatcher for a free value, returned in the context.
  if (RegisterContext->SwSmiInputValue == static_cast<UINTN>(-1)) {
    for (UINT64 Value = 1; Value <= 0xFF; Value++) {
      const CHILD *Child = FindChild(&SwChildren, Value);
      if (SwValueAllowed(Value) && (Child == nullptr || Child->Seen.Active == 0)) {
        RegisterContext->SwSmiInputValue = Value;
        break;
      }
    }
    if (RegisterContext->SwSmiInputValue == static_cast<UINTN>(-1)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  const UINT64 Value = RegisterContext->SwSmiInputValue;
  return RegisterChild(&SwChildren, Value, SwValueAllowed(Value), DispatchFunction, DispatchHandle);
}

EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE DispatchHandle) {
  return UnregisterChild(&SwChildren, DispatchHandle);
}

// The GPI number travels in a byte port, so 256 GPIs.
constexpr UINTN BenchGpiCount = 256;

EFI_STATUS EFIAPI GpiRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                              const EFI_SMM_GPI_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  if (RegisterContext == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Value = RegisterContext->GpiNum;
  return RegisterChild(&GpiChildren, Value, Value < BenchGpiCount, DispatchFunction, DispatchHandle);
}

EFI_STATUS EFIAPI GpiUnRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL *, EFI_HANDLE DispatchHandle) {
  return UnregisterChild(&GpiChildren, DispatchHandle);
}

EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch = {SwRegister, SwUnRegister, 0xFF};
EFI_SMM_GPI_DISPATCH2_PROTOCOL GpiDispatch = {GpiRegister, GpiUnRegister, BenchGpiCount};

// Runs on every SMI. The control port holds the value of the last write
// to it, and every SMI of this machine is raised by such a write (the
// firmware's own communication writes 0), so the value names the SMI.
// A software SMI's handler gets EFI_SMM_SW_CONTEXT as CommBuffer (the CPU
// index is the one running the SMI handlers); a GPI's handler gets an
// EFI_SMM_GPI_REGISTER_CONTEXT naming the GPI that fired.
EFI_STATUS EFIAPI RootSmiHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  RootSmis++;
  const UINT8 Command = IoRead8(BenchApmControlPort);
  const UINT8 Data = IoRead8(BenchApmStatusPort);
  bool Claimed;
  if (Command == BenchGpiSmiValue) {
    EFI_SMM_GPI_REGISTER_CONTEXT Fired = {Data};
    Claimed = DispatchChild(&GpiChildren, Data, &Fired, sizeof(Fired));
  } else {
    EFI_SMM_SW_CONTEXT Sw = {PiSmst->CurrentlyExecutingCpu, Command, Data};
    Claimed = DispatchChild(&SwChildren, Command, &Sw, sizeof(Sw));
  }
  if (!Claimed) {
    UnclaimedSmis++;
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }
  return EFI_SUCCESS;
}

// ------------------------------------------------------------- stand-ins
// The configuration bytes the EC driver reads, with the ratio policy on and
// three distinct non-zero ratios, so each policy handler has a ratio to
// apply, and distinct bytes for EC RAM 0xC8.
constexpr UINTN ConfigSize = 0xE00;
UINT8 ConfigBytes[ConfigSize];
PLATFORM_CONFIG_PROTOCOL PlatformConfig;

void FillConfigBytes() {
  ConfigBytes[0xD5C] = 0x5C; // EC RAM 0xC8 on event 0x26
  ConfigBytes[0xD5D] = 0x5D; // EC RAM 0xC8 on event 0x27
  ConfigBytes[0xDF7] = 0x01; // ratio policy enabled
  ConfigBytes[0xDFC] = 0x24; // primary ratio
  ConfigBytes[0xDFD] = 0x1C; // secondary ratio
  ConfigBytes[0xDFE] = 0x10; // limited ratio
  PlatformConfig.ConfigBytes = ConfigBytes;
}

UINT64 AuxCalls[BenchAuxSlots];
UINT64 AuxCallsWithOtherThis;
AUX_EVENT_PROTOCOL AuxEvent;

template <UINTN Slot> UINTN EFIAPI AuxSlot(AUX_EVENT_PROTOCOL *This) {
  AuxCalls[Slot]++;
  if (This != &AuxEvent) {
    AuxCallsWithOtherThis++;
  }
  return 0;
}

// ------------------------------------------------------------- the report
// The hosted images' SMM handles; their number (also when more than fit).
UINTN LocateHosted(EFI_HANDLE *Handles, UINTN Capacity, EFI_STATUS *Status) {
  UINTN Size = Capacity * sizeof(EFI_HANDLE);
  *Status = PiSmst->SmmLocateHandle(ByProtocol, &HostedImageGuid, nullptr, &Size, Handles);
  if (*Status == EFI_NOT_FOUND) {
    return 0;
  }
  if (EFI_ERROR(*Status) && *Status != EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  return Size / sizeof(EFI_HANDLE);
}

UINT64 CountHosted() {
  EFI_HANDLE Handles[BenchMaxHostedImages];
  EFI_STATUS Status;
  return LocateHosted(Handles, BenchMaxHostedImages, &Status);
}

// The first failed step of the entry point, EFI_SUCCESS when none failed.
EFI_STATUS SetupStatus;
bool ProbesRun;
UINT64 QueryBits;
EFI_STATUS ReportSmramStatus;
UINT64 ReportSmramUntouched;
ECSMM_BENCH_PROBE Probes[BenchProbeCount];

void WriteMessage(UINT8 *Buffer, UINT64 Function, UINT64 DataSize, const UINT8 *Data, UINTN DataBytes) {
  auto *Message = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Buffer);
  Message->Function = Function;
  Message->Status = BenchProbeSentinel;
  Message->DataSize = DataSize;
  for (UINTN I = 0; I < DataBytes; I++) {
    Message->Data[I] = Data[I];
  }
}

// Calls the bridge's handler with Size bytes at Buffer, which starts with a
// message of Function whose first data bytes are the 8 at Data; records the
// status, the hosted images around it and whether the message was left as
// it was. The header's words are compared only where they lie inside Size.
void Probe(ECSMM_BENCH_PROBE_KIND Kind, UINT8 *Buffer, UINTN Size, UINT64 Function, UINT64 DataSize,
           const UINT8 *Data) {
  ECSMM_BENCH_PROBE *Result = &Probes[Kind];
  Result->HostedBefore = CountHosted();
  UINTN CommSize = Size;
  Result->Status = PiSmst->SmiManage(&BridgeGuid, nullptr, Buffer, &CommSize);
  Result->HostedAfter = CountHosted();
  const auto *Message = reinterpret_cast<const FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Buffer);
  bool Untouched = Message->Function == Function;
  if (Size >= 16) {
    Result->MessageStatus = Message->Status;
    Untouched = Untouched && Message->Status == BenchProbeSentinel;
  }
  if (Size >= FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE) {
    Untouched = Untouched && Message->DataSize == DataSize;
  }
  for (UINTN I = 0; I < 8 && FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + I < Size; I++) {
    Untouched = Untouched && Message->Data[I] == Data[I];
  }
  Result->Untouched = Untouched ? 1 : 0;
}

// The probes, with Image (ImageSize bytes, outside SMRAM) and Scratch, a
// buffer outside SMRAM of sizeof(ECSMM_BENCH_REPORT::ProbeScratch) bytes.
void RunProbes(const UINT8 *Image, UINT64 ImageSize, UINT8 *Scratch) {
  static const UINT8 Sentinel[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  WriteMessage(Scratch, FrameworkSmmBridgeQuery, 8, Sentinel, 8);
  Probe(BenchProbeValidQuery, Scratch, FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + 8,
        FrameworkSmmBridgeQuery, 8, Sentinel);
  const UINT8 *Answer = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Scratch)->Data;
  QueryBits = 0;
  for (UINTN I = 0; I < 8; I++) {
    QueryBits |= static_cast<UINT64>(Answer[I]) << (8 * I);
  }

  // A whole Register message of the valid image, in SMRAM.
  const UINTN MessageSize = FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + ImageSize;
  VOID *Pool = nullptr;
  if (!EFI_ERROR(PiSmst->SmmAllocatePool(EfiRuntimeServicesData, MessageSize, &Pool)) && Pool != nullptr) {
    WriteMessage(static_cast<UINT8 *>(Pool), FrameworkSmmBridgeRegister, ImageSize, Image, ImageSize);
    Probe(BenchProbeSmramRegister, static_cast<UINT8 *>(Pool), MessageSize, FrameworkSmmBridgeRegister,
          ImageSize, Image);
    PiSmst->SmmFreePool(Pool);
  } else {
    Probes[BenchProbeSmramRegister].Status = EFI_OUT_OF_RESOURCES;
  }

  // The report handler itself, given a report buffer in SMRAM.
  Pool = nullptr;
  if (!EFI_ERROR(PiSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(ECSMM_BENCH_REPORT), &Pool)) &&
      Pool != nullptr) {
    auto *Inside = static_cast<ECSMM_BENCH_REPORT *>(Pool);
    *Inside = ECSMM_BENCH_REPORT{};
    Inside->Signature = BenchReportSignature;
    UINTN Size = sizeof(ECSMM_BENCH_REPORT);
    ReportSmramStatus = PiSmst->SmiManage(&ReportGuid, nullptr, Inside, &Size);
    ReportSmramUntouched = Inside->Reports == 0 && Inside->RootSmis == 0 ? 1 : 0;
    PiSmst->SmmFreePool(Pool);
  } else {
    ReportSmramStatus = EFI_OUT_OF_RESOURCES;
  }

  // Shorter than the message header.
  WriteMessage(Scratch, FrameworkSmmBridgeRegister, ImageSize, Image, 8);
  Probe(BenchProbeShortHeader, Scratch, 16, FrameworkSmmBridgeRegister, ImageSize, Image);

  // A header that claims the whole image, with 16 of its bytes.
  WriteMessage(Scratch, FrameworkSmmBridgeRegister, ImageSize, Image, 16);
  Probe(BenchProbeShortClaimed, Scratch, FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + 16,
        FrameworkSmmBridgeRegister, ImageSize, Image);
  ProbesRun = true;
}

// ----------------------------------------------------- the SMM variable
// SMM_VARIABLE_PROTOCOL as SMM's database holds it, and the bench's
// variable written through its SetVariable slot, once. The slot is called
// only when the interface and the code it points at lie in SMRAM: a call
// out of SMRAM would fault, and the report would not come back.
bool VariableWritten;
EFI_STATUS VariableLocateStatus = EFI_NOT_STARTED;
UINT64 VariableProtocolAddress;
UINT64 VariableSetVariableAddress;
EFI_STATUS VariableSetStatus = EFI_NOT_STARTED;
UINT8 VariableData[BenchVariableSize];

void WriteBenchVariable() {
  VariableWritten = true;
  VOID *Interface = nullptr;
  VariableLocateStatus = PiSmst->SmmLocateProtocol(&SmmVariableGuid, nullptr, &Interface);
  if (EFI_ERROR(VariableLocateStatus) || Interface == nullptr) {
    return;
  }
  const auto *Variable = static_cast<const SMM_VARIABLE_PROTOCOL *>(Interface);
  VariableProtocolAddress = reinterpret_cast<UINT64>(Variable);
  VariableSetVariableAddress = reinterpret_cast<UINT64>(Variable->SetVariable);
  if (!InsideSmram(VariableProtocolAddress, sizeof(*Variable)) || !InsideSmram(VariableSetVariableAddress, 1)) {
    VariableSetStatus = EFI_ACCESS_DENIED;
    return;
  }
  const UINT64 Tsc = ReadTimeStampCounter();
  for (UINTN I = 0; I < 8; I++) {
    VariableData[I] = BenchVariableTag[I];
    VariableData[8 + I] = static_cast<UINT8>(Tsc >> (8 * I));
  }
  // The service reads the name and the data; it writes neither.
  VariableSetStatus = Variable->SetVariable(const_cast<CHAR16 *>(BenchVariableName), &BenchVariableGuid,
                                            BenchVariableAttributes, sizeof(VariableData), VariableData);
}

void FillReport(ECSMM_BENCH_REPORT *Report) {
  Report->SetupStatus = SetupStatus;
  Report->RootSmis = RootSmis;
  Report->UnclaimedSmis = UnclaimedSmis;
  Report->SwCount = SwChildren.Count;
  Report->GpiCount = GpiChildren.Count;
  for (UINTN I = 0; I < BenchMaxRegistrations; I++) {
    Report->Sw[I] = SwChildren.Children[I].Seen;
    Report->Gpi[I] = GpiChildren.Children[I].Seen;
  }
  VOID *EcSmm = nullptr;
  Report->EcSmmLocateStatus = PiSmst->SmmLocateProtocol(&EcSmmGuid, nullptr, &EcSmm);
  Report->EcSmmProtocolAddress = reinterpret_cast<UINT64>(EcSmm);
  Report->SmramRangeCount = SmramRangeCount;
  for (UINTN I = 0; I < BenchMaxSmramRanges; I++) {
    Report->Smram[I] = SmramRanges[I];
  }
  EFI_HANDLE Handles[BenchMaxHostedImages];
  EFI_STATUS Status;
  const UINTN Hosted = LocateHosted(Handles, BenchMaxHostedImages, &Status);
  Report->HostedLocateStatus = Status;
  Report->HostedCount = Hosted;
  for (UINTN I = 0; I < BenchMaxHostedImages; I++) {
    Report->Hosted[I] = FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE{};
    VOID *Record = nullptr;
    if (I < Hosted && !EFI_ERROR(PiSmst->SmmHandleProtocol(Handles[I], &HostedImageGuid, &Record)) &&
        Record != nullptr) {
      Report->Hosted[I] = *static_cast<const FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE *>(Record);
    }
  }
  Report->PlatformConfigAddress = reinterpret_cast<UINT64>(PlatformConfig.ConfigBytes);
  for (UINTN I = 0; I < BenchAuxSlots; I++) {
    Report->AuxCalls[I] = AuxCalls[I];
  }
  Report->AuxCallsWithOtherThis = AuxCallsWithOtherThis;
  Report->ProbesRun = ProbesRun ? 1 : 0;
  Report->ReportSmramStatus = ReportSmramStatus;
  Report->ReportSmramUntouched = ReportSmramUntouched;
  Report->QueryBits = QueryBits;
  for (UINTN I = 0; I < BenchProbeCount; I++) {
    Report->Probes[I] = Probes[I];
  }
  Report->VariableLocateStatus = VariableLocateStatus;
  Report->VariableProtocolAddress = VariableProtocolAddress;
  Report->VariableSetVariableAddress = VariableSetVariableAddress;
  Report->VariableSetStatus = VariableSetStatus;
  for (UINTN I = 0; I < BenchVariableSize; I++) {
    Report->VariableData[I] = VariableData[I];
  }
}

UINT64 Reports;

// The report's SMI handler. The buffer comes from outside SMM: it must lie
// outside SMRAM and hold the report (and the probe image it announces),
// else nothing is read beyond its first words and nothing is written.
EFI_STATUS EFIAPI ReportHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Size = *CommBufferSize;
  const UINT64 Address = reinterpret_cast<UINT64>(CommBuffer);
  if (!OutsideSmram(Address, Size)) {
    return EFI_ACCESS_DENIED;
  }
  if (Size < sizeof(ECSMM_BENCH_REPORT)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Report = static_cast<ECSMM_BENCH_REPORT *>(CommBuffer);
  // Each word the caller gave is read once: the caller may change it.
  const UINT64 Signature = *static_cast<volatile UINT64 *>(&Report->Signature);
  const UINT64 ImageSize = *static_cast<volatile UINT64 *>(&Report->ProbeImageSize);
  if (Signature != BenchReportSignature) {
    return EFI_INVALID_PARAMETER;
  }
  if (ImageSize > Size - sizeof(ECSMM_BENCH_REPORT)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (ImageSize != 0 && !ProbesRun) {
    RunProbes(static_cast<const UINT8 *>(CommBuffer) + sizeof(ECSMM_BENCH_REPORT), ImageSize,
              Report->ProbeScratch);
  }
  if (!VariableWritten) {
    WriteBenchVariable();
  }
  Reports++;
  Report->Reports = Reports;
  FillReport(Report);
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI BenchEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&SmmBase2Guid, nullptr, &Interface)) || Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *SmmBase2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
  if (EFI_ERROR(SmmBase2->GetSmstLocation(SmmBase2, &PiSmst)) || PiSmst == nullptr) {
    return EFI_NOT_FOUND;
  }
  ReadSmramRanges(BootServices);
  FillConfigBytes();
  AuxEvent = AUX_EVENT_PROTOCOL{AuxSlot<0>, AuxSlot<1>, AuxSlot<2>, AuxSlot<3>};

  // A failed step is reported, not returned: the image stays loaded, so
  // nothing already registered is left pointing into freed SMRAM.
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Dispatch = nullptr;
  const EFI_STATUS Statuses[] = {
      PiSmst->SmmInstallProtocolInterface(&Handle, &SwDispatch2Guid, EFI_NATIVE_INTERFACE, &SwDispatch),
      PiSmst->SmmInstallProtocolInterface(&Handle, &GpiDispatch2Guid, EFI_NATIVE_INTERFACE, &GpiDispatch),
      PiSmst->SmmInstallProtocolInterface(&Handle, &PlatformConfigGuid, EFI_NATIVE_INTERFACE, &PlatformConfig),
      PiSmst->SmmInstallProtocolInterface(&Handle, &AuxEventGuid, EFI_NATIVE_INTERFACE, &AuxEvent),
      PiSmst->SmiHandlerRegister(RootSmiHandler, nullptr, &Dispatch),
      PiSmst->SmiHandlerRegister(ReportHandler, &ReportGuid, &Dispatch),
  };
  for (EFI_STATUS Status : Statuses) {
    if (EFI_ERROR(Status) && !EFI_ERROR(SetupStatus)) {
      SetupStatus = Status;
    }
  }
  return EFI_SUCCESS;
}
