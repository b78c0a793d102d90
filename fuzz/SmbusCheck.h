// What one SmbusExecute call must do with the EC's SMBus registers, given
// what the EC answered: the check shared by the SMBus and protocol targets.
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzInput.h"
#include "FuzzedEc.h"

namespace fuzz {

struct SmbusCall {
  uint8_t Address;
  uint8_t Protocol;
  uint8_t Command;
  uint8_t Length;
  const uint8_t *Given;  // the data buffer's bytes before the call (32)
  const uint8_t *After;  // and after it (32); null when Data was null
  bool NullData;
  bool Faulty; // the EC's exchanges may fail (see AnsweringEc)
  uint8_t Result;
};

// The call's arguments from the input: address, protocol code, command and
// length, then a flag byte: bit 0, Data is null (for any code); bit 1, the
// EC's exchanges may fail.
SmbusCall ReadSmbusCall(FuzzInput &In);

// Walks the EC RAM accesses in order against the register sequence, the
// 1 ms stall before each poll, the data the call must have moved and the
// POST codes of the failed attempts; aborts on the first difference.
void CheckSmbusCall(const SmbusCall &Call, const std::vector<AnsweringEc::RamAccess> &Ram,
                    const std::vector<uint8_t> &PostCodes);

} // namespace fuzz
