// The platform operations: the one seam between the driver's logic and the
// hardware. The image links the x86-64 implementation; the host build links
// one that forwards to the simulated machine. Everything else is written
// once, above the seam.
#pragma once

#include "../uefi/FrameworkSmm.h"

// Port access through the SMM system table's CPU I/O service (Smst->SmmIo).
UINT8 SmmIoRead8(UINT16 Port);
UINT32 SmmIoRead32(UINT16 Port);
VOID SmmIoWrite8(UINT16 Port, UINT8 Value);

// Port access by the processor's own instructions.
UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite32(UINT16 Port, UINT32 Value);

// One byte of physical memory.
UINT8 MmioRead8(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);

// Model-specific registers of the processor that runs the call.
UINT64 ReadMsr64(UINT32 Index);
VOID WriteMsr64(UINT32 Index, UINT64 Value);

UINT64 ReadTimeStampCounter(VOID);

// The EC's host memory window, by byte offset from its physical base.
VOID EcWindowRead8(UINTN Offset, UINT8 *Value);
VOID EcWindowWrite8(UINTN Offset, UINT8 Value);
VOID EcWindowWriteBlock(UINTN Offset, UINT8 Count, const UINT8 *Source);

// Busy-wait on the ACPI PM timer.
VOID StallMicroseconds(UINTN Microseconds);

// 64-bit left shift, count taken modulo 64.
inline UINT64 LShiftU64(UINT64 Value, UINTN Count) { return Value << (Count & 63); }
