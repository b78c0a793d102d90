// PI SMM interfaces (the Platform Initialization specification's
// Management Mode, volume 4): the SMM system table, the SMM base and
// communication protocols, SMRAM access, the software and GPI SMI dispatch
// protocols, the SMM variable protocol, SMM ready-to-lock, and the
// firmware-volume protocol the boot-services side reads files with. x86-64
// layouts.
#pragma once

#include "UefiTables.h"

// Status codes the PI interfaces add.
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
// A root SMI handler's answer when the interrupt was not its own.
constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = (1ULL << 61) | 1;

// Memory types for the pools and pages of both phases.
constexpr UINT32 EfiRuntimeServicesCode = 5;
constexpr UINT32 EfiRuntimeServicesData = 6;

// ------------------------------------------------------------ SMM CPU I/O
enum EFI_SMM_IO_WIDTH2 { SMM_IO2_UINT8 = 0, SMM_IO2_UINT16 = 1, SMM_IO2_UINT32 = 2, SMM_IO2_UINT64 = 3 };

struct EFI_SMM_CPU_IO2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL *This, EFI_SMM_IO_WIDTH2 Width,
                                            UINT64 Address, UINTN Count, VOID *Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 0x20, "SMM CPU I/O layout");

// ------------------------------------------------------- SMM system table
struct EFI_SMM_SYSTEM_TABLE2;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 const EFI_GUID *Guid, VOID *Table,
                                                                 UINTN TableSize);
typedef VOID(EFIAPI *EFI_AP_PROCEDURE2)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP2)(EFI_AP_PROCEDURE2 Procedure, UINTN CpuNumber,
                                                     VOID *ProcArguments);
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// A handler of an SMI source or of a communication GUID.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID *HandlerType, const VOID *Context,
                                                     VOID *CommBuffer, UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP2 SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 0x18, "SmmFirmwareVendor");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28, "InstallConfigurationTable");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30, "SmmIo");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "SmmAllocatePool");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 0x70, "SmmStartupThisAp");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x78, "CurrentlyExecutingCpu");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 0x80, "NumberOfCpus");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 0x90, "CpuSaveState");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8, "SmmInstallProtocolInterface");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 0xB8, "SmmHandleProtocol");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0, "SmmRegisterProtocolNotify");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0, "SmmLocateProtocol");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 0xD8, "SmiManage");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 0xE0, "SmiHandlerRegister");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0, "SMM system table size");

// ------------------------------------------------------------ SMM base 2
struct EFI_SMM_BASE2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
#define EFI_SMM_BASE2_PROTOCOL_GUID \
  { 0xF4CCBFB7, 0xF6E0, 0x47FD, { 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91 } }

// ------------------------------------------------------ SMM communication
// The buffer a boot-services caller hands to SMM: the handler's GUID, the
// length of the message, then the message.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
constexpr UINTN EFI_SMM_COMMUNICATE_HEADER_SIZE = 24;
static_assert(EFI_OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) == EFI_SMM_COMMUNICATE_HEADER_SIZE, "header size");

struct EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
#define EFI_SMM_COMMUNICATION_PROTOCOL_GUID \
  { 0xC68ED8E2, 0x9DC6, 0x4CBD, { 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32 } }

// ------------------------------------------------------------ SMRAM access
constexpr UINT64 EFI_SMRAM_OPEN = 0x1;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x2;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x4;
constexpr UINT64 EFI_CACHEABLE = 0x8;
constexpr UINT64 EFI_ALLOCATED = 0x10;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor layout");

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_ACCESS2_CONTROL)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_ACCESS2_CONTROL Open;
  EFI_SMM_ACCESS2_CONTROL Close;
  EFI_SMM_ACCESS2_CONTROL Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
#define EFI_SMM_ACCESS2_PROTOCOL_GUID \
  { 0xC2702B74, 0x800C, 0x4131, { 0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC } }

