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
  uint8_t Result;
};

// The call's arguments from the input: address, protocol code, command and
// length, then, for the reading codes, whether Data is null.
SmbusCall ReadSmbusCall(FuzzInput &In);

// Walks the EC RAM accesses in order against the register sequence and the
// data the call must have moved; aborts on the first difference.
void CheckSmbusCall(const SmbusCall &Call, const std::vector<AnsweringEc::RamAccess> &Ram);

} // namespace fuzz
