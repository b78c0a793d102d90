// The bench application: boots as \EFI\BOOT\BOOTX64.EFI on OVMF with the
// bridge, EcSmm and the bench's SMM driver in its DXE volume, and checks
// what the EC driver did in real SMM. It reads the bench's report through
// SMM communication, raises the driver's SMIs and times them with the TSC,
// hands the bridge's Register corrupt copies of \EFI\BOOT\EcSmm.efi and,
// SMM being locked by now, the good file itself, reads back the variable
// the bench's SMM driver wrote through the bridge's SMM variable protocol,
// prints each finding as a "KEY: VALUE" line (and each failed check as
// "FAIL: ...") on the debug console port and the console, ends with
// "RESULT: PASS" or "RESULT: FAIL", then leaves boot services, raises the
// key-agreement SMI once more, says so on the debug console port and shuts
// the machine down.

#include "include/EcSmmProtocol.h"
#include "include/PlatformProtocols.h"
#include "tests/ovmf/TestConsole.h"
#include "tests/smm/BenchReport.h"
#include "uefi/UefiFile.h"

namespace {

using ovmftest::Report;

EFI_BOOT_SERVICES *BootServices;

EFI_GUID SmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID SmmCommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID ReportGuid = ECSMM_BENCH_REPORT_GUID;
EFI_GUID BenchVariableGuid = ECSMM_BENCH_VARIABLE_GUID;
const EFI_GUID BridgeGuid = FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID;

// ------------------------------------------------------------- printing
void PutDec(UINT64 Value) {
  char Text[21];
  UINTN N = sizeof(Text) - 1;
  Text[N] = '\0';
  do {
    Text[--N] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Report(Text + N);
}

void PutHex(UINT64 Value) {
  char Text[19];
  UINTN N = sizeof(Text) - 1;
  Text[N] = '\0';
  do {
    Text[--N] = "0123456789abcdef"[Value & 15];
    Value >>= 4;
  } while (Value != 0);
  Text[--N] = 'x';
  Text[--N] = '0';
  Report(Text + N);
}

void Fail(const char *What) {
  Report("FAIL: ");
  Report(What);
  Report("\n");
  ovmftest::Failed = true;
}

void Expect(bool Ok, const char *What) {
  if (!Ok) {
    Fail(What);
  }
}

void PutKeyHex(const char *Key, UINT64 Value) {
  Report(Key);
  Report(": ");
  PutHex(Value);
  Report("\n");
}

void PutKeyDec(const char *Key, UINT64 Value) {
  Report(Key);
  Report(": ");
  PutDec(Value);
  Report("\n");
}

// ------------------------------------------------- the file beside this
EFI_GUID SimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

// The driver's file, read whole; Size 0 when it could not be read.
constexpr UINTN MaxImageSize = 1 << 20;
UINT8 *Image;
UINTN ImageSize;

void ReadDriverFile(EFI_HANDLE ImageHandle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &LoadedImageGuid, &Interface)) || Interface == nullptr) {
    return;
  }
  const auto *Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  if (EFI_ERROR(BootServices->HandleProtocol(Self->DeviceHandle, &SimpleFileSystemGuid, &Interface)) ||
      Interface == nullptr) {
    return;
  }
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
    return;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  if (!EFI_ERROR(Root->Open(Root, &File, u"\\EFI\\BOOT\\EcSmm.efi", EFI_FILE_MODE_READ, 0))) {
    VOID *Buffer = nullptr;
    if (!EFI_ERROR(BootServices->AllocatePool(EfiLoaderData, MaxImageSize, &Buffer))) {
      Image = static_cast<UINT8 *>(Buffer);
      UINTN Total = 0;
      for (;;) {
        UINTN Chunk = MaxImageSize - Total;
        if (Chunk == 0 || EFI_ERROR(File->Read(File, &Chunk, Image + Total)) || Chunk == 0) {
          break;
        }
        Total += Chunk;
      }
      ImageSize = Total < MaxImageSize ? Total : 0;
    }
    File->Close(File);
  }
  Root->Close(Root);
}

// ---------------------------------------------------------- the report
EFI_SMM_COMMUNICATION_PROTOCOL *Communication;
UINT8 *CommBuffer; // in runtime-services data, where SMM accepts a buffer
UINTN CommBufferSize;
ECSMM_BENCH_REPORT Snapshot;

bool AllocateCommBuffer() {
  CommBufferSize = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(ECSMM_BENCH_REPORT) + ImageSize;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                            (CommBufferSize + 0xFFF) / 0x1000, &Address))) {
    return false;
  }
  CommBuffer = reinterpret_cast<UINT8 *>(Address);
  return true;
}

