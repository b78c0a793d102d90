// Decoding of the few instructions of the image that the runner emulates:
// port input and output, the MSR and TSC reads and writes, and the byte
// loads and stores that reach the EC's memory window.
#pragma once

#include <cstddef>
#include <cstdint>

namespace loader {

enum class TrapOp : uint8_t { PortIn, PortOut, ReadMsr, WriteMsr, ReadTsc, MemoryLoad, MemoryStore };

// How a loaded value reaches its register.
enum class Extend : uint8_t { Merge, Zero, Sign };

// General registers in their encoding order.
enum Gpr : uint8_t { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };

struct DecodedInstruction {
  TrapOp Op = TrapOp::PortIn;
  uint8_t Length = 0;
  // Ports: the data width (1, 2 or 4) and the port, from DX or an immediate.
  // Memory: the width of the register the value lands in or comes from.
  uint8_t Width = 0;
  bool PortInDx = false;
  uint8_t ImmediatePort = 0;
  // Memory: the register operand, or the immediate of a store.
  uint8_t Register = 0;
  bool HighByte = false; // AH, CH, DH or BH
  Extend Ext = Extend::Merge;
  bool StoresImmediate = false;
  uint8_t Immediate = 0;
};

// An instruction that faulted as privileged: in, out, rdmsr, wrmsr, rdtsc.
bool DecodePrivileged(const uint8_t *Code, size_t Available, DecodedInstruction *Out);
// An instruction that faulted on a byte of the window: mov, movzx, movsx.
bool DecodeMemoryAccess(const uint8_t *Code, size_t Available, DecodedInstruction *Out);

// The register after a value of Width bytes lands in it (Width 8 or a
// zero-extended 32-bit value replaces it; narrower values merge).
uint64_t MergeRegister(uint64_t Old, uint64_t Value, unsigned Width, bool HighByte);

} // namespace loader
