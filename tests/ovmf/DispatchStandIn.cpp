// The stand-in DXE driver of the dispatch test, a file of the test volume
// beside EcSmm.ffs. The DXE core starts it from the volume; it installs a
// stand-in of every protocol in the driver's DEPEX (the Framework SMM base
// protocol with InSmm FALSE and a Register that records its arguments, the
// others as empty interfaces the boot-services run never calls), except
// the one that ECSMM_STAND_IN_WITHOUT names (-1: none), and then its record.

#include "tests/ovmf/DispatchTest.h"

#ifndef ECSMM_STAND_IN_WITHOUT
#error "ECSMM_STAND_IN_WITHOUT names the DEPEX protocol left out (-1: none)"
#endif

namespace {

using ovmftest::DISPATCH_TEST_RECORD;

DISPATCH_TEST_RECORD Record;

EFI_SMM_BASE_PROTOCOL SmmBase;
// The interface of every other protocol: nothing the boot-services run reads.
UINT64 EmptyInterface[4];

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE, EFI_SYSTEM_TABLE *Table) {
  EFI_BOOT_SERVICES *BootServices = Table->BootServices;
  Record.StandInStarts++;
  Record.DriverStartedBeforeStandIn = ovmftest::FindImageOfFile(BootServices, &ovmftest::DriverFileGuid) != nullptr;
  ovmftest::StandInFill(&SmmBase, &Record.SmmBase, EFI_SUCCESS);
  const EFI_GUID SmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
  // The record first: a protocol installed below may let the DXE core start
  // the driver, whose Register call the record then takes.
  EFI_GUID RecordGuid = DISPATCH_TEST_RECORD_GUID;
  EFI_HANDLE RecordHandle = nullptr;
  BootServices->InstallProtocolInterface(&RecordHandle, &RecordGuid, EFI_NATIVE_INTERFACE, &Record);
  for (UINTN I = 0; I < ovmftest::DepexProtocolCount; I++) {
    if (static_cast<INTN>(I) == ECSMM_STAND_IN_WITHOUT) {
      continue;
    }
    EFI_GUID Protocol = ovmftest::DepexProtocols[I];
    VOID *Interface = EfiGuidEqual(&Protocol, &SmmBaseGuid) ? static_cast<VOID *>(&SmmBase) : EmptyInterface;
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(BootServices->InstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, Interface))) {
      Record.InstallFailedMask |= 1u << I;
    } else {
      Record.InstalledMask |= 1u << I;
    }
  }
  return EFI_SUCCESS;
}
