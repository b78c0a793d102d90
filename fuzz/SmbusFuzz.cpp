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
