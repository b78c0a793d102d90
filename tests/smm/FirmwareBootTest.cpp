// The boot application of the SMM firmware image (build/smm/OVMF_CODE.fd):
// it boots as \EFI\BOOT\BOOTX64.EFI from the test's FAT disk and checks
// that the firmware is the one the build made and runs with SMM: the PI
// SMM communication protocol is there (PiSmmIpl found SMRAM), the marker
// DXE driver inserted beside the driver's file was dispatched from its
// file, the marker SMM driver's communication handler answers twice from
// inside an SMRAM range that the SMM access protocol reports, and a
// firmware volume holds the driver's file with its image (PE32+, x86-64, a
// runtime driver) and its name. It reports each check on
// the debug console port and the console (serial) and shuts the machine
// down; the last line says "RESULT: PASS" or "RESULT: FAIL".

#include "tests/ovmf/DispatchTest.h"
#include "tests/ovmf/TestConsole.h"
#include "tests/smm/BootMarker.h"
#include "uefi/PiFirmware.h"
#include "uefi/PiSmm.h"

namespace {

using ovmftest::Check;
using ovmftest::Report;
using ovmftest::ReportHex;

EFI_BOOT_SERVICES *BootServices;

UINT32 Read32(const UINT8 *P) { return P[0] | P[1] << 8 | P[2] << 16 | static_cast<UINT32>(P[3]) << 24; }
UINT16 Read16(const UINT8 *P) { return static_cast<UINT16>(P[0] | P[1] << 8); }

// A PE32+ image for x86-64 whose subsystem is an EFI runtime driver.
bool IsRuntimeDriverImage(const UINT8 *Image, UINTN Size) {
  constexpr UINT16 MachineX64 = 0x8664;
  constexpr UINT16 Pe32PlusMagic = 0x20B;
  constexpr UINT16 SubsystemRuntimeDriver = 12;
  if (Size < 0x40 || Image[0] != 'M' || Image[1] != 'Z') {
    return false;
  }
  const UINT32 Pe = Read32(Image + 0x3C);
  if (Pe > Size || Size - Pe < 24 + 70) {
    return false;
  }
  const UINT8 *Header = Image + Pe;
  return Read32(Header) == 0x00004550 && Read16(Header + 4) == MachineX64 && Read16(Header + 24) == Pe32PlusMagic &&
         Read16(Header + 24 + 68) == SubsystemRuntimeDriver;
}

bool IsName(const UINT8 *Text, UINTN Size, const CHAR16 *Name) {
  UINTN I = 0;
  for (; Name[I] != 0; I++) {
    if (2 * I + 1 >= Size || Read16(Text + 2 * I) != Name[I]) {
      return false;
    }
  }
  return 2 * I + 1 < Size && Read16(Text + 2 * I) == 0;
}

// Reads the driver's PE32 and user-interface sections from every firmware
// volume; exactly one must hold the file.
void CheckDriverFile() {
  EFI_GUID Fv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &Fv2Guid, nullptr, &Count, &Handles))) {
    Check(false, "firmware volumes found");
    return;
  }
  UINTN Holding = 0;
  bool ImageOk = false;
  bool NameOk = false;
  for (UINTN I = 0; I < Count; I++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[I], &Fv2Guid, &Interface))) {
      continue;
    }
    const auto *Volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);
    VOID *Image = nullptr;
    UINTN ImageSize = 0;
    UINT32 Authentication = 0;
    if (EFI_ERROR(Volume->ReadSection(Volume, &ovmftest::DriverFileGuid, EFI_SECTION_PE32, 0, &Image, &ImageSize,
                                      &Authentication))) {
      continue;
    }
    Holding++;
    ImageOk = IsRuntimeDriverImage(static_cast<const UINT8 *>(Image), ImageSize);
    Report("     the driver's PE32 section: ");
    ReportHex(ImageSize);
    Report(" bytes\n");
    BootServices->FreePool(Image);
    VOID *Name = nullptr;
    UINTN NameSize = 0;
    if (!EFI_ERROR(Volume->ReadSection(Volume, &ovmftest::DriverFileGuid, EFI_SECTION_USER_INTERFACE, 0, &Name,
                                       &NameSize, &Authentication))) {
      NameOk = IsName(static_cast<const UINT8 *>(Name), NameSize, u"EcSmm");
      BootServices->FreePool(Name);
    }
  }
  BootServices->FreePool(Handles);
  Check(Holding == 1, "one firmware volume holds the driver's file");
  Check(ImageOk, "its PE32 section is a PE32+ x86-64 runtime driver");
  Check(NameOk, "its user-interface section names it EcSmm");
}

