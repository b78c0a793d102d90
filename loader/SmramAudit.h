// The SMRAM audit of the image: while the driver runs in SMM (an SMI's
// callback, or a protocol member called by another SMM driver) ordinary
// memory is taken away, and every access of the image to it traps, is
// carried out and is recorded with the object, the offset and its kind; a
// jump into ordinary code is a callout. Each such run is on an SMM stack of
// its own, filled with a pattern first, whose deepest use is kept per run
// name. After ExitBootServices boot-services memory is gone for good, and
// an access to it is recorded as such and carried out, so the run goes on.
// A write to the SMRAM copy's code, or from SMM to the boot-services copy,
// is recorded and undone.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "MappedImage.h"
#include "TrapEmulation.h"
#include "sim/Firmware.h"

namespace loader {

// The code the firmware model's service stubs jump through: on the host
// stack when the driver calls out of its SMM stack.
uintptr_t ServiceGate();

// The SMM stack's size when the platform sets none: 8 KiB, what SMM cores
// commonly give each processor.
constexpr size_t SmmStackDefaultSize = 0x2000;

class SmramAudit {
public:
  SmramAudit(sim::Firmware &Fw, size_t StackSize);
  ~SmramAudit();
  SmramAudit(const SmramAudit &) = delete;
  SmramAudit &operator=(const SmramAudit &) = delete;

  // A copy of the image was mapped: the first is the boot-services copy.
  void CopyMapped(const char *Name, const MappedImage &Copy, bool Smram);

  // What the fault handler needs of this platform, fixed in size.
  struct State {
    uintptr_t Images[TrapMaxImages][2]; // start, size
    unsigned ImageCount = 0;
    uintptr_t SmramCode[TrapMaxCodeRanges][2];
    unsigned SmramCodeCount = 0;
    unsigned SmramCodeObject = 0; // the SMRAM copy among the firmware's objects
    uintptr_t SmramCopyBase = 0;
    uintptr_t GuardBase = 0;
  };

private:
  uint64_t Call(const char *During, const void *Function, const uint64_t *Arguments, unsigned Count);
  void Seal(bool Take);

  sim::Firmware &Fw;
  uint8_t *Stack = nullptr; // the guard page, then the stack
  size_t StackSize;
  const MappedImage *BootCopy = nullptr;
  unsigned Depth = 0;
  State Own;
};

} // namespace loader
