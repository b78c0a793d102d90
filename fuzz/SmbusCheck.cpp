#include "SmbusCheck.h"

#include <cstring>

namespace fuzz {

namespace {

constexpr uint8_t Prtcl = 0x50, Sts = 0x51, Addr = 0x52, Cmd = 0x53, DataBase = 0x54, Bcnt = 0x74;

class RamWalk {
public:
  explicit RamWalk(const std::vector<AnsweringEc::RamAccess> &Ram) : Ram(Ram) {}
  void Write(uint8_t Offset, uint8_t Value) {
    FUZZ_CHECK(I < Ram.size() && Ram[I].Write && Ram[I].Offset == Offset && Ram[I].Value == Value);
    I++;
  }
  uint8_t Read(uint8_t Offset) {
    FUZZ_CHECK(I < Ram.size() && !Ram[I].Write && Ram[I].Offset == Offset);
    return Ram[I++].Value;
  }
  // Up to 100 polls of the protocol register, done when it reads 0.
  bool WaitDone() {
    for (int Poll = 0; Poll < 100; Poll++) {
      if (Read(Prtcl) == 0) {
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return I == Ram.size(); }

private:
  const std::vector<AnsweringEc::RamAccess> &Ram;
  size_t I = 0;
};

} // namespace

SmbusCall ReadSmbusCall(FuzzInput &In) {
  SmbusCall Call{};
  Call.Address = In.Byte();
  Call.Protocol = In.Byte();
  Call.Command = In.Byte();
  Call.Length = In.Byte();
  // Read Byte, Read Word, Read Block: the codes that store into Data.
  const uint8_t Code = Call.Protocol & 0x7F;
  Call.NullData = (Code == 0x07 || Code == 0x09 || Code == 0x0B) && (In.Byte() & 1) != 0;
  return Call;
}

void CheckSmbusCall(const SmbusCall &C, const std::vector<AnsweringEc::RamAccess> &Ram) {
  uint8_t Expected[32];
  std::memcpy(Expected, C.Given, sizeof(Expected));
  RamWalk W(Ram);
  W.Write(Addr, C.Address);
  W.Write(Cmd, C.Command);
  W.Write(Sts, 0);
  switch (C.Protocol & 0x7F) {
  case 0x06:
    W.Write(DataBase, C.Given[0]);
    W.Write(Prtcl, C.Protocol);
    W.WaitDone();
    break;
  case 0x08:
    W.Write(DataBase, C.Given[0]);
    W.Write(DataBase + 1, C.Given[1]);
    W.Write(Prtcl, C.Protocol);
    W.WaitDone();
    break;
  case 0x0A:
    if (C.Length <= 32) {
      for (unsigned I = 0; I < C.Length; I++) {
        W.Write(static_cast<uint8_t>(DataBase + I), C.Given[I]);
      }
      W.Write(Bcnt, C.Length);
      W.Write(Prtcl, C.Protocol);
      W.WaitDone();
    }
    break;
  case 0x07:
    W.Write(Prtcl, C.Protocol);
    if (!C.NullData && W.WaitDone()) {
      Expected[0] = W.Read(DataBase);
    }
    break;
  case 0x09:
    W.Write(Prtcl, C.Protocol);
    if (!C.NullData && W.WaitDone()) {
      Expected[0] = W.Read(DataBase);
      Expected[1] = W.Read(DataBase + 1);
    }
    break;
  case 0x0B:
    if (C.Length <= 32) {
      W.Write(Prtcl, C.Protocol);
      if (!C.NullData && W.WaitDone()) {
        const uint8_t Count = W.Read(Bcnt);
        for (unsigned I = 0; I < (Count < C.Length ? Count : C.Length); I++) {
          Expected[I] = W.Read(static_cast<uint8_t>(DataBase + I));
        }
      }
    }
    break;
  default:
    break;
  }
  FUZZ_CHECK(C.Result == W.Read(Sts));
  FUZZ_CHECK(W.AtEnd());
  if (C.After != nullptr) {
    FUZZ_CHECK(std::memcmp(C.After, Expected, sizeof(Expected)) == 0);
  }
}

} // namespace fuzz
