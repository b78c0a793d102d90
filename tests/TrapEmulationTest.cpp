// The image runner's trap-and-emulate path, instruction by instruction:
// small pieces of machine code are mapped as an image copy and run, so each
// one faults and is emulated exactly as the image's own accessors are.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <optional>
#include <thread>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <x86intrin.h>

#include "PlatformSupport.h"
#include "fixture/Platform.h"
#include "loader/ImageTarget.h"
#include "loader/PeImage.h"
#include "loader/TrapEmulation.h"

namespace {

using test::PrintTo;

struct Regs {
  uint64_t Rax, Rdx, Rcx, R10;
  bool operator==(const Regs &) const = default;
};

void PrintTo(const Regs &R, std::ostream *Os) {
  *Os << std::hex << "{rax 0x" << R.Rax << ", rdx 0x" << R.Rdx << ", rcx 0x" << R.Rcx << ", r10 0x" << R.R10 << "}";
}

// Loads RAX, RDX, RCX and R10 from the Regs that RCX points to, runs the
// instruction under test, and stores the four back.
const std::vector<uint8_t> Prologue = {
    0x49, 0x89, 0xC9,       // mov %rcx, %r9
    0x49, 0x8B, 0x01,       // mov (%r9), %rax
    0x49, 0x8B, 0x51, 0x08, // mov 8(%r9), %rdx
    0x49, 0x8B, 0x49, 0x10, // mov 16(%r9), %rcx
    0x4D, 0x8B, 0x51, 0x18, // mov 24(%r9), %r10
};
const std::vector<uint8_t> Epilogue = {
    0x49, 0x89, 0x01,       // mov %rax, (%r9)
    0x49, 0x89, 0x51, 0x08, // mov %rdx, 8(%r9)
    0x49, 0x89, 0x49, 0x10, // mov %rcx, 16(%r9)
    0x4D, 0x89, 0x51, 0x18, // mov %r10, 24(%r9)
    0xC3,                   // ret
};

class Snippet {
public:
  explicit Snippet(const std::vector<uint8_t> &Instruction) {
    Page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto *Code = static_cast<uint8_t *>(Page);
    size_t N = 0;
    for (const auto *Part : {&Prologue, &Instruction, &Epilogue}) {
      std::memcpy(Code + N, Part->data(), Part->size());
      N += Part->size();
    }
    const loader::TrapCodeRange Range{reinterpret_cast<uintptr_t>(Page), 4096, PROT_READ};
    Slot = loader::TrapAddImage("test snippet", Range.Start, 4096, &Range, 1);
  }
  ~Snippet() {
    loader::TrapRemoveImage(Slot);
    munmap(Page, 4096);
  }
  Regs Run(Regs In) const {
    using FN = void(__attribute__((ms_abi)) *)(Regs *);
    reinterpret_cast<FN>(Page)(&In);
    return In;
  }

private:
  void *Page;
  unsigned Slot;
};

class TrapTest : public ::testing::Test {
protected:
  TrapTest() {
    loader::TrapInstall();
    sim::ActiveMachine() = &M;
  }
  ~TrapTest() override { sim::ActiveMachine() = nullptr; }
  sim::Machine M{2};
};

constexpr uint64_t Garbage = 0x1122334455667788;
constexpr uint64_t Window = 0xFF000000;

struct TrapCase {
  const char *Name;
  std::vector<uint8_t> Instruction;
  Regs In;
  std::function<void(sim::Machine &)> Setup;
  Regs Out;
  // The one access the machine saw, if the case makes one.
  std::optional<sim::Access> Seen;
};

class TrapCaseTest : public TrapTest, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(TrapCaseTest, EmulatesExactly) {
  const TrapCase &C = GetParam();
  if (C.Setup) {
    C.Setup(M);
  }
  const Snippet S(C.Instruction);
  EXPECT_EQ(S.Run(C.In), C.Out);
  if (C.Seen) {
    ASSERT_EQ(M.Trace.size(), 1u);
    const sim::Access &A = M.Trace[0];
    EXPECT_EQ(A.Via, C.Seen->Via);
    EXPECT_EQ(A.Dir, C.Seen->Dir);
    EXPECT_EQ(A.Width, C.Seen->Width);
    EXPECT_EQ(A.Cpu, C.Seen->Cpu);
    EXPECT_EQ(A.Address, C.Seen->Address);
    EXPECT_EQ(A.Value, C.Seen->Value);
  }
}

using sim::Direction;
using sim::Route;
auto Reads(uint16_t Port, uint32_t Value) {
  return [=](sim::Machine &M) { M.ScriptReads(Port, {Value}); };
}
sim::Access Io(Direction Dir, unsigned Width, uint64_t Port, uint64_t Value) {
  return {0, Route::CpuIo, Dir, static_cast<uint8_t>(Width), 0, Port, Value};
}
sim::Access Memory(Direction Dir, uint64_t Address, uint8_t Value) {
  return {0, Route::Memory, Dir, 1, 0, Address, Value};
}
auto WindowHolds(size_t Offset, uint8_t Value) {
  return [=](sim::Machine &M) { M.Window[Offset] = Value; };
}

INSTANTIATE_TEST_SUITE_P(
    Instructions, TrapCaseTest,
    ::testing::Values(
        // in: 8 and 16 bits merge into RAX, 32 bits zero-extend; DX gives the port.
        TrapCase{"InByteDx", {0xEC}, {Garbage, 0xFFFF0062, 0, 0}, Reads(0x62, 0xAB),
                 {0x11223344556677AB, 0xFFFF0062, 0, 0}, Io(Direction::Read, 1, 0x62, 0xAB)},
        TrapCase{"InWordDx", {0x66, 0xED}, {Garbage, 0x70, 0, 0}, Reads(0x70, 0xBEEF),
                 {0x112233445566BEEF, 0x70, 0, 0}, Io(Direction::Read, 2, 0x70, 0xBEEF)},
        TrapCase{"InDwordDx", {0xED}, {Garbage, 0x1808, 0, 0}, Reads(0x1808, 0x89ABCDEF),
                 {0x89ABCDEF, 0x1808, 0, 0}, Io(Direction::Read, 4, 0x1808, 0x89ABCDEF)},
        TrapCase{"InByteImmediate", {0xE4, 0x66}, {Garbage, 0, 0, 0}, Reads(0x66, 0x01),
                 {0x1122334455667701, 0, 0, 0}, Io(Direction::Read, 1, 0x66, 0x01)},
        TrapCase{"InDwordImmediate", {0xE5, 0x62}, {Garbage, 0, 0, 0}, Reads(0x62, 0xFEDCBA98),
                 {0xFEDCBA98, 0, 0, 0}, Io(Direction::Read, 4, 0x62, 0xFEDCBA98)},
        // out: only the operand's width of RAX leaves.
        TrapCase{"OutByteDx", {0xEE}, {Garbage, 0x80, 0, 0}, nullptr, {Garbage, 0x80, 0, 0},
                 Io(Direction::Write, 1, 0x80, 0x88)},
        TrapCase{"OutWordDx", {0x66, 0xEF}, {Garbage, 0x70, 0, 0}, nullptr, {Garbage, 0x70, 0, 0},
                 Io(Direction::Write, 2, 0x70, 0x7788)},
        TrapCase{"OutDwordImmediate", {0xE7, 0x80}, {Garbage, 0, 0, 0}, nullptr, {Garbage, 0, 0, 0},
                 Io(Direction::Write, 4, 0x80, 0x55667788)},
        // rdmsr and rdtsc fill EDX:EAX, clearing both upper halves; ECX alone is the index.
        TrapCase{"Rdmsr", {0x0F, 0x32}, {~0ull, ~0ull, 0xFFFFFFFF00000199, 0},
                 [](sim::Machine &M) { M.Msr(0, 0x199) = 0xAABBCCDD00112233; },
                 {0x00112233, 0xAABBCCDD, 0xFFFFFFFF00000199, 0},
                 sim::Access{0, Route::Msr, Direction::Read, 8, 0, 0x199, 0xAABBCCDD00112233}},
        TrapCase{"Wrmsr", {0x0F, 0x30}, {0xFFFFFFFF00112233, 0xFFFFFFFFAABBCCDD, 0x199, 0}, nullptr,
                 {0xFFFFFFFF00112233, 0xFFFFFFFFAABBCCDD, 0x199, 0},
                 sim::Access{0, Route::Msr, Direction::Write, 8, 0, 0x199, 0xAABBCCDD00112233}},
        TrapCase{"Rdtsc", {0x0F, 0x31}, {~0ull, ~0ull, 0, 0},
                 [](sim::Machine &M) { M.ScriptedTsc = {0x8877665544332211}; }, {0x44332211, 0x88776655, 0, 0},
                 sim::Access{0, Route::Tsc, Direction::Read, 8, 0, 0, 0x8877665544332211}},
        // Window loads: a byte merges (AL or AH), movzx and movsx extend.
        TrapCase{"LoadAl", {0x8A, 0x02}, {Garbage, Window + 0x10, 0, 0}, WindowHolds(0x10, 0xC3),
                 {0x11223344556677C3, Window + 0x10, 0, 0}, Memory(Direction::Read, Window + 0x10, 0xC3)},
        TrapCase{"LoadAh", {0x8A, 0x22}, {Garbage, Window, 0, 0}, WindowHolds(0, 0xC3),
                 {0x112233445566C388, Window, 0, 0}, Memory(Direction::Read, Window, 0xC3)},
        TrapCase{"LoadZeroExtended", {0x0F, 0xB6, 0x02}, {Garbage, Window + 0x3A0, 0, 0}, WindowHolds(0x3A0, 0x80),
                 {0x80, Window + 0x3A0, 0, 0}, Memory(Direction::Read, Window + 0x3A0, 0x80)},
        TrapCase{"LoadSignExtended64", {0x48, 0x0F, 0xBE, 0x02}, {Garbage, Window, 0, 0}, WindowHolds(0, 0x80),
                 {0xFFFFFFFFFFFFFF80, Window, 0, 0}, Memory(Direction::Read, Window, 0x80)},
        TrapCase{"LoadZeroExtended16Displacement", {0x66, 0x0F, 0xB6, 0x42, 0x03}, {Garbage, Window, 0, 0},
                 WindowHolds(3, 0x7F), {0x112233445566007F, Window, 0, 0}, Memory(Direction::Read, Window + 3, 0x7F)},
        TrapCase{"LoadR10bIndexed", {0x44, 0x8A, 0x14, 0x0A}, {0, Window, 0x20, Garbage}, WindowHolds(0x20, 0x01),
                 {0, Window, 0x20, 0x1122334455667701}, Memory(Direction::Read, Window + 0x20, 0x01)},
        // Window stores: from AH, from R10B, and an immediate.
        TrapCase{"StoreAh", {0x88, 0x22}, {Garbage, Window + 5, 0, 0}, nullptr, {Garbage, Window + 5, 0, 0},
                 Memory(Direction::Write, Window + 5, 0x77)},
        TrapCase{"StoreR10b", {0x44, 0x88, 0x52, 0x10}, {0, Window, 0, Garbage}, nullptr, {0, Window, 0, Garbage},
                 Memory(Direction::Write, Window + 0x10, 0x88)},
        TrapCase{"StoreImmediate", {0xC6, 0x42, 0x01, 0x5A}, {0, Window, 0, 0}, nullptr, {0, Window, 0, 0},
                 Memory(Direction::Write, Window + 1, 0x5A)},
        // The flags survive the trap: stc; in %dx,%al; sbb %r10,%r10 leaves R10 all ones.
        TrapCase{"FlagsSurvive", {0xF9, 0xEC, 0x4D, 0x19, 0xD2}, {0, 0x62, 0, 0}, Reads(0x62, 0),
                 {0, 0x62, 0, ~0ull}, std::nullopt}),
    test::CaseName());

TEST_F(TrapTest, MsrsAreThoseOfTheCpuThatRuns) {
  M.CurrentCpu = 1;
  M.Msr(1, 0x199) = 0x1234;
  const Snippet S({0x0F, 0x32});
  EXPECT_EQ(S.Run({0, 0, 0x199, 0}).Rax, 0x1234u);
  EXPECT_EQ(M.Trace.at(0).Cpu, 1u);
}

int TscSetting() {
  int Setting = 0;
  prctl(PR_GET_TSC, &Setting);
  return Setting;
}

TEST_F(TrapTest, TscTrapsWhileTheImageRunsAndTheHostsOwnReadStillWorks) {
  M.ScriptedTsc = {7, 8};
  const Snippet S({0x0F, 0x31});
  EXPECT_EQ(S.Run({}).Rax, 7u);
  EXPECT_EQ(TscSetting(), PR_TSC_SIGSEGV);
  // The host reads the real TSC (as its vDSO clock does), and the image is
  // entered again.
  const uint64_t Before = __rdtsc();
  EXPECT_EQ(TscSetting(), PR_TSC_ENABLE);
  EXPECT_EQ(S.Run({}).Rax, 8u);
  EXPECT_GT(__rdtsc(), Before);
  EXPECT_EQ(M.TscReads, 2u);
}

// The image calls a host service that reads the host's clock, and the
// service returns into the image, whose next rdtsc must still be emulated:
// push %r9; sub $32,%rsp; call *%r10; add $32,%rsp; pop %r9; rdtsc.
int SettingInService;
__attribute__((ms_abi)) void HostServiceReadingTheClock() {
  volatile uint64_t Now = __rdtsc();
  (void)Now;
  SettingInService = TscSetting();
}

TEST_F(TrapTest, ImageResumedByAHostServiceStillTrapsTheTsc) {
  M.ScriptedTsc = {0x42};
  const Snippet S({0x41, 0x51, 0x48, 0x83, 0xEC, 0x20, 0x41, 0xFF, 0xD2, 0x48, 0x83, 0xC4, 0x20, 0x41, 0x59, 0x0F, 0x31});
  const Regs Out = S.Run({0, 0, 0, reinterpret_cast<uint64_t>(&HostServiceReadingTheClock)});
  EXPECT_EQ(SettingInService, PR_TSC_ENABLE);
  EXPECT_EQ(Out.Rax, 0x42u);
  EXPECT_EQ(M.TscReads, 1u);
}

// A thread started while the image's TSC traps inherits the trap. Its clock
// read must work, and must not touch the mode of the thread that runs the
// image: here it reads its clock after that thread is back in host mode,
// then while the image is entered again.
std::thread *StartedInService;
std::atomic<int> ThreadStep;
int SettingOfTheThread;
__attribute__((ms_abi)) void HostServiceStartingAThread() {
  StartedInService = new std::thread([] {
    while (ThreadStep.load() == 0) {
    }
    volatile uint64_t Now = __rdtsc();
    (void)Now;
    SettingOfTheThread = TscSetting();
    ThreadStep.store(2);
  });
}

TEST_F(TrapTest, ThreadStartedWhileTheTscTrapsHasItsOwnClock) {
  M.ScriptedTsc = {0x42, 0x43};
  ThreadStep.store(0);
  const Snippet S({0x41, 0x51, 0x48, 0x83, 0xEC, 0x20, 0x41, 0xFF, 0xD2, 0x48, 0x83, 0xC4, 0x20, 0x41, 0x59, 0x0F, 0x31});
  EXPECT_EQ(S.Run({0, 0, 0, reinterpret_cast<uint64_t>(&HostServiceStartingAThread)}).Rax, 0x42u);
  const uint64_t Before = __rdtsc();
  ThreadStep.store(1);
  while (ThreadStep.load() != 2) {
  }
  StartedInService->join();
  delete StartedInService;
  EXPECT_EQ(SettingOfTheThread, PR_TSC_ENABLE);
  EXPECT_EQ(TscSetting(), PR_TSC_ENABLE);
  EXPECT_GT(__rdtsc(), Before);
  EXPECT_EQ(S.Run({0, 0, 0, reinterpret_cast<uint64_t>(&HostServiceReadingTheClock)}).Rax, 0x43u);
  EXPECT_EQ(M.TscReads, 2u);
}

using TrapDeathTest = TrapTest;

TEST_F(TrapDeathTest, UnknownPrivilegedInstructionIsReportedWithItsOffset) {
  const Snippet Hlt({0xF4});
  EXPECT_DEATH(Hlt.Run({}), "privileged instruction the runner does not emulate \\[f4 49 89 01 .*\\] at image "
                            "offset 0x12 \\(test snippet\\)");
  const Snippet Rdpmc({0x0F, 0x33});
  EXPECT_DEATH(Rdpmc.Run({}), "does not emulate \\[0f 33 .*\\] at image offset 0x12");
}

TEST_F(TrapDeathTest, OtherFaultsInTheImageAreReported) {
  const Snippet Load({0x8A, 0x02});
  EXPECT_DEATH(Load.Run({0, 0x10, 0, 0}), "memory fault on address 0x10 by \\[8a 02 .*\\] at image offset 0x12");
  const Snippet Ud2({0x0F, 0x0B});
  EXPECT_DEATH(Ud2.Run({}), "faulting instruction \\[0f 0b .*\\] at image offset 0x12 \\(test snippet\\), signal 4");
  const Snippet Int3({0xCC});
  EXPECT_DEATH(Int3.Run({}), "faulting instruction \\[cc 49 .*\\] at image offset 0x12 \\(test snippet\\), signal 5");
}

TEST_F(TrapDeathTest, PrivilegedInstructionOutsideTheImageIsReported) {
  EXPECT_DEATH(__asm__ __volatile__("inb %%dx, %%al" : : "d"(0x62) : "rax"), "fault outside the image.* \\[ec ");
}

// The image file must be a relocatable x86-64 EFI image without imports.
struct RefusedCase {
  const char *Name;
  std::function<void(std::vector<uint8_t> &, uint32_t Pe)> Damage;
  const char *Reason;
};

class RefusedImageTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedImageTest, NamesTheFileAndTheReason) {
  const RefusedCase &C = GetParam();
  std::vector<uint8_t> File = loader::ReadFile(ECSMM_IMAGE_PATH);
  ASSERT_GT(File.size(), 0x200u);
  uint32_t Pe = 0;
  std::memcpy(&Pe, File.data() + 0x3C, 4);
  C.Damage(File, Pe);
  const std::string Path = ::testing::TempDir() + "damaged-" + C.Name + ".efi";
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(File.data()), File.size());
  try {
    loader::MakeImageTarget(Path);
    ADD_FAILURE() << "the damaged image was taken";
  } catch (const std::runtime_error &E) {
    EXPECT_NE(std::string(E.what()).find(Path + ": "), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find(C.Reason), std::string::npos) << E.what();
  }
}

