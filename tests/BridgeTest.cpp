// The Framework SMM bridge on a fake PI SMM core (tests/bridge/FakePiSmm):
// the PE32+ load of real images (the shipped EcSmm.efi and the bridge's
// test image, both built by the image toolchain) and the refusal of each
// corrupt one, the communication buffer's checks, the Framework system
// table over the PI one, the SW and GPI dispatch translation, the boot
// services of the SMM run, the variable protocol, and the boot-services
// half over SMM communication.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <functional>

#include "bridge/DxeBridge.h"
#include "bridge/SmmBridge.h"
#include "loader/PeImage.h"
#include "tests/bridge/FakePiSmm.h"
#include "tests/bridge/HostedTestImage.h"

using namespace bridgetest;

namespace {

EFI_GUID CommGuid = FRAMEWORK_SMM_BRIDGE_COMMUNICATION_GUID;
EFI_GUID FrameworkSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID FrameworkSwGuid = EFI_SMM_SW_DISPATCH_PROTOCOL_GUID;
EFI_GUID FrameworkGpiGuid = EFI_SMM_GPI_DISPATCH_PROTOCOL_GUID;
EFI_GUID PiSwGuid = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
EFI_GUID PiGpiGuid = EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID;
EFI_GUID PiVariableGuid = EFI_SMM_VARIABLE_PROTOCOL_GUID;
EFI_GUID VariableGuid = SMM_BRIDGE_VARIABLE_PROTOCOL_GUID;
EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID HostedGuid = FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE_PROTOCOL_GUID;
EFI_GUID ResultGuid = HOSTED_TEST_RESULT_GUID;
EFI_GUID TriggerGuid = HOSTED_TEST_TRIGGER_GUID;
EFI_GUID PlatformConfigGuid = {0xE6F014AB, 0xCB0E, 0x456E, {0x8A, 0xF7, 0x72, 0x21, 0xED, 0xB7, 0x02, 0xF7}};
EFI_GUID DxeDispatchGuid = EFI_EVENT_DXE_DISPATCH_GUID;
EFI_GUID ReadyToLockGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
const EFI_HANDLE BridgeImageHandle = reinterpret_cast<EFI_HANDLE>(0x7700);

const std::vector<UINT8> &EcSmmImage() {
  static const std::vector<UINT8> Image = ReadBinary(ECSMM_IMAGE_PATH);
  return Image;
}
const std::vector<UINT8> &TestImage() {
  static const std::vector<UINT8> Image = ReadBinary(ECSMM_BRIDGE_TEST_IMAGE);
  return Image;
}

UINT32 Get32(const std::vector<UINT8> &F, size_t At) {
  UINT32 V;
  std::memcpy(&V, &F[At], 4);
  return V;
}
void Put16(std::vector<UINT8> &F, size_t At, UINT16 V) { std::memcpy(&F[At], &V, 2); }
void Put32(std::vector<UINT8> &F, size_t At, UINT32 V) { std::memcpy(&F[At], &V, 4); }

// The Framework SMM base's members that the bridge leaves untyped answer
// EFI_UNSUPPORTED whatever they are passed.
void ExpectUntypedMembersUnsupported(EFI_SMM_BASE_PROTOCOL *Base) {
  using UNSUPPORTED_SERVICE = EFI_STATUS(EFIAPI *)();
  for (EFI_OPAQUE_SERVICE S : {Base->Communicate, Base->RegisterCallback, Base->SmmAllocatePool, Base->SmmFreePool}) {
    EXPECT_EQ(reinterpret_cast<UNSUPPORTED_SERVICE>(S)(), EFI_UNSUPPORTED);
  }
}

// Offsets in a PE32+ file, read here on their own.
struct LAYOUT {
  size_t Pe;       // "PE\0\0"
  size_t Opt;      // the optional header
  size_t Sections; // the section table
  UINT16 SectionCount;
};
LAYOUT LayoutOf(const std::vector<UINT8> &F) {
  LAYOUT L;
  L.Pe = Get32(F, 0x3C);
  L.Opt = L.Pe + 24;
  UINT16 OptSize;
  std::memcpy(&OptSize, &F[L.Pe + 20], 2);
  std::memcpy(&L.SectionCount, &F[L.Pe + 6], 2);
  L.Sections = L.Opt + OptSize;
  return L;
}

// The file offset of the first relocation block.
size_t RelocationBlockOffset(const std::vector<UINT8> &F) {
  loader::PeInfo Info;
  std::string Error;
  EXPECT_TRUE(loader::ParsePe(F, &Info, &Error)) << Error;
  for (const loader::PeSection &S : Info.Sections) {
    if (Info.RelocRva >= S.VirtualAddress && Info.RelocRva < S.VirtualAddress + S.RawSize) {
      return S.RawOffset + (Info.RelocRva - S.VirtualAddress);
    }
  }
  ADD_FAILURE() << "no section holds the relocations";
  return 0;
}

class BridgeTest : public ::testing::Test {
protected:
  BridgeTest() {
    SmmBridge = {};
    DxeBridge = {};
  }
  ~BridgeTest() override { EXPECT_TRUE(Smm.Faults.empty()) << Smm.Faults.front(); }

  void StartBridge(bool WithDispatchers = true) {
    if (WithDispatchers) {
      Smm.Install(PiSwGuid, &Smm.SwDispatch);
      Smm.Install(PiGpiGuid, &Smm.GpiDispatch);
    }
    ASSERT_EQ(SmmBridgeEntryPoint(BridgeImageHandle, &Smm.SystemTable), EFI_SUCCESS);
    ASSERT_NE(Smm.Handler(CommGuid), nullptr);
  }

  // A message in a buffer outside SMRAM; the handler's status, the
  // message's in *MessageStatus, the buffer as the handler left it in *Out.
  EFI_STATUS Send(UINT64 Function, const std::vector<UINT8> &Data, EFI_STATUS *MessageStatus,
                  std::vector<UINT8> *Out = nullptr) {
    std::vector<UINT64> Buffer((FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + Data.size() + 7) / 8 + 1);
    auto *Message = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Buffer.data());
    Message->Function = Function;
    Message->Status = EFI_NOT_STARTED;
    Message->DataSize = Data.size();
    std::memcpy(Message->Data, Data.data(), Data.size());
    UINTN Size = FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + Data.size();
    const EFI_STATUS Status = Smm.Handler(CommGuid)(nullptr, nullptr, Buffer.data(), &Size);
    *MessageStatus = Message->Status;
    if (Out != nullptr) {
      const UINT8 *B = reinterpret_cast<const UINT8 *>(Buffer.data());
      Out->assign(B + FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE, B + FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + Data.size());
    }
    return Status;
  }

  // Registers Image; the message's status, and the handle the data got.
  EFI_STATUS Register(const std::vector<UINT8> &Image, EFI_HANDLE *Handle = nullptr) {
    EFI_STATUS MessageStatus = 0;
    std::vector<UINT8> Out;
    EXPECT_EQ(Send(FrameworkSmmBridgeRegister, Image, &MessageStatus, &Out), EFI_SUCCESS);
    if (Handle != nullptr) {
      std::memcpy(Handle, Out.data(), sizeof(*Handle));
    }
    return MessageStatus;
  }

  HOSTED_TEST_RESULT *Result() { return static_cast<HOSTED_TEST_RESULT *>(Smm.Find(ResultGuid)); }

  FakePiSmm Smm;
};

// ----------------------------------------------------------- PE32+ loading