// Reads the report into Snapshot, with the driver's image for the probes
// when WithImage; the status of Communicate.
EFI_STATUS ReadReport(bool WithImage) {
  const UINTN Carried = WithImage ? ImageSize : 0;
  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  Header->HeaderGuid = ReportGuid;
  Header->MessageLength = sizeof(ECSMM_BENCH_REPORT) + Carried;
  auto *Message = reinterpret_cast<ECSMM_BENCH_REPORT *>(Header->Data);
  *Message = ECSMM_BENCH_REPORT{};
  Message->Signature = BenchReportSignature;
  Message->ProbeImageSize = Carried;
  for (UINTN I = 0; I < Carried; I++) {
    Header->Data[sizeof(ECSMM_BENCH_REPORT) + I] = Image[I];
  }
  UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(ECSMM_BENCH_REPORT) + Carried;
  const EFI_STATUS Status = Communication->Communicate(Communication, CommBuffer, &Size);
  Snapshot = *Message;
  if (!EFI_ERROR(Status) && Snapshot.Reports == 0) {
    return EFI_NOT_FOUND;
  }
  return Status;
}

// A report message one byte short of the report: the handler must refuse
// it and write nothing into it.
void CheckShortReport() {
  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  Header->HeaderGuid = ReportGuid;
  Header->MessageLength = sizeof(ECSMM_BENCH_REPORT) - 1;
  auto *Message = reinterpret_cast<ECSMM_BENCH_REPORT *>(Header->Data);
  *Message = ECSMM_BENCH_REPORT{};
  Message->Signature = BenchReportSignature;
  UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + sizeof(ECSMM_BENCH_REPORT) - 1;
  const EFI_STATUS Status = Communication->Communicate(Communication, CommBuffer, &Size);
  const bool Untouched = Message->Reports == 0 && Message->RootSmis == 0;
  Report("REPORT-SHORT: ");
  PutHex(Status);
  Report(" untouched ");
  PutDec(Untouched);
  Report("\n");
  Expect(EFI_ERROR(Status) && Untouched, "the report handler refuses a short buffer and writes nothing");
}

// A message to the bridge shorter than its header, through Communicate:
// the bridge's handler refuses it with EFI_BAD_BUFFER_SIZE (as the probes
// see through SmiManage), and the firmware's Communicate hands back
// EFI_NOT_FOUND for any error of a handler. The message stays as written.
void CheckBridgeShortCommunicate() {
  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  Header->HeaderGuid = BridgeGuid;
  Header->MessageLength = 16;
  auto *Message = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Header->Data);
  Message->Function = FrameworkSmmBridgeQuery;
  Message->Status = BenchProbeSentinel;
  UINTN Size = EFI_SMM_COMMUNICATE_HEADER_SIZE + 16;
  const EFI_STATUS Status = Communication->Communicate(Communication, CommBuffer, &Size);
  const bool Untouched = Message->Function == FrameworkSmmBridgeQuery && Message->Status == BenchProbeSentinel;
  Report("BRIDGE-SHORT-COMMUNICATE: ");
  PutHex(Status);
  Report(" untouched ");
  PutDec(Untouched);
  Report("\n");
  Expect(Status == EFI_NOT_FOUND && Untouched,
         "Communicate turns the bridge's refusal of a short message into EFI_NOT_FOUND, the message untouched");
}

bool InSmram(UINT64 Address, UINT64 Size) {
  for (UINTN I = 0; I < Snapshot.SmramRangeCount && I < BenchMaxSmramRanges; I++) {
    const UINT64 Start = Snapshot.Smram[I].CpuStart;
    if (Address >= Start && Size <= Snapshot.Smram[I].PhysicalSize &&
        Address - Start <= Snapshot.Smram[I].PhysicalSize - Size) {
      return true;
    }
  }
  return false;
}

const ECSMM_BENCH_REGISTRATION *FindRegistration(const ECSMM_BENCH_REGISTRATION *Table, UINT64 Count,
                                                 UINT64 Value) {
  for (UINT64 I = 0; I < Count && I < BenchMaxRegistrations; I++) {
    if (Table[I].Value == Value) {
      return &Table[I];
    }
  }
  return nullptr;
}

UINT64 RegisterCalls() {
  UINT64 Calls = 0;
  for (UINTN I = 0; I < BenchMaxRegistrations; I++) {
    Calls += Snapshot.Sw[I].Registered + Snapshot.Sw[I].Refused + Snapshot.Gpi[I].Registered + Snapshot.Gpi[I].Refused;
  }
  return Calls;
}

void PutRegistrations(const char *Kind, const ECSMM_BENCH_REGISTRATION *Table, UINT64 Count) {
  for (UINT64 I = 0; I < Count && I < BenchMaxRegistrations; I++) {
    Report(Kind);
    Report("-REGISTRATION-");
    PutHex(Table[I].Value);
    Report(": registered ");
    PutDec(Table[I].Registered);
    Report(" refused ");
    PutDec(Table[I].Refused);
    Report(" active ");
    PutDec(Table[I].Active);
    Report(" dispatched ");
    PutDec(Table[I].Dispatched);
    Report("\n");
  }
}

// The start-up as the report shows it.
void CheckStartup() {
  PutKeyHex("BENCH-SETUP-STATUS", Snapshot.SetupStatus);
  Expect(Snapshot.SetupStatus == EFI_SUCCESS, "the bench's SMM driver set everything up");
  PutKeyDec("SMRAM-RANGES", Snapshot.SmramRangeCount);
  for (UINTN I = 0; I < Snapshot.SmramRangeCount && I < BenchMaxSmramRanges; I++) {
    Report("SMRAM-RANGE-");
    PutDec(I);
    Report(": ");
    PutHex(Snapshot.Smram[I].CpuStart);
    Report(" size ");
    PutHex(Snapshot.Smram[I].PhysicalSize);
    Report(" state ");
    PutHex(Snapshot.Smram[I].RegionState);
    Report("\n");
  }
  Expect(Snapshot.SmramRangeCount > 0, "the SMM access protocol reports SMRAM ranges");

  PutKeyHex("EC-SMM-PROTOCOL-STATUS", Snapshot.EcSmmLocateStatus);
  PutKeyHex("EC-SMM-PROTOCOL", Snapshot.EcSmmProtocolAddress);
  const bool EcSmmInSmram = InSmram(Snapshot.EcSmmProtocolAddress, sizeof(EC_SMM_PROTOCOL));
  PutKeyDec("EC-SMM-PROTOCOL-IN-SMRAM", EcSmmInSmram);
  Expect(Snapshot.EcSmmLocateStatus == EFI_SUCCESS, "EC_SMM_PROTOCOL is in SMM's protocol database");
  Expect(EcSmmInSmram, "EC_SMM_PROTOCOL lies inside an SMRAM range");

  PutKeyHex("HOSTED-LOCATE-STATUS", Snapshot.HostedLocateStatus);
  PutKeyDec("HOSTED-IMAGES", Snapshot.HostedCount);
  Expect(Snapshot.HostedCount == 1, "the bridge hosts one image, EcSmm");
  for (UINTN I = 0; I < Snapshot.HostedCount && I < BenchMaxHostedImages; I++) {
    const FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE &Hosted = Snapshot.Hosted[I];
    Report("HOSTED-");
    PutDec(I);
    Report(": revision ");
    PutDec(Hosted.Revision);
    Report(" base ");
    PutHex(Hosted.ImageBase);
    Report(" size ");
    PutHex(Hosted.ImageSize);
    Report(" entry-status ");
    PutHex(Hosted.EntryStatus);
    Report(" pages ");
    PutDec(Hosted.PagesAllocated);
    Report("\n");
    const bool Inside = Hosted.ImageSize > 0 && InSmram(Hosted.ImageBase, Hosted.ImageSize);
    PutKeyDec(I == 0 ? "HOSTED-0-IN-SMRAM" : "HOSTED-N-IN-SMRAM", Inside);
    Expect(Hosted.Revision == FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_REVISION, "the hosted image's record is revision 1");
    Expect(Inside, "the hosted image lies inside an SMRAM range");
    Expect(Hosted.EntryStatus == EFI_SUCCESS, "the hosted image's SMM run returned EFI_SUCCESS");
  }

  PutKeyDec("SW-VALUES", Snapshot.SwCount);
  PutRegistrations("SW", Snapshot.Sw, Snapshot.SwCount);
  PutKeyDec("GPI-NUMBERS", Snapshot.GpiCount);
  PutRegistrations("GPI", Snapshot.Gpi, Snapshot.GpiCount);
  struct {
    const ECSMM_BENCH_REGISTRATION *Table;
    UINT64 Count;
    UINT64 Value;
    const char *What;
  } const Expected[] = {
      {Snapshot.Sw, Snapshot.SwCount, 0x78, "software SMI 0x78 is registered once"},
      {Snapshot.Gpi, Snapshot.GpiCount, 0x25, "GPI 0x25 is registered once"},
      {Snapshot.Gpi, Snapshot.GpiCount, 0x2C, "GPI 0x2C is registered once"},
  };
  for (const auto &E : Expected) {
    const ECSMM_BENCH_REGISTRATION *Seen = FindRegistration(E.Table, E.Count, E.Value);
    Expect(Seen != nullptr && Seen->Active == 1 && Seen->Registered == 1 && Seen->Refused == 0, E.What);
  }

  PutKeyHex("PLATFORM-CONFIG", Snapshot.PlatformConfigAddress);
  const bool ConfigInSmram = InSmram(Snapshot.PlatformConfigAddress, 0xE00);
  PutKeyDec("PLATFORM-CONFIG-IN-SMRAM", ConfigInSmram);
  Expect(ConfigInSmram, "the configuration bytes lie in SMRAM");
}

