// A small PI SMM core and boot-services firmware for the bridge's host
// tests: SMRAM as an executable arena of pages (every allocation counted),
// SMM's protocol database with its notifications (walked as the PI core
// walks them: an unhook from inside the running callback is recorded as a
// fault), SMI handlers by GUID, SmmIo that records, the PI SW and GPI
// dispatch 2 protocols, the PI SMM variable protocol, SMRAM access and SMM
// base 2 for the entry point; and a boot-services side with its own
// protocol database, pages, a firmware volume and SMM communication.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/FrameworkSmm.h"
#include "uefi/PiFirmware.h"
#include "uefi/PiSmm.h"

namespace bridgetest {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

struct PROTOCOL_ENTRY {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  VOID *Interface;
};

struct NOTIFY_ENTRY {
  EFI_GUID Guid;
  EFI_SMM_NOTIFY_FN Function;
  bool Running = false;
};

struct IO_ACCESS {
  bool Io;    // port (else memory)
  bool Write;
  UINT32 Width;
  UINT64 Address;
  UINTN Count;
  UINT64 Value; // the first element
  const VOID *This;
};

struct DISPATCH_REGISTRATION {
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  UINT64 Value;
  bool Live;
};

class FakePiSmm {
public:
  static constexpr UINTN ArenaPages = 1024;
  static constexpr UINTN PageSize = 4096;

  FakePiSmm();
  ~FakePiSmm();

  // SMRAM
  UINT8 *Arena = nullptr;
  std::vector<bool> PageUsed;
  std::map<UINT64, std::pair<UINT64, UINT32>> Allocations; // address -> pages, type
  UINTN AllocationCalls = 0;
  UINTN FailAllocationAt = 0; // the Nth call fails (1-based), 0 never
  std::vector<std::string> Faults;

  // SMM's protocol database
  EFI_SMM_SYSTEM_TABLE2 Smst{};
  std::vector<PROTOCOL_ENTRY> Database;
  std::vector<std::unique_ptr<NOTIFY_ENTRY>> Notifies;
  UINTN NextHandle = 1;
  UINTN FailInstallAt = 0; // the Nth install fails (1-based), 0 never
  UINTN InstallCalls = 0;
  std::map<std::string, UINTN> LocateCalls; // by GUID text
  std::vector<std::pair<EFI_SMM_HANDLER_ENTRY_POINT2, EFI_GUID>> SmiHandlers;

  // CPUs, I/O
  std::vector<IO_ACCESS> IoLog;
  UINT8 PortReadValue = 0xFF;
  std::vector<UINTN> StartedAps;
  VOID *SaveStates[4] = {};
  UINTN SaveStateSizes[4] = {};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables;

  // PI SW and GPI dispatch 2, the PI SMM variable protocol
  EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch{};
  EFI_SMM_GPI_DISPATCH2_PROTOCOL GpiDispatch{};
  std::vector<DISPATCH_REGISTRATION> SwRegistrations;
  std::vector<DISPATCH_REGISTRATION> GpiRegistrations;
  EFI_STATUS DispatchRegisterStatus = EFI_SUCCESS;
  std::vector<EFI_HANDLE> SwUnRegistered;
  EFI_SMM_VARIABLE_PROTOCOL Variable{};
  std::vector<std::u16string> VariablesSet;

  // The entry point's view: boot services with SMM base 2 and SMRAM access.
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_SMM_BASE2_PROTOCOL SmmBase2{};
  EFI_SMM_ACCESS2_PROTOCOL SmmAccess2{};

  // Helpers for the tests.
  EFI_HANDLE Install(const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle = nullptr);
  bool Uninstall(const EFI_GUID &Guid);
  VOID *Find(const EFI_GUID &Guid, EFI_HANDLE *Handle = nullptr) const;
  VOID *FindOn(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  UINTN HandleCount() const;
  UINTN NotifyCount(const EFI_GUID &Guid) const;
  UINTN PagesOutstanding() const;
  UINTN Locates(const EFI_GUID &Guid) const;
  UINTN RaiseSw(UINT64 Value);   // calls the PI handlers registered for Value; returns how many
  UINTN RaiseGpi(UINT64 Number); // likewise
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler(const EFI_GUID &Guid) const;
  bool InSmram(const VOID *P) const;
  VOID *AllocateSmramPages(UINTN Pages); // a buffer inside SMRAM, counted like the bridge's

  static FakePiSmm *Current;
};

// The boot-services side: its protocol database, runtime-data pages
// outside SMRAM, a firmware volume holding one file, SMM communication that
// hands the buffer to the SMM handler of its GUID.
class FakeDxe {
public:
  explicit FakeDxe(FakePiSmm *Smm);
  ~FakeDxe();

  FakePiSmm *Smm;
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  std::vector<PROTOCOL_ENTRY> Database;
  UINTN NextHandle = 1;
  std::map<UINT64, std::pair<UINT64, UINT32>> Pages; // address -> pages, type
  std::vector<UINT32> PageTypes;                     // of every allocation
  std::map<VOID *, UINTN> Pools;
  EFI_SMM_COMMUNICATION_PROTOCOL Communication{};
  UINTN CommunicateCalls = 0;
  std::vector<UINT8> LastCommunication; // the buffer as the SMM side left it
  EFI_FIRMWARE_VOLUME2_PROTOCOL Volume{};
  EFI_HANDLE VolumeHandle = reinterpret_cast<EFI_HANDLE>(0xF0000);
  EFI_GUID FileName{};
  std::vector<UINT8> FileSection; // the PE32 section's bytes
  EFI_GUID ReadSectionFile{};
  UINT8 ReadSectionType = 0;
  std::vector<UINT8> VolumeDevicePath; // the volume's own device path (LocateDevicePath matches its prefix)
  struct EVENT {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    const VOID *Context;
    EFI_GUID Group;
  };
  std::vector<std::unique_ptr<EVENT>> Events;

  VOID *Find(const EFI_GUID &Guid) const;
  std::vector<UINT8> FilePath() const; // the volume's path, the file's node, the end
  VOID SignalGroup(const EFI_GUID &Group);

  static FakeDxe *Current;
};

std::string GuidText(const EFI_GUID &Guid);
std::vector<UINT8> ReadBinary(const std::string &Path);

} // namespace bridgetest
