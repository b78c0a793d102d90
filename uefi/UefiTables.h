// EFI system table and boot services, in their standard UEFI x86-64 layout.
// Only the members the driver and its test firmware call are typed; the
// others are kept as opaque slots so every offset stays right.
#pragma once

#include "UefiBase.h"

// Describes the UEFI tables as the firmware lays them out in memory, so that code can call
// services through them without other headers. Everything is reached from EFI_SYSTEM_TABLE: it
// points to the boot services, the runtime services, the text consoles and the array of
// configuration tables. Function types come first because the tables are built from them, and the
// offset checks after the tables stop the build if a member is lost or misplaced.
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A higher level interrupts a lower one: a notification at TPL_NOTIFY (16) can run in the middle
// of one at TPL_CALLBACK (8), but not the other way round.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

enum EFI_INTERFACE_TYPE { EFI_NATIVE_INTERFACE = 0 };

enum EFI_RESET_TYPE { EfiResetCold, EfiResetWarm, EfiResetShutdown };

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(UINT32 PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef UINT64 EFI_PHYSICAL_ADDRESS;
enum EFI_ALLOCATE_TYPE { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };
constexpr UINT32 EfiLoaderData = 2;
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, UINT32 MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);
enum EFI_LOCATE_SEARCH_TYPE { AllHandles, ByRegisterNotify, ByProtocol };
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);

// As a data pointer it cannot be called, so using an untyped service by accident fails to compile.
// To use one, give its slot a function type; the size stays 8 bytes.
typedef VOID *EFI_OPAQUE_SERVICE;

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SERVICE RaiseTPL;
  EFI_OPAQUE_SERVICE RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_OPAQUE_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_OPAQUE_SERVICE SetTimer;
  EFI_OPAQUE_SERVICE WaitForEvent;
  EFI_OPAQUE_SERVICE SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_OPAQUE_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_OPAQUE_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_OPAQUE_SERVICE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_OPAQUE_SERVICE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_OPAQUE_SERVICE Exit;
  EFI_OPAQUE_SERVICE UnloadImage;
  EFI_OPAQUE_SERVICE ExitBootServices;
  EFI_OPAQUE_SERVICE GetNextMonotonicCount;
  EFI_OPAQUE_SERVICE Stall;
  EFI_OPAQUE_SERVICE SetWatchdogTimer;
  EFI_OPAQUE_SERVICE ConnectController;
  EFI_OPAQUE_SERVICE DisconnectController;
  EFI_OPAQUE_SERVICE OpenProtocol;
  EFI_OPAQUE_SERVICE CloseProtocol;
  EFI_OPAQUE_SERVICE OpenProtocolInformation;
  EFI_OPAQUE_SERVICE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_OPAQUE_SERVICE InstallMultipleProtocolInterfaces;
  EFI_OPAQUE_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_OPAQUE_SERVICE CalculateCrc32;
  EFI_OPAQUE_SERVICE CopyMem;
  EFI_OPAQUE_SERVICE SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages) == 0x28, "AllocatePages");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 0x48, "FreePool");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == 0x50, "CreateEvent");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, CloseEvent) == 0x70, "CloseEvent");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80, "InstallProtocolInterface");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8, "RegisterProtocolNotify");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == 0xC8, "LoadImage");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, StartImage) == 0xD0, "StartImage");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138, "LocateHandleBuffer");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, FreePages) == 0x30, "FreePages");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 0x90, "UninstallProtocolInterface");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, LocateDevicePath) == 0xB8, "LocateDevicePath");
static_assert(EFI_OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "CreateEventEx");
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178, "EFI_BOOT_SERVICES size");

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
// Only the leading slots of the protocol, enough to reach OutputString at offset 8 through a
// pointer from the firmware. Its sizeof is therefore smaller than that of the full protocol.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_OPAQUE_SERVICE Reset;
  EFI_TEXT_STRING OutputString;
};

typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

// The variable services, as the runtime services and the SMM variable
// protocols give them.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID *Data);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SERVICE GetTime;
  EFI_OPAQUE_SERVICE SetTime;
  EFI_OPAQUE_SERVICE GetWakeupTime;
  EFI_OPAQUE_SERVICE SetWakeupTime;
  EFI_OPAQUE_SERVICE SetVirtualAddressMap;
  EFI_OPAQUE_SERVICE ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_OPAQUE_SERVICE GetNextVariableName;
  EFI_OPAQUE_SERVICE SetVariable;
  EFI_OPAQUE_SERVICE GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
};
static_assert(EFI_OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "GetVariable");
static_assert(EFI_OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "ResetSystem");

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Followed by 4 bytes of padding, so that ConsoleInHandle lands on 0x28.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  // The struct keyword declares the type on the spot, as its definition comes only after this
  // table.
  struct EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
static_assert(EFI_OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 0x40, "ConOut");
static_assert(EFI_OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices");
static_assert(EFI_OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices");
static_assert(EFI_OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "ConfigurationTable");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE layout");

// EFI_LOADED_IMAGE_PROTOCOL.
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(EFI_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20, "FilePath");
static_assert(EFI_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "ImageBase");
static_assert(EFI_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "Unload");

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID \
  { 0xBC62157E, 0x3E33, 0x4FEC, { 0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF } }
