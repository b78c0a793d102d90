// The x86-64 implementation of the platform operations, linked into the
// image only. All inline assembly of the driver lives here.

#include "PlatformAccess.h"

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  // The N constraint lets a constant port up to 255 go into the instruction itself; any other port
  // must be passed in DX.
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

// The volatile access keeps the compiler from dropping, repeating or merging the load, so one call
// makes one byte access.
UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }

VOID MmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8 *>(Address) = Value; }

UINT64 ReadMsr64(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // High is widened first, because shifting a 32-bit value by 32 is undefined.
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID WriteMsr64(UINT32 Index, UINT64 Value) {
  // The memory clobber keeps the compiler from moving memory accesses across the write, which can
  // change how later ones behave.
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32))
                       : "memory");
}

UINT64 ReadTimeStampCounter(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID CompilerBarrier(VOID) { __asm__ __volatile__("" ::: "memory"); }
