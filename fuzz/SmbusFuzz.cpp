// SMBus transactions of all six types, and every other protocol code,
// against EC registers whose every read answer is the fuzzer's.
//
// Input: address, protocol, command, length, a flag byte (bit 0: Data is
// null for a read type), 32 data bytes, then the EC RAM answers in order.

#include <cstring>

#include "FuzzedEc.h"
#include "SmbusCheck.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  EC_SMM_PROTOCOL *Protocol = P.Protocol();
  FuzzInput In(Data, Size);
  SmbusCall Call{};
  Call.Address = In.Byte();
  Call.Protocol = In.Byte();
  Call.Command = In.Byte();
  Call.Length = In.Byte();
  const uint8_t Code = Call.Protocol & 0x7F;
  const bool ReadType = Code == 0x07 || Code == 0x09 || Code == 0x0B;
  Call.NullData = ReadType && (In.Byte() & 1) != 0;
  alignas(8) Guarded<32> Buffer;
  Buffer.Fill(0);
  for (uint8_t &B : Buffer.Bytes) {
    B = In.Byte();
  }
  uint8_t Given[32];
  std::memcpy(Given, Buffer.Bytes, sizeof(Given));
  Call.Given = Given;
  Call.After = Call.NullData ? nullptr : Buffer.Bytes;

  AnsweringEc Ec;
  Ec.Attach(P.M, &In);
  P.M.PostCodes.clear();
  Call.Result = Protocol->SmbusExecute(Protocol, Call.Address, Call.Protocol, Call.Command, Call.Length,
                                       Call.NullData ? nullptr : Buffer.Bytes);

  FUZZ_CHECK(Buffer.GuardsIntact());
  FUZZ_CHECK(P.M.PostCodes.empty());
  CheckSmbusCall(Call, Ec.Ram);
  FUZZ_CHECK(Ec.Acpi.empty());
  FUZZ_CHECK(Ec.PortAccesses <= Ec.Ram.size() * AnsweringEc::RamAccessPorts);
  return 0;
}