// ---------------------------------------------------------------- SMIs
void PostMark(ECSMM_BENCH_PHASE Phase) {
  IoWrite8(BenchPostPort, BenchPostMark[0]);
  IoWrite8(BenchPostPort, BenchPostMark[1]);
  IoWrite8(BenchPostPort, Phase);
}

constexpr UINT16 PmTimerPort = 0x608;
constexpr UINT64 PmTimerHz = 3579545;
UINT64 TscHz;

// The TSC's rate against 100 ms of the 24-bit PM timer; 0 when the timer
// does not count.
UINT64 MeasureTscHz() {
  constexpr UINT32 Span = PmTimerHz / 10;
  const UINT32 Start = IoRead32(PmTimerPort) & 0xFFFFFF;
  const UINT64 TscStart = ReadTimeStampCounter();
  UINT32 Elapsed = 0;
  for (UINT64 Reads = 0; Elapsed < Span; Reads++) {
    if (Reads == 100000000) {
      return 0;
    }
    Elapsed = ((IoRead32(PmTimerPort) & 0xFFFFFF) - Start) & 0xFFFFFF;
  }
  const UINT64 Ticks = ReadTimeStampCounter() - TscStart;
  return Ticks * PmTimerHz / Elapsed;
}

// Raises one SMI (the status port first, then the control port) and
// prints its duration; reached only when the SMI returned.
void RaiseTimed(const char *Key, ECSMM_BENCH_PHASE Phase, UINT8 Command, UINT8 Data) {
  PostMark(Phase);
  IoWrite8(BenchApmStatusPort, Data);
  const UINT64 Start = ReadTimeStampCounter();
  IoWrite8(BenchApmControlPort, Command);
  const UINT64 Ticks = ReadTimeStampCounter() - Start;
  Report(Key);
  Report(": returned tsc ");
  PutDec(Ticks);
  if (TscHz != 0) {
    const UINT64 Tenths = Ticks * 10000000 / TscHz;
    Report(" us ");
    PutDec(Tenths / 10);
    Report(".");
    PutDec(Tenths % 10);
  }
  Report("\n");
}

UINT64 Dispatched(const ECSMM_BENCH_REGISTRATION *Table, UINT64 Count, UINT64 Value) {
  const ECSMM_BENCH_REGISTRATION *Seen = FindRegistration(Table, Count, Value);
  return Seen == nullptr ? 0 : Seen->Dispatched;
}

void RaiseSmis() {
  TscHz = MeasureTscHz();
  PutKeyDec("TSC-HZ", TscHz);
  Expect(TscHz != 0, "the PM timer at 0x608 counts");
  const UINT64 Sw78 = Dispatched(Snapshot.Sw, Snapshot.SwCount, 0x78);
  const UINT64 Gpi25 = Dispatched(Snapshot.Gpi, Snapshot.GpiCount, 0x25);
  const UINT64 Gpi2C = Dispatched(Snapshot.Gpi, Snapshot.GpiCount, 0x2C);
  RaiseTimed("SMI-SW-0x78-1", BenchPhaseSw78First, 0x78, 0);
  RaiseTimed("SMI-SW-0x78-2", BenchPhaseSw78Second, 0x78, 0);
  RaiseTimed("SMI-GPI-0x25", BenchPhaseGpi25, BenchGpiSmiValue, 0x25);
  RaiseTimed("SMI-GPI-0x2C", BenchPhaseGpi2C, BenchGpiSmiValue, 0x2C);
  PostMark(BenchPhaseAfterSmis);
  const EFI_STATUS Status = ReadReport(false);
  PutKeyHex("REPORT-AFTER-SMIS-STATUS", Status);
  Expect(Status == EFI_SUCCESS, "the report is read after the SMIs");
  struct {
    const char *Key;
    UINT64 Count;
    UINT64 Expected;
    const char *What;
  } const Counts[] = {
      {"DISPATCHED-SW-0x78", Dispatched(Snapshot.Sw, Snapshot.SwCount, 0x78) - Sw78, 2,
       "software SMI 0x78's handler ran twice"},
      {"DISPATCHED-GPI-0x25", Dispatched(Snapshot.Gpi, Snapshot.GpiCount, 0x25) - Gpi25, 1,
       "GPI 0x25's handler ran once"},
      {"DISPATCHED-GPI-0x2C", Dispatched(Snapshot.Gpi, Snapshot.GpiCount, 0x2C) - Gpi2C, 1,
       "GPI 0x2C's handler ran once"},
  };
  for (const auto &C : Counts) {
    PutKeyDec(C.Key, C.Count);
    Expect(C.Count == C.Expected, C.What);
  }
  Report("AUX-CALLS: ");
  for (UINTN I = 0; I < BenchAuxSlots; I++) {
    PutDec(Snapshot.AuxCalls[I]);
    Report(I + 1 < BenchAuxSlots ? " " : "\n");
  }
  PutKeyDec("AUX-CALLS-OTHER-THIS", Snapshot.AuxCallsWithOtherThis);
  Expect(Snapshot.AuxCallsWithOtherThis == 0, "each aux slot is called with its own interface");
  PutKeyDec("UNCLAIMED-SMIS", Snapshot.UnclaimedSmis);
}

