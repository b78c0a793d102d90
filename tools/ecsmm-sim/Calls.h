// The members of EC_SMM_PROTOCOL a scenario can `call`: each one's
// arguments (bytes), how it is called, and what the trace reports of it.
#pragma once

#include <string>
#include <vector>

#include "include/EcSmmProtocol.h"

namespace ecsmmsim {

class Runner;
struct Block;

// The runner's buffer for SmbusExecute's data, in and out.
constexpr size_t SmbusBufferSize = 40;

struct CallMember {
  const char *Name;
  const char *Arguments; // as the README spells them
  size_t MinArgs;
  size_t MaxArgs;
  // Begins B on R just before the member runs, then notes what it returned.
  void (*Run)(Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B);
};

const std::vector<CallMember> &CallMembers();
// "ReadRam OFF", ... with each member between Quote, as the README and the
// messages list them.
std::string CallVocabulary(const char *Quote, bool WithArguments);

} // namespace ecsmmsim
