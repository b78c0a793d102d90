// Framework SMM interfaces (the SMM core interface of the Platform
// Innovation Framework for EFI): the SMM base protocol, the Framework SMM
// system table with its CPU I/O service, and the GPI and software SMI
// dispatch protocols. x86-64 layouts.
#pragma once

#include "UefiTables.h"

// Gives C++ types to the tables through which a driver reaches the SMM core, so that calls land on
// the right slot with the right calling convention. A driver starts from the base protocol: InSmm
// tells it which side it is on, Register brings an image into SMM, and GetSmstLocation yields the
// system table, whose SmmIo does port and memory access. The dispatch protocols then tie handlers
// to SMI sources. The order and width of the members are the binary contract, which the
// static_asserts pin at compile time.
struct EFI_SMM_SYSTEM_TABLE;
struct EFI_SMM_BASE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                     VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                                     BOOLEAN LegacyIA32Binary);
typedef EFI_STATUS(EFIAPI *EFI_SMM_UNREGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle);
// The answer comes back through InSmm, while the return value only says whether the call worked;
// check the status before reading the flag.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *InSmm);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION)(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Smst);

// Members are found by position, so none may be moved or dropped. An opaque slot can be given a
// real function type without shifting the rest, since both are one 8-byte pointer.
struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  EFI_SMM_UNREGISTER_HANDLER UnRegister;
  EFI_OPAQUE_SERVICE Communicate;
  EFI_OPAQUE_SERVICE RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  EFI_OPAQUE_SERVICE SmmAllocatePool;
  EFI_OPAQUE_SERVICE SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};
// Four 8-byte slots come before InSmm: 4 * 8 = 0x20.
static_assert(EFI_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20, "InSmm");
static_assert(EFI_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 0x38, "GetSmstLocation");

// A brace initializer rather than an object: it has to initialize an EFI_GUID variable before its
// address can be passed to a service.
#define EFI_SMM_BASE_PROTOCOL_GUID \
  { 0x1390954D, 0xDA95, 0x4227, { 0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8 } }

// The value is the base-2 logarithm of the access size in bytes: SMM_IO_UINT32 is 2, and 1 << 2 =
// 4 bytes.
enum EFI_SMM_IO_WIDTH { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 };

struct EFI_SMM_CPU_IO_INTERFACE;
// Count is in elements of the given Width, not in bytes: SMM_IO_UINT16 with a Count of 3 needs a
// Buffer of 6 bytes.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO)(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                           UINTN Count, VOID *Buffer);

struct EFI_SMM_IO_ACCESS {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
};

// Mem and Io share one function type, so the compiler cannot catch a port number passed to Mem.
// Each pair takes 16 bytes, which puts Io 0x10 after Mem.
struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};

typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID *ProcArguments);

// The GUID the Framework SMM system table names its CPU I/O service by.
#define EFI_SMM_CPU_IO_GUID \
  { 0x5F439A0B, 0x45D8, 0x4682, { 0xA4, 0xF4, 0xF0, 0x57, 0x6B, 0x51, 0x34, 0x41 } }
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE)(EFI_SMM_SYSTEM_TABLE *SystemTable, EFI_GUID *Guid,
                                                                VOID *Table, UINTN TableSize);

struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  // Four bytes of padding follow, because the pointer after it needs 8-byte alignment: 0x20 + 4 is
  // rounded up to 0x28.
  UINT32 SmmFirmwareRevision;
  EFI_OPAQUE_SERVICE SmmInstallConfigurationTable;
  EFI_GUID EfiSmmCpuIoGuid;
  // Embedded by value, not through a pointer. Its four function pointers take 32 bytes, from 0x40
  // up to SmmAllocatePool at 0x60.
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  EFI_OPAQUE_SERVICE SmmAllocatePool;
  EFI_OPAQUE_SERVICE SmmFreePool;
  EFI_OPAQUE_SERVICE SmmAllocatePages;
  EFI_OPAQUE_SERVICE SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  VOID *CpuSaveState;
  VOID *CpuOptionalFloatingPointState;
  // The number of entries in SmmConfigurationTable, which is an untyped pointer here and needs a
  // cast before it can be indexed.
  UINTN NumberOfTableEntries;
  VOID *SmmConfigurationTable;
};
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmFirmwareVendor) == 0x18, "SmmFirmwareVendor");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmFirmwareRevision) == 0x20, "SmmFirmwareRevision");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable) == 0x28, "SmmInstallConfigurationTable");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 0x30, "EfiSmmCpuIoGuid");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo) == 0x40, "SmmIo");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo.Io.Read) == 0x50, "SmmIo.Io.Read");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo.Io.Write) == 0x58, "SmmIo.Io.Write");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 0x60, "SmmAllocatePool");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmStartupThisAp) == 0x80, "SmmStartupThisAp");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 0x88, "CurrentlyExecutingCpu");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, NumberOfCpus) == 0x90, "NumberOfCpus");
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 0x98, "CpuSaveState");

// GPI SMI dispatch.
struct EFI_SMM_GPI_DISPATCH_CONTEXT {
  UINTN GpiNum;
};
struct EFI_SMM_GPI_DISPATCH_PROTOCOL;
typedef VOID(EFIAPI *EFI_SMM_GPI_DISPATCH)(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext);
// DispatchHandle is an output: the caller keeps it, as UnRegister takes this handle and not the
// function or the context.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GPI_REGISTER)(EFI_SMM_GPI_DISPATCH_PROTOCOL *This,
                                                 EFI_SMM_GPI_DISPATCH DispatchFunction,
                                                 EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext,
                                                 EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GPI_UNREGISTER)(EFI_SMM_GPI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle);
struct EFI_SMM_GPI_DISPATCH_PROTOCOL {
  EFI_SMM_GPI_REGISTER Register;
  EFI_SMM_GPI_UNREGISTER UnRegister;
  UINTN NumSupportedGpis;
};
// Two pointers and a UINTN: 3 * 8 = 0x18.
static_assert(sizeof(EFI_SMM_GPI_DISPATCH_PROTOCOL) == 0x18, "GPI dispatch layout");

// Software SMI dispatch.
struct EFI_SMM_SW_DISPATCH_CONTEXT {
  UINTN SwSmiInputValue;
};
struct EFI_SMM_SW_DISPATCH_PROTOCOL;
// Same shape as the GPI handler but with its own context type, so a handler registered with the
// wrong protocol does not compile.
typedef VOID(EFIAPI *EFI_SMM_SW_DISPATCH)(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_REGISTER)(EFI_SMM_SW_DISPATCH_PROTOCOL *This,
                                                EFI_SMM_SW_DISPATCH DispatchFunction,
                                                EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext,
                                                EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_UNREGISTER)(EFI_SMM_SW_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle);
struct EFI_SMM_SW_DISPATCH_PROTOCOL {
  EFI_SMM_SW_REGISTER Register;
  EFI_SMM_SW_UNREGISTER UnRegister;
  // The largest SwSmiInputValue that a registration may ask for.
  UINTN MaximumSwiValue;
};
static_assert(sizeof(EFI_SMM_SW_DISPATCH_PROTOCOL) == 0x18, "SW dispatch layout");

#define EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID \
  { 0xE0744B81, 0x9513, 0x49CD, { 0x8C, 0xEA, 0xE9, 0x24, 0x5E, 0x70, 0x39, 0xDA } }
#define EFI_SMM_SW_DISPATCH_PROTOCOL_GUID \
  { 0xE541B773, 0xDD11, 0x420C, { 0xB0, 0x26, 0xDF, 0x99, 0x36, 0x53, 0xF8, 0xBF } }
