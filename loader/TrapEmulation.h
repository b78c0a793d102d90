// Trap and emulate: the image's privileged instructions and its accesses to
// the EC's memory window fault in user space, and are carried out against
// the simulated machine that is active.
//
// The signal handler itself only decodes and redirects: it saves the
// faulting registers, points the thread at a trampoline on a stack of its
// own, and returns. The trampoline runs the access against the machine in
// ordinary context, then restores every register (and the FP state) and
// resumes the image after the instruction. So the handler allocates
// nothing, takes no lock and reads no clock, while the machine and the EC
// model stay ordinary code.
//
// rdtsc faults only while the TSC setting of the thread says so, and the
// host's own clock (the vDSO) uses rdtsc too. So the thread switches
// between two modes, each entered by a fault:
//   host mode:  the image's code is not executable and rdtsc works;
//   image mode: the image's code is executable and rdtsc faults.
// A jump into the image in host mode enters image mode; an rdtsc outside
// the image in image mode goes back to host mode. The TSC thus traps while
// the image runs, whoever called it, and the host's clock keeps working.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <ucontext.h>

namespace loader {

constexpr unsigned TrapMaxImages = 8;
constexpr unsigned TrapMaxCodeRanges = 4;

struct TrapCodeRange {
  uintptr_t Start;
  size_t Size;
  int Protection; // without PROT_EXEC: the mode adds it
};

// Installs the fault handlers and reserves the window page at 0xFF000000.
// Throws std::runtime_error when the page cannot be had (for example under
// AddressSanitizer, whose shadow covers it).
void TrapInstall();

// A mapped copy of an image: [Base, Base + Size), its code ranges, and a
// name for diagnostics. The code ranges get their protection for the
// current mode. Returns the copy's slot.
unsigned TrapAddImage(const char *Name, uintptr_t Base, size_t Size, const TrapCodeRange *Code, unsigned CodeCount);
void TrapRemoveImage(unsigned Slot);
// A locked copy's code stays without any access whatever the mode (the
// boot-services copy while the driver runs in SMM).
void TrapLockImage(unsigned Slot, bool Locked);

// The image's registers at a fault, in encoding order.
struct TrapRegisters {
  uint64_t Gpr[16];
  uint64_t Rip;
  uint64_t Rflags;
};
// A handler that sees every fault first (the SMRAM audit's); true when it
// has dealt with it. It runs in signal context.
using TrapFaultHook = bool (*)(int Signal, siginfo_t *Info, ucontext_t *Context);
void TrapSetFaultHook(TrapFaultHook Hook);
// From a fault hook: the thread goes on in Work, in ordinary context on the
// emulation stack with the image's registers, which Work may change; then
// resumes at their Rip.
void TrapRedirectToWork(ucontext_t *Context, void (*Work)(TrapRegisters &Registers));

} // namespace loader
