// The host build's platform operations: each one forwards to the simulated
// machine that is active, on the CPU that is running.

#include "../platform/PlatformAccess.h"
#include "sim/Machine.h"

#include <atomic>

using sim::ActiveMachine;
using sim::Route;

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(ActiveMachine()->PortRead(Route::CpuIo, Port, 1)); }

VOID IoWrite8(UINT16 Port, UINT8 Value) { ActiveMachine()->PortWrite(Route::CpuIo, Port, 1, Value); }

UINT32 IoRead32(UINT16 Port) { return ActiveMachine()->PortRead(Route::CpuIo, Port, 4); }

VOID IoWrite32(UINT16 Port, UINT32 Value) { ActiveMachine()->PortWrite(Route::CpuIo, Port, 4, Value); }

UINT8 MmioRead8(UINTN Address) { return ActiveMachine()->MemoryRead8(Address); }

VOID MmioWrite8(UINTN Address, UINT8 Value) { ActiveMachine()->MemoryWrite8(Address, Value); }

UINT64 ReadMsr64(UINT32 Index) { return ActiveMachine()->ReadMsr(Index); }

VOID WriteMsr64(UINT32 Index, UINT64 Value) { ActiveMachine()->WriteMsr(Index, Value); }

UINT64 ReadTimeStampCounter(VOID) { return ActiveMachine()->ReadTsc(); }

VOID CompilerBarrier(VOID) { std::atomic_signal_fence(std::memory_order_seq_cst); }