// ------------------------------------------------------ bad Registers
UINT16 Read16(const UINT8 *P) { return static_cast<UINT16>(P[0] | (P[1] << 8)); }
UINT32 Read32(const UINT8 *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<UINT32>(P[3]) << 24); }
void Write32(UINT8 *P, UINT32 V) {
  for (int I = 0; I < 4; I++) {
    P[I] = static_cast<UINT8>(V >> (8 * I));
  }
}

// Where the good image keeps what the corruptions change.
struct PE_LAYOUT {
  UINT32 Coff;          // the COFF file header
  UINT32 LastSection;   // the last section header
  UINT32 SizeOfImage;
  UINT32 RelocBlock;    // file offset of the first base-relocation block
};

bool FindLayout(PE_LAYOUT *Layout) {
  if (ImageSize < 0x40 || Read16(Image) != 0x5A4D) {
    return false;
  }
  const UINT32 Pe = Read32(Image + 0x3C);
  if (Pe > ImageSize - 24 || Read32(Image + Pe) != 0x00004550) {
    return false;
  }
  const UINT32 Coff = Pe + 4;
  const UINT16 Sections = Read16(Image + Coff + 2);
  const UINT32 Optional = Coff + 20;
  const UINT32 Table = Optional + Read16(Image + Coff + 16);
  if (Sections == 0 || Table + 40u * Sections > ImageSize || Read16(Image + Optional) != 0x20B ||
      Read32(Image + Optional + 108) <= 5) {
    return false;
  }
  Layout->Coff = Coff;
  Layout->LastSection = Table + 40u * (Sections - 1);
  Layout->SizeOfImage = Read32(Image + Optional + 56);
  const UINT32 RelocRva = Read32(Image + Optional + 112 + 5 * 8);
  Layout->RelocBlock = 0;
  for (UINT16 I = 0; I < Sections; I++) {
    const UINT8 *Section = Image + Table + 40u * I;
    const UINT32 Va = Read32(Section + 12);
    const UINT32 Raw = Read32(Section + 16);
    if (RelocRva >= Va && RelocRva - Va < Raw) {
      Layout->RelocBlock = Read32(Section + 20) + (RelocRva - Va);
    }
  }
  return Layout->RelocBlock != 0 && Layout->RelocBlock + 8 <= ImageSize;
}

