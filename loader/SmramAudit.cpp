/*
 * Runs driver code on a private, pattern-filled stack while ordinary memory is closed with page
 * protections, and turns the resulting page faults into audit records. Call seals memory, switches
 * stacks through LoaderCallOnStack, unseals, and measures how much of the pattern was overwritten.
 * In between, OnAuditFault notes each fault in fixed arrays, opens the page for a single
 * instruction and closes it at the following trap. Records become firmware entries later, in
 * Flush, which runs outside the signal handler. The tables and the current audit are process-wide,
 * so one outermost run at a time may use them.
 */
#include "SmramAudit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "TrapEmulation.h"

extern "C" {
// Where host code runs when the driver calls a service from its SMM stack;
// 0 while host code runs anyway.
__attribute__((visibility("hidden"))) uintptr_t LoaderHostStackTop;
// Clears LoaderHostStackTop while the service runs, so a service that itself goes through the gate
// takes the plain jump and does not restart at the same host stack top.
__attribute__((visibility("hidden"))) void LoaderServiceGate();
// Calls Function (Microsoft x64) with six arguments on the stack ending at
// Top, host code reached from there running at the caller's stack.
__attribute__((visibility("hidden"))) uint64_t LoaderCallOnStack(const void *Function, const uint64_t *Arguments,
                                                                 uintptr_t Top);
}

// The gate: r11 holds the service. Its stack arguments (at most six in all)
// are copied to the host stack, the service runs there, and the driver's
// stack pointer comes back. Only rax (the result) and scratch registers
// change.
asm(R"(
    .text
    .p2align 4
    .globl LoaderServiceGate
    .hidden LoaderServiceGate
    .type LoaderServiceGate, @function
LoaderServiceGate:
    movq LoaderHostStackTop(%rip), %r10
    testq %r10, %r10
    jnz 1f
    jmpq *%r11
1:
    movq %rsp, %rax
    leaq -0x70(%r10), %rsp
    movq %rax, 0x60(%rsp)
    movq %r10, 0x68(%rsp)
    movq $0, LoaderHostStackTop(%rip)
    movq 0x28(%rax), %r10
    movq %r10, 0x20(%rsp)
    movq 0x30(%rax), %r10
    movq %r10, 0x28(%rsp)
    callq *%r11
    movq 0x68(%rsp), %r10
    movq %r10, LoaderHostStackTop(%rip)
    movq 0x60(%rsp), %rsp
    retq
    .size LoaderServiceGate, .-LoaderServiceGate

    .p2align 4
    .globl LoaderCallOnStack
    .hidden LoaderCallOnStack
    .type LoaderCallOnStack, @function
LoaderCallOnStack:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    leaq -64(%rsp), %rax
    andq $-16, %rax
    movq %rax, LoaderHostStackTop(%rip)
    movq %rdi, %rbx
    movq %rsi, %r12
    movq %rdx, %rsp
    andq $-16, %rsp
    subq $0x30, %rsp
    movq 32(%r12), %rax
    movq %rax, 0x20(%rsp)
    movq 40(%r12), %rax
    movq %rax, 0x28(%rsp)
    movq 0(%r12), %rcx
    movq 8(%r12), %rdx
    movq 16(%r12), %r8
    movq 24(%r12), %r9
    callq *%rbx
    movq $0, LoaderHostStackTop(%rip)
    leaq -16(%rbp), %rsp
    popq %r12
    popq %rbx
    popq %rbp
    retq
    .size LoaderCallOnStack, .-LoaderCallOnStack
)");

