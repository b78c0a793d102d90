// The SMRAM audit on the shipped image: what the driver reaches outside
// SMRAM while it runs in SMM, SMRAM code run outside SMM, what is left of
// the platform after ExitBootServices, and writes the platform forbids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "fixture/Platform.h"
#include "loader/LinkMap.h"

namespace {

using sim::AuditAccess;
using sim::MemoryKind;

std::unique_ptr<sim::Platform> BootedImage(const std::function<void(sim::FirmwareOptions &)> &Configure = nullptr) {
  sim::PlatformOptions Options;
  Options.Target = sim::TargetKind::Image;
  if (Configure) {
    Configure(Options.Firmware);
  }
  auto P = std::make_unique<sim::Platform>(Options);
  EXPECT_EQ(P->Boot(), EFI_SUCCESS);
  return P;
}

// Every event the driver handles (and one of the null handler's), then the
// other SMIs, then each protocol slot, called as another SMM driver would.
const uint8_t Events[] = {0x10, 0x11, 0x14, 0x15, 0x16, 0x26, 0x27, 0x40, 0x43, 0x48, 0x49, 0x4A, 0x4C};

std::string EventName(uint8_t Event) {
  char Name[32];
  std::snprintf(Name, sizeof(Name), "event 0x%02X", Event);
  return Name;
}

// What each SMI kind touched outside SMRAM, by kind.
std::map<std::string, std::vector<sim::AuditRecord>> PlayEverySmi(sim::Platform &P) {
  std::map<std::string, std::vector<sim::AuditRecord>> Found;
  const auto Take = [&](const std::string &Kind, const std::function<void()> &Run) {
    P.Fw.Audit.clear();
    Run();
    Found[Kind] = P.Fw.Audit;
  };
  for (uint8_t Event : Events) {
    Take(EventName(Event), [&] { P.EcEvent(Event); });
  }
  Take("GPI 0x2C", [&] { P.RaiseGpi(0x2C); });
  Take("SW 0x78", [&] { P.RaiseSwSmi(0x78); });
  EC_SMM_PROTOCOL *Ec = P.Protocol();
  uint8_t Data[32] = {1, 2, 3};
  uint8_t Count = 0;
  uint8_t Reply[32];
  Take("ReadRam", [&] { P.Fw.CallInSmm("call ReadRam", Ec->ReadRam, Ec, 0x30); });
  Take("WriteRam", [&] { P.Fw.CallInSmm("call WriteRam", Ec->WriteRam, Ec, 0x30, 1); });
  Take("ReadRamAlt", [&] { P.Fw.CallInSmm("call ReadRamAlt", Ec->ReadRamAlt, Ec, 0x30); });
  Take("WriteRamAlt", [&] { P.Fw.CallInSmm("call WriteRamAlt", Ec->WriteRamAlt, Ec, 0x30, 1); });
  Take("SmbusExecute", [&] { P.Fw.CallInSmm("call SmbusExecute", Ec->SmbusExecute, Ec, 0x02, 0x09, 0x21, 1, Data); });
  Take("Reserved5", [&] { P.Fw.CallInSmm("call Reserved5", Ec->Reserved5, Ec); });
  Take("GetQueryEvent", [&] { P.Fw.CallInSmm("call GetQueryEvent", Ec->GetQueryEvent, Ec, Data); });
  Take("ReadSelectedBlock", [&] { P.Fw.CallInSmm("call ReadSelectedBlock", Ec->ReadSelectedBlock, Ec, Data); });
  Take("SetQueryEnable", [&] { P.Fw.CallInSmm("call SetQueryEnable", Ec->SetQueryEnable, Ec, 0x49, 1); });
  Take("SendCommand", [&] { P.Fw.CallInSmm("call SendCommand", Ec->SendCommand, Ec, 0x80, 1, Data, &Count, Reply); });
  return Found;
}

TEST(SmramAuditTest, WithEveryProtocolInSmramNoSmiTouchesOrdinaryMemory) {
  auto P = BootedImage();
  P->Config(0xDF7) = 0x01;
  for (const auto &[Kind, Records] : PlayEverySmi(*P)) {
    for (const sim::AuditRecord &R : Records) {
      ADD_FAILURE() << Kind << ": " << sim::AuditAccessName(R.Access) << " " << R.Object << " +" << R.Offset;
    }
  }
  // Each ran on the SMM stack, and used some of it.
  for (const char *Kind : {"GPI 0x25", "GPI 0x2C", "SW 0x78", "call ReadRam", "call SendCommand"}) {
    EXPECT_GT(P->Fw.StackDepth[Kind], 0u) << Kind;
  }
}

TEST(SmramAuditTest, ConfigurationBytesInOrdinaryMemoryShowExactlyTheRatioPolicysReads) {
  auto P = BootedImage([](auto &O) { O.ConfigMemory = MemoryKind::Ordinary; });
  P->Config(0xDF7) = 0x01;
  // The policy's bytes: enable, the three ratios, and the two 0xC8 values.
  const std::set<uint64_t> PolicyBytes = {0xDF7, 0xDFC, 0xDFD, 0xDFE, 0xD5C, 0xD5D};
  std::set<uint64_t> Seen;
  for (const auto &[Kind, Records] : PlayEverySmi(*P)) {
    for (const sim::AuditRecord &R : Records) {
      EXPECT_EQ(R.Object, "platform configuration bytes") << Kind;
      EXPECT_EQ(R.Access, AuditAccess::Read) << Kind;
      EXPECT_TRUE(PolicyBytes.count(R.Offset)) << Kind << " +" << R.Offset;
      Seen.insert(R.Offset);
    }
    const bool Policy = Kind == "event 0x26" || Kind == "event 0x27" || Kind == "event 0x40" || Kind == "event 0x48" ||
                        Kind == "event 0x49" || Kind == "event 0x4A" || Kind == "event 0x4C";
    EXPECT_EQ(!Records.empty(), Policy) << Kind;
  }
  EXPECT_EQ(Seen, PolicyBytes);
  // Event 0x26 reads its 0xC8 byte first, then the policy's switch.
  P.reset();
  P = BootedImage([](auto &O) { O.ConfigMemory = MemoryKind::Ordinary; });
  P->Config(0xDF7) = 0x01;
  P->EcEvent(0x26);
  ASSERT_GE(P->Fw.Audit.size(), 2u);
  EXPECT_EQ(P->Fw.Audit[0].Offset, 0xD5Cu);
  EXPECT_EQ(P->Fw.Audit[1].Offset, 0xDF7u);
}

TEST(SmramAuditTest, AuxEventProtocolInOrdinaryMemoryMakesEvents14To16Callouts) {
  auto P = BootedImage([](auto &O) { O.AuxMemory = MemoryKind::Ordinary; });
  for (const auto &[Kind, Records] : PlayEverySmi(*P)) {
    const bool Forwarded = Kind == "event 0x14" || Kind == "event 0x15" || Kind == "event 0x16";
    const auto Callouts = std::count_if(Records.begin(), Records.end(), [](const sim::AuditRecord &R) {
      return R.Access == AuditAccess::Callout && R.Object == "aux-event driver code";
    });
    EXPECT_EQ(Callouts, Forwarded ? 1 : 0) << Kind;
    for (const sim::AuditRecord &R : Records) {
      // Besides the call: the slot's pointer read from the interface.
      if (R.Access != AuditAccess::Callout) {
        EXPECT_EQ(R.Object, "aux-event protocol") << Kind;
        EXPECT_EQ(R.Access, AuditAccess::Read) << Kind;
      }
    }
  }
  EXPECT_EQ(P->Fw.AuxCalls.size(), 3u);
}

TEST(SmramAuditTest, TheLateVariableNotificationRunsSmramCodeOutsideSmm) {
  auto P = BootedImage([](auto &O) { O.Variable = sim::Arrival::Late; });
  EXPECT_TRUE(P->Fw.Audit.empty());
  P->Fw.InstallVariableService();
  ASSERT_EQ(P->Fw.Audit.size(), 1u);
  const sim::AuditRecord &R = P->Fw.Audit[0];
  EXPECT_EQ(R.Access, AuditAccess::SmramCodeOutsideSmm);
  EXPECT_EQ(R.Object, "SMRAM copy of the image");
  EXPECT_EQ(R.During, "boot services event dispatch");
  const loader::LinkMap Map(ECSMM_IMAGE_MAP);
  EXPECT_EQ(R.Offset, Map.Rva("VariableProtocolNotify"));
}

TEST(SmramAuditTest, AfterExitBootServicesEverySmiRunsAndTheNotificationNeverComes) {
  auto P = BootedImage([](auto &O) { O.Variable = sim::Arrival::Late; });
  P->Fw.ExitBootServices();
  P->Fw.InstallVariableService();
  EXPECT_EQ(P->Fw.NotificationsRun, 0u);
  for (const auto &[Kind, Records] : PlayEverySmi(*P)) {
    EXPECT_TRUE(Records.empty()) << Kind;
  }
  // Without the variable service the speaker setting is never stored.
  P->Ec.Presets.Ram[0x30] = 0x8B;
  P->EcEvent(0x43);
  EXPECT_TRUE(P->Fw.VariableCalls.empty());
}

TEST(SmramAuditTest, AfterExitBootServicesAnAccessToBootServicesMemoryIsRecordedAndTheRunGoesOn) {
  auto P = BootedImage();
  P->Fw.ExitBootServices();
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  // A caller hands the driver a buffer in the boot services table.
  auto *Buffer = reinterpret_cast<uint8_t *>(&P->Fw.BootServices);
  P->Fw.CallInSmm("call GetQueryEvent", Ec->GetQueryEvent, Ec, Buffer);
  ASSERT_FALSE(P->Fw.Audit.empty());
  EXPECT_EQ(P->Fw.Audit[0].Access, AuditAccess::Gone);
  EXPECT_EQ(P->Fw.Audit[0].Object, "boot services table");
  EXPECT_EQ(P->Fw.Audit[0].Offset, 0u);
  P->EcEvent(0x49);
  EXPECT_EQ(P->Fw.Audit.size(), 1u);
}

// A caller's pointer into the SMRAM copy's code or into the boot-services
// copy: the driver's write there is reported and has no effect.
TEST(SmramAuditTest, AWriteToTheSmramCodeOrFromSmmToTheBootCopyIsReportedAndUndone) {
  auto P = BootedImage();
  P->Ec.Presets.EventQueue.push_back(0x49);
  EC_SMM_PROTOCOL *Ec = P->Protocol();
  for (const char *Copy : {"SMRAM copy of the image", "boot-services copy of the image"}) {
    const auto &Objects = P->Fw.Memory.Objects();
    const auto It = std::find_if(Objects.begin(), Objects.end(), [&](const auto &O) { return O.Name == Copy; });
    ASSERT_NE(It, Objects.end());
    const loader::LinkMap Map(ECSMM_IMAGE_MAP);
    auto *Target = reinterpret_cast<uint8_t *>(It->Base + Map.Rva("EcSmmStartup"));
    P->Ec.Presets.EventQueue.assign({0x49});
    P->Fw.Audit.clear();
    const uint8_t Before = *Target;
    P->Fw.CallInSmm("call GetQueryEvent", Ec->GetQueryEvent, Ec, Target);
    ASSERT_EQ(P->Fw.Audit.size(), 1u) << Copy;
    EXPECT_EQ(P->Fw.Audit[0].Access, AuditAccess::Write) << Copy;
    EXPECT_TRUE(P->Fw.Audit[0].Refused) << Copy;
    EXPECT_EQ(P->Fw.Audit[0].Object, Copy);
    EXPECT_EQ(P->Fw.Audit[0].Offset, Map.Rva("EcSmmStartup")) << Copy;
    EXPECT_EQ(*Target, Before) << Copy;
  }
  // Both copies still run: the SMIs go on.
  P->EcEvent(0x49);
}

// The static bound from the compiler's frame sizes over the image's call
// graph (scripts/stack-bound), by SMI kind.
std::map<std::string, uint64_t> StaticBounds() {
  const std::string Command = std::string("python3 ") + ECSMM_SOURCE_DIR + "/scripts/stack-bound " + ECSMM_IMAGE_DIR +
                              " " + ECSMM_LLVM_OBJDUMP;
  std::unique_ptr<FILE, int (*)(FILE *)> Pipe(popen(Command.c_str(), "r"), pclose);
  std::map<std::string, uint64_t> Bounds;
  char Line[256];
  while (Pipe && std::fgets(Line, sizeof(Line), Pipe.get()) != nullptr) {
    std::string Text(Line);
    const size_t Tab = Text.find('\t');
    if (Tab != std::string::npos) {
      Bounds[Text.substr(0, Tab)] = std::stoull(Text.substr(Tab + 1));
    }
  }
  return Bounds;
}

// What the image may use of its SMM stack at most: half the default stack,
// the rest left to the SMM core and the services the driver calls.
constexpr uint64_t SmmStackLimit = 4096;

TEST(SmmStackTest, MeasuredDepthIsWithinTheStaticBoundWithinTheLimit) {
  const auto Bounds = StaticBounds();
  ASSERT_EQ(Bounds.size(), 18u) << "scripts/stack-bound gave no table";
  auto P = BootedImage();
  P->Config(0xDF7) = 0x01;
  PlayEverySmi(*P);
  ASSERT_FALSE(P->Fw.StackDepth.empty());
  for (const auto &[Kind, Depth] : P->Fw.StackDepth) {
    ASSERT_TRUE(Bounds.count(Kind)) << Kind;
    EXPECT_GT(Depth, 0u) << Kind;
    EXPECT_LE(Depth, Bounds.at(Kind)) << Kind;
  }
  for (const auto &[Kind, Bound] : Bounds) {
    if (Kind != "boot") {
      EXPECT_LE(Bound, SmmStackLimit) << Kind;
    }
  }
}

// The stack is the size set: the selected-block read (about 600 bytes)
// fits in 1024 and not in 512, where it reaches the guard page below.
TEST(SmmStackTest, TheStackHasTheSizeSetAndAGuardBelowIt) {
  {
    auto P = BootedImage([](auto &O) { O.SmmStackSize = 1024; });
    uint8_t Block[32];
    P->Fw.CallInSmm("call ReadSelectedBlock", P->Protocol()->ReadSelectedBlock, P->Protocol(), Block);
    EXPECT_GT(P->Fw.StackDepth["call ReadSelectedBlock"], 512u);
  }
  EXPECT_DEATH(
      {
        auto P = BootedImage([](auto &O) { O.SmmStackSize = 512; });
        uint8_t Block[32];
        P->Fw.CallInSmm("call ReadSelectedBlock", P->Protocol()->ReadSelectedBlock, P->Protocol(), Block);
      },
      "SMM stack overflow");
}

} // namespace