void TryBadRegisters(EFI_SMM_BASE_PROTOCOL *SmmBase) {
  PE_LAYOUT Layout;
  const bool Parsed = FindLayout(&Layout);
  Expect(Parsed, "the driver's file parses as a PE32+ image with base relocations");
  VOID *Buffer = nullptr;
  if (!Parsed || EFI_ERROR(BootServices->AllocatePool(EfiLoaderData, ImageSize, &Buffer))) {
    return;
  }
  auto *Bad = static_cast<UINT8 *>(Buffer);
  enum CORRUPTION { TruncatedHeaders, TruncatedSections, WrongMachine, RelocationOutside, SectionOutside,
                    SectionOverflow };
  struct {
    CORRUPTION Kind;
    const char *Key;
  } const Cases[] = {
      {TruncatedHeaders, "BAD-REGISTER-TRUNCATED-HEADERS"},
      {TruncatedSections, "BAD-REGISTER-TRUNCATED-SECTIONS"},
      {WrongMachine, "BAD-REGISTER-WRONG-MACHINE"},
      {RelocationOutside, "BAD-REGISTER-RELOCATION-OUTSIDE"},
      {SectionOutside, "BAD-REGISTER-SECTION-OUTSIDE"},
      {SectionOverflow, "BAD-REGISTER-SECTION-OVERFLOW"},
  };
  for (const auto &Case : Cases) {
    for (UINTN I = 0; I < ImageSize; I++) {
      Bad[I] = Image[I];
    }
    UINTN Size = ImageSize;
    switch (Case.Kind) {
    case TruncatedHeaders: // the DOS header alone
      Size = 0x40;
      break;
    case TruncatedSections: // half the file: the later sections' bytes are missing
      Size = ImageSize / 2;
      break;
    case WrongMachine: // IA-32
      Bad[Layout.Coff] = 0x4C;
      Bad[Layout.Coff + 1] = 0x01;
      break;
    case RelocationOutside: // the first block's page past the image's end
      Write32(Bad + Layout.RelocBlock, (Layout.SizeOfImage + 0xFFF) & ~0xFFFu);
      break;
    case SectionOutside: // the last section starting at SizeOfImage
      Write32(Bad + Layout.LastSection + 12, Layout.SizeOfImage);
      break;
    case SectionOverflow: // the last section ending past SizeOfImage
      Write32(Bad + Layout.LastSection + 8, Layout.SizeOfImage);
      break;
    }
    const UINT64 HostedBefore = Snapshot.HostedCount;
    const UINT64 CallsBefore = RegisterCalls();
    EFI_HANDLE Handle = nullptr;
    const EFI_STATUS Status = SmmBase->Register(SmmBase, nullptr, Bad, Size, &Handle, FALSE);
    const EFI_STATUS ReportStatus = ReadReport(false);
    Report(Case.Key);
    Report(": ");
    PutHex(Status);
    Report(" hosted ");
    PutDec(HostedBefore);
    Report(" -> ");
    PutDec(Snapshot.HostedCount);
    Report("\n");
    Expect(EFI_ERROR(Status), "Register refuses the corrupt image");
    Expect(ReportStatus == EFI_SUCCESS && Snapshot.HostedCount == HostedBefore,
           "the refused image is not hosted");
    Expect(ReportStatus == EFI_SUCCESS && RegisterCalls() == CallsBefore,
           "the refused image runs nothing (no SMI registration)");
  }
  BootServices->FreePool(Buffer);
}

// The good image itself. The firmware locks SMM (SMM ready-to-lock) before
// it starts a boot option, and pages SMM allocates after that are not
// executable there: the bridge must refuse with EFI_ACCESS_DENIED, and host
// and register nothing.
void TryRegisterAfterLock(EFI_SMM_BASE_PROTOCOL *SmmBase) {
  const UINT64 HostedBefore = Snapshot.HostedCount;
  const UINT64 CallsBefore = RegisterCalls();
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = SmmBase->Register(SmmBase, nullptr, Image, ImageSize, &Handle, FALSE);
  const EFI_STATUS ReportStatus = ReadReport(false);
  Report("REGISTER-AFTER-LOCK: ");
  PutHex(Status);
  Report(" hosted ");
  PutDec(HostedBefore);
  Report(" -> ");
  PutDec(Snapshot.HostedCount);
  Report("\n");
  Expect(Status == EFI_ACCESS_DENIED, "Register after SMM ready-to-lock is refused with EFI_ACCESS_DENIED");
  Expect(ReportStatus == EFI_SUCCESS && Snapshot.HostedCount == HostedBefore,
         "the image refused after the lock is not hosted");
  Expect(ReportStatus == EFI_SUCCESS && RegisterCalls() == CallsBefore,
         "the image refused after the lock runs nothing (no SMI registration)");
}

