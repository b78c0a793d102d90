// A UEFI application that loads the EC SMM driver in real firmware (OVMF)
// and checks its boot-services run. It is built once per case
// (ECSMM_LOAD_TEST_CASE), boots as \EFI\BOOT\BOOTX64.EFI, loads
// \EFI\BOOT\EcSmm.efi beside it with LoadImage and StartImage, reports each
// check on the debug console port and the console (serial), and shuts the
// machine down. The last line says "RESULT: PASS" or "RESULT: FAIL".
//
// Cases:
//   1  the firmware as it is, without the Framework SMM base protocol;
//   2  a stand-in SMM base protocol, installed first, whose InSmm says FALSE
//      and whose Register records its arguments and succeeds;
//   3  the same stand-in, with a Register that fails.

#include "tests/ovmf/StandInSmmBase.h"

#ifndef ECSMM_LOAD_TEST_CASE
#error "ECSMM_LOAD_TEST_CASE selects the case (1, 2 or 3)"
#endif

namespace {

using ovmftest::Check;
using ovmftest::CheckStatus;
using ovmftest::Report;

EFI_BOOT_SERVICES *BootServices;

EFI_GUID SmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID LoadedImageDevicePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

ovmftest::STAND_IN_SMM_BASE_RECORD Record;
EFI_SMM_BASE_PROTOCOL StandIn;

// The driver's file beside this application: this image's device, then
// \EFI\BOOT\EcSmm.efi, then the end node.
alignas(8) UINT8 DriverPath[512];

bool BuildDriverPath(EFI_HANDLE ImageHandle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &LoadedImageGuid, &Interface))) {
    return false;
  }
  const auto *Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  if (EFI_ERROR(BootServices->HandleProtocol(Self->DeviceHandle, &DevicePathGuid, &Interface))) {
    return false;
  }
  static const CHAR16 FileName[] = u"\\EFI\\BOOT\\EcSmm.efi";
  constexpr UINTN FileNodeLength = 4 + sizeof(FileName);
  const auto *Node = static_cast<const UINT8 *>(Interface);
  UINTN N = 0;
  while (!(Node[0] == 0x7F && Node[1] == 0xFF)) {
    const UINTN Length = Node[2] | (Node[3] << 8);
    if (Length < 4 || N + Length + FileNodeLength + 4 > sizeof(DriverPath)) {
      return false;
    }
    for (UINTN I = 0; I < Length; I++) {
      DriverPath[N++] = Node[I];
    }
    Node += Length;
  }
  DriverPath[N++] = 0x04; // media device path
  DriverPath[N++] = 0x04; // file path
  DriverPath[N++] = static_cast<UINT8>(FileNodeLength);
  DriverPath[N++] = static_cast<UINT8>(FileNodeLength >> 8);
  const auto *Name = reinterpret_cast<const UINT8 *>(FileName);
  for (UINTN I = 0; I < sizeof(FileName); I++) {
    DriverPath[N++] = Name[I];
  }
  DriverPath[N++] = 0x7F;
  DriverPath[N++] = 0xFF;
  DriverPath[N++] = 0x04;
  DriverPath[N++] = 0x00;
  return true;
}

void InstallStandIn(EFI_STATUS RegisterStatus) {
  ovmftest::StandInFill(&StandIn, &Record, RegisterStatus);
  EFI_HANDLE Handle = nullptr;
  CheckStatus(BootServices->InstallProtocolInterface(&Handle, &SmmBaseGuid, EFI_NATIVE_INTERFACE, &StandIn),
              EFI_SUCCESS, "the stand-in SMM base protocol is installed");
}

// Loads and starts the driver; its handle, or null when loading failed.
EFI_HANDLE LoadAndStartDriver(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Driver = nullptr;
  const EFI_STATUS Loaded = BootServices->LoadImage(
      FALSE, ImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(DriverPath), nullptr, 0, &Driver);
  CheckStatus(Loaded, EFI_SUCCESS, "LoadImage takes the driver");
  if (EFI_ERROR(Loaded)) {
    return nullptr;
  }
  CheckStatus(BootServices->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS,
              "the driver's entry point returns EFI_SUCCESS");
  return Driver;
}

void CheckRegisteredOnce(EFI_HANDLE Driver) {
  VOID *OwnPath = nullptr;
  const EFI_STATUS Status = BootServices->HandleProtocol(Driver, &LoadedImageDevicePathGuid, &OwnPath);
  Check(!EFI_ERROR(Status) && OwnPath != nullptr, "the firmware gave the driver a loaded-image device path");
  ovmftest::StandInCheckRegisteredOnce(&Record, EFI_ERROR(Status) ? nullptr : OwnPath);
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  BootServices = Table->BootServices;
  ovmftest::Begin(Table, "load",
                  ECSMM_LOAD_TEST_CASE == 1   ? "1: no SMM base protocol"
                  : ECSMM_LOAD_TEST_CASE == 2 ? "2: stand-in SMM base protocol, Register succeeds"
                                              : "3: stand-in SMM base protocol, Register fails");
  const bool HavePath = BuildDriverPath(ImageHandle);
  Check(HavePath, "the driver's device path is built from this image's device");
  if (HavePath) {
    if (ECSMM_LOAD_TEST_CASE == 1) {
      VOID *Interface = nullptr;
      Check(EFI_ERROR(BootServices->LocateProtocol(&SmmBaseGuid, nullptr, &Interface)),
            "the firmware has no SMM base protocol");
      LoadAndStartDriver(ImageHandle);
    } else {
      InstallStandIn(ECSMM_LOAD_TEST_CASE == 2 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
      const EFI_HANDLE Driver = LoadAndStartDriver(ImageHandle);
      if (Driver != nullptr) {
        CheckRegisteredOnce(Driver);
      }
    }
  }
  return ovmftest::Finish();
}
