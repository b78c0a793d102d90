/*
 * Replays the register sequence one SMBus call must produce against the EC RAM accesses recorded
 * during it. Each expected read or write moves the walk forward, so the statements stand in the
 * order of the accesses. Bytes read on the way build the expected data buffer, compared last.
 */
#include "SmbusCheck.h"

#include <cstring>

namespace fuzz {

namespace {

constexpr uint8_t Prtcl = 0x50, Sts = 0x51, Addr = 0x52, Cmd = 0x53, DataBase = 0x54, Bcnt = 0x74;

// Up to 100 polls of the protocol register, each 1 ms after the access
// before it, done when it reads 0 (also a read that failed: it yields 0).
bool WaitDone(EcRamWalk &W) {
  for (int Poll = 0; Poll < 100; Poll++) {
    const uint8_t Value = W.Read(Prtcl);
    CheckStallBefore(W, 1000);
    if (Value == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

// Leaves Given, After and Result zero; the caller must point Given at 32 bytes before
// CheckSmbusCall copies them.
SmbusCall ReadSmbusCall(FuzzInput &In) {
  SmbusCall Call{};
  Call.Address = In.Byte();
  Call.Protocol = In.Byte();
  Call.Command = In.Byte();
  Call.Length = In.Byte();
  const uint8_t Flags = In.Byte();
  Call.NullData = (Flags & 1) != 0;
  Call.Faulty = (Flags & 2) != 0;
  return Call;
}

void CheckSmbusCall(const SmbusCall &C, const std::vector<AnsweringEc::RamAccess> &Ram,
                    const std::vector<uint8_t> &PostCodes) {
  uint8_t Expected[32];
  std::memcpy(Expected, C.Given, sizeof(Expected));
  EcRamWalk W(Ram);
  // The write types read Data: with a null one no transaction starts, but
  // Write Block of length 0 reads nothing and runs.
  W.Write(Addr, C.Address);
  W.Write(Cmd, C.Command);
  W.Write(Sts, 0);
  // Bit 7 plays no part in choosing the type, yet the whole byte is expected in the protocol
  // register: 0x86 takes the 0x06 case and is written as 0x86.
  switch (C.Protocol & 0x7F) {
  case 0x06:
    if (!C.NullData) {
      W.Write(DataBase, C.Given[0]);
      W.Write(Prtcl, C.Protocol);
      WaitDone(W);
    }
    break;
  case 0x08:
    if (!C.NullData) {
      W.Write(DataBase, C.Given[0]);
      W.Write(DataBase + 1, C.Given[1]);
      W.Write(Prtcl, C.Protocol);
      WaitDone(W);
    }
    break;
  case 0x0A:
    if (C.Length <= 32 && (!C.NullData || C.Length == 0)) {
      for (unsigned I = 0; I < C.Length; I++) {
        W.Write(static_cast<uint8_t>(DataBase + I), C.Given[I]);
      }
      W.Write(Bcnt, C.Length);
      W.Write(Prtcl, C.Protocol);
      WaitDone(W);
    }
    break;
  case 0x07:
    W.Write(Prtcl, C.Protocol);
    // A null buffer still starts the read, but then no poll or data read is expected.
    if (!C.NullData && WaitDone(W)) {
      Expected[0] = W.Read(DataBase);
    }
    break;
  case 0x09:
    W.Write(Prtcl, C.Protocol);
    if (!C.NullData && WaitDone(W)) {
      Expected[0] = W.Read(DataBase);
      Expected[1] = W.Read(DataBase + 1);
    }
    break;
  case 0x0B:
    if (C.Length <= 32) {
      W.Write(Prtcl, C.Protocol);
      if (!C.NullData && WaitDone(W)) {
        const uint8_t Count = W.Read(Bcnt);
        // The smaller number wins: length 4 with count 9 moves 4 bytes, with count 2 only 2, and
        // the rest of Expected stays as given.
        for (unsigned I = 0; I < (Count < C.Length ? Count : C.Length); I++) {
          Expected[I] = W.Read(static_cast<uint8_t>(DataBase + I));
        }
      }
    }
    break;
  default:
    break;
  }
  // The status read closes every path, even after 100 nonzero polls or an unknown code, so it must
  // precede AtEnd.
  FUZZ_CHECK(C.Result == W.Read(Sts));
  FUZZ_CHECK(W.AtEnd());
  FUZZ_CHECK(W.Posts == PostCodes);
  if (C.After != nullptr) {
    FUZZ_CHECK(std::memcmp(C.After, Expected, sizeof(Expected)) == 0);
  }
}

} // namespace fuzz
