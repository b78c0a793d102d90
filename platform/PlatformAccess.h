// The platform operations: the one seam between the driver's logic and the
// hardware. The image links the x86-64 implementation; the host build links
// one that forwards to the simulated machine. Everything else is written
// once, above the seam. None of these reports failure: each access is made
// exactly once, in the order called.
#pragma once

#include "../uefi/FrameworkSmm.h"

// The Framework SMM system table. Null until the entry point publishes it
// inside SMM, before any EC access; the SmmIo operations need it.
extern EFI_SMM_SYSTEM_TABLE *Smst;

// Port access through the SMM system table's CPU I/O service (Smst->SmmIo).
// A read whose service fails returns all ones.
UINT8 SmmIoRead8(UINT16 Port);
UINT32 SmmIoRead32(UINT16 Port);
VOID SmmIoWrite8(UINT16 Port, UINT8 Value);

// Port access by the processor's own instructions.
UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite32(UINT16 Port, UINT32 Value);

// One byte of physical memory, one access each.
UINT8 MmioRead8(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);

// Model-specific registers of the processor that runs the call.
UINT64 ReadMsr64(UINT32 Index);
VOID WriteMsr64(UINT32 Index, UINT64 Value);

UINT64 ReadTimeStampCounter(VOID);

// Keeps the compiler from moving memory accesses across the call; no
// instruction is emitted for the processor.
VOID CompilerBarrier(VOID);

// The EC's host memory window, by byte offset from its physical base: one
// byte access per byte, a block in ascending order.
VOID EcWindowRead8(UINTN Offset, UINT8 *Value);
VOID EcWindowWrite8(UINTN Offset, UINT8 Value);
VOID EcWindowWriteBlock(UINTN Offset, UINT8 Count, const UINT8 *Source);

// Busy-waits for the given time on the ACPI PM timer, through SmmIo; a wait
// of 0 makes no access. A timer that stops changing ends the wait early
// rather than holding the SMI: at the 16th reading in a row equal to the one
// before it, that is, after 17 equal readings.
VOID StallMicroseconds(UINTN Microseconds);