// The shipped image as the bridge lays it out, byte for byte what the
// project's own PE reader predicts: headers, each section, zeros after the
// raw data, and each DIR64 place moved by the load's delta.
TEST_F(BridgeTest, LoadLaysOutTheShippedImageAsThePeReaderPredicts) {
  const std::vector<UINT8> &File = EcSmmImage();
  ASSERT_FALSE(File.empty()) << ECSMM_IMAGE_PATH;
  loader::PeInfo Info;
  std::string Error;
  ASSERT_TRUE(loader::ParsePe(File, &Info, &Error)) << Error;
  ASSERT_FALSE(Info.Dir64Relocations.empty());

  SMM_PE_IMAGE_INFO Checked;
  ASSERT_EQ(SmmPeImageCheck(File.data(), File.size(), &Checked), EFI_SUCCESS);
  EXPECT_EQ(Checked.SizeOfImage, Info.SizeOfImage);
  EXPECT_EQ(Checked.EntryRva, Info.EntryRva);
  std::vector<UINT8> Loaded(Info.SizeOfImage + 0x2000, 0xEE);
  UINT8 *Base = Loaded.data() + (0x1000 - reinterpret_cast<UINTN>(Loaded.data()) % 0x1000);
  ASSERT_EQ(SmmPeImageLoad(File.data(), &Checked, Base), EFI_SUCCESS);

  std::vector<UINT8> Expected(Info.SizeOfImage, 0);
  std::memcpy(Expected.data(), File.data(), Info.SizeOfHeaders);
  for (const loader::PeSection &S : Info.Sections) {
    const UINT32 Copy = (S.VirtualSize != 0 && S.VirtualSize < S.RawSize) ? S.VirtualSize : S.RawSize;
    std::memcpy(&Expected[S.VirtualAddress], &File[S.RawOffset], Copy);
  }
  const UINT64 Delta = reinterpret_cast<UINTN>(Base) - Info.ImageBase;
  for (UINT32 Rva : Info.Dir64Relocations) {
    UINT64 V;
    std::memcpy(&V, &Expected[Rva], 8);
    V += Delta;
    std::memcpy(&Expected[Rva], &V, 8);
  }
  EXPECT_EQ(0, std::memcmp(Base, Expected.data(), Info.SizeOfImage));
}

// Register of the shipped image: it runs in SMRAM pages (its SMM-run
// lookup reaches SMM's database through the hosted boot services; without
// the Framework SMM base there it returns at once, touching nothing), its
// handle carries the loaded image and the record, and only the image's own
// pages stay allocated.
TEST_F(BridgeTest, RegisterRunsTheShippedImageInSmramAndKeepsOnlyItsPages) {
  StartBridge();
  ASSERT_TRUE(Smm.Uninstall(FrameworkSmmBaseGuid));
  const UINTN PagesBefore = Smm.PagesOutstanding();
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Register(EcSmmImage(), &Handle), EFI_SUCCESS);
  EXPECT_EQ(Smm.Locates(FrameworkSmmBaseGuid), 1u);

  auto *Record = static_cast<FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE *>(Smm.FindOn(Handle, HostedGuid));
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Smm.FindOn(Handle, LoadedImageGuid));
  ASSERT_NE(Record, nullptr);
  ASSERT_NE(Loaded, nullptr);
  loader::PeInfo Info;
  std::string Error;
  ASSERT_TRUE(loader::ParsePe(EcSmmImage(), &Info, &Error)) << Error;
  const UINTN Pages = (Info.SizeOfImage + 4095) / 4096;
  EXPECT_EQ(Record->Revision, 1u);
  EXPECT_EQ(Record->EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(Record->PagesAllocated, Pages);
  EXPECT_EQ(Record->ImageSize, Pages * 4096);
  EXPECT_TRUE(Smm.InSmram(reinterpret_cast<VOID *>(Record->ImageBase)));
  EXPECT_EQ(Loaded->ImageBase, reinterpret_cast<VOID *>(Record->ImageBase));
  EXPECT_EQ(Loaded->SystemTable, &SmmBridge.HostedSystemTable);
  EXPECT_EQ(Loaded->ParentHandle, BridgeImageHandle);
  EXPECT_EQ(Smm.PagesOutstanding() - PagesBefore, Pages);
  // Each page's memory type: code for the pages of the code sections, data
  // for the headers and the other sections.
  std::vector<UINT32> Expected(Pages, EfiRuntimeServicesData);
  for (const loader::PeSection &S : Info.Sections) {
    if ((S.Characteristics & 0x20000020) != 0) {
      for (UINTN P = S.VirtualAddress / 4096; P < (S.VirtualAddress + S.VirtualSize + 4095) / 4096; P++) {
        Expected[P] = EfiRuntimeServicesCode;
      }
    }
  }
  ASSERT_NE(std::count(Expected.begin(), Expected.end(), EfiRuntimeServicesCode), 0);
  std::vector<UINT32> Types(Pages, 0);
  for (const auto &[Address, Allocation] : Smm.Allocations) {
    if (Address >= Record->ImageBase && Address < Record->ImageBase + Record->ImageSize) {
      for (UINTN P = 0; P < Allocation.first; P++) {
        Types[(Address - Record->ImageBase) / 4096 + P] = Allocation.second;
      }
    }
  }
  EXPECT_EQ(Types, Expected);
}

// The test image's SMM run: every call a Framework driver makes at start-up
// answered from SMM, its relocated data pointer right, its handle the one
// Register reports.
TEST_F(BridgeTest, HostedImageRunsWithTheFrameworkInterfacesOfSmm) {
  StartBridge();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Register(TestImage(), &Handle), EFI_SUCCESS);
  HOSTED_TEST_RESULT *R = Result();
  ASSERT_NE(R, nullptr);
  auto *Record = static_cast<FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE *>(Smm.FindOn(Handle, HostedGuid));
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(R->Magic, HostedTestMagic);
  EXPECT_EQ(R->Self, R);
  EXPECT_TRUE(Smm.InSmram(R));
  EXPECT_EQ(R->ImageHandle, Handle);
  EXPECT_EQ(R->LocateSmmBase, EFI_SUCCESS);
  EXPECT_EQ(R->InSmmStatus, EFI_SUCCESS);
  EXPECT_EQ(R->InSmm, TRUE);
  EXPECT_EQ(R->GetSmst, EFI_SUCCESS);
  EXPECT_EQ(R->Smst, &SmmBridge.FrameworkSmst);
  EXPECT_EQ(R->HandleLoadedImage, EFI_SUCCESS);
  EXPECT_EQ(R->LoadedImageBase, reinterpret_cast<VOID *>(Record->ImageBase));
  EXPECT_EQ(R->LoadedImageSystemTable, &SmmBridge.HostedSystemTable);
  EXPECT_EQ(R->SwRegister, EFI_SUCCESS);
  EXPECT_EQ(R->GpiRegister, EFI_SUCCESS);
  EXPECT_EQ(R->CreateEvent, EFI_SUCCESS);
  EXPECT_EQ(R->RegisterNotify, EFI_SUCCESS);
  EXPECT_EQ(R->OtherBootService, EFI_UNSUPPORTED);
  EXPECT_EQ(Record->EntryStatus, EFI_SUCCESS);
  // Its SmmIo calls reached the PI SmmIo with the PI table's interface.
  ASSERT_EQ(Smm.IoLog.size(), 2u);
  EXPECT_TRUE(Smm.IoLog[0].Io && Smm.IoLog[0].Write);
  EXPECT_EQ(Smm.IoLog[0].Address, HostedTestWritePort);
  EXPECT_EQ(Smm.IoLog[0].Value, HostedTestWriteValue);
  EXPECT_EQ(Smm.IoLog[0].This, &Smm.Smst.SmmIo);
  EXPECT_EQ(Smm.IoLog[1].Address, HostedTestReadPort);
  EXPECT_EQ(R->PortRead, Smm.PortReadValue);
}

