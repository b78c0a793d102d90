// A UEFI application that has OVMF's own DXE core dispatch the EC SMM driver
// from a firmware volume. It boots as \EFI\BOOT\BOOTX64.EFI, reads the test
// volume \EFI\BOOT\Dispatch.fv beside it into page-aligned memory (the
// volume's alignment; the DXE core refuses a volume that lacks it), hands
// it to the DXE services' ProcessFirmwareVolume, calls Dispatch, and checks
// what the DXE core started. It is built once per case
// (ECSMM_DISPATCH_CASE), reports each check on the debug console port and
// the console (serial), and shuts the machine down. The last line says
// "RESULT: PASS" or "RESULT: FAIL".
//
// Cases (the volume the build made for each):
//   1  EcSmm.ffs, then the stand-in DXE driver: the stand-in starts first,
//      the driver after it, and calls the stand-in's Register once;
//   2  EcSmm.ffs alone: the driver is never started;
//   3  EcSmm.ffs, then a stand-in that leaves one DEPEX protocol out: the
//      stand-in starts, the driver never does.

#include "tests/ovmf/DispatchTest.h"
#include "tests/ovmf/TestConsole.h"
#include "uefi/PiFirmware.h"
#include "uefi/UefiFile.h"

#ifndef ECSMM_DISPATCH_CASE
#error "ECSMM_DISPATCH_CASE selects the case (1, 2 or 3)"
#endif

namespace {

using ovmftest::Check;
using ovmftest::CheckStatus;
using ovmftest::DISPATCH_TEST_RECORD;
using ovmftest::Report;
using ovmftest::ReportHex;

constexpr UINTN VolumePages = 64; // room for the image and the stand-in

EFI_BOOT_SERVICES *BootServices;

// The volume beside this application, read into page-aligned memory; its
// size, or 0.
UINTN ReadVolume(EFI_HANDLE ImageHandle, VOID **Volume) {
  EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_GUID FileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &LoadedImageGuid, &Interface))) {
    return 0;
  }
  const auto *Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  if (EFI_ERROR(BootServices->HandleProtocol(Self->DeviceHandle, &FileSystemGuid, &Interface))) {
    return 0;
  }
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root)) ||
      EFI_ERROR(Root->Open(Root, &File, u"\\EFI\\BOOT\\Dispatch.fv", EFI_FILE_MODE_READ, 0))) {
    return 0;
  }
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINTN Size = VolumePages * 4096;
  const bool Read = !EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, VolumePages, &Pages)) &&
                    !EFI_ERROR(File->Read(File, &Size, reinterpret_cast<VOID *>(Pages)));
  File->Close(File);
  Root->Close(Root);
  *Volume = reinterpret_cast<VOID *>(Pages);
  return Read && Size < VolumePages * 4096 ? Size : 0;
}

EFI_DXE_SERVICES *FindDxeServices(EFI_SYSTEM_TABLE *Table) {
  const EFI_GUID DxeServicesGuid = EFI_DXE_SERVICES_TABLE_GUID;
  for (UINTN I = 0; I < Table->NumberOfTableEntries; I++) {
    if (EfiGuidEqual(&Table->ConfigurationTable[I].VendorGuid, &DxeServicesGuid)) {
      return static_cast<EFI_DXE_SERVICES *>(Table->ConfigurationTable[I].VendorTable);
    }
  }
  return nullptr;
}

DISPATCH_TEST_RECORD *FindRecord() {
  EFI_GUID RecordGuid = DISPATCH_TEST_RECORD_GUID;
  VOID *Interface = nullptr;
  return EFI_ERROR(BootServices->LocateProtocol(&RecordGuid, nullptr, &Interface))
             ? nullptr
             : static_cast<DISPATCH_TEST_RECORD *>(Interface);
}

void ReportRecord(const DISPATCH_TEST_RECORD *Record) {
  Report("     stand-in: installed ");
  ReportHex(Record->InstalledMask);
  Report(", Register calls ");
  ReportHex(Record->SmmBase.RegisterCalls);
  Report("\n");
}

