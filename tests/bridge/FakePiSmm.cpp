// The fake PI SMM core and boot-services side of the bridge's host tests.

#include "tests/bridge/FakePiSmm.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bridgetest {

// Set by the constructors and cleared by the destructors. The service functions below get no
// pointer to the fake they belong to, so they reach its state through S() and D(). One object of
// each type can therefore be live at a time.
FakePiSmm *FakePiSmm::Current;
FakeDxe *FakeDxe::Current;

// EFI_GUID is 16 bytes without padding, so comparing the raw bytes is the same as comparing field
// by field.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// The text is 36 characters plus the terminator, which fits in the 40 bytes. It serves as the key
// of LocateCalls.
std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

// A file that cannot be opened gives an empty vector rather than an error, so callers have to
// check the size.
std::vector<UINT8> ReadBinary(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------ SMM services
static FakePiSmm &S() { return *FakePiSmm::Current; }

// First fit over the PageUsed map: the lowest run of free pages wins. AllocateAddress uses the
// same search, narrowed to one candidate.
static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages,
                                          EFI_PHYSICAL_ADDRESS *Memory) {
  FakePiSmm &F = S();
  // Counted before the arguments are checked, so refused requests count too. FailAllocationAt
  // counts from 1 and 0 turns it off: with 3, the third call fails and the fourth is served again.
  F.AllocationCalls++;
  if (F.FailAllocationAt != 0 && F.AllocationCalls == F.FailAllocationAt) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The upper bound on Pages also keeps the page sums below from wrapping around.
  if ((Type != AllocateAnyPages && Type != AllocateAddress) || Pages == 0 || Pages > FakePiSmm::ArenaPages ||
      (MemoryType != EfiRuntimeServicesCode && MemoryType != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN From = 0;
  UINTN To = FakePiSmm::ArenaPages;
  if (Type == AllocateAddress) {
    const UINTN Start = reinterpret_cast<UINTN>(F.Arena);
    // The test against Start comes first because the subtraction is unsigned: an address below the
    // arena would wrap to a huge offset.
    if (*Memory < Start || (*Memory - Start) % FakePiSmm::PageSize != 0 ||
        (*Memory - Start) / FakePiSmm::PageSize + Pages > FakePiSmm::ArenaPages) {
      return EFI_NOT_FOUND;
    }
    // For a request of 2 pages at three pages above Start, From is 3 and To is 5, so the loop
    // below tries First = 3 and nothing else.
    From = (*Memory - Start) / FakePiSmm::PageSize;
    To = From + Pages;
  }
  for (UINTN First = From; First + Pages <= To; First++) {
    bool Free = true;
    for (UINTN I = First; I < First + Pages && Free; I++) {
      Free = !F.PageUsed[I];
    }
    if (Free) {
      // Pages are marked once the whole run is known to be free, so a search that fails leaves the
      // map as it was.
      for (UINTN I = First; I < First + Pages; I++) {
        F.PageUsed[I] = true;
      }
      *Memory = reinterpret_cast<UINTN>(F.Arena) + First * FakePiSmm::PageSize;
      // SmmFreePages looks the allocation up by this start address and compares the page count.
      F.Allocations[*Memory] = {Pages, MemoryType};
      // Fresh SMRAM pages hold whatever was there: never zeros to rely on.
      std::memset(reinterpret_cast<VOID *>(*Memory), 0xCC, Pages * FakePiSmm::PageSize);
      return EFI_SUCCESS;
    }
  }
  // The two cases fail differently: a fixed address that is taken is "not found", while an arena
  // without a long enough run is out of resources.
  return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
}

// Takes back exactly what was handed out: same start address and same page count. Freeing part of
// an allocation is refused, and the refusal goes into Faults so that a test sees it even when the
// caller ignores the status.
static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  FakePiSmm &F = S();
  auto It = F.Allocations.find(Memory);
  if (It == F.Allocations.end() || It->second.first != Pages) {
    F.Faults.push_back("FreePages of pages never allocated so");
    return EFI_NOT_FOUND;
  }
  const UINTN First = (Memory - reinterpret_cast<UINTN>(F.Arena)) / FakePiSmm::PageSize;
  for (UINTN I = First; I < First + Pages; I++) {
    F.PageUsed[I] = false;
  }
  // With the entry gone, a second free of the same address ends in the fault branch above.
  F.Allocations.erase(It);
  return EFI_SUCCESS;
}

// Pool requests fail whatever their size, so memory in this fake's SMRAM comes from page
// allocations alone.
static EFI_STATUS EFIAPI SmmAllocatePool(UINT32, UINTN, VOID **) { return EFI_OUT_OF_RESOURCES; }
static EFI_STATUS EFIAPI SmmFreePool(VOID *) { return EFI_INVALID_PARAMETER; }

// Common path of the SMST service and FakePiSmm::Install, so both count in InstallCalls, can hit
// FailInstallAt and run the notifications.
static EFI_STATUS InstallOn(FakePiSmm &F, EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  F.InstallCalls++;
  if (F.FailInstallAt != 0 && F.InstallCalls == F.FailInstallAt) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A null handle asks for a new one. Handles are plain numbers that are compared and not
  // dereferenced: with NextHandle at 3 the result is 0x100030.
  if (*Handle == nullptr) {
    *Handle = reinterpret_cast<EFI_HANDLE>(0x100000 + 0x10 * F.NextHandle++);
  } else if (F.FindOn(*Handle, Guid) != nullptr) {
    // One handle holds a GUID at most once; the same GUID on another handle is accepted.
    return EFI_INVALID_PARAMETER;
  }
  // Stored before the callbacks run, so a callback that locates the protocol already finds it.
  F.Database.push_back({*Handle, Guid, Interface});
  // As the PI core: each registration's callback in turn, the list read
  // again after each one returns.
  for (UINTN I = 0; I < F.Notifies.size(); I++) {
    // A callback may register further notifications and make the vector grow. The index and the
    // pointer to the separately allocated entry both survive that, where an iterator would not.
    NOTIFY_ENTRY *N = F.Notifies[I].get();
    // An unhooked registration stays in the list with a null Function and is passed over here.
    if (N->Function == nullptr || !SameGuid(N->Guid, Guid)) {
      continue;
    }
    // Lets SmmRegisterProtocolNotify notice that a callback unhooks itself while it is on the call
    // stack.
    N->Running = true;
    N->Function(&Guid, Interface, *Handle);
    N->Running = false;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE,
                                                     VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallOn(S(), Handle, *Protocol, Interface);
}

// Handle, GUID and interface pointer must all match. A handle exists only through its entries, so
// removing the last one makes it disappear from HandleCount.
static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  FakePiSmm &F = S();
  for (auto It = F.Database.begin(); It != F.Database.end(); ++It) {
    if (It->Handle == Handle && SameGuid(It->Guid, *Protocol) && It->Interface == Interface) {
      F.Database.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Unlike SmmLocateProtocol, a miss is EFI_UNSUPPORTED and the lookup is not counted. The output is
// nulled on a miss in both.
static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const PROTOCOL_ENTRY &E : S().Database) {
    if (E.Handle == Handle && SameGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

// The registration argument is ignored. With several instances of a GUID the one installed
// earliest is returned.
static EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counted before the search, so failed lookups show in Locates as well.
  S().LocateCalls[GuidText(*Protocol)]++;
  for (const PROTOCOL_ENTRY &E : S().Database) {
    if (SameGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// One service with two roles: with a function it registers and returns a token, with a null
// function it unhooks the registration that *Registration names. Protocols installed earlier do
// not trigger a new registration; InstallOn alone makes the calls.
static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                   VOID **Registration) {
  FakePiSmm &F = S();
  if (Protocol == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Function == nullptr) {
    for (auto &N : F.Notifies) {
      // The token alone identifies the registration; the GUID is not compared. The check on
      // Function makes a second unhook with the same token return EFI_NOT_FOUND.
      if (N.get() == *Registration && N->Function != nullptr) {
        if (N->Running) {
          // The fault is only noted; the unhooking still takes effect, so the run goes on and the
          // test can read Faults afterwards.
          F.Faults.push_back("a notification unhooked from inside its own callback");
        }
        // The entry is cleared and not erased, because InstallOn may be in the middle of its loop
        // and writes Running in this entry after the callback returns.
        N->Function = nullptr;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  auto N = std::make_unique<NOTIFY_ENTRY>();
  N->Guid = *Protocol;
  N->Function = Function;
  *Registration = N.get();
  // Moving the unique_ptr leaves the entry where it is, so the token given out just before stays
  // valid.
  F.Notifies.push_back(std::move(N));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *HandlerType,
                                            EFI_HANDLE *DispatchHandle) {
  // The handle is the position counted from 1: the first handler gets 1, and 0 is never a valid
  // handle.
  S().SmiHandlers.push_back({Handler, *HandlerType});
  *DispatchHandle = reinterpret_cast<EFI_HANDLE>(S().SmiHandlers.size());
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  const UINTN I = reinterpret_cast<UINTN>(DispatchHandle);
  if (I == 0 || I > S().SmiHandlers.size()) {
    return EFI_INVALID_PARAMETER;
  }
  // The slot is emptied but kept, since erasing it would shift the positions that later handles
  // stand for. Handler() skips empty slots.
  S().SmiHandlers[I - 1].first = nullptr;
  return EFI_SUCCESS;
}

// Width is the base-2 logarithm of the element size: 0, 1, 2 and 3 mean 1, 2, 4 and 8 bytes. It
// may not exceed 3, as Value holds 8 bytes; the bytes not copied stay zero.
static UINT64 Element(UINT32 Width, const VOID *Buffer) {
  UINT64 Value = 0;
  std::memcpy(&Value, Buffer, 1u << Width);
  return Value;
}

// All four SMM I/O functions end here. Each call leaves one IoLog record, holding the element
// count but only the first element's value.
static EFI_STATUS Access(bool Io, bool Write, const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH2 Width,
                         UINT64 Address, UINTN Count, VOID *Buffer) {
  FakePiSmm &F = S();
  // A read fills the buffer before the record is made, so the log shows the value returned.
  // PortReadValue is repeated bytewise: 0x5A read with Width 2 and Count 3 fills 12 bytes and is
  // logged as 0x5A5A5A5A.
  if (!Write) {
    std::memset(Buffer, F.PortReadValue, Count << Width);
  }
  F.IoLog.push_back({Io, Write, static_cast<UINT32>(Width), Address, Count, Element(Width, Buffer), This});
  return EFI_SUCCESS;
}
// In this and the next three functions the first flag selects I/O ports over memory and the second
// a write over a read.
static EFI_STATUS EFIAPI MemRead(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH2 W, UINT64 A, UINTN C,
                                 VOID *B) {
  return Access(false, false, This, W, A, C, B);
}
static EFI_STATUS EFIAPI MemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH2 W, UINT64 A, UINTN C,
                                  VOID *B) {
  return Access(false, true, This, W, A, C, B);
}
static EFI_STATUS EFIAPI IoRead(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH2 W, UINT64 A, UINTN C,
                                VOID *B) {
  return Access(true, false, This, W, A, C, B);
}
static EFI_STATUS EFIAPI IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH2 W, UINT64 A, UINTN C,
                                 VOID *B) {
  return Access(true, true, This, W, A, C, B);
}

// The procedure is not run: the call is recorded by CPU number and reported as successful, so no
// effect of the procedure may be expected.
static EFI_STATUS EFIAPI StartupThisAp(EFI_AP_PROCEDURE2, UINTN CpuNumber, VOID *) {
  S().StartedAps.push_back(CpuNumber);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *Guid, VOID *Table,
                                                   UINTN) {
  FakePiSmm &F = S();
  F.ConfigurationTables.push_back({*Guid, Table});
  // The vector may move its storage when it grows, so the count and the pointer in the SMST are
  // renewed after each addition.
  F.Smst.NumberOfTableEntries = F.ConfigurationTables.size();
  F.Smst.SmmConfigurationTable = F.ConfigurationTables.data();
  return EFI_SUCCESS;
}

// ------------------------------------------------- PI dispatch 2, variable
static EFI_STATUS RegisterIn(std::vector<DISPATCH_REGISTRATION> &List, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                             UINT64 Value, EFI_HANDLE *Handle) {
  // A status set by the test makes SW and GPI registration fail alike, leaving the list and
  // *Handle untouched.
  if (S().DispatchRegisterStatus != EFI_SUCCESS) {
    return S().DispatchRegisterStatus;
  }
  // The handle, built after the push, is 0xD000 plus the position counted from 1, so the first is
  // 0xD001. RaiseSw and RaiseGpi rebuild the same number for the handler.
  List.push_back({Function, Value, true});
  *Handle = reinterpret_cast<EFI_HANDLE>(0xD000 + List.size());
  return EFI_SUCCESS;
}

static EFI_STATUS UnRegisterIn(std::vector<DISPATCH_REGISTRATION> &List, EFI_HANDLE Handle) {
  // Handles below 0xD000 wrap to a huge unsigned number and fail the size check. An entry already
  // unregistered fails on Live.
  const UINTN I = reinterpret_cast<UINTN>(Handle) - 0xD000;
  if (I == 0 || I > List.size() || !List[I - 1].Live) {
    return EFI_INVALID_PARAMETER;
  }
  // The entry stays so that the handles of later registrations keep their positions.
  List[I - 1].Live = false;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                    EFI_SMM_SW_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  return RegisterIn(S().SwRegistrations, Function, Context->SwSmiInputValue, Handle);
}
static EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE Handle) {
  // Logged before the handle is checked, so refused attempts appear too.
  S().SwUnRegistered.push_back(Handle);
  return UnRegisterIn(S().SwRegistrations, Handle);
}
static EFI_STATUS EFIAPI GpiRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                     const EFI_SMM_GPI_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  return RegisterIn(S().GpiRegistrations, Function, Context->GpiNum, Handle);
}
static EFI_STATUS EFIAPI GpiUnRegister(const EFI_SMM_GPI_DISPATCH2_PROTOCOL *, EFI_HANDLE Handle) {
  return UnRegisterIn(S().GpiRegistrations, Handle);
}

// Only the name is kept, in call order; the data is dropped. A later PiGetVariable still answers
// EFI_NOT_FOUND.
static EFI_STATUS EFIAPI PiSetVariable(CHAR16 *Name, EFI_GUID *, UINT32, UINTN, VOID *) {
  S().VariablesSet.push_back(Name);
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI PiGetVariable(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *) { return EFI_NOT_FOUND; }
static EFI_STATUS EFIAPI PiGetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_NOT_FOUND; }

// ------------------------------------------------------ the entry's view
static EFI_GUID SmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
static EFI_GUID SmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;

static EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = TRUE;
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI Base2GetSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  *Smst = &S().Smst;
  return EFI_SUCCESS;
}
// The usual two-step query: a call with Size 0 gets the needed size and EFI_BUFFER_TOO_SMALL, the
// repeated call gets the map. Its single descriptor covers the whole arena, the same range that
// InSmram tests.
static EFI_STATUS EFIAPI AccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *Size,
                                               EFI_SMRAM_DESCRIPTOR *Map) {
  if (*Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    *Size = sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT64 Start = reinterpret_cast<UINTN>(S().Arena);
  Map[0] = {Start, Start, FakePiSmm::ArenaPages * FakePiSmm::PageSize, EFI_SMRAM_CLOSED | EFI_CACHEABLE};
  *Size = sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}
// The boot-services lookup of the SMM fake answers for two GUIDs and does not consult Database or
// LocateCalls. Protocols installed in SMM are therefore not visible through it.
static EFI_STATUS EFIAPI EntryLocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (SameGuid(*Protocol, SmmBase2Guid)) {
    *Interface = &S().SmmBase2;
    return EFI_SUCCESS;
  }
  if (SameGuid(*Protocol, SmmAccess2Guid)) {
    *Interface = &S().SmmAccess2;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

FakePiSmm::FakePiSmm() {
  Current = this;
  // The arena stands for SMRAM. It is mapped executable so that code placed in its pages can run.
  // mmap reports failure as MAP_FAILED and not as null.
  Arena = static_cast<UINT8 *>(mmap(nullptr, ArenaPages * PageSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (Arena == MAP_FAILED) {
    std::abort();
  }
  PageUsed.assign(ArenaPages, false);
  Smst.Hdr.Signature = 0x54534D53; // "SMST"
  // Major version in the upper 16 bits, minor in the lower: 0x10046.
  Smst.Hdr.Revision = (1 << 16) | 70;
  Smst.Hdr.HeaderSize = sizeof(Smst);
  // Static, because the table keeps the pointer after the constructor has returned.
  static CHAR16 Vendor[] = u"fake";
  Smst.SmmFirmwareVendor = Vendor;
  Smst.SmmFirmwareRevision = 0x10000;
  Smst.SmmInstallConfigurationTable = InstallConfigurationTable;
  Smst.SmmIo.Mem.Read = MemRead;
  Smst.SmmIo.Mem.Write = MemWrite;
  Smst.SmmIo.Io.Read = IoRead;
  Smst.SmmIo.Io.Write = IoWrite;
  Smst.SmmAllocatePool = SmmAllocatePool;
  Smst.SmmFreePool = SmmFreePool;
  Smst.SmmAllocatePages = SmmAllocatePages;
  Smst.SmmFreePages = SmmFreePages;
  Smst.SmmStartupThisAp = StartupThisAp;
  // CPU 0 is the one executing, which leaves CPU 1 of the two as the other processor.
  Smst.CurrentlyExecutingCpu = 0;
  Smst.NumberOfCpus = 2;
  Smst.CpuSaveStateSize = SaveStateSizes;
  Smst.CpuSaveState = SaveStates;
  Smst.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  Smst.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  Smst.SmmHandleProtocol = SmmHandleProtocol;
  Smst.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  Smst.SmmLocateProtocol = SmmLocateProtocol;
  Smst.SmiHandlerRegister = SmiHandlerRegister;
  Smst.SmiHandlerUnRegister = SmiHandlerUnRegister;
  // The last value in this and the next table is a limit shown to the driver; RegisterIn does not
  // enforce it.
  SwDispatch = {SwRegister, SwUnRegister, 0xFF};
  GpiDispatch = {GpiRegister, GpiUnRegister, 64};
  Variable.SmmGetVariable = reinterpret_cast<VOID *>(PiGetVariable);
  Variable.SmmGetNextVariableName = reinterpret_cast<VOID *>(PiGetNextVariableName);
  Variable.SmmSetVariable = reinterpret_cast<VOID *>(PiSetVariable);
  SmmBase2.InSmm = Base2InSmm;
  SmmBase2.GetSmstLocation = Base2GetSmst;
  SmmAccess2.GetCapabilities = AccessGetCapabilities;
  BootServices.LocateProtocol = EntryLocateProtocol;
  SystemTable.BootServices = &BootServices;
}

FakePiSmm::~FakePiSmm() {
  // Unmaps every page, whether freed or not, so nothing allocated from the arena may be used or
  // run after this. PagesOutstanding has to be read before.
  munmap(Arena, ArenaPages * PageSize);
  Current = nullptr;
}

// The status is dropped and the handle tells the result: if a failure is injected while Handle is
// null, null comes back. A duplicate returns the handle passed in, with the old interface still in
// place.
EFI_HANDLE FakePiSmm::Install(const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle) {
  InstallOn(*this, &Handle, Guid, Interface);
  return Handle;
}

// Needs no handle or interface, unlike the SMST service: the earliest entry with the GUID goes,
// and further instances stay.
bool FakePiSmm::Uninstall(const EFI_GUID &Guid) {
  for (auto It = Database.begin(); It != Database.end(); ++It) {
    if (SameGuid(It->Guid, Guid)) {
      Database.erase(It);
      return true;
    }
  }
  return false;
}

// For the tests' own lookups: it adds nothing to LocateCalls. *Handle is written only on a hit.
VOID *FakePiSmm::Find(const EFI_GUID &Guid, EFI_HANDLE *Handle) const {
  for (const PROTOCOL_ENTRY &E : Database) {
    if (SameGuid(E.Guid, Guid)) {
      if (Handle != nullptr) {
        *Handle = E.Handle;
      }
      return E.Interface;
    }
  }
  return nullptr;
}

VOID *FakePiSmm::FindOn(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  for (const PROTOCOL_ENTRY &E : Database) {
    if (E.Handle == Handle && SameGuid(E.Guid, Guid)) {
      return E.Interface;
    }
  }
  return nullptr;
}

// Counts distinct handles among the entries: three protocols on 0x100010 and one on 0x100020 give
// 2.
UINTN FakePiSmm::HandleCount() const {
  std::vector<EFI_HANDLE> Seen;
  for (const PROTOCOL_ENTRY &E : Database) {
    bool Known = false;
    for (EFI_HANDLE H : Seen) {
      Known = Known || H == E.Handle;
    }
    if (!Known) {
      Seen.push_back(E.Handle);
    }
  }
  return Seen.size();
}

// Counts registrations still hooked; unhooked ones remain in the list with a null Function.
UINTN FakePiSmm::NotifyCount(const EFI_GUID &Guid) const {
  UINTN N = 0;
  for (const auto &E : Notifies) {
    N += (E->Function != nullptr && SameGuid(E->Guid, Guid)) ? 1 : 0;
  }
  return N;
}

// Adds up pages and not allocations: blocks of 3 and 1 pages give 4. Zero means that all were
// freed.
UINTN FakePiSmm::PagesOutstanding() const {
  UINTN N = 0;
  for (const auto &A : Allocations) {
    N += A.second.first;
  }
  return N;
}

UINTN FakePiSmm::Locates(const EFI_GUID &Guid) const {
  // Looked up with find, because operator[] would insert an entry and is not allowed on a const
  // map.
  auto It = LocateCalls.find(GuidText(Guid));
  return It == LocateCalls.end() ? 0 : It->second;
}

// Plays a software SMI: calls every live handler registered for Value and returns how many ran, 0
// if none. The handlers' own statuses are not looked at.
UINTN FakePiSmm::RaiseSw(UINT64 Value) {
  UINTN Calls = 0;
  // Indexing with the size read on each pass keeps the loop valid when a handler registers another
  // one. Live is read just before each call, so a handler can still cancel a later one.
  for (UINTN I = 0; I < SwRegistrations.size(); I++) {
    if (SwRegistrations[I].Live && SwRegistrations[I].Value == Value) {
      EFI_SMM_SW_CONTEXT Context = {Smst.CurrentlyExecutingCpu, static_cast<UINT8>(Value), 0};
      UINTN Size = sizeof(Context);
      // The same Context is passed both as registration context and as communication buffer. For I
      // = 0 the handle is 0xD001, as RegisterIn gave it out.
      SwRegistrations[I].Function(reinterpret_cast<EFI_HANDLE>(0xD000 + I + 1), &Context, &Context, &Size);
      Calls++;
    }
  }
  return Calls;
}

// Works as RaiseSw does, with the GPI number as the value matched.
UINTN FakePiSmm::RaiseGpi(UINT64 Number) {
  UINTN Calls = 0;
  for (UINTN I = 0; I < GpiRegistrations.size(); I++) {
    if (GpiRegistrations[I].Live && GpiRegistrations[I].Value == Number) {
      EFI_SMM_GPI_REGISTER_CONTEXT Context = {Number};
      UINTN Size = sizeof(Context);
      GpiRegistrations[I].Function(reinterpret_cast<EFI_HANDLE>(0xD000 + I + 1), &Context, &Context, &Size);
      Calls++;
    }
  }
  return Calls;
}

EFI_SMM_HANDLER_ENTRY_POINT2 FakePiSmm::Handler(const EFI_GUID &Guid) const {
  for (const auto &H : SmiHandlers) {
    if (H.first != nullptr && SameGuid(H.second, Guid)) {
      return H.first;
    }
  }
  return nullptr;
}

bool FakePiSmm::InSmram(const VOID *P) const {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  // The end is exclusive: the first byte past the arena does not count as SMRAM.
  return B >= Arena && B < Arena + ArenaPages * PageSize;
}

// Goes through the SMST service, so it raises AllocationCalls and may itself be the call that
// FailAllocationAt makes fail; the result is then null.
VOID *FakePiSmm::AllocateSmramPages(UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Address))) {
    return nullptr;
  }
  return reinterpret_cast<VOID *>(Address);
}

// ------------------------------------------------------ boot services side
static FakeDxe &D() { return *FakeDxe::Current; }

static EFI_STATUS EFIAPI DxeAllocatePages(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages,
                                          EFI_PHYSICAL_ADDRESS *Memory) {
  if (Type != AllocateAnyPages || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *P = std::aligned_alloc(FakePiSmm::PageSize, Pages * FakePiSmm::PageSize);
  // Filled with a non-zero pattern so that code relying on zeroed pages shows up. It differs from
  // the 0xCC of SMRAM pages, which tells the two apart in a dump.
  std::memset(P, 0xAB, Pages * FakePiSmm::PageSize);
  *Memory = reinterpret_cast<UINTN>(P);
  D().Pages[*Memory] = {Pages, MemoryType};
  // PageTypes keeps its record after the pages are freed, while the entry in Pages goes away.
  D().PageTypes.push_back(MemoryType);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI DxeFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto It = D().Pages.find(Memory);
  if (It == D().Pages.end() || It->second.first != Pages) {
    // Boot-services faults go into the SMM fake's list, so a test has one list to check for both
    // sides.
    D().Smm->Faults.push_back("boot-services FreePages of pages never allocated so");
    return EFI_NOT_FOUND;
  }
  std::free(reinterpret_cast<VOID *>(Memory));
  D().Pages.erase(It);
  return EFI_SUCCESS;
}

// Accepts only buffers found in Pools, which FvReadSection fills.
static EFI_STATUS EFIAPI DxeFreePool(VOID *Buffer) {
  auto It = D().Pools.find(Buffer);
  if (It == D().Pools.end()) {
    D().Smm->Faults.push_back("FreePool of a buffer never allocated");
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  D().Pools.erase(It);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI DxeInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE,
                                                     VOID *Interface) {
  FakeDxe &F = D();
  // Numbered from another base than the SMM handles, so a handle from one database does not match
  // one in the other.
  if (*Handle == nullptr) {
    *Handle = reinterpret_cast<EFI_HANDLE>(0x200000 + 0x10 * F.NextHandle++);
  }
  for (const PROTOCOL_ENTRY &E : F.Database) {
    if (E.Handle == *Handle && SameGuid(E.Guid, *Protocol)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  F.Database.push_back({*Handle, *Protocol, Interface});
  return EFI_SUCCESS;
}

static EFI_GUID CommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
static EFI_GUID Fv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

static EFI_STATUS EFIAPI DxeLocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface) {
  VOID *Found = D().Find(*Protocol);
  *Interface = Found;
  return Found == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI DxeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Handle == D().VolumeHandle && SameGuid(*Protocol, Fv2Guid)) {
    *Interface = &D().Volume;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// The volume's handle when DevicePath starts with the volume's own path.
static EFI_STATUS EFIAPI DxeLocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                             EFI_HANDLE *Device) {
  FakeDxe &F = D();
  if (!SameGuid(*Protocol, Fv2Guid) || DevicePath == nullptr || *DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  // On a match the caller's pointer is moved past the volume's own path. For a path from
  // FilePath() that is 24 bytes, which leaves it at the file node. The caller's path must be at
  // least as long as this prefix.
  const UINTN Prefix = F.VolumeDevicePath.size();
  if (std::memcmp(*DevicePath, F.VolumeDevicePath.data(), Prefix) != 0) {
    return EFI_NOT_FOUND;
  }
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*DevicePath) + Prefix);
  *Device = F.VolumeHandle;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN, VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus) {
  FakeDxe &F = D();
  // Recorded before the request is judged, so a test can see what was asked for even when the
  // answer is EFI_NOT_FOUND.
  F.ReadSectionFile = *NameGuid;
  F.ReadSectionType = SectionType;
  // *Buffer must be null on entry: that asks the service to allocate, the one mode offered here.
  if (!SameGuid(*NameGuid, F.FileName) || SectionType != EFI_SECTION_PE32 || *Buffer != nullptr) {
    return EFI_NOT_FOUND;
  }
  *Buffer = std::malloc(F.FileSection.size());
  std::memcpy(*Buffer, F.FileSection.data(), F.FileSection.size());
  // The caller owns the buffer and gives it back with FreePool, which finds it through this entry.
  F.Pools[*Buffer] = F.FileSection.size();
  *BufferSize = F.FileSection.size();
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI DxeCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                          const EFI_GUID *Group, EFI_EVENT *Event) {
  // The event handle is the address of this entry, so each is allocated on its own and stays put
  // as Events grows. Group is dereferenced and must not be null. Notify runs later, from
  // SignalGroup.
  auto E = std::make_unique<FakeDxe::EVENT>(FakeDxe::EVENT{Type, Tpl, Notify, Context, *Group});
  *Event = E.get();
  D().Events.push_back(std::move(E));
  return EFI_SUCCESS;
}

// As PiSmmIpl and the SMM core: the handler of the header's GUID gets the
// message and its length; its error makes the call EFI_NOT_FOUND.
static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize) {
  FakeDxe &F = D();
  F.CommunicateCalls++;
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  // The size is compared with the header size first, so that the subtraction cannot wrap. A buffer
  // 16 bytes longer than the header may announce at most 16 message bytes.
  if (CommSize == nullptr || *CommSize < EFI_SMM_COMMUNICATE_HEADER_SIZE ||
      Header->MessageLength > *CommSize - EFI_SMM_COMMUNICATE_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler = F.Smm->Handler(Header->HeaderGuid);
  if (Handler == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The handler gets a copy of the length, so a change it makes there does not reach the header or
  // *CommSize.
  UINTN Length = Header->MessageLength;
  const EFI_STATUS Status = Handler(nullptr, nullptr, Header->Data, &Length);
  const UINT8 *B = static_cast<const UINT8 *>(CommBuffer);
  // Taken after the handler has run, so it holds the reply as the caller sees it. Calls rejected
  // earlier leave the previous content.
  F.LastCommunication.assign(B, B + *CommSize);
  return EFI_ERROR(Status) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

FakeDxe::FakeDxe(FakePiSmm *Smm) : Smm(Smm) {
  // Must come before the protocol installation below, which reaches this object through D().
  Current = this;
  BootServices.AllocatePages = DxeAllocatePages;
  BootServices.FreePages = DxeFreePages;
  BootServices.FreePool = DxeFreePool;
  BootServices.InstallProtocolInterface = DxeInstallProtocolInterface;
  BootServices.LocateProtocol = DxeLocateProtocol;
  BootServices.HandleProtocol = DxeHandleProtocol;
  BootServices.LocateDevicePath = DxeLocateDevicePath;
  BootServices.CreateEventEx = DxeCreateEventEx;
  SystemTable.BootServices = &BootServices;
  Communication.Communicate = bridgetest::Communicate;
  EFI_HANDLE Handle = nullptr;
  DxeInstallProtocolInterface(&Handle, &CommunicationGuid, EFI_NATIVE_INTERFACE, &Communication);
  Volume.ReadSection = FvReadSection;
  FileName = {0x0B5FDCBD, 0x77E2, 0x4CCA, {0x83, 0x4C, 0x51, 0x95, 0x82, 0xB6, 0xC7, 0x49}};
  // A memory-mapped volume's node (hardware, memory mapped) and nothing else.
  VolumeDevicePath = {0x01, 0x03, 0x18, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0xFF,
                      0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
}

// Releases what the code under test left allocated, so Pages and Pools have to be checked for
// leaks while the object still exists.
FakeDxe::~FakeDxe() {
  for (auto &P : Pages) {
    std::free(reinterpret_cast<VOID *>(P.first));
  }
  for (auto &P : Pools) {
    std::free(P.first);
  }
  Current = nullptr;
}

VOID *FakeDxe::Find(const EFI_GUID &Guid) const {
  for (const PROTOCOL_ENTRY &E : Database) {
    if (SameGuid(E.Guid, Guid)) {
      return E.Interface;
    }
  }
  return nullptr;
}

// Builds the path the image would be loaded from: volume node, file node, end node.
// DxeLocateDevicePath accepts it because it starts with VolumeDevicePath.
std::vector<UINT8> FakeDxe::FilePath() const {
  std::vector<UINT8> Path = VolumeDevicePath;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node{};
  // The length is two bytes, low byte first, and includes the 4-byte header: with the 16-byte GUID
  // that is {20, 0}.
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof(Node), 0}};
  Node.FvFileName = FileName;
  const UINT8 *N = reinterpret_cast<const UINT8 *>(&Node);
  Path.insert(Path.end(), N, N + sizeof(Node));
  // The end node is a bare header: its own length, 4, is in the last two bytes.
  const UINT8 End[4] = {END_DEVICE_PATH_TYPE, 0xFF, 0x04, 0x00};
  Path.insert(Path.end(), End, End + 4);
  return Path;
}

// Runs the matching notify functions at once, in creation order. The task priority stored with the
// event plays no part.
VOID FakeDxe::SignalGroup(const EFI_GUID &Group) {
  for (auto &E : Events) {
    if (SameGuid(E->Group, Group)) {
      E->Notify(E.get(), const_cast<VOID *>(E->Context));
    }
  }
}

} // namespace bridgetest