// A protocol that arrives in SMM after the run fires the event the image
// armed; the event, closed from its own notify function, is unhooked at the
// next entry into the bridge (never inside the PI core's walk, which the
// fake records as a fault) and never fires again.
TEST_F(BridgeTest, EventFiresWhenItsProtocolArrivesAndIsUnhookedAfterItsCallback) {
  StartBridge();
  ASSERT_EQ(Register(TestImage()), EFI_SUCCESS);
  HOSTED_TEST_RESULT *R = Result();
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->NotifyCalls, 0u);
  EXPECT_EQ(Smm.NotifyCount(TriggerGuid), 1u);
  static UINT64 Trigger = 0x7172;
  Smm.Install(TriggerGuid, &Trigger);
  EXPECT_EQ(R->NotifyCalls, 1u);
  EXPECT_EQ(R->NotifyCloseEvent, EFI_SUCCESS);
  EXPECT_EQ(R->NotifyInterface, &Trigger);
  EXPECT_EQ(Smm.NotifyCount(TriggerGuid), 1u);
  EXPECT_EQ(Smm.RaiseSw(HostedTestSwValue), 1u);
  EXPECT_EQ(Smm.NotifyCount(TriggerGuid), 0u);
  static UINT64 Second = 0x7273;
  Smm.Install(TriggerGuid, &Second, reinterpret_cast<EFI_HANDLE>(0x999000));
  EXPECT_EQ(R->NotifyCalls, 1u);
}

// Each corrupt image is refused with an error status: nothing of it runs
// (no SMM lookup is made), no page and no handle stays, the message's data
// is left as it was.
struct CORRUPTION {
  const char *Name;
  EFI_STATUS Expected;
  std::function<void(std::vector<UINT8> &)> Apply;
};

std::vector<CORRUPTION> Corruptions() {
  return {
      {"empty", EFI_LOAD_ERROR, [](std::vector<UINT8> &F) { F.resize(0); }},
      {"truncated-in-dos-header", EFI_LOAD_ERROR, [](std::vector<UINT8> &F) { F.resize(0x30); }},
      {"truncated-in-coff-header", EFI_LOAD_ERROR, [](std::vector<UINT8> &F) { F.resize(LayoutOf(F).Pe + 12); }},
      {"truncated-in-section-table", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { F.resize(LayoutOf(F).Sections + 20); }},
      {"truncated-in-last-section", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) {
         const LAYOUT L = LayoutOf(F);
         const size_t Last = L.Sections + 40 * (L.SectionCount - 1);
         const UINT32 Virtual = Get32(F, Last + 8), Raw = Get32(F, Last + 16);
         F.resize(Get32(F, Last + 20) + std::min(Virtual, Raw) / 2);
       }},
      {"not-mz", EFI_LOAD_ERROR, [](std::vector<UINT8> &F) { F[0] = 'X'; }},
      {"pe-offset-outside-file", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { Put32(F, 0x3C, static_cast<UINT32>(F.size() - 8)); }},
      {"machine-ia32", EFI_UNSUPPORTED, [](std::vector<UINT8> &F) { Put16(F, LayoutOf(F).Pe + 4, 0x014C); }},
      {"machine-arm64", EFI_UNSUPPORTED, [](std::vector<UINT8> &F) { Put16(F, LayoutOf(F).Pe + 4, 0xAA64); }},
      {"pe32-not-plus", EFI_UNSUPPORTED, [](std::vector<UINT8> &F) { Put16(F, LayoutOf(F).Opt, 0x10B); }},
      {"section-outside-size-of-image", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) {
         const LAYOUT L = LayoutOf(F);
         const size_t Last = L.Sections + 40 * (L.SectionCount - 1);
         Put32(F, Last + 8, Get32(F, L.Opt + 56)); // VirtualSize = SizeOfImage
       }},
      {"section-at-end-of-image", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) {
         const LAYOUT L = LayoutOf(F);
         Put32(F, L.Sections + 12, Get32(F, L.Opt + 56)); // the first section's address = SizeOfImage
       }},
      {"size-of-image-below-sections", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { Put32(F, LayoutOf(F).Opt + 56, 0x2000); }},
      {"section-raw-data-outside-file", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { Put32(F, LayoutOf(F).Sections + 20, static_cast<UINT32>(F.size())); }},
      {"entry-point-outside-image", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { Put32(F, LayoutOf(F).Opt + 16, Get32(F, LayoutOf(F).Opt + 56)); }},
      {"relocation-outside-image", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) {
         const size_t Block = RelocationBlockOffset(F);
         Put32(F, Block, Get32(F, LayoutOf(F).Opt + 56)); // page RVA = SizeOfImage
       }},
      {"relocation-at-last-bytes-of-image", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) {
         // A DIR64 at SizeOfImage - 4: its 8 bytes reach past the image.
         const size_t Block = RelocationBlockOffset(F);
         Put32(F, Block, Get32(F, LayoutOf(F).Opt + 56) - 0x1000);
         Put16(F, Block + 8, static_cast<UINT16>((10 << 12) | 0xFFC));
       }},
      {"relocation-block-past-directory", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { Put32(F, RelocationBlockOffset(F) + 4, 0x10000); }},
      {"relocation-directory-outside-image", EFI_LOAD_ERROR,
       [](std::vector<UINT8> &F) { Put32(F, LayoutOf(F).Opt + 112 + 8 * 5, Get32(F, LayoutOf(F).Opt + 56)); }},
      {"relocation-highlow", EFI_UNSUPPORTED,
       [](std::vector<UINT8> &F) {
         const size_t Entry = RelocationBlockOffset(F) + 8;
         Put16(F, Entry, static_cast<UINT16>((3 << 12) | (Get32(F, Entry) & 0xFFF)));
       }},
  };
}

TEST_F(BridgeTest, CorruptImagesAreRefusedRunNothingAndFreeEverything) {
  StartBridge();
  for (const char *Which : {"EcSmm.efi", "test image"}) {
    const std::vector<UINT8> &Good = std::string(Which) == "EcSmm.efi" ? EcSmmImage() : TestImage();
    for (const CORRUPTION &C : Corruptions()) {
      SCOPED_TRACE(std::string(Which) + ": " + C.Name);
      std::vector<UINT8> Bad = Good;
      C.Apply(Bad);
      const UINTN Pages = Smm.PagesOutstanding();
      const UINTN Handles = Smm.HandleCount();
      const UINTN Allocations = Smm.AllocationCalls;
      EFI_STATUS MessageStatus = 0;
      std::vector<UINT8> Out;
      EXPECT_EQ(Send(FrameworkSmmBridgeRegister, Bad, &MessageStatus, &Out), EFI_SUCCESS);
      EXPECT_EQ(MessageStatus, C.Expected);
      EXPECT_EQ(Out, Bad);
      EXPECT_EQ(Smm.PagesOutstanding(), Pages);
      EXPECT_EQ(Smm.HandleCount(), Handles);
      EXPECT_EQ(Smm.Locates(FrameworkSmmBaseGuid), 0u);
      EXPECT_EQ(Result(), nullptr);
      // Whatever was taken was given back: the copy at least, unless empty.
      if (!Bad.empty()) {
        EXPECT_GT(Smm.AllocationCalls, Allocations);
      }
    }
  }
}

