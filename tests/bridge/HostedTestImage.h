// What the bridge's test image records of its SMM run, read back by the
// host tests from the protocol it installs: the layout both sides share.
#pragma once

#include "uefi/FrameworkSmm.h"

// The image installs its record under this GUID.
#define HOSTED_TEST_RESULT_GUID \
  { 0x3C1E0F5A, 0x7B42, 0x4D9E, { 0x8A, 0x61, 0x2F, 0x0B, 0x94, 0xC3, 0x5E, 0x17 } }
// It waits, through CreateEvent and RegisterProtocolNotify, for this one.
#define HOSTED_TEST_TRIGGER_GUID \
  { 0x9D4B2E61, 0x0C7A, 0x4F35, { 0xB1, 0x8E, 0x66, 0x2A, 0xD0, 0x47, 0x19, 0xC8 } }

constexpr UINT64 HostedTestMagic = 0x4854534F48534D53ULL;
constexpr UINTN HostedTestSwValue = 0x78;
constexpr UINTN HostedTestGpiNumber = 0x25;
constexpr UINT16 HostedTestWritePort = 0x80;
constexpr UINT8 HostedTestWriteValue = 0x5A;
constexpr UINT16 HostedTestReadPort = 0x62;

struct HOSTED_TEST_RESULT {
  UINT64 Magic;
  HOSTED_TEST_RESULT *Self; // a pointer in the image's data: relocated
  EFI_HANDLE ImageHandle;
  EFI_STATUS LocateSmmBase;
  EFI_STATUS InSmmStatus;
  BOOLEAN InSmm;
  EFI_STATUS GetSmst;
  EFI_SMM_SYSTEM_TABLE *Smst;
  EFI_STATUS HandleLoadedImage;
  VOID *LoadedImageBase;
  EFI_SYSTEM_TABLE *LoadedImageSystemTable;
  UINT8 PortRead;
  EFI_STATUS SwRegister;
  EFI_HANDLE SwHandle;
  UINTN SwCalls;
  UINTN SwContextValue;
  EFI_HANDLE SwCallHandle;
  UINTN SwCallCpu; // the Framework table's CurrentlyExecutingCpu in the callback
  EFI_STATUS GpiRegister;
  EFI_HANDLE GpiHandle;
  UINTN GpiCalls;
  UINTN GpiContextValue;
  EFI_HANDLE GpiCallHandle;
  EFI_STATUS CreateEvent;
  EFI_STATUS RegisterNotify;
  EFI_EVENT Event;
  UINTN NotifyCalls;
  EFI_STATUS NotifyCloseEvent;
  VOID *NotifyInterface;
  EFI_STATUS OtherBootService; // AllocatePool, not mapped in SMM
};
