#include "TrapEmulation.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include "InstructionDecoder.h"
#include "sim/Machine.h"

// The registers of the interrupted image, as the trampoline restores them.
// The offsets are spelled out in its assembly.
static_assert(offsetof(loader::TrapRegisters, Gpr) == 0);
static_assert(offsetof(loader::TrapRegisters, Rip) == 128);
static_assert(offsetof(loader::TrapRegisters, Rflags) == 136);

extern "C" {
__attribute__((visibility("hidden"))) loader::TrapRegisters LoaderTrapFrame;
alignas(16) __attribute__((visibility("hidden"))) uint8_t LoaderFxArea[512];
__attribute__((visibility("hidden"), used)) void LoaderEmulateTrap();
__attribute__((visibility("hidden"))) void LoaderTrampoline();
}

// Entered, instead of the faulting instruction, on the emulation stack with
// the image's FP state live. Saves that state, emulates, and resumes the
// image with all of its registers and flags, after the instruction. The
// two pushes land below the image's stack pointer, which the Microsoft x64
// convention leaves free (it has no red zone).
asm(R"(
    .text
    .p2align 4
    .globl LoaderTrampoline
    .hidden LoaderTrampoline
    .type LoaderTrampoline, @function
LoaderTrampoline:
    andq $-16, %rsp
    fxsave64 LoaderFxArea(%rip)
    cld
    call LoaderEmulateTrap
    fxrstor64 LoaderFxArea(%rip)
    movq LoaderTrapFrame+32(%rip), %rsp
    pushq LoaderTrapFrame+128(%rip)
    pushq LoaderTrapFrame+136(%rip)
    movq LoaderTrapFrame+0(%rip), %rax
    movq LoaderTrapFrame+8(%rip), %rcx
    movq LoaderTrapFrame+16(%rip), %rdx
    movq LoaderTrapFrame+24(%rip), %rbx
    movq LoaderTrapFrame+40(%rip), %rbp
    movq LoaderTrapFrame+48(%rip), %rsi
    movq LoaderTrapFrame+56(%rip), %rdi
    movq LoaderTrapFrame+64(%rip), %r8
    movq LoaderTrapFrame+72(%rip), %r9
    movq LoaderTrapFrame+80(%rip), %r10
    movq LoaderTrapFrame+88(%rip), %r11
    movq LoaderTrapFrame+96(%rip), %r12
    movq LoaderTrapFrame+104(%rip), %r13
    movq LoaderTrapFrame+112(%rip), %r14
    movq LoaderTrapFrame+120(%rip), %r15
    popfq
    ret
    .size LoaderTrampoline, .-LoaderTrampoline
)");