// A failing allocation or install at each step: the status comes back, the
// pages and handles taken before are given back, nothing runs.
TEST_F(BridgeTest, FailureAtEachStepOfRegisterFreesWhatItTook) {
  StartBridge();
  struct STEP {
    const char *Name;
    UINTN Allocation; // the failing allocation, counted from the Register
    UINTN Install;    // the failing install, likewise
  };
  // The allocations: the copy, the image's range, then its runs (the test
  // image's are headers, code, data).
  for (const STEP &Step : {STEP{"copy pages", 1, 0}, STEP{"image range", 2, 0}, STEP{"first run", 3, 0},
                           STEP{"second run", 4, 0}, STEP{"last run", 5, 0}, STEP{"loaded image", 0, 1},
                           STEP{"hosted record", 0, 2}}) {
    SCOPED_TRACE(Step.Name);
    const UINTN Pages = Smm.PagesOutstanding();
    const UINTN Handles = Smm.HandleCount();
    Smm.FailAllocationAt = Step.Allocation == 0 ? 0 : Smm.AllocationCalls + Step.Allocation;
    Smm.FailInstallAt = Step.Install == 0 ? 0 : Smm.InstallCalls + Step.Install;
    EXPECT_EQ(Register(TestImage()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Smm.PagesOutstanding(), Pages);
    EXPECT_EQ(Smm.HandleCount(), Handles);
    EXPECT_EQ(Smm.Find(LoadedImageGuid), nullptr);
    EXPECT_EQ(Result(), nullptr);
  }
  Smm.FailAllocationAt = 0;
  Smm.FailInstallAt = 0;
  EXPECT_EQ(Register(TestImage()), EFI_SUCCESS);
  EXPECT_NE(Result(), nullptr);
}

// ------------------------------------------------- the communication buffer

// A buffer reaching into SMRAM (inside it, or across either end) is refused
// before anything in it is read; one shorter than the header or than its
// DataSize claims is refused too. Nothing is written, allocated or run.
TEST_F(BridgeTest, CommunicationBufferOverlappingSmramOrTooShortIsRefused) {
  StartBridge();
  const std::vector<UINT8> &Image = TestImage();
  UINT8 *Smram = static_cast<UINT8 *>(Smm.AllocateSmramPages(4));
  ASSERT_NE(Smram, nullptr);
  std::vector<UINT64> Outside((Image.size() + 64) / 8 + 1);
  struct CASE {
    const char *Name;
    UINT8 *Buffer;
    UINTN Size;
    UINT64 DataSize;
    EFI_STATUS Expected;
  };
  UINT8 *ArenaEnd = Smm.Arena + FakePiSmm::ArenaPages * FakePiSmm::PageSize;
  UINT8 *Below = reinterpret_cast<UINT8 *>(Outside.data());
  const UINTN Whole = FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + Image.size();
  const CASE Cases[] = {
      {"inside SMRAM", Smram, Whole, Image.size(), EFI_ACCESS_DENIED},
      {"across SMRAM's start", Smm.Arena - 16, 64, 16, EFI_ACCESS_DENIED},
      {"across SMRAM's end", ArenaEnd - 16, 64, 16, EFI_ACCESS_DENIED},
      {"wrapping the address space", Below, ~static_cast<UINTN>(0), 16, EFI_ACCESS_DENIED},
      {"shorter than the header", Below, FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE - 1, 0, EFI_BAD_BUFFER_SIZE},
      {"empty", Below, 0, 0, EFI_BAD_BUFFER_SIZE},
      {"shorter than its data", Below, Whole - 1, Image.size(), EFI_BAD_BUFFER_SIZE},
  };
  std::vector<UINT8> SmramEdge(64);
  for (const CASE &C : Cases) {
    SCOPED_TRACE(C.Name);
    const bool Readable = C.Buffer == Smram || C.Buffer == Below;
    if (Readable) {
      auto *Message = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(C.Buffer);
      Message->Function = FrameworkSmmBridgeRegister;
      Message->Status = EFI_NOT_STARTED;
      Message->DataSize = C.DataSize;
      std::memcpy(Message->Data, Image.data(), Image.size());
    }
    std::vector<UINT8> Before(C.Buffer, C.Buffer + (Readable ? Whole : 0));
    const UINTN Pages = Smm.PagesOutstanding();
    const UINTN Allocations = Smm.AllocationCalls;
    UINTN Size = C.Size;
    EXPECT_EQ(Smm.Handler(CommGuid)(nullptr, nullptr, C.Buffer, &Size), C.Expected);
    EXPECT_EQ(std::vector<UINT8>(C.Buffer, C.Buffer + Before.size()), Before);
    EXPECT_EQ(Smm.AllocationCalls, Allocations);
    EXPECT_EQ(Smm.PagesOutstanding(), Pages);
    EXPECT_EQ(Result(), nullptr);
    EXPECT_EQ(Size, C.Size);
  }
  UINTN Size = 0;
  EXPECT_EQ(Smm.Handler(CommGuid)(nullptr, nullptr, nullptr, &Size), EFI_INVALID_PARAMETER);
}

TEST_F(BridgeTest, QueryReportsWhatSmmHoldsAndTheFrameworkTable) {
  StartBridge(false);
  std::vector<UINT8> Data(16, 0);
  EFI_STATUS MessageStatus = 0;
  std::vector<UINT8> Out;
  ASSERT_EQ(Send(FrameworkSmmBridgeQuery, Data, &MessageStatus, &Out), EFI_SUCCESS);
  EXPECT_EQ(MessageStatus, EFI_SUCCESS);
  UINT64 Answer[2];
  std::memcpy(Answer, Out.data(), 16);
  EXPECT_EQ(Answer[0], 0u);
  EXPECT_EQ(Answer[1], reinterpret_cast<UINTN>(&SmmBridge.FrameworkSmst));
  Smm.Install(PiGpiGuid, &Smm.GpiDispatch);
  static UINT64 Config = 0;
  Smm.Install(PlatformConfigGuid, &Config);
  ASSERT_EQ(Send(FrameworkSmmBridgeQuery, Data, &MessageStatus, &Out), EFI_SUCCESS);
  std::memcpy(Answer, Out.data(), 16);
  EXPECT_EQ(Answer[0], FrameworkSmmBridgeHasGpiDispatch | (1ULL << FrameworkSmmBridgeAnnounceFirstBit));
  ASSERT_EQ(Send(FrameworkSmmBridgeQuery, std::vector<UINT8>(4), &MessageStatus), EFI_SUCCESS);
  EXPECT_EQ(MessageStatus, EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Send(99, Data, &MessageStatus), EFI_SUCCESS);
  EXPECT_EQ(MessageStatus, EFI_UNSUPPORTED);
}

// ----------------------------------------------- the Framework system table

TEST_F(BridgeTest, FrameworkTableForwardsSmmIoAndMapsThePiServices) {
  StartBridge();
  EFI_SMM_SYSTEM_TABLE *T = &SmmBridge.FrameworkSmst;
  EXPECT_EQ(T->Hdr.Signature, Smm.Smst.Hdr.Signature);
  EXPECT_EQ(T->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE));
  EXPECT_EQ(T->SmmFirmwareVendor, Smm.Smst.SmmFirmwareVendor);
  EXPECT_EQ(T->SmmFirmwareRevision, Smm.Smst.SmmFirmwareRevision);
  const EFI_GUID CpuIo = EFI_SMM_CPU_IO_GUID;
  EXPECT_TRUE(SameGuid(T->EfiSmmCpuIoGuid, CpuIo));
  struct IO_CASE {
    EFI_SMM_CPU_IO Service;
    bool Io;
    bool Write;
  };
  const IO_CASE Cases[] = {{T->SmmIo.Mem.Read, false, false},
                           {T->SmmIo.Mem.Write, false, true},
                           {T->SmmIo.Io.Read, true, false},
                           {T->SmmIo.Io.Write, true, true}};
  for (const IO_CASE &C : Cases) {
    Smm.IoLog.clear();
    UINT32 Buffer[2] = {0x11223344, 0x55667788};
    EXPECT_EQ(C.Service(&T->SmmIo, SMM_IO_UINT32, 0xA60, 2, Buffer), EFI_SUCCESS);
    ASSERT_EQ(Smm.IoLog.size(), 1u);
    EXPECT_EQ(Smm.IoLog[0].Io, C.Io);
    EXPECT_EQ(Smm.IoLog[0].Write, C.Write);
    EXPECT_EQ(Smm.IoLog[0].Width, SMM_IO2_UINT32);
    EXPECT_EQ(Smm.IoLog[0].Address, 0xA60u);
    EXPECT_EQ(Smm.IoLog[0].Count, 2u);
    EXPECT_EQ(Smm.IoLog[0].This, &Smm.Smst.SmmIo);
    EXPECT_EQ(Smm.IoLog[0].Value, C.Write ? 0x11223344u : 0xFFFFFFFFu);
  }
  EXPECT_EQ(reinterpret_cast<VOID *>(T->SmmAllocatePool), reinterpret_cast<VOID *>(Smm.Smst.SmmAllocatePool));
  EXPECT_EQ(reinterpret_cast<VOID *>(T->SmmFreePool), reinterpret_cast<VOID *>(Smm.Smst.SmmFreePool));
  EXPECT_EQ(reinterpret_cast<VOID *>(T->SmmAllocatePages), reinterpret_cast<VOID *>(Smm.Smst.SmmAllocatePages));
  EXPECT_EQ(reinterpret_cast<VOID *>(T->SmmFreePages), reinterpret_cast<VOID *>(Smm.Smst.SmmFreePages));
  EXPECT_EQ(T->NumberOfCpus, 2u);
  EXPECT_EQ(T->CpuSaveState, static_cast<VOID *>(Smm.SaveStates));
  EXPECT_EQ(T->CpuOptionalFloatingPointState, nullptr);
  EXPECT_EQ(T->SmmStartupThisAp(nullptr, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Smm.StartedAps, std::vector<UINTN>{1});
  static UINT64 Table = 0;
  EFI_GUID TableGuid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(reinterpret_cast<EFI_SMM_INSTALL_CONFIGURATION_TABLE>(T->SmmInstallConfigurationTable)(T, &TableGuid,
                                                                                                    &Table, 8),
            EFI_SUCCESS);
  ASSERT_EQ(Smm.ConfigurationTables.size(), 1u);
  EXPECT_EQ(Smm.ConfigurationTables[0].VendorTable, &Table);
  EXPECT_EQ(T->NumberOfTableEntries, 1u);
  EXPECT_EQ(T->SmmConfigurationTable, static_cast<VOID *>(Smm.ConfigurationTables.data()));

  // The SMM base in SMM: InSmm TRUE, the table; the rest unsupported.
  auto *Base = static_cast<EFI_SMM_BASE_PROTOCOL *>(Smm.Find(FrameworkSmmBaseGuid));
  ASSERT_EQ(Base, &SmmBridge.FrameworkSmmBase);
  BOOLEAN InSmm = FALSE;
  EXPECT_EQ(Base->InSmm(Base, &InSmm), EFI_SUCCESS);
  EXPECT_EQ(InSmm, TRUE);
  EFI_SMM_SYSTEM_TABLE *Found = nullptr;
  EXPECT_EQ(Base->GetSmstLocation(Base, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, T);
  EXPECT_EQ(Base->Register(Base, nullptr, nullptr, 0, nullptr, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(Base->UnRegister(Base, nullptr), EFI_UNSUPPORTED);
  ExpectUntypedMembersUnsupported(Base);
}

// The CPU fields follow the PI table on each SMI that enters through the
// bridge, before the Framework callback runs.
TEST_F(BridgeTest, CpuFieldsAreRefreshedOnEachSmiBeforeTheCallback) {
  StartBridge();
  ASSERT_EQ(Register(TestImage()), EFI_SUCCESS);
  HOSTED_TEST_RESULT *R = Result();
  ASSERT_NE(R, nullptr);
  for (UINTN Cpu : {1u, 0u, 3u}) {
    Smm.Smst.CurrentlyExecutingCpu = Cpu;
    Smm.Smst.NumberOfCpus = 4;
    ASSERT_EQ(Smm.RaiseSw(HostedTestSwValue), 1u);
    EXPECT_EQ(R->SwCallCpu, Cpu);
    EXPECT_EQ(SmmBridge.FrameworkSmst.NumberOfCpus, 4u);
  }
  Smm.Smst.CurrentlyExecutingCpu = 2;
  Smm.RaiseGpi(HostedTestGpiNumber);
  EXPECT_EQ(SmmBridge.FrameworkSmst.CurrentlyExecutingCpu, 2u);
}

// ------------------------------------------------------ SW and GPI dispatch

// Installed once the PI protocols appear; a registration becomes a PI one
// for the same value; the PI SMI calls the Framework callback with the
// Framework handle and context; UnRegister removes the PI registration.
TEST_F(BridgeTest, SwAndGpiDispatchTranslateBothWays) {
  StartBridge(false);
  EXPECT_EQ(Smm.Find(FrameworkSwGuid), nullptr);
  EXPECT_EQ(Smm.Find(FrameworkGpiGuid), nullptr);
  Smm.Install(PiSwGuid, &Smm.SwDispatch);
  Smm.Install(PiGpiGuid, &Smm.GpiDispatch);
  auto *Sw = static_cast<EFI_SMM_SW_DISPATCH_PROTOCOL *>(Smm.Find(FrameworkSwGuid));
  auto *Gpi = static_cast<EFI_SMM_GPI_DISPATCH_PROTOCOL *>(Smm.Find(FrameworkGpiGuid));
  ASSERT_NE(Sw, nullptr);
  ASSERT_NE(Gpi, nullptr);
  EXPECT_EQ(Sw->MaximumSwiValue, Smm.SwDispatch.MaximumSwiValue);
  EXPECT_EQ(Gpi->NumSupportedGpis, Smm.GpiDispatch.NumSupportedGpis);
  // A second appearance installs nothing more.
  Smm.Install(PiSwGuid, &Smm.SwDispatch, reinterpret_cast<EFI_HANDLE>(0x888000));
  UINTN FrameworkSwCount = 0;
  for (const PROTOCOL_ENTRY &E : Smm.Database) {
    FrameworkSwCount += SameGuid(E.Guid, FrameworkSwGuid) ? 1 : 0;
  }
  EXPECT_EQ(FrameworkSwCount, 1u);

  struct CALL {
    EFI_HANDLE Handle;
    UINTN Value;
  };
  static std::vector<CALL> SwCalls, GpiCalls;
  SwCalls.clear();
  GpiCalls.clear();
  auto SwCallback = [](EFI_HANDLE H, EFI_SMM_SW_DISPATCH_CONTEXT *C) EFIAPI { SwCalls.push_back({H, C->SwSmiInputValue}); };
  auto GpiCallback = [](EFI_HANDLE H, EFI_SMM_GPI_DISPATCH_CONTEXT *C) EFIAPI { GpiCalls.push_back({H, C->GpiNum}); };
  EFI_HANDLE SwA = nullptr, SwB = nullptr, GpiA = nullptr, GpiB = nullptr;
  EFI_SMM_SW_DISPATCH_CONTEXT SwContext = {0x78};
  ASSERT_EQ(Sw->Register(Sw, SwCallback, &SwContext, &SwA), EFI_SUCCESS);
  SwContext.SwSmiInputValue = 0x79;
  ASSERT_EQ(Sw->Register(Sw, SwCallback, &SwContext, &SwB), EFI_SUCCESS);
  EFI_SMM_GPI_DISPATCH_CONTEXT GpiContext = {0x25};
  ASSERT_EQ(Gpi->Register(Gpi, GpiCallback, &GpiContext, &GpiA), EFI_SUCCESS);
  GpiContext.GpiNum = 0x2C;
  ASSERT_EQ(Gpi->Register(Gpi, GpiCallback, &GpiContext, &GpiB), EFI_SUCCESS);
  ASSERT_EQ(Smm.SwRegistrations.size(), 2u);
  EXPECT_EQ(Smm.SwRegistrations[0].Value, 0x78u);
  EXPECT_EQ(Smm.SwRegistrations[1].Value, 0x79u);
  ASSERT_EQ(Smm.GpiRegistrations.size(), 2u);
  EXPECT_EQ(Smm.GpiRegistrations[0].Value, 0x25u);
  EXPECT_EQ(Smm.GpiRegistrations[1].Value, 0x2Cu);

  EXPECT_EQ(Smm.RaiseSw(0x79), 1u);
  EXPECT_EQ(Smm.RaiseGpi(0x25), 1u);
  EXPECT_EQ(Smm.RaiseGpi(0x2C), 1u);
  ASSERT_EQ(SwCalls.size(), 1u);
  EXPECT_EQ(SwCalls[0].Handle, SwB);
  EXPECT_EQ(SwCalls[0].Value, 0x79u);
  ASSERT_EQ(GpiCalls.size(), 2u);
  EXPECT_EQ(GpiCalls[0].Handle, GpiA);
  EXPECT_EQ(GpiCalls[0].Value, 0x25u);
  EXPECT_EQ(GpiCalls[1].Handle, GpiB);
  EXPECT_EQ(GpiCalls[1].Value, 0x2Cu);

  EXPECT_EQ(Sw->UnRegister(Sw, SwA), EFI_SUCCESS);
  ASSERT_EQ(Smm.SwUnRegistered.size(), 1u);
  EXPECT_EQ(Smm.SwUnRegistered[0], reinterpret_cast<EFI_HANDLE>(0xD001));
  EXPECT_EQ(Smm.RaiseSw(0x78), 0u);
  EXPECT_EQ(Sw->UnRegister(Sw, SwA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gpi->UnRegister(Gpi, GpiA), EFI_SUCCESS);
  EXPECT_EQ(Smm.RaiseGpi(0x25), 0u);
  EXPECT_EQ(Gpi->UnRegister(Gpi, reinterpret_cast<EFI_HANDLE>(0x1234)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpiCalls.size(), 2u);

  // The PI dispatcher's refusal comes back as it is, and takes no record.
  Smm.DispatchRegisterStatus = EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Refused = nullptr;
  EXPECT_EQ(Sw->Register(Sw, SwCallback, &SwContext, &Refused), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Gpi->Register(Gpi, GpiCallback, &GpiContext, &Refused), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Refused, nullptr);
  EXPECT_EQ(Sw->Register(Sw, nullptr, &SwContext, &Refused), EFI_INVALID_PARAMETER);
}

// ------------------------------------------------ boot services of the run

TEST_F(BridgeTest, HostedBootServicesAnswerFromSmmAndRefuseTheRest) {
  StartBridge();
  EFI_BOOT_SERVICES *B = SmmBridge.HostedSystemTable.BootServices;
  ASSERT_EQ(B, &SmmBridge.HostedBootServices);
  static UINT64 Interface = 0x5151;
  EFI_GUID Guid = {0xABCDEF01, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(B->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Smm.FindOn(Handle, Guid), &Interface);
  VOID *Found = nullptr;
  EXPECT_EQ(B->LocateProtocol(&Guid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Interface);
  Found = nullptr;
  EXPECT_EQ(B->HandleProtocol(Handle, &Guid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Interface);

  static UINTN Fired = 0;
  Fired = 0;
  auto Notify = [](EFI_EVENT, VOID *Context) EFIAPI { Fired += reinterpret_cast<UINTN>(Context); };
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(B->CreateEvent(0, TPL_CALLBACK, Notify, nullptr, &Event), EFI_UNSUPPORTED);
  EXPECT_EQ(B->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Event), EFI_INVALID_PARAMETER);
  ASSERT_EQ(B->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, reinterpret_cast<VOID *>(5), &Event),
            EFI_SUCCESS);
  VOID *Registration = nullptr;
  EFI_GUID Later = {0xABCDEF02, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(B->RegisterProtocolNotify(&Later, Event, &Registration), EFI_SUCCESS);
  EXPECT_NE(Registration, nullptr);
  Smm.Install(Later, &Interface);
  EXPECT_EQ(Fired, 5u);
  // Closed outside its callback: unhooked at once.
  EXPECT_EQ(B->CloseEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Smm.NotifyCount(Later), 0u);
  EXPECT_EQ(B->CloseEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->RegisterProtocolNotify(&Later, Event, &Registration), EFI_INVALID_PARAMETER);

  // Every slot but the six mapped ones answers EFI_UNSUPPORTED.
  using UNSUPPORTED_SERVICE = EFI_STATUS(EFIAPI *)();
  const VOID *Mapped[] = {reinterpret_cast<VOID *>(B->LocateProtocol), reinterpret_cast<VOID *>(B->HandleProtocol),
                          reinterpret_cast<VOID *>(B->InstallProtocolInterface),
                          reinterpret_cast<VOID *>(B->CreateEvent), reinterpret_cast<VOID *>(B->RegisterProtocolNotify),
                          reinterpret_cast<VOID *>(B->CloseEvent)};
  auto *Slots = reinterpret_cast<EFI_OPAQUE_SERVICE *>(&B->RaiseTPL);
  const UINTN SlotCount = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *);
  UINTN Unsupported = 0;
  for (UINTN I = 0; I < SlotCount; I++) {
    bool IsMapped = false;
    for (const VOID *M : Mapped) {
      IsMapped = IsMapped || M == Slots[I];
    }
    ASSERT_NE(Slots[I], nullptr) << "slot " << I;
    if (!IsMapped) {
      EXPECT_EQ(reinterpret_cast<UNSUPPORTED_SERVICE>(Slots[I])(), EFI_UNSUPPORTED) << "slot " << I;
      Unsupported++;
    }
  }
  EXPECT_EQ(Unsupported, SlotCount - 6);
}

// ------------------------------------------------------- SMM ready-to-lock

// Register before and after SMM ready-to-lock appears in SMM's database
// (installed, as PiSmmCore installs it, with no interface), whether it
// comes before the bridge's entry or after. After it, a good image is
// refused with EFI_ACCESS_DENIED before anything is allocated or run, and
// without a read of the image: it lies in pages made inaccessible, right
// after the message header. Query answers either way.
struct LOCK_CASE {
  const char *Name;
  bool LockBeforeEntry;
  bool LockAfterEntry;
  EFI_STATUS Expected;
};

class RegisterAfterLockTest : public BridgeTest, public ::testing::WithParamInterface<LOCK_CASE> {};

TEST_P(RegisterAfterLockTest, GoodImageIsRefusedOnceSmmIsLocked) {
  const LOCK_CASE &C = GetParam();
  if (C.LockBeforeEntry) {
    Smm.Install(ReadyToLockGuid, nullptr);
  }
  StartBridge();
  if (C.LockAfterEntry) {
    Smm.Install(ReadyToLockGuid, nullptr);
  }
  const std::vector<UINT8> &Image = TestImage();
  const UINTN Page = FakePiSmm::PageSize;
  const UINTN DataPages = (Image.size() + Page - 1) / Page;
  const UINTN Length = (1 + DataPages) * Page;
  auto *Mapping =
      static_cast<UINT8 *>(mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(Mapping, MAP_FAILED);
  UINT8 *Buffer = Mapping + Page - FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE;
  auto *Message = reinterpret_cast<FRAMEWORK_SMM_BRIDGE_MESSAGE *>(Buffer);
  Message->Function = FrameworkSmmBridgeRegister;
  Message->Status = EFI_NOT_STARTED;
  Message->DataSize = Image.size();
  std::memcpy(Message->Data, Image.data(), Image.size());
  const bool Refused = C.Expected != EFI_SUCCESS;
  if (Refused) {
    ASSERT_EQ(mprotect(Mapping + Page, DataPages * Page, PROT_NONE), 0);
  }
  const UINTN Pages = Smm.PagesOutstanding();
  const UINTN Handles = Smm.HandleCount();
  const UINTN Allocations = Smm.AllocationCalls;
  UINTN Size = FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + Image.size();
  EXPECT_EQ(Smm.Handler(CommGuid)(nullptr, nullptr, Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Message->Status, C.Expected);
  if (Refused) {
    ASSERT_EQ(mprotect(Mapping + Page, DataPages * Page, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(0, std::memcmp(Message->Data, Image.data(), Image.size()));
    EXPECT_EQ(Smm.AllocationCalls, Allocations);
    EXPECT_EQ(Smm.PagesOutstanding(), Pages);
    EXPECT_EQ(Smm.HandleCount(), Handles);
    EXPECT_EQ(Smm.Find(LoadedImageGuid), nullptr);
    EXPECT_EQ(Result(), nullptr);
  } else {
    ASSERT_NE(Result(), nullptr);
    EXPECT_EQ(Result()->Magic, HostedTestMagic);
    EXPECT_GT(Smm.PagesOutstanding(), Pages);
  }
  munmap(Mapping, Length);

  std::vector<UINT8> Data(16, 0);
  EFI_STATUS MessageStatus = 0;
  std::vector<UINT8> Out;
  ASSERT_EQ(Send(FrameworkSmmBridgeQuery, Data, &MessageStatus, &Out), EFI_SUCCESS);
  EXPECT_EQ(MessageStatus, EFI_SUCCESS);
  UINT64 Answer[2];
  std::memcpy(Answer, Out.data(), sizeof(Answer));
  EXPECT_EQ(Answer[0] & 3, FrameworkSmmBridgeHasSwDispatch | FrameworkSmmBridgeHasGpiDispatch);
  EXPECT_EQ(Answer[1], reinterpret_cast<UINTN>(&SmmBridge.FrameworkSmst));
}

INSTANTIATE_TEST_SUITE_P(Bridge, RegisterAfterLockTest,
                         ::testing::Values(LOCK_CASE{"NotLocked", false, false, EFI_SUCCESS},
                                           LOCK_CASE{"LockedBeforeTheEntry", true, false, EFI_ACCESS_DENIED},
                                           LOCK_CASE{"LockedAfterTheEntry", false, true, EFI_ACCESS_DENIED}),
                         [](const ::testing::TestParamInfo<LOCK_CASE> &Info) { return Info.param.Name; });

// ----------------------------------------------------------------- variable

TEST_F(BridgeTest, VariableProtocolIsPublishedOverThePiOneWhenItAppears) {
  StartBridge();
  EXPECT_EQ(Smm.Find(VariableGuid), nullptr);
  Smm.Install(PiVariableGuid, &Smm.Variable);
  auto *Variable = static_cast<SMM_BRIDGE_VARIABLE_PROTOCOL *>(Smm.Find(VariableGuid));
  ASSERT_NE(Variable, nullptr);
  EXPECT_EQ(Variable->GetVariable, Smm.Variable.SmmGetVariable);
  EXPECT_EQ(Variable->GetNextVariableName, Smm.Variable.SmmGetNextVariableName);
  EXPECT_EQ(Variable->SetVariable, Smm.Variable.SmmSetVariable);
  using SET_VARIABLE = EFI_STATUS(EFIAPI *)(CHAR16 *, EFI_GUID *, UINT32, UINTN, VOID *);
  CHAR16 Name[] = u"SpeakerMuteAndVolume";
  EFI_GUID Vendor = {0x68FF2659, 0x86DD, 0x425F, {0x9A, 0x42, 0xC9, 0x88, 0x4F, 0xF9, 0xC2, 0xF2}};
  UINT8 Value = 0x15;
  EXPECT_EQ(reinterpret_cast<SET_VARIABLE>(Variable->SetVariable)(Name, &Vendor, 7, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Smm.VariablesSet, std::vector<std::u16string>{u"SpeakerMuteAndVolume"});
}

TEST_F(BridgeTest, EntryTakesWhatSmmAlreadyHolds) {
  Smm.Install(PiVariableGuid, &Smm.Variable);
  StartBridge();
  EXPECT_NE(Smm.Find(FrameworkSwGuid), nullptr);
  EXPECT_NE(Smm.Find(FrameworkGpiGuid), nullptr);
  EXPECT_NE(Smm.Find(VariableGuid), nullptr);
  EXPECT_EQ(SmmBridge.SmramRangeCount, 1u);
  EXPECT_EQ(SmmBridge.SmramRanges[0].CpuStart, reinterpret_cast<UINTN>(Smm.Arena));
}

// ------------------------------------------------------ boot-services half

class DxeBridgeTest : public BridgeTest {
protected:
  DxeBridgeTest() : Dxe(&Smm) {}
  void StartBoth() {
    StartBridge();
    ASSERT_EQ(DxeBridgeEntryPoint(reinterpret_cast<EFI_HANDLE>(0x6600), &Dxe.SystemTable), EFI_SUCCESS);
    Base = static_cast<EFI_SMM_BASE_PROTOCOL *>(Dxe.Find(FrameworkSmmBaseGuid));
    ASSERT_EQ(Base, &DxeBridge.SmmBase);
  }
  FakeDxe Dxe;
  EFI_SMM_BASE_PROTOCOL *Base = nullptr;
};

// Register with a buffer: the image goes to SMM in a runtime-data buffer
// that is freed after, the caller's buffer is left alone, and the SMM
// handle comes back.
TEST_F(DxeBridgeTest, RegisterFromABufferReachesSmmThroughCommunication) {
  StartBoth();
  BOOLEAN InSmm = TRUE;
  EXPECT_EQ(Base->InSmm(Base, &InSmm), EFI_SUCCESS);
  EXPECT_EQ(InSmm, FALSE);
  std::vector<UINT8> Image = TestImage();
  const UINTN Calls = Dxe.CommunicateCalls;
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Base->Register(Base, nullptr, Image.data(), Image.size(), &Handle, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Dxe.CommunicateCalls, Calls + 1);
  EXPECT_EQ(Image, TestImage());
  ASSERT_NE(Result(), nullptr);
  EXPECT_EQ(Handle, Result()->ImageHandle);
  EXPECT_TRUE(Dxe.Pages.empty());
  for (UINT32 Type : Dxe.PageTypes) {
    EXPECT_EQ(Type, EfiRuntimeServicesData);
  }
  // The buffer as SMM saw it: the header names the bridge and the message's length.
  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Dxe.LastCommunication.data());
  EXPECT_TRUE(SameGuid(Header->HeaderGuid, CommGuid));
  EXPECT_EQ(Header->MessageLength, FRAMEWORK_SMM_BRIDGE_MESSAGE_HEADER_SIZE + Image.size());

  EFI_SMM_SYSTEM_TABLE *Smst = nullptr;
  EXPECT_EQ(Base->GetSmstLocation(Base, &Smst), EFI_SUCCESS);
  EXPECT_EQ(Smst, &SmmBridge.FrameworkSmst);
  EXPECT_EQ(Base->Register(Base, nullptr, Image.data(), Image.size(), &Handle, TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ(Base->Register(Base, nullptr, nullptr, 0, &Handle, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Base->UnRegister(Base, Handle), EFI_UNSUPPORTED);
  ExpectUntypedMembersUnsupported(Base);
}

// Register with the caller's device path, as the driver's boot-services run
// makes it: the volume found by LocateDevicePath, the file's PE32 section
// read and its buffer freed.
TEST_F(DxeBridgeTest, RegisterFromAFirmwareVolumeFileReadsItsPe32Section) {
  StartBoth();
  Dxe.FileSection = TestImage();
  std::vector<UINT8> Path = Dxe.FilePath();
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Base->Register(Base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0, &Handle,
                           FALSE),
            EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(Dxe.ReadSectionFile, Dxe.FileName));
  EXPECT_EQ(Dxe.ReadSectionType, EFI_SECTION_PE32);
  EXPECT_TRUE(Dxe.Pools.empty());
  EXPECT_TRUE(Dxe.Pages.empty());
  ASSERT_NE(Result(), nullptr);
  EXPECT_EQ(Handle, Result()->ImageHandle);

  // A path whose next node is no firmware file, or outside any volume.
  std::vector<UINT8> NotAFile = Path;
  NotAFile[Dxe.VolumeDevicePath.size() + 1] = 0x04;
  EXPECT_EQ(Base->Register(Base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NotAFile.data()), nullptr, 0, &Handle,
                           FALSE),
            EFI_INVALID_PARAMETER);
  std::vector<UINT8> Elsewhere = Path;
  Elsewhere[0] = 0x02;
  EXPECT_EQ(Base->Register(Base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Elsewhere.data()), nullptr, 0, &Handle,
                           FALSE),
            EFI_NOT_FOUND);
}

// A corrupt image through the whole path: the SMM half's error comes back
// from Register, and both sides give back what they took.
TEST_F(DxeBridgeTest, CorruptImageThroughRegisterReturnsTheSmmStatus) {
  StartBoth();
  std::vector<UINT8> Image = EcSmmImage();
  Put16(Image, LayoutOf(Image).Pe + 4, 0x014C);
  const UINTN SmmPages = Smm.PagesOutstanding();
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(0x4444);
  EXPECT_EQ(Base->Register(Base, nullptr, Image.data(), Image.size(), &Handle, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(Handle, reinterpret_cast<EFI_HANDLE>(0x4444));
  EXPECT_EQ(Smm.PagesOutstanding(), SmmPages);
  EXPECT_TRUE(Dxe.Pages.empty());
}

// Register through the boot-services half after SMM ready-to-lock: the
// SMM half's refusal comes back from Register, and no SMRAM page is taken.
TEST_F(DxeBridgeTest, RegisterAfterSmmLockReturnsAccessDenied) {
  StartBoth();
  Smm.Install(ReadyToLockGuid, nullptr);
  std::vector<UINT8> Image = TestImage();
  const UINTN Allocations = Smm.AllocationCalls;
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(0x4444);
  EXPECT_EQ(Base->Register(Base, nullptr, Image.data(), Image.size(), &Handle, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Handle, reinterpret_cast<EFI_HANDLE>(0x4444));
  EXPECT_EQ(Smm.AllocationCalls, Allocations);
  EXPECT_EQ(Result(), nullptr);
  EXPECT_TRUE(Dxe.Pages.empty());
}

// The announce list: what SMM holds at the entry is mirrored then, what
// comes later after the next round of DXE dispatch, each GUID once.
TEST_F(DxeBridgeTest, AnnounceListIsMirroredAtEntryAndAfterEachDispatchRound) {
  StartBridge(false);
  Smm.Install(PiSwGuid, &Smm.SwDispatch);
  ASSERT_EQ(DxeBridgeEntryPoint(reinterpret_cast<EFI_HANDLE>(0x6600), &Dxe.SystemTable), EFI_SUCCESS);
  EXPECT_NE(Dxe.Find(FrameworkSmmBaseGuid), nullptr);
  EXPECT_NE(Dxe.Find(FrameworkSwGuid), nullptr);
  EXPECT_EQ(Dxe.Find(FrameworkGpiGuid), nullptr);
  EXPECT_EQ(Dxe.Find(PlatformConfigGuid), nullptr);
  ASSERT_EQ(Dxe.Events.size(), 1u);
  EXPECT_TRUE(SameGuid(Dxe.Events[0]->Group, DxeDispatchGuid));
  EXPECT_EQ(Dxe.Events[0]->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Dxe.Events[0]->Tpl, TPL_CALLBACK);

  Smm.Install(PiGpiGuid, &Smm.GpiDispatch);
  static UINT64 Config = 0;
  Smm.Install(PlatformConfigGuid, &Config);
  Dxe.SignalGroup(DxeDispatchGuid);
  Dxe.SignalGroup(DxeDispatchGuid);
  UINTN Count[3] = {0, 0, 0};
  for (const PROTOCOL_ENTRY &E : Dxe.Database) {
    Count[0] += SameGuid(E.Guid, FrameworkSwGuid);
    Count[1] += SameGuid(E.Guid, FrameworkGpiGuid);
    Count[2] += SameGuid(E.Guid, PlatformConfigGuid);
  }
  EXPECT_EQ(Count[0], 1u);
  EXPECT_EQ(Count[1], 1u);
  EXPECT_EQ(Count[2], 1u);
  // Markers only: never the SMM interfaces.
  EXPECT_NE(Dxe.Find(FrameworkSwGuid), Smm.Find(FrameworkSwGuid));
  EXPECT_TRUE(Dxe.Pages.empty());
}

TEST_F(DxeBridgeTest, EntryWithoutSmmCommunicationInstallsNothing) {
  Dxe.Database.clear();
  EXPECT_EQ(DxeBridgeEntryPoint(reinterpret_cast<EFI_HANDLE>(0x6600), &Dxe.SystemTable), EFI_NOT_FOUND);
  EXPECT_TRUE(Dxe.Database.empty());
  EXPECT_TRUE(Dxe.Events.empty());
}

} // namespace