// ------------------------------------------------------ the SMM variable
// What the bench's SMM driver did with SMM_VARIABLE_PROTOCOL at the first
// report, and the variable read back through the runtime services: the
// bytes it wrote, with its attributes, are in the firmware's store.
void CheckVariable(EFI_RUNTIME_SERVICES *RuntimeServices) {
  PutKeyHex("SMM-VARIABLE-PROTOCOL-STATUS", Snapshot.VariableLocateStatus);
  PutKeyHex("SMM-VARIABLE-PROTOCOL", Snapshot.VariableProtocolAddress);
  const bool Inside = InSmram(Snapshot.VariableProtocolAddress, sizeof(SMM_VARIABLE_PROTOCOL));
  PutKeyDec("SMM-VARIABLE-PROTOCOL-IN-SMRAM", Inside);
  const bool SetInside = InSmram(Snapshot.VariableSetVariableAddress, 1);
  PutKeyDec("SMM-VARIABLE-SETVARIABLE-IN-SMRAM", SetInside);
  PutKeyHex("SMM-VARIABLE-SET-STATUS", Snapshot.VariableSetStatus);
  Expect(Snapshot.VariableLocateStatus == EFI_SUCCESS, "SMM_VARIABLE_PROTOCOL is in SMM's protocol database");
  Expect(Inside, "SMM_VARIABLE_PROTOCOL lies inside an SMRAM range");
  Expect(SetInside, "its SetVariable slot points into SMRAM");
  Expect(Snapshot.VariableSetStatus == EFI_SUCCESS, "SetVariable through SMM_VARIABLE_PROTOCOL succeeds");

  UINT8 Data[BenchVariableSize + 8] = {};
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = RuntimeServices->GetVariable(const_cast<CHAR16 *>(BenchVariableName), &BenchVariableGuid,
                                                         &Attributes, &Size, Data);
  bool Same = Size == BenchVariableSize;
  for (UINTN I = 0; I < BenchVariableSize; I++) {
    Same = Same && Data[I] == Snapshot.VariableData[I];
  }
  bool Tagged = true;
  for (UINTN I = 0; I < sizeof(BenchVariableTag); I++) {
    Tagged = Tagged && Snapshot.VariableData[I] == BenchVariableTag[I];
  }
  Report("SMM-VARIABLE-READ-BACK: ");
  PutHex(Status);
  Report(" attributes ");
  PutHex(Attributes);
  Report(" size ");
  PutDec(Size);
  Report(" same ");
  PutDec(Same && Tagged);
  Report("\n");
  Expect(Status == EFI_SUCCESS, "the runtime services' GetVariable finds the bench's variable");
  Expect(Attributes == BenchVariableAttributes, "the variable keeps the attributes SMM gave it");
  Expect(Same && Tagged, "the variable holds the bytes SMM wrote");
}

// ---------------------------------------------------- the bridge probes
void CheckProbes() {
  PutKeyDec("PROBES-RUN", Snapshot.ProbesRun);
  Expect(Snapshot.ProbesRun == 1, "the bench probed the bridge's communication handler");
  PutKeyHex("BRIDGE-QUERY-BITS", Snapshot.QueryBits);
  Report("REPORT-SMRAM: ");
  PutHex(Snapshot.ReportSmramStatus);
  Report(" untouched ");
  PutDec(Snapshot.ReportSmramUntouched);
  Report("\n");
  Expect(Snapshot.ReportSmramStatus == EFI_ACCESS_DENIED && Snapshot.ReportSmramUntouched == 1,
         "the report handler refuses a buffer in SMRAM and writes nothing");
  struct {
    ECSMM_BENCH_PROBE_KIND Kind;
    const char *Key;
    EFI_STATUS Refusal; // the bridge's own status; EFI_SUCCESS for the probe it answers
  } const Cases[] = {
      {BenchProbeValidQuery, "PROBE-VALID-QUERY", EFI_SUCCESS},
      {BenchProbeSmramRegister, "PROBE-SMRAM-REGISTER", EFI_ACCESS_DENIED},
      {BenchProbeShortHeader, "PROBE-SHORT-HEADER", EFI_BAD_BUFFER_SIZE},
      {BenchProbeShortClaimed, "PROBE-SHORT-CLAIMED", EFI_BAD_BUFFER_SIZE},
  };
  for (const auto &Case : Cases) {
    const ECSMM_BENCH_PROBE &Probe = Snapshot.Probes[Case.Kind];
    Report(Case.Key);
    Report(": ");
    PutHex(Probe.Status);
    Report(" message-status ");
    PutHex(Probe.MessageStatus);
    Report(" untouched ");
    PutDec(Probe.Untouched);
    Report(" hosted ");
    PutDec(Probe.HostedBefore);
    Report(" -> ");
    PutDec(Probe.HostedAfter);
    Report("\n");
    Expect(Probe.HostedAfter == Probe.HostedBefore, "a probe hosts nothing");
    if (Case.Refusal == EFI_SUCCESS) {
      Expect(Probe.Status == EFI_SUCCESS && Probe.MessageStatus == EFI_SUCCESS,
             "the bridge answers a valid Query outside SMRAM");
      const UINT64 Both = FrameworkSmmBridgeHasSwDispatch | FrameworkSmmBridgeHasGpiDispatch;
      Expect((Snapshot.QueryBits & Both) == Both, "the bridge's Framework SW and GPI dispatch are in SMM");
    } else {
      // OVMF's PiSmmCore hands a GUID'd handler's status back from
      // SmiManage as it is, so the bridge's own refusal is seen here.
      Expect(Probe.Status == Case.Refusal, "the bridge refuses the buffer with its status for the fault");
      Expect(Probe.Untouched == 1, "the bridge writes nothing into a refused buffer");
    }
  }
}