namespace loader {

namespace {

struct ImageCopy {
  bool Used;
  const char *Name;
  uintptr_t Base;
  size_t Size;
  TrapCodeRange Code[TrapMaxCodeRanges];
  unsigned CodeCount;
  bool Locked;
};

struct PendingTrap {
  DecodedInstruction Instruction;
  uint64_t Address; // the window byte of a memory access
  const ImageCopy *Copy;
  void (*Work)(TrapRegisters &); // instead of an emulation
};

// State the handler touches: fixed size, never allocated.
ImageCopy Copies[TrapMaxImages];
PendingTrap Pending;
volatile sig_atomic_t ImageMode = 0;
// The thread that entered image mode. The code ranges' protection is the
// process's, the TSC setting each thread's own (and inherited by the threads
// it starts): only this thread may switch the mode, and a trapping clock read
// on any other thread is that thread's alone to undo.
volatile pid_t ImageThread = 0;
// The EC model runs here, OpenSSL's check of the key agreement included.
alignas(16) uint8_t EmulationStack[1024 * 1024];
bool Installed = false;
TrapFaultHook FaultHook = nullptr;
// Signals are taken here, not on whatever stack the image runs on (the SMM
// stack is small and measured).
alignas(16) uint8_t SignalStack[64 * 1024];

constexpr int SavedRegister[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                   REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

const ImageCopy *CopyHolding(uintptr_t Address) {
  for (const ImageCopy &C : Copies) {
    if (C.Used && Address >= C.Base && Address - C.Base < C.Size) {
      return &C;
    }
  }
  return nullptr;
}

bool InWindow(uintptr_t Address) { return Address >= sim::WindowBase && Address - sim::WindowBase < sim::WindowSize; }

bool Protect(const ImageCopy &C, bool Executable) {
  bool Done = true;
  for (unsigned I = 0; I < C.CodeCount; I++) {
    const TrapCodeRange &R = C.Code[I];
    const int Protection = C.Locked ? PROT_NONE : R.Protection | (Executable ? PROT_EXEC : 0);
    Done = mprotect(reinterpret_cast<void *>(R.Start), R.Size, Protection) == 0 && Done;
  }
  return Done;
}

bool SetMode(bool Image) {
  bool Done = true;
  for (const ImageCopy &C : Copies) {
    if (C.Used) {
      Done = Protect(C, Image) && Done;
    }
  }
  Done = prctl(PR_SET_TSC, Image ? PR_TSC_SIGSEGV : PR_TSC_ENABLE, 0, 0, 0) == 0 && Done;
  ImageThread = Image ? gettid() : 0;
  ImageMode = Image ? 1 : 0;
  return Done;
}

// Diagnostics, formatted without the C library's buffered I/O.
struct Message {
  char Text[512];
  size_t Length = 0;
  void Add(const char *S) {
    while (*S != '\0' && Length < sizeof(Text) - 1) {
      Text[Length++] = *S++;
    }
  }
  void Hex(uint64_t Value, unsigned MinDigits = 1) {
    char Digits[16];
    unsigned N = 0;
    do {
      Digits[N++] = "0123456789abcdef"[Value & 15];
      Value >>= 4;
    } while (Value != 0 || N < MinDigits);
    while (N > 0 && Length < sizeof(Text) - 1) {
      Text[Length++] = Digits[--N];
    }
  }
};

[[noreturn]] void Die(Message &M) {
  M.Add("\n");
  ssize_t Ignored = write(STDERR_FILENO, M.Text, M.Length);
  (void)Ignored;
  if (ImageMode) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  }
  signal(SIGABRT, SIG_DFL);
  abort();
}

void AddLocation(Message &M, const ImageCopy &C, uintptr_t Rip) {
  M.Add(" at image offset 0x");
  M.Hex(Rip - C.Base);
  M.Add(" (");
  M.Add(C.Name);
  M.Add(")");
}

void AddBytes(Message &M, const ImageCopy &C, uintptr_t Rip) {
  const size_t Available = C.Base + C.Size - Rip;
  const auto *Code = reinterpret_cast<const uint8_t *>(Rip);
  for (size_t I = 0; I < 8 && I < Available; I++) {
    M.Add(I == 0 ? "" : " ");
    M.Hex(Code[I], 2);
  }
}

[[noreturn]] void DieInImage(const char *What, const ImageCopy &C, uintptr_t Rip, int Signal) {
  Message M;
  M.Add("EcSmm.efi: ");
  M.Add(What);
  M.Add(" [");
  AddBytes(M, C, Rip);
  M.Add("]");
  AddLocation(M, C, Rip);
  M.Add(", signal ");
  M.Hex(static_cast<uint64_t>(Signal));
  Die(M);
}

[[noreturn]] void DieOutsideImage(int Signal, const siginfo_t *Info, uintptr_t Rip) {
  Message M;
  M.Add("image runner: fault outside the image: signal ");
  M.Hex(static_cast<uint64_t>(Signal));
  M.Add(" code ");
  M.Hex(static_cast<uint64_t>(static_cast<uint32_t>(Info->si_code)));
  M.Add(" at rip 0x");
  M.Hex(Rip);
  // A protection fault means the instruction was fetched, so its page is
  // there to read; nothing past that page is touched.
  if (Info->si_code == SI_KERNEL) {
    M.Add(" [");
    const auto *Code = reinterpret_cast<const uint8_t *>(Rip);
    const size_t InPage = 4096 - (Rip & 4095);
    for (size_t I = 0; I < 8 && I < InPage; I++) {
      M.Add(I == 0 ? "" : " ");
      M.Hex(Code[I], 2);
    }
    M.Add("]");
  }
  M.Add(", address 0x");
  M.Hex(reinterpret_cast<uintptr_t>(Info->si_addr));
  Die(M);
}

bool IsTscRead(uintptr_t Rip) {
  const auto *Code = reinterpret_cast<const uint8_t *>(Rip);
  if (Code[0] != 0x0F) {
    return false;
  }
  return Code[1] == 0x31 || (Code[1] == 0x01 && Code[2] == 0xF9); // rdtsc, rdtscp
}

void Redirect(ucontext_t *Context, const PendingTrap &Trap) {
  greg_t *G = Context->uc_mcontext.gregs;
  for (unsigned I = 0; I < 16; I++) {
    LoaderTrapFrame.Gpr[I] = static_cast<uint64_t>(G[SavedRegister[I]]);
  }
  LoaderTrapFrame.Rip = static_cast<uint64_t>(G[REG_RIP]);
  LoaderTrapFrame.Rflags = static_cast<uint64_t>(G[REG_EFL]);
  Pending = Trap;
  G[REG_RSP] = reinterpret_cast<greg_t>(EmulationStack + sizeof(EmulationStack));
  G[REG_RIP] = reinterpret_cast<greg_t>(&LoaderTrampoline);
}

void OnFault(int Signal, siginfo_t *Info, void *Raw) {
  auto *Context = static_cast<ucontext_t *>(Raw);
  const auto Rip = static_cast<uintptr_t>(Context->uc_mcontext.gregs[REG_RIP]);
  const auto Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  if (FaultHook != nullptr && FaultHook(Signal, Info, Context)) {
    return;
  }
  const ImageCopy *Copy = CopyHolding(Rip);
  const bool TscTrap = Copy == nullptr && Signal == SIGSEGV && Info->si_code == SI_KERNEL && IsTscRead(Rip);

  if (ImageMode && gettid() != ImageThread) {
    // A thread started while its creator's TSC trapped inherited the trap:
    // its clock works again, and the image's mode stays as it is.
    if (TscTrap) {
      prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
      return;
    }
    if (Copy != nullptr) {
      Message M;
      M.Add("image runner: a second thread ran the image");
      AddLocation(M, *Copy, Rip);
      Die(M);
    }
    signal(Signal, SIG_DFL);
    return;
  }
  if (Copy == nullptr) {
    // The host reads its clock while the TSC traps: back to host mode, and
    // the read runs again. Outside image mode, only an inherited trap.
    if (TscTrap && !ImageMode) {
      prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
      return;
    }
    if (TscTrap) {
      if (!SetMode(false)) {
        Message M;
        M.Add("image runner: cannot switch back to host mode");
        Die(M);
      }
      return;
    }
    if (Signal != SIGSEGV) {
      signal(Signal, SIG_DFL);
      raise(Signal);
      return;
    }
    DieOutsideImage(Signal, Info, Rip);
  }

  if (Signal != SIGSEGV) {
    // int3 reports the address after itself.
    DieInImage("faulting instruction", *Copy, Signal == SIGTRAP && Info->si_code == SI_KERNEL ? Rip - 1 : Rip, Signal);
  }
  // A jump into the image while its code is not executable.
  if (Info->si_code == SEGV_ACCERR && Address == Rip && !ImageMode) {
    if (!SetMode(true)) {
      Message M;
      M.Add("image runner: cannot switch to image mode");
      AddLocation(M, *Copy, Rip);
      Die(M);
    }
    return;
  }
  const size_t Available = Copy->Base + Copy->Size - Rip;
  const auto *Code = reinterpret_cast<const uint8_t *>(Rip);
  PendingTrap Trap{};
  Trap.Copy = Copy;
  if (Info->si_code == SI_KERNEL) {
    if (!DecodePrivileged(Code, Available, &Trap.Instruction)) {
      DieInImage("privileged instruction the runner does not emulate", *Copy, Rip, Signal);
    }
    Redirect(Context, Trap);
    return;
  }
  if (Info->si_code == SEGV_ACCERR && InWindow(Address)) {
    if (!DecodeMemoryAccess(Code, Available, &Trap.Instruction)) {
      DieInImage("window access the runner does not emulate", *Copy, Rip, Signal);
    }
    Trap.Address = Address;
    Redirect(Context, Trap);
    return;
  }
  Message M;
  M.Add("EcSmm.efi: memory fault on address 0x");
  M.Hex(Address);
  M.Add(" by [");
  AddBytes(M, *Copy, Rip);
  M.Add("]");
  AddLocation(M, *Copy, Rip);
  Die(M);
}

uint64_t Low32(uint64_t Value) { return Value & 0xFFFFFFFF; }

void Emulate(const PendingTrap &Trap, TrapRegisters &F, sim::Machine &M) {
  const DecodedInstruction &D = Trap.Instruction;
  uint64_t *Gpr = F.Gpr;
  switch (D.Op) {
  case TrapOp::PortIn:
  case TrapOp::PortOut: {
    const auto Port = static_cast<uint16_t>(D.PortInDx ? Gpr[Rdx] : D.ImmediatePort);
    if (D.Op == TrapOp::PortIn) {
      Gpr[Rax] = MergeRegister(Gpr[Rax], M.PortRead(sim::Route::CpuIo, Port, D.Width), D.Width, false);
    } else {
      const uint64_t Mask = D.Width == 4 ? 0xFFFFFFFF : D.Width == 2 ? 0xFFFF : 0xFF;
      M.PortWrite(sim::Route::CpuIo, Port, D.Width, static_cast<uint32_t>(Gpr[Rax] & Mask));
    }
    break;
  }
  case TrapOp::ReadMsr:
  case TrapOp::ReadTsc: {
    const uint64_t Value = D.Op == TrapOp::ReadMsr ? M.ReadMsr(static_cast<uint32_t>(Gpr[Rcx])) : M.ReadTsc();
    Gpr[Rax] = Low32(Value);
    Gpr[Rdx] = Value >> 32;
    break;
  }
  case TrapOp::WriteMsr:
    M.WriteMsr(static_cast<uint32_t>(Gpr[Rcx]), (Low32(Gpr[Rdx]) << 32) | Low32(Gpr[Rax]));
    break;
  case TrapOp::MemoryLoad: {
    uint64_t Value = M.MemoryRead8(Trap.Address);
    if (D.Ext == Extend::Sign) {
      Value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(Value)));
    }
    Gpr[D.Register] = MergeRegister(Gpr[D.Register], Value, D.Width, D.HighByte);
    break;
  }
  case TrapOp::MemoryStore: {
    const uint64_t Source = Gpr[D.Register] >> (D.HighByte ? 8 : 0);
    M.MemoryWrite8(Trap.Address, static_cast<uint8_t>(D.StoresImmediate ? D.Immediate : Source));
    break;
  }
  }
  F.Rip += D.Length;
}

} // namespace