// Offsets in the PE32+ headers: COFF header at Pe + 4, optional header at Pe + 24.
void Put16(std::vector<uint8_t> &F, size_t At, uint16_t V) { std::memcpy(F.data() + At, &V, 2); }
void Put32(std::vector<uint8_t> &F, size_t At, uint32_t V) { std::memcpy(F.data() + At, &V, 4); }

INSTANTIATE_TEST_SUITE_P(
    Damages, RefusedImageTest,
    ::testing::Values(
        RefusedCase{"NotX64", [](auto &F, uint32_t Pe) { Put16(F, Pe + 4, 0x014C); }, "not an x86-64 image"},
        RefusedCase{"NotEfi", [](auto &F, uint32_t Pe) { Put16(F, Pe + 24 + 68, 3); }, "not an EFI image"},
        RefusedCase{"RelocationsStripped",
                    [](auto &F, uint32_t Pe) {
                      uint16_t Flags;
                      std::memcpy(&Flags, F.data() + Pe + 22, 2);
                      Put16(F, Pe + 22, Flags | 1);
                    },
                    "not relocatable"},
        RefusedCase{"Imports", [](auto &F, uint32_t Pe) { Put32(F, Pe + 24 + 112 + 8 + 4, 40); }, "imports"},
        RefusedCase{"NotPe", [](auto &F, uint32_t) { F[0] = 'X'; }, "no MZ header"}),
    test::CaseName());

} // namespace