// -------------------------------------------------- after boot services
struct EFI_MEMORY_DESCRIPTOR_SLOT {
  UINT64 Words[6];
};
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, VOID *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
EFI_MEMORY_DESCRIPTOR_SLOT MemoryMap[1024];

bool ExitBootServices(EFI_HANDLE ImageHandle) {
  auto GetMemoryMap = reinterpret_cast<EFI_GET_MEMORY_MAP>(BootServices->GetMemoryMap);
  auto Exit = reinterpret_cast<EFI_EXIT_BOOT_SERVICES>(BootServices->ExitBootServices);
  for (int Attempt = 0; Attempt < 2; Attempt++) {
    UINTN Size = sizeof(MemoryMap);
    UINTN Key = 0;
    UINTN DescriptorSize = 0;
    UINT32 Version = 0;
    if (!EFI_ERROR(GetMemoryMap(&Size, MemoryMap, &Key, &DescriptorSize, &Version)) &&
        !EFI_ERROR(Exit(ImageHandle, Key))) {
      return true;
    }
  }
  return false;
}

// The debug console port alone: the console belongs to boot services.
void PortLine(const char *Text) {
  for (const char *C = Text; *C != '\0'; C++) {
    IoWrite8(ovmftest::DebugConsolePort, static_cast<UINT8>(*C));
  }
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  BootServices = Table->BootServices;
  PostMark(BenchPhaseApplication);
  ovmftest::Begin(Table, "real-SMM bench", "EcSmm hosted by the bridge");

  VOID *Interface = nullptr;
  const bool HaveSmmBase =
      !EFI_ERROR(BootServices->LocateProtocol(&SmmBaseGuid, nullptr, &Interface)) && Interface != nullptr;
  auto *SmmBase = static_cast<EFI_SMM_BASE_PROTOCOL *>(Interface);
  PutKeyDec("SMM-BASE", HaveSmmBase);
  Expect(HaveSmmBase, "the Framework SMM base protocol is in the boot-services database");
  if (HaveSmmBase) {
    BOOLEAN InSmm = TRUE;
    const EFI_STATUS Status = SmmBase->InSmm(SmmBase, &InSmm);
    PutKeyDec("SMM-BASE-IN-SMM", InSmm);
    Expect(Status == EFI_SUCCESS && InSmm == FALSE, "InSmm answers FALSE outside SMM");
  }
  Interface = nullptr;
  const bool HaveCommunication =
      !EFI_ERROR(BootServices->LocateProtocol(&SmmCommunicationGuid, nullptr, &Interface)) && Interface != nullptr;
  Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);
  PutKeyDec("SMM-COMMUNICATION", HaveCommunication);
  Expect(HaveCommunication, "the SMM communication protocol is there");

  ReadDriverFile(ImageHandle);
  PutKeyDec("DRIVER-FILE-SIZE", ImageSize);
  Expect(ImageSize != 0, "\\EFI\\BOOT\\EcSmm.efi is read from the boot disk");

  if (HaveCommunication && AllocateCommBuffer()) {
    const EFI_STATUS Status = ReadReport(ImageSize != 0);
    PutKeyHex("REPORT-STATUS", Status);
    Expect(Status == EFI_SUCCESS, "the bench's report is read through SMM communication");
    if (Status == EFI_SUCCESS) {
      CheckStartup();
      CheckProbes();
      CheckShortReport();
      CheckBridgeShortCommunicate();
      CheckVariable(Table->RuntimeServices);
      RaiseSmis();
      if (HaveSmmBase && ImageSize != 0) {
        TryBadRegisters(SmmBase);
        TryRegisterAfterLock(SmmBase);
      }
    }
  } else {
    Fail("a communication buffer for the report");
  }
  Report(ovmftest::Failed ? "RESULT: FAIL\n" : "RESULT: PASS\n");

  if (ExitBootServices(ImageHandle)) {
    PostMark(BenchPhaseAfterExit);
    IoWrite8(BenchApmStatusPort, 0);
    IoWrite8(BenchApmControlPort, 0x78);
    PortLine("AFTER-EBS: SW 0x78 returned\n");
  } else {
    PortLine("FAIL: ExitBootServices refused the memory map twice\n");
  }
  Table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