void TrapInstall() {
  if (Installed) {
    return;
  }
  // The page stays inaccessible: every access of the image faults and goes
  // to the machine's window, traced as the host build's accesses are.
  void *Window = mmap(reinterpret_cast<void *>(sim::WindowBase), sim::WindowSize, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Window != reinterpret_cast<void *>(sim::WindowBase)) {
    const std::string Reason = Window == MAP_FAILED ? std::strerror(errno) : "mapped elsewhere";
    if (Window != MAP_FAILED) {
      munmap(Window, sim::WindowSize);
    }
    throw std::runtime_error("cannot reserve the EC window page at 0xFF000000 (" + Reason +
                             "); under AddressSanitizer, whose shadow covers it, the image cannot run");
  }
  // Without a TSC that traps, the image would read the host's counter.
  if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0 || prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0) != 0) {
    throw std::runtime_error(std::string("cannot make rdtsc fault (prctl PR_SET_TSC: ") + std::strerror(errno) + ")");
  }
  stack_t Alternate{};
  Alternate.ss_sp = SignalStack;
  Alternate.ss_size = sizeof(SignalStack);
  if (sigaltstack(&Alternate, nullptr) != 0) {
    throw std::runtime_error(std::string("cannot set the signal stack: ") + std::strerror(errno));
  }
  struct sigaction Action {};
  Action.sa_sigaction = OnFault;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&Action.sa_mask);
  for (int Signal : {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP}) {
    sigaction(Signal, &Action, nullptr);
  }
  Installed = true;
}

