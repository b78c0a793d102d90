/*
 * Turns the bytes of a faulting instruction into a DecodedInstruction, and works out what a
 * register holds after a load. Both decoders consume the prefixes first, then switch on the
 * opcode, and fill a local result that reaches Out only on success, so a false return leaves Out
 * untouched. Reads of the code bytes are checked against Available before they are made.
 */
#include "InstructionDecoder.h"

namespace loader {

namespace {

struct Prefixes {
  bool OperandSize = false; // 0x66
  uint8_t Rex = 0;          // 0x40..0x4F, or 0 when absent
  size_t Length = 0;
};

// Only the operand-size prefix and REX are accepted: the image's accessors
// use nothing else, and anything more is better reported than guessed at.
bool ReadPrefixes(const uint8_t *Code, size_t Available, Prefixes *P) {
  // REX has to stand directly before the opcode, so the byte after one ends the loop. For 66 41 8A
  // it stops at 8A with Length 2. A true result therefore guarantees one opcode byte at
  // Code[Length], which both decoders read unchecked.
  while (P->Length < Available) {
    const uint8_t Byte = Code[P->Length];
    if (Byte == 0x66 && P->Rex == 0) {
      P->OperandSize = true;
    } else if ((Byte & 0xF0) == 0x40 && P->Rex == 0) {
      P->Rex = Byte;
    } else {
      return true;
    }
    P->Length++;
  }
  return false;
}

// The length of a ModRM operand (ModRM, SIB, displacement) that starts at
// Code[0]; false when it is a register operand or runs past Available.
bool MemoryOperandLength(const uint8_t *Code, size_t Available, size_t *Length) {
  if (Available < 1) {
    return false;
  }
  const uint8_t Mod = Code[0] >> 6;
  const uint8_t Rm = Code[0] & 7;
  if (Mod == 3) {
    return false;
  }
  size_t N = 1;
  size_t Displacement = Mod == 1 ? 1 : Mod == 2 ? 4 : 0;
  // Rm 4 announces a SIB byte. For 44 24 10, ModRM 44 has Mod 1 and Rm 4, so the length is ModRM,
  // SIB and one displacement byte, 3 in all.
  if (Rm == 4) {
    if (Available < 2) {
      return false;
    }
    // With Mod 0, a SIB base of 5 means no base register but a 32-bit displacement; below, Rm 5
    // with Mod 0 is the RIP-relative form, also with four bytes.
    if (Mod == 0 && (Code[1] & 7) == 5) {
      Displacement = 4;
    }
    N++;
  } else if (Mod == 0 && Rm == 5) {
    Displacement = 4;
  }
  N += Displacement;
  if (N > Available) {
    return false;
  }
  *Length = N;
  return true;
}

} // namespace

bool DecodePrivileged(const uint8_t *Code, size_t Available, DecodedInstruction *Out) {
  Prefixes P;
  if (!ReadPrefixes(Code, Available, &P)) {
    return false;
  }
  const uint8_t *Op = Code + P.Length;
  const size_t Left = Available - P.Length;
  DecodedInstruction D;
  const uint8_t WideWidth = P.OperandSize ? 2 : 4;
  switch (Op[0]) {
  case 0xE4: case 0xE5: case 0xE6: case 0xE7:
    if (Left < 2) {
      return false;
    }
    // Bit 1 of the opcode tells out from in, and bit 0 picks the wide form: 0xE4 is a one-byte in,
    // 0xE7 an out of 2 or 4 bytes.
    D.Op = (Op[0] & 2) != 0 ? TrapOp::PortOut : TrapOp::PortIn;
    D.Width = (Op[0] & 1) != 0 ? WideWidth : 1;
    D.ImmediatePort = Op[1];
    D.Length = static_cast<uint8_t>(P.Length + 2);
    break;
  case 0xEC: case 0xED: case 0xEE: case 0xEF:
    D.Op = (Op[0] & 2) != 0 ? TrapOp::PortOut : TrapOp::PortIn;
    D.Width = (Op[0] & 1) != 0 ? WideWidth : 1;
    D.PortInDx = true;
    D.Length = static_cast<uint8_t>(P.Length + 1);
    break;
  case 0x0F:
    if (Left < 2 || P.OperandSize) {
      return false;
    }
    if (Op[1] == 0x30) {
      D.Op = TrapOp::WriteMsr;
    } else if (Op[1] == 0x31) {
      D.Op = TrapOp::ReadTsc;
    } else if (Op[1] == 0x32) {
      D.Op = TrapOp::ReadMsr;
    } else {
      return false;
    }
    D.Length = static_cast<uint8_t>(P.Length + 2);
    break;
  default:
    return false;
  }
  *Out = D;
  return true;
}

bool DecodeMemoryAccess(const uint8_t *Code, size_t Available, DecodedInstruction *Out) {
  Prefixes P;
  if (!ReadPrefixes(Code, Available, &P)) {
    return false;
  }
  const uint8_t *Op = Code + P.Length;
  const size_t Left = Available - P.Length;
  const bool RexW = (P.Rex & 0x08) != 0;
  DecodedInstruction D;
  size_t OpcodeLength = 1;
  switch (Op[0]) {
  case 0x88:
  case 0x8A:
    D.Op = Op[0] == 0x88 ? TrapOp::MemoryStore : TrapOp::MemoryLoad;
    D.Width = 1;
    break;
  case 0xC6:
    D.Op = TrapOp::MemoryStore;
    D.Width = 1;
    D.StoresImmediate = true;
    break;
  case 0x0F:
    if (Left < 2 || (Op[1] != 0xB6 && Op[1] != 0xBE)) {
      return false;
    }
    D.Op = TrapOp::MemoryLoad;
    D.Ext = Op[1] == 0xB6 ? Extend::Zero : Extend::Sign;
    // Memory supplies one byte, but Width is that of the destination register. REX.W wins over
    // 0x66, so 66 48 0F B6 gives 8.
    D.Width = RexW ? 8 : P.OperandSize ? 2 : 4;
    OpcodeLength = 2;
    break;
  default:
    return false;
  }
  size_t OperandLength = 0;
  if (Left <= OpcodeLength || !MemoryOperandLength(Op + OpcodeLength, Left - OpcodeLength, &OperandLength)) {
    return false;
  }
  const uint8_t Reg = (Op[OpcodeLength] >> 3) & 7;
  size_t Length = P.Length + OpcodeLength + OperandLength;
  if (D.StoresImmediate) {
    // 0xC6 is a mov only with a reg field of 0. Its immediate follows the displacement, so one
    // more byte must be available.
    if (Reg != 0 || Length >= Available) {
      return false;
    }
    D.Immediate = Code[Length];
    Length++;
  } else {
    D.Register = static_cast<uint8_t>(Reg | ((P.Rex & 0x04) != 0 ? 8 : 0));
    // Without REX, byte registers 4 to 7 are AH, CH, DH and BH.
    if (D.Width == 1 && P.Rex == 0 && Reg >= 4) {
      // Encoding 4 is AH, so it becomes register 0 (RAX) with HighByte set. With a REX prefix the
      // same encoding means SPL, and the number stays 4.
      D.Register = Reg - 4;
      D.HighByte = true;
    }
  }
  D.Length = static_cast<uint8_t>(Length);
  *Out = D;
  return true;
}

uint64_t MergeRegister(uint64_t Old, uint64_t Value, unsigned Width, bool HighByte) {
  switch (Width) {
  case 1:
    // With Old 0x1234 and Value 0xAB, the high byte form gives 0xAB34 and the low one 0x12AB.
    return HighByte ? (Old & ~uint64_t{0xFF00}) | ((Value & 0xFF) << 8) : (Old & ~uint64_t{0xFF}) | (Value & 0xFF);
  case 2:
    return (Old & ~uint64_t{0xFFFF}) | (Value & 0xFFFF);
  case 4:
    // On x86-64 a 32-bit write clears the upper half of the register, so nothing of Old survives.
    return Value & 0xFFFFFFFF;
  default:
    return Value;
  }
}

} // namespace loader