namespace loader {

namespace {

constexpr size_t Page = 4096;
constexpr uint8_t StackPattern = 0x5A;
// The x86 single-step flag in RFLAGS: the processor raises a debug trap after the next instruction
// completes.
constexpr uint64_t TrapFlag = 0x100;
// Bits of the x86 page-fault error code, which the kernel passes on in REG_ERR.
constexpr uint64_t FaultWrite = 0x2;
constexpr uint64_t FaultFetch = 0x10;

// Decides how a region is reopened and whether a write to it is undone; only BootCopy refuses
// writes.
enum class RegionKind : uint8_t { Ordinary, OrdinaryCode, BootCopy };

// What the fault handler looks at: fixed arrays, filled in ordinary context
// before the driver runs in SMM.
struct Region {
  uintptr_t Base;
  // Rounded up to whole pages, as protection works by page, so a recorded offset can lie past the
  // object's own end.
  size_t Size;
  RegionKind Kind;
  bool BootServices;
  unsigned Object; // index into the firmware's objects, for the record
};
// A page opened for the instruction now being stepped. Saved is filled only when Undo is set.
struct StepPage {
  uintptr_t Base;
  int Protection; // after the step
  bool Undo;      // put the bytes back
  uint8_t Saved[Page];
};
// Keeps an index instead of the object's name, so the handler needs no lookup or allocation; Flush
// resolves it.
struct RawRecord {
  unsigned Object;
  uint64_t Offset;
  sim::AuditAccess Access;
  bool Refused;
};

Region Regions[128];
unsigned RegionCount = 0;
sim::ServiceStub Stubs[256];
unsigned StubCount = 0;
bool Sealed = false;
// Taken from the firmware when a run seals memory, so boot services that end during a run count as
// gone from the next run on.
bool Exited = false;
// One instruction can fault several times before it completes, for example when its operand
// crosses a page boundary, and each fault adds an entry.
StepPage Steps[4];
unsigned StepCount = 0;
RawRecord Raw[8];
unsigned RawCount = 0;
// The audit whose platform runs (the newest, or the one that calls into SMM).
SmramAudit::State *Current = nullptr;
sim::Firmware *ActiveFirmware = nullptr;
unsigned AuditsAlive = 0;
const char *During = "outside SMM";
// Carries the stub's target from the fault handler to Callout, which runs after the handler has
// returned.
uintptr_t CalloutTarget = 0;

// Compares by subtraction after the lower-bound check, so a range near the top of the address
// space cannot overflow. Current must not be null.
bool FromImage(uintptr_t Rip) {
  for (unsigned I = 0; I < Current->ImageCount; I++) {
    if (Rip >= Current->Images[I][0] && Rip - Current->Images[I][0] < Current->Images[I][1]) {
      return true;
    }
  }
  return false;
}

// Called from the signal handler, hence write instead of buffered output. The clock is enabled
// again first, so that a TSC read on the way to abort does not fault.
[[noreturn]] void Fatal(const char *Text) {
  ssize_t Ignored = write(STDERR_FILENO, Text, std::strlen(Text));
  (void)Ignored;
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  signal(SIGABRT, SIG_DFL);
  abort();
}

// Once the array is full, further records are dropped, because the handler cannot allocate.
void AddRaw(unsigned Object, uint64_t Offset, sim::AuditAccess Access, bool Refused) {
  if (RawCount < sizeof(Raw) / sizeof(Raw[0])) {
    Raw[RawCount++] = {Object, Offset, Access, Refused};
  }
}

// Runs on the emulation stack through TrapRedirectToWork, where allocating and throwing are
// possible. It leaves the registers alone, so the interrupted code resumes where it was.
void Flush(TrapRegisters &) {
  for (unsigned I = 0; I < RawCount; I++) {
    const RawRecord &R = Raw[I];
    ActiveFirmware->AddAudit({During, R.Access, ActiveFirmware->Memory.Objects().at(R.Object).Name, R.Offset, R.Refused});
  }
  RawCount = 0;
}

// Sends the driver to the gate in place of the stub. The stack pointer is unchanged, so the return
// address and the stack arguments are where the gate reads them. Flushing first puts the callout's
// record ahead of anything the service itself records.
void Callout(TrapRegisters &Registers) {
  Flush(Registers);
  Registers.Gpr[11] = CalloutTarget;
  Registers.Gpr[0] = reinterpret_cast<uintptr_t>(&LoaderServiceGate);
  Registers.Rip = reinterpret_cast<uintptr_t>(&LoaderServiceGate);
}

// Opens Address's page for one instruction; it closes again at the trap
// after it.
void StepThrough(ucontext_t *Context, uintptr_t Address, int Open, int Close, bool Undo) {
  if (StepCount == sizeof(Steps) / sizeof(Steps[0])) {
    Fatal("image runner: an instruction reached more audited pages than the runner keeps\n");
  }
  StepPage &S = Steps[StepCount++];
  S.Base = Address & ~(Page - 1);
  S.Protection = Close;
  S.Undo = Undo;
  // Read access is always added, since the copy below has to read a page that may have been fully
  // closed until now.
  mprotect(reinterpret_cast<void *>(S.Base), Page, Open | PROT_READ);
  if (Undo) {
    std::memcpy(S.Saved, reinterpret_cast<const void *>(S.Base), Page);
  }
  Context->uc_mcontext.gregs[REG_EFL] |= TrapFlag;
}

sim::AuditAccess AccessOf(bool Write, bool BootServices) {
  if (Exited && BootServices) {
    return sim::AuditAccess::Gone;
  }
  return Write ? sim::AuditAccess::Write : sim::AuditAccess::Read;
}

// Returns true when the fault is dealt with and the instruction may resume or be redirected; false
// leaves it to the general handler. The checks go from a finished step to the stack guard, then
// SMRAM code, then ordinary regions.
bool OnAuditFault(int Signal, siginfo_t *Info, ucontext_t *Context) {
  greg_t *G = Context->uc_mcontext.gregs;
  if (Signal == SIGTRAP && StepCount > 0) {
    for (unsigned I = 0; I < StepCount; I++) {
      StepPage &S = Steps[I];
      // The bytes go back before the protection does, because the closing protection does not
      // allow writes.
      if (S.Undo) {
        std::memcpy(reinterpret_cast<void *>(S.Base), S.Saved, Page);
      }
      mprotect(reinterpret_cast<void *>(S.Base), Page, S.Protection);
    }
    StepCount = 0;
    // Must come before the redirect, which copies these flags into the frame the image resumes
    // with; otherwise stepping would continue after the flush.
    G[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
    if (RawCount > 0) {
      TrapRedirectToWork(Context, Flush);
    }
    return true;
  }
  // Audited pages stay mapped and only lose permissions, so a fault on an unmapped address is not
  // one of theirs.
  if (Current == nullptr || Signal != SIGSEGV || Info->si_code != SEGV_ACCERR) {
    return false;
  }
  const auto Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  const auto Rip = static_cast<uintptr_t>(G[REG_RIP]);
  const bool Write = (static_cast<uint64_t>(G[REG_ERR]) & FaultWrite) != 0;
  const bool Fetch = (static_cast<uint64_t>(G[REG_ERR]) & FaultFetch) != 0 || Address == Rip;
  // A jump into ordinary code is the image's when it came by a call from
  // the image: the return address is on top of the stack.
  const bool Image = Fetch ? FromImage(*reinterpret_cast<const uintptr_t *>(G[REG_RSP])) : FromImage(Rip);
  const uintptr_t GuardBase = Current->GuardBase;
  if (Address >= GuardBase && Address - GuardBase < Page) {
    Fatal("EcSmm.efi: SMM stack overflow (the stack's guard page was reached)\n");
  }
  // Tested before Sealed, so a write to SMRAM code while no run is in progress is recorded too,
  // under "outside SMM". The offset counts from the start of the copy, not of the code range.
  if (Image && Write) {
    for (unsigned I = 0; I < Current->SmramCodeCount; I++) {
      if (Address >= Current->SmramCode[I][0] && Address - Current->SmramCode[I][0] < Current->SmramCode[I][1]) {
        AddRaw(Current->SmramCodeObject, Address - Current->SmramCopyBase, sim::AuditAccess::Write, true);
        StepThrough(Context, Address, PROT_WRITE | PROT_EXEC, PROT_READ | PROT_EXEC, true);
        return true;
      }
    }
  }
  if (!Sealed) {
    return false;
  }
  for (unsigned I = 0; I < RegionCount; I++) {
    const Region &R = Regions[I];
    if (Address < R.Base || Address - R.Base >= R.Size) {
      continue;
    }
    const uint64_t Offset = Address - R.Base;
    if (Fetch) {
      // A jump to a stub's exact address never executes the stub: the page stays closed and
      // Callout takes over. The redirect happens whoever jumped, but only the image's jumps are
      // recorded.
      for (unsigned S = 0; S < StubCount; S++) {
        if (Stubs[S].Address == Address) {
          if (Image) {
            AddRaw(R.Object, Offset, Exited && R.BootServices ? sim::AuditAccess::Gone : sim::AuditAccess::Callout,
                   false);
          }
          CalloutTarget = Stubs[S].Target;
          TrapRedirectToWork(Context, Callout);
          return true;
        }
      }
      if (Image) {
        AddRaw(R.Object, Offset, Exited && R.BootServices ? sim::AuditAccess::Gone : sim::AuditAccess::Callout, false);
      }
      // The page closes again after one instruction, so other code in a region runs with a fault
      // for each instruction fetched from it.
      StepThrough(Context, Address, PROT_EXEC, PROT_NONE, false);
      return true;
    }
    // A write from SMM to the boot-services copy is reported and undone.
    const bool Refused = Write && R.Kind == RegionKind::BootCopy;
    // Accesses by host code are carried out the same way but leave no record.
    if (Image) {
      AddRaw(R.Object, Offset, AccessOf(Write, R.BootServices), Refused);
    }
    StepThrough(Context, Address, PROT_WRITE, PROT_NONE, Refused);
    return true;
  }
  return false;
}

using MS_CALL = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// For example, 5000 becomes 8192, while 8192 and 0 stay as they are.
size_t RoundPage(size_t Size) { return (Size + Page - 1) / Page * Page; }

} // namespace

uintptr_t ServiceGate() { return reinterpret_cast<uintptr_t>(&LoaderServiceGate); }

SmramAudit::SmramAudit(sim::Firmware &Firmware, size_t Size)
    : Fw(Firmware), StackSize(Size != 0 ? Size : SmmStackDefaultSize) {
  // The stack ends StackSize above the guard page, whatever its rounding.
  void *Mapping = mmap(nullptr, Page + RoundPage(StackSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error("cannot map the SMM stack");
  }
  Stack = static_cast<uint8_t *>(Mapping);
  // The stack grows downwards, so the guard is the lowest page and an overflow runs into it.
  mprotect(Stack, Page, PROT_NONE);
  Own.GuardBase = reinterpret_cast<uintptr_t>(Stack);
  Fw.Memory.Add("SMM stack", sim::MemoryKind::Smram, reinterpret_cast<uintptr_t>(Stack) + Page, StackSize, false);
  Current = &Own;
  ActiveFirmware = &Fw;
  AuditsAlive++;
  TrapSetFaultHook(OnAuditFault);
  Fw.SmmCall = [this](const char *Name, const void *Function, const uint64_t *Arguments, unsigned Count) {
    return Call(Name, Function, Arguments, Count);
  };
}

SmramAudit::~SmramAudit() {
  // Memory still sealed here would stay closed after the audit is gone, so it is given back first.
  if (Sealed) {
    Seal(false);
  }
  if (--AuditsAlive == 0) {
    TrapSetFaultHook(nullptr);
  }
  if (Current == &Own) {
    Current = nullptr;
    ActiveFirmware = nullptr;
  }
  munmap(Stack, Page + RoundPage(StackSize));
}

// Registers the copy's range, by which FromImage recognises the image, and its memory object. The
// first copy outside SMRAM is kept by address, so it must outlive every later Seal.
void SmramAudit::CopyMapped(const char *Name, const MappedImage &Copy, bool Smram) {
  if (Own.ImageCount < TrapMaxImages) {
    Own.Images[Own.ImageCount][0] = Copy.Base();
    Own.Images[Own.ImageCount][1] = Copy.Size();
    Own.ImageCount++;
  }
  Fw.Memory.Add(Name, Smram ? sim::MemoryKind::Smram : sim::MemoryKind::Ordinary, Copy.Base(), Copy.Size(), !Smram);
  if (Smram) {
    // Has to follow the Add above directly: the copy's object is taken to be the last in the list.
    Own.SmramCodeObject = static_cast<unsigned>(Fw.Memory.Objects().size() - 1);
    Own.SmramCopyBase = Copy.Base();
    for (const TrapCodeRange &R : Copy.Code()) {
      if (Own.SmramCodeCount < TrapMaxCodeRanges) {
        Own.SmramCode[Own.SmramCodeCount][0] = R.Start;
        Own.SmramCode[Own.SmramCodeCount][1] = R.Size;
        Own.SmramCodeCount++;
      }
    }
  } else if (BootCopy == nullptr) {
    BootCopy = &Copy;
  }
}

// Ordinary memory taken away, or given back.
void SmramAudit::Seal(bool Take) {
  // The tables are rebuilt at each sealing, so objects added since the last run are covered.
  // Giving back walks the same tables. Stubs are collected before regions because they decide
  // which regions hold code.
  if (Take) {
    RegionCount = 0;
    StubCount = 0;
    Exited = Fw.BootServicesExited;
    const auto &Objects = Fw.Memory.Objects();
    for (const sim::ServiceStub &S : Fw.Memory.Stubs()) {
      if (StubCount < sizeof(Stubs) / sizeof(Stubs[0])) {
        Stubs[StubCount++] = S;
      }
    }
    for (unsigned I = 0; I < Objects.size() && RegionCount < sizeof(Regions) / sizeof(Regions[0]); I++) {
      const sim::MemoryObject &O = Objects[I];
      if (O.Kind != sim::MemoryKind::Ordinary) {
        continue;
      }
      const bool Code = std::any_of(Stubs, Stubs + StubCount, [&](const sim::ServiceStub &S) {
        return S.Address >= O.Base && S.Address - O.Base < RoundPage(O.Size);
      });
      const RegionKind Kind = BootCopy != nullptr && O.Base == BootCopy->Base() ? RegionKind::BootCopy
                              : Code                                            ? RegionKind::OrdinaryCode
                                                                                : RegionKind::Ordinary;
      Regions[RegionCount++] = {O.Base, RoundPage(O.Size), Kind, O.BootServicesMemory, I};
    }
  }
  for (unsigned I = 0; I < RegionCount; I++) {
    const Region &R = Regions[I];
    if (R.Kind == RegionKind::BootCopy) {
      // The image's own Seal handles its pages, in place of the single protection a plain region
      // gets.
      BootCopy->Seal(Take);
    } else {
      const int Open = R.Kind == RegionKind::OrdinaryCode ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE;
      mprotect(reinterpret_cast<void *>(R.Base), R.Size, Take ? PROT_NONE : Open);
    }
  }
  Sealed = Take;
}

uint64_t SmramAudit::Call(const char *Name, const void *Function, const uint64_t *Arguments, unsigned Count) {
  uint64_t Six[6] = {};
  // Arguments not given are passed as zero, and the copy is capped at six so that the array holds
  // even before the count is rejected.
  std::copy(Arguments, Arguments + std::min(Count, 6u), Six);
  if (Count > 6) {
    throw std::logic_error("an SMM call with more than six arguments");
  }
  // Memory is already sealed and the stack in use, so refilling the pattern here would destroy the
  // caller's frames.
  if (Depth > 0) {
    // A call made from within SMM runs where its caller runs.
    return reinterpret_cast<MS_CALL>(const_cast<void *>(Function))(Six[0], Six[1], Six[2], Six[3], Six[4], Six[5]);
  }
  Current = &Own;
  ActiveFirmware = &Fw;
  uint8_t *Bottom = Stack + Page;
  // Filled anew for each outermost run, so that traces of an earlier, deeper run are not counted.
  std::memset(Bottom, StackPattern, StackSize);
  During = Name;
  Depth++;
  Seal(true);
  const uint64_t Result = LoaderCallOnStack(Function, Six, reinterpret_cast<uintptr_t>(Bottom + StackSize));
  Seal(false);
  Depth--;
  During = "outside SMM";
  // Counted from the stack pointer at the call, as a frame size is: the
  // caller's shadow space and stack arguments above it are the caller's.
  const uintptr_t AtCall = ((reinterpret_cast<uintptr_t>(Bottom + StackSize)) & ~uintptr_t{15}) - 0x30;
  const uint8_t *Used = std::find_if(Bottom, Bottom + StackSize, [](uint8_t B) { return B != StackPattern; });
  uint64_t &Deepest = Fw.StackDepth[Name];
  // Keeps the largest depth over all runs with the same name.
  Deepest = std::max<uint64_t>(Deepest, AtCall - reinterpret_cast<uintptr_t>(Used));
  return Result;
}

} // namespace loader