unsigned TrapAddImage(const char *Name, uintptr_t Base, size_t Size, const TrapCodeRange *Code, unsigned CodeCount) {
  if (CodeCount > TrapMaxCodeRanges) {
    throw std::runtime_error("the image has more code sections than the runner keeps");
  }
  for (unsigned Slot = 0; Slot < TrapMaxImages; Slot++) {
    ImageCopy &C = Copies[Slot];
    if (!C.Used) {
      C.Name = Name;
      C.Base = Base;
      C.Size = Size;
      std::copy(Code, Code + CodeCount, C.Code);
      C.CodeCount = CodeCount;
      C.Locked = false;
      if (!Protect(C, ImageMode != 0)) {
        throw std::runtime_error(std::string("cannot protect the image's code: ") + std::strerror(errno));
      }
      C.Used = true;
      return Slot;
    }
  }
  throw std::runtime_error("too many image copies mapped at once");
}

void TrapLockImage(unsigned Slot, bool Locked) {
  Copies[Slot].Locked = Locked;
  Protect(Copies[Slot], ImageMode != 0);
}

void TrapSetFaultHook(TrapFaultHook Hook) { FaultHook = Hook; }

void TrapRedirectToWork(ucontext_t *Context, void (*Work)(TrapRegisters &Registers)) {
  PendingTrap Trap{};
  Trap.Work = Work;
  Redirect(Context, Trap);
}

void TrapRemoveImage(unsigned Slot) {
  Copies[Slot].Used = false;
  bool Any = false;
  for (const ImageCopy &C : Copies) {
    Any = Any || C.Used;
  }
  if (!Any && ImageMode) {
    SetMode(false);
  }
}

} // namespace loader

using loader::Pending;

void LoaderEmulateTrap() {
  try {
    if (sim::ActiveMachine() == nullptr) {
      throw std::logic_error("no simulated machine is active");
    }
    if (Pending.Work != nullptr) {
      Pending.Work(LoaderTrapFrame);
    } else {
      loader::Emulate(Pending, LoaderTrapFrame, *sim::ActiveMachine());
    }
  } catch (const std::exception &E) {
    loader::Message M;
    M.Add("image runner: emulating the instruction");
    if (Pending.Copy != nullptr) {
      loader::AddLocation(M, *Pending.Copy, LoaderTrapFrame.Rip);
    }
    M.Add(" failed: ");
    M.Add(E.what());
    loader::Die(M);
  }
}