// ------------------------------------------------ software SMI dispatch 2
struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};
// What the dispatcher passes to a handler as its Context.
struct EFI_SMM_SW_CONTEXT {
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
};
struct EFI_SMM_SW_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_REGISTER2)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext,
                                                 EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_UNREGISTER2)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                                   EFI_HANDLE DispatchHandle);
struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2 Register;
  EFI_SMM_SW_UNREGISTER2 UnRegister;
  UINTN MaximumSwiValue;
};
static_assert(sizeof(EFI_SMM_SW_DISPATCH2_PROTOCOL) == 0x18, "SW dispatch 2 layout");
#define EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID \
  { 0x18A3C6DC, 0x5EEA, 0x48C8, { 0xA1, 0xC1, 0xB5, 0x33, 0x89, 0xF9, 0x89, 0x99 } }

// ----------------------------------------------------- GPI SMI dispatch 2
// GpiNum is the number of the GPI (N for GPI[N]), as the current PI
// revisions define it; PI 1.1 used a one-hot mask.
struct EFI_SMM_GPI_REGISTER_CONTEXT {
  UINT64 GpiNum;
};
struct EFI_SMM_GPI_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_GPI_REGISTER2)(const EFI_SMM_GPI_DISPATCH2_PROTOCOL *This,
                                                  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                  const EFI_SMM_GPI_REGISTER_CONTEXT *RegisterContext,
                                                  EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GPI_UNREGISTER2)(const EFI_SMM_GPI_DISPATCH2_PROTOCOL *This,
                                                    EFI_HANDLE DispatchHandle);
struct EFI_SMM_GPI_DISPATCH2_PROTOCOL {
  EFI_SMM_GPI_REGISTER2 Register;
  EFI_SMM_GPI_UNREGISTER2 UnRegister;
  UINTN NumSupportedGpis;
};
static_assert(sizeof(EFI_SMM_GPI_DISPATCH2_PROTOCOL) == 0x18, "GPI dispatch 2 layout");
#define EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID \
  { 0x25566B03, 0xB577, 0x4CBF, { 0x95, 0x8C, 0xED, 0x66, 0x3E, 0xA2, 0x43, 0x80 } }

// ----------------------------------------------------------- SMM variable
// The runtime variable services, callable in SMM.
struct EFI_SMM_VARIABLE_PROTOCOL {
  VOID *SmmGetVariable;
  VOID *SmmGetNextVariableName;
  VOID *SmmSetVariable;
  VOID *SmmQueryVariableInfo;
};
#define EFI_SMM_VARIABLE_PROTOCOL_GUID \
  { 0xED32D533, 0x99E6, 0x4209, { 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7 } }

// ------------------------------------------------------ SMM ready to lock
// Installed in SMM's protocol database, with no interface, when the
// platform locks SMM (before it runs anything from outside its own
// firmware): the SMM page tables are fixed from then on.
#define EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  { 0x47B7FA8C, 0xF4BD, 0x4AF6, { 0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8 } }

// ----------------------------------------------------- firmware volume 2
typedef UINT8 EFI_SECTION_TYPE;
struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_OPAQUE_SERVICE GetVolumeAttributes;
  EFI_OPAQUE_SERVICE SetVolumeAttributes;
  EFI_OPAQUE_SERVICE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_OPAQUE_SERVICE WriteFile;
  EFI_OPAQUE_SERVICE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_OPAQUE_SERVICE GetInfo;
  EFI_OPAQUE_SERVICE SetInfo;
};
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18, "ReadSection");
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 0x38, "ParentHandle");
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID \
  { 0x220E73B6, 0x6BDB, 0x4413, { 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A } }

// A device path's media node naming a file of a firmware volume.
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "firmware file node");

// The event group the DXE dispatcher signals after each round of dispatch.
#define EFI_EVENT_DXE_DISPATCH_GUID \
  { 0x7081E22F, 0xCAC6, 0x4053, { 0x94, 0x68, 0x67, 0x57, 0x82, 0xCF, 0x88, 0xE5 } }
