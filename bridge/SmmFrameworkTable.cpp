// The Framework SMM system table, kept in the bridge's image (in SMRAM) and
// mapped onto the PI SMM system table, and the Framework SMM base protocol
// that SMM code finds in SMM's protocol database.

#include "SmmBridge.h"

static EFI_GUID FrameworkCpuIoGuid = EFI_SMM_CPU_IO_GUID;

// The Framework CPU I/O passes its own interface; the PI one wants the PI
// table's. Width codes are the same in both.
static EFI_STATUS EFIAPI FrameworkMemRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                          UINTN Count, VOID *Buffer) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  return Pi->SmmIo.Mem.Read(&Pi->SmmIo, static_cast<EFI_SMM_IO_WIDTH2>(Width), Address, Count, Buffer);
}

static EFI_STATUS EFIAPI FrameworkMemWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                           UINTN Count, VOID *Buffer) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  return Pi->SmmIo.Mem.Write(&Pi->SmmIo, static_cast<EFI_SMM_IO_WIDTH2>(Width), Address, Count, Buffer);
}

static EFI_STATUS EFIAPI FrameworkIoRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                         UINTN Count, VOID *Buffer) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  return Pi->SmmIo.Io.Read(&Pi->SmmIo, static_cast<EFI_SMM_IO_WIDTH2>(Width), Address, Count, Buffer);
}

static EFI_STATUS EFIAPI FrameworkIoWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                          UINTN Count, VOID *Buffer) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  return Pi->SmmIo.Io.Write(&Pi->SmmIo, static_cast<EFI_SMM_IO_WIDTH2>(Width), Address, Count, Buffer);
}

static EFI_STATUS EFIAPI FrameworkInstallConfigurationTable(EFI_SMM_SYSTEM_TABLE *, EFI_GUID *Guid, VOID *Table,
                                                            UINTN TableSize) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  const EFI_STATUS Status = Pi->SmmInstallConfigurationTable(Pi, Guid, Table, TableSize);
  SmmBridgeRefreshFrameworkTable();
  return Status;
}

// The SMM base protocol in SMM: it answers InSmm and GetSmstLocation; what
// the Framework had it do besides (load, unload, communicate, callbacks,
// pools) is EFI_UNSUPPORTED here.
static EFI_STATUS EFIAPI SmmBaseRegister(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                         EFI_HANDLE *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI SmmBaseUnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI SmmBaseUnsupported() { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI SmmBaseInSmm(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *InSmm) {
  if (InSmm == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InSmm = TRUE;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmmBaseGetSmstLocation(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **Smst) {
  if (Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Smst = &SmmBridge.FrameworkSmst;
  return EFI_SUCCESS;
}

VOID SmmBridgeFillFrameworkTable(VOID) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  EFI_SMM_SYSTEM_TABLE *Table = &SmmBridge.FrameworkSmst;
  Table->Hdr = Pi->Hdr;
  Table->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  Table->Hdr.CRC32 = 0;
  Table->SmmFirmwareVendor = Pi->SmmFirmwareVendor;
  Table->SmmFirmwareRevision = Pi->SmmFirmwareRevision;
  Table->SmmInstallConfigurationTable = reinterpret_cast<EFI_OPAQUE_SERVICE>(FrameworkInstallConfigurationTable);
  Table->EfiSmmCpuIoGuid = FrameworkCpuIoGuid;
  Table->SmmIo.Mem.Read = FrameworkMemRead;
  Table->SmmIo.Mem.Write = FrameworkMemWrite;
  Table->SmmIo.Io.Read = FrameworkIoRead;
  Table->SmmIo.Io.Write = FrameworkIoWrite;
  // The pool and page services and SmmStartupThisAp have the same
  // parameters in both tables: the PI ones serve directly.
  Table->SmmAllocatePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(Pi->SmmAllocatePool);
  Table->SmmFreePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(Pi->SmmFreePool);
  Table->SmmAllocatePages = reinterpret_cast<EFI_OPAQUE_SERVICE>(Pi->SmmAllocatePages);
  Table->SmmFreePages = reinterpret_cast<EFI_OPAQUE_SERVICE>(Pi->SmmFreePages);
  Table->SmmStartupThisAp = Pi->SmmStartupThisAp;
  // The PI core keeps no floating-point save state apart.
  Table->CpuOptionalFloatingPointState = nullptr;
  SmmBridgeRefreshFrameworkTable();

  EFI_SMM_BASE_PROTOCOL *Base = &SmmBridge.FrameworkSmmBase;
  Base->Register = SmmBaseRegister;
  Base->UnRegister = SmmBaseUnRegister;
  Base->Communicate = reinterpret_cast<EFI_OPAQUE_SERVICE>(SmmBaseUnsupported);
  Base->RegisterCallback = reinterpret_cast<EFI_OPAQUE_SERVICE>(SmmBaseUnsupported);
  Base->InSmm = SmmBaseInSmm;
  Base->SmmAllocatePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(SmmBaseUnsupported);
  Base->SmmFreePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(SmmBaseUnsupported);
  Base->GetSmstLocation = SmmBaseGetSmstLocation;
}

VOID SmmBridgeRefreshFrameworkTable(VOID) {
  EFI_SMM_SYSTEM_TABLE2 *Pi = SmmBridge.PiSmst;
  EFI_SMM_SYSTEM_TABLE *Table = &SmmBridge.FrameworkSmst;
  Table->CurrentlyExecutingCpu = Pi->CurrentlyExecutingCpu;
  Table->NumberOfCpus = Pi->NumberOfCpus;
  // The PI layout: one pointer per CPU to its save state.
  Table->CpuSaveState = Pi->CpuSaveState;
  Table->NumberOfTableEntries = Pi->NumberOfTableEntries;
  Table->SmmConfigurationTable = Pi->SmmConfigurationTable;
}
