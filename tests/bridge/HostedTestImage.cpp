// The bridge's test image: a Framework SMM driver in miniature. Its entry
// point makes the calls a Framework driver's SMM run makes (SMM base,
// loaded image, SmmIo, SW and GPI registration, an event waiting for a
// protocol, the EC-less rest unsupported) and installs its record.

#include "tests/bridge/HostedTestImage.h"

static EFI_GUID SmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
static EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static EFI_GUID SwDispatchGuid = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
static EFI_GUID GpiDispatchGuid = EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID;
static EFI_GUID ResultGuid = HOSTED_TEST_RESULT_GUID;
static EFI_GUID TriggerGuid = HOSTED_TEST_TRIGGER_GUID;

static HOSTED_TEST_RESULT Result = {.Magic = HostedTestMagic, .Self = &Result};
static EFI_BOOT_SERVICES *BootServices;

static VOID EFIAPI SwCallback(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *Context) {
  Result.SwCalls++;
  Result.SwContextValue = Context->SwSmiInputValue;
  Result.SwCallHandle = DispatchHandle;
  Result.SwCallCpu = Result.Smst->CurrentlyExecutingCpu;
}

static VOID EFIAPI GpiCallback(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *Context) {
  Result.GpiCalls++;
  Result.GpiContextValue = Context->GpiNum;
  Result.GpiCallHandle = DispatchHandle;
}

static VOID EFIAPI TriggerNotify(EFI_EVENT Event, VOID *Context) {
  Result.NotifyCalls++;
  Result.NotifyCloseEvent = BootServices->CloseEvent(Event);
  BootServices->LocateProtocol(&TriggerGuid, nullptr, &Result.NotifyInterface);
  (VOID) Context;
}

extern "C" EFI_STATUS EFIAPI HostedTestImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootServices = SystemTable->BootServices;
  Result.ImageHandle = ImageHandle;
  VOID *Interface = nullptr;
  Result.LocateSmmBase = BootServices->LocateProtocol(&SmmBaseGuid, nullptr, &Interface);
  if (!EFI_ERROR(Result.LocateSmmBase)) {
    auto *Base = static_cast<EFI_SMM_BASE_PROTOCOL *>(Interface);
    Result.InSmmStatus = Base->InSmm(Base, &Result.InSmm);
    Result.GetSmst = Base->GetSmstLocation(Base, &Result.Smst);
  }
  VOID *Loaded = nullptr;
  Result.HandleLoadedImage = BootServices->HandleProtocol(ImageHandle, &LoadedImageGuid, &Loaded);
  if (!EFI_ERROR(Result.HandleLoadedImage)) {
    Result.LoadedImageBase = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->ImageBase;
    Result.LoadedImageSystemTable = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->SystemTable;
  }
  if (Result.Smst != nullptr) {
    UINT8 Value = HostedTestWriteValue;
    Result.Smst->SmmIo.Io.Write(&Result.Smst->SmmIo, SMM_IO_UINT8, HostedTestWritePort, 1, &Value);
    Result.Smst->SmmIo.Io.Read(&Result.Smst->SmmIo, SMM_IO_UINT8, HostedTestReadPort, 1, &Result.PortRead);
  }
  if (!EFI_ERROR(BootServices->LocateProtocol(&SwDispatchGuid, nullptr, &Interface))) {
    auto *Sw = static_cast<EFI_SMM_SW_DISPATCH_PROTOCOL *>(Interface);
    EFI_SMM_SW_DISPATCH_CONTEXT Context = {HostedTestSwValue};
    Result.SwRegister = Sw->Register(Sw, SwCallback, &Context, &Result.SwHandle);
  }
  if (!EFI_ERROR(BootServices->LocateProtocol(&GpiDispatchGuid, nullptr, &Interface))) {
    auto *Gpi = static_cast<EFI_SMM_GPI_DISPATCH_PROTOCOL *>(Interface);
    EFI_SMM_GPI_DISPATCH_CONTEXT Context = {HostedTestGpiNumber};
    Result.GpiRegister = Gpi->Register(Gpi, GpiCallback, &Context, &Result.GpiHandle);
  }
  Result.CreateEvent = BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TriggerNotify, nullptr, &Result.Event);
  if (!EFI_ERROR(Result.CreateEvent)) {
    VOID *Registration = nullptr;
    Result.RegisterNotify = BootServices->RegisterProtocolNotify(&TriggerGuid, Result.Event, &Registration);
  }
  VOID *Pool = nullptr;
  Result.OtherBootService = BootServices->AllocatePool(EfiLoaderData, 16, &Pool);
  EFI_HANDLE Handle = nullptr;
  return BootServices->InstallProtocolInterface(&Handle, &ResultGuid, EFI_NATIVE_INTERFACE, &Result);
}
