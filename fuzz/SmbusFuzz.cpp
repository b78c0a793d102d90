// SMBus transactions of all six types, and every other protocol code,
// against EC registers whose every read answer is the fuzzer's.
//
// Input: address, protocol, command, length, a flag byte (bit 0: Data is
// null; bit 1: the EC's exchanges may fail), 32 data bytes, then the EC's
// fault bytes and EC RAM answers in the order the exchanges take them.

#include <cstring>

#include "FuzzedEc.h"
#include "SmbusCheck.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  EC_SMM_PROTOCOL *Protocol = P.Protocol();
  FuzzInput In(Data, Size);
  SmbusCall Call = ReadSmbusCall(In);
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
  Ec.Attach(P.M, &In, Call.Faulty);
  P.M.PostCodes.clear();
  Call.Result = Protocol->SmbusExecute(Protocol, Call.Address, Call.Protocol, Call.Command, Call.Length,
                                       Call.NullData ? nullptr : Buffer.Bytes);

  FUZZ_CHECK(Buffer.GuardsIntact());
  CheckSmbusCall(Call, Ec.Ram, P.M.PostCodes);
  FUZZ_CHECK(Ec.Acpi.empty());
  FUZZ_CHECK(Ec.PortAccesses <= Ec.RamPortBound());
  return 0;
}