void CheckMarker() {
  EFI_GUID RecordGuid = SMM_BOOT_MARKER_RECORD_GUID;
  VOID *Interface = nullptr;
  const bool Found = !EFI_ERROR(BootServices->LocateProtocol(&RecordGuid, nullptr, &Interface));
  Check(Found, "the marker DXE driver installed its record");
  if (!Found) {
    return;
  }
  const auto *Record = static_cast<const smmtest::SMM_BOOT_MARKER_RECORD *>(Interface);
  Check(Record->Signature == smmtest::SmmBootMarkerSignature && Record->Starts == 1, "the marker started once");
  const EFI_GUID MarkerFile = SMM_BOOT_MARKER_FILE_GUID;
  const EFI_HANDLE Image = ovmftest::FindImageOfFile(BootServices, &MarkerFile);
  Check(Image != nullptr && Image == Record->ImageHandle, "the DXE core started the marker from its inserted file");
}

// The SMRAM ranges, as the SMM access protocol reports them, hold Address.
bool InSmram(UINT64 Address) {
  EFI_GUID AccessGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&AccessGuid, nullptr, &Interface))) {
    return false;
  }
  const auto *Access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(Interface);
  EFI_SMRAM_DESCRIPTOR Map[16];
  UINTN Size = sizeof(Map);
  if (EFI_ERROR(Access->GetCapabilities(Access, &Size, Map))) {
    return false;
  }
  bool Inside = false;
  for (UINTN I = 0; I < Size / sizeof(Map[0]); I++) {
    Report("     SMRAM ");
    ReportHex(Map[I].CpuStart);
    Report(" size ");
    ReportHex(Map[I].PhysicalSize);
    Report("\n");
    Inside = Inside || (Address >= Map[I].CpuStart && Address - Map[I].CpuStart < Map[I].PhysicalSize);
  }
  return Inside;
}

// Calls the SMM marker's handler through SMM communication, with the
// message in runtime-services data (memory the SMM core accepts after the
// SMM lock); its reply, or a zero one.
smmtest::SMM_BOOT_MARKER_REPLY AskSmmMarker(const EFI_SMM_COMMUNICATION_PROTOCOL *Communication,
                                            EFI_STATUS &Status) {
  smmtest::SMM_BOOT_MARKER_REPLY Reply{};
  VOID *Buffer = nullptr;
  constexpr UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(Reply);
  Status = BootServices->AllocatePool(EfiRuntimeServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return Reply;
  }
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  Header->HeaderGuid = SMM_BOOT_MARKER_HANDLER_GUID;
  Header->MessageLength = sizeof(Reply);
  auto *Message = reinterpret_cast<smmtest::SMM_BOOT_MARKER_REPLY *>(Header->Data);
  *Message = Reply;
  UINTN CommSize = Size;
  Status = Communication->Communicate(Communication, Buffer, &CommSize);
  Reply = *Message;
  BootServices->FreePool(Buffer);
  return Reply;
}

void CheckSmmMarker(const EFI_SMM_COMMUNICATION_PROTOCOL *Communication) {
  EFI_STATUS Status = EFI_SUCCESS;
  const smmtest::SMM_BOOT_MARKER_REPLY First = AskSmmMarker(Communication, Status);
  ovmftest::CheckStatus(Status, EFI_SUCCESS, "the SMM marker's handler answers through SMM communication");
  const smmtest::SMM_BOOT_MARKER_REPLY Second = AskSmmMarker(Communication, Status);
  ovmftest::CheckStatus(Status, EFI_SUCCESS, "and answers a second time");
  Check(First.Signature == smmtest::SmmBootMarkerSignature && First.Calls == 1 && Second.Calls == 2,
        "its replies count the calls, 1 then 2");
  Check(First.EntryInSmram == 1, "the SMM marker's entry ran in SMM (InSmm TRUE)");
  Report("     the SMM marker's handler is at ");
  ReportHex(First.HandlerAddress);
  Report("\n");
  Check(InSmram(First.HandlerAddress), "the handler lies inside an SMRAM range");
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE, EFI_SYSTEM_TABLE *Table) {
  BootServices = Table->BootServices;
  ovmftest::Begin(Table, "SMM firmware image boot", "inserted files");
  EFI_GUID CommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
  VOID *Communication = nullptr;
  const bool HaveCommunication = !EFI_ERROR(BootServices->LocateProtocol(&CommunicationGuid, nullptr, &Communication));
  Check(HaveCommunication && Communication != nullptr,
        "the SMM communication protocol is installed (the firmware runs with SMM)");
  CheckMarker();
  if (HaveCommunication && Communication != nullptr) {
    CheckSmmMarker(static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Communication));
  }
  CheckDriverFile();
  return ovmftest::Finish();
}