// Case 1: the stand-in, then the driver, which registers itself once.
void CheckDriverStartedAfterStandIn(const DISPATCH_TEST_RECORD *Record, EFI_HANDLE Driver) {
  Check(Record->StandInStarts == 1 && !Record->DriverStartedBeforeStandIn,
        "the DXE core started the stand-in once, before the driver");
  Check(Record->InstalledMask == (1u << ovmftest::DepexProtocolCount) - 1 && Record->InstallFailedMask == 0,
        "the stand-in installed every DEPEX protocol");
  Check(Driver != nullptr, "the DXE core started the driver from its firmware file");
  EFI_GUID LoadedImageDevicePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
  VOID *OwnPath = nullptr;
  if (Driver == nullptr || EFI_ERROR(BootServices->HandleProtocol(Driver, &LoadedImageDevicePathGuid, &OwnPath))) {
    OwnPath = nullptr;
  }
  ovmftest::StandInCheckRegisteredOnce(&Record->SmmBase, OwnPath);
  Check(ovmftest::EndsInFileNode(Record->SmmBase.FilePath, &ovmftest::DriverFileGuid),
        "Register's file path names the volume's file by its GUID");
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  BootServices = Table->BootServices;
  ovmftest::Begin(Table, "dispatch",
                  ECSMM_DISPATCH_CASE == 1   ? "a: EcSmm.ffs, then the stand-in DXE driver"
                  : ECSMM_DISPATCH_CASE == 2 ? "b: EcSmm.ffs without the stand-in"
                                             : "c: EcSmm.ffs, then a stand-in without one DEPEX protocol");
  EFI_DXE_SERVICES *Dxe = FindDxeServices(Table);
  Check(Dxe != nullptr, "the system table holds the DXE services table");
  VOID *Volume = nullptr;
  const UINTN Size = ReadVolume(ImageHandle, &Volume);
  const auto *Header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Volume);
  Check(Size != 0 && Header->Signature == EFI_FVH_SIGNATURE && Header->FvLength == Size,
        "the test volume is read whole into page-aligned memory");
  VOID *Interface = nullptr;
  EFI_GUID SmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
  Check(EFI_ERROR(BootServices->LocateProtocol(&SmmBaseGuid, nullptr, &Interface)) && FindRecord() == nullptr &&
            ovmftest::FindImageOfFile(BootServices, &ovmftest::DriverFileGuid) == nullptr,
        "before: no SMM base protocol, no stand-in, no driver");
  if (Dxe != nullptr && Size != 0) {
    EFI_HANDLE VolumeHandle = nullptr;
    CheckStatus(Dxe->ProcessFirmwareVolume(Volume, Size, &VolumeHandle), EFI_SUCCESS,
                "ProcessFirmwareVolume takes the volume");
    // Dispatch answers EFI_NOT_FOUND when it started no driver at all.
    CheckStatus(Dxe->Dispatch(), ECSMM_DISPATCH_CASE == 2 ? EFI_NOT_FOUND : EFI_SUCCESS,
                ECSMM_DISPATCH_CASE == 2 ? "Dispatch starts nothing" : "Dispatch starts drivers from the volume");
    const EFI_HANDLE Driver = ovmftest::FindImageOfFile(BootServices, &ovmftest::DriverFileGuid);
    const DISPATCH_TEST_RECORD *Record = FindRecord();
    if (ECSMM_DISPATCH_CASE == 1) {
      Check(Record != nullptr, "the stand-in was started");
      if (Record != nullptr) {
        ReportRecord(Record);
        CheckDriverStartedAfterStandIn(Record, Driver);
      }
    } else if (ECSMM_DISPATCH_CASE == 2) {
      Check(Record == nullptr && EFI_ERROR(BootServices->LocateProtocol(&SmmBaseGuid, nullptr, &Interface)),
            "no stand-in and no SMM base protocol");
      Check(Driver == nullptr, "the driver was never started");
    } else {
      Check(Record != nullptr && Record->StandInStarts == 1, "the stand-in was started");
      if (Record != nullptr) {
        ReportRecord(Record);
        const UINT32 All = (1u << ovmftest::DepexProtocolCount) - 1;
        const UINT32 Missing = All & ~Record->InstalledMask;
        Check(Record->InstallFailedMask == 0 && Missing != 0 && (Missing & (Missing - 1)) == 0,
              "exactly one DEPEX protocol is missing");
        Check(Record->SmmBase.RegisterCalls == 0 && Record->SmmBase.InSmmCalls == 0,
              "no call reached the SMM base protocol");
      }
      Check(Driver == nullptr, "the driver was never started");
    }
  }
  return ovmftest::Finish();
}
