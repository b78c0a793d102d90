// The waits of the mailbox engine as the machine's trace shows them, on one
// interface: the status polls since the last byte moved and the stall after
// each, checked against the budgets, the shared check of the mailbox and
// protocol targets.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Machine.h"

namespace fuzz {

// The budget of each wait: a poll with a stall, 20000 times, and the poll
// that finds the budget spent. The input wait (IBF) stalls after every
// sighting, the last one too, and then gives up: 20001 polls and 20001
// stalls. The output wait (neither flag in the reply phase) looks at the
// budget before it stalls: 20001 polls and 20000 stalls.
constexpr uint64_t EngineWaitPolls = 20001;
constexpr uint64_t EngineStallNs = 30000;

struct EngineTimeouts {
  unsigned Input = 0;
  unsigned Output = 0;
};

// Walks Trace for the engine's accesses (the processor's own instructions on
// CommandPort and the data port four below), the stalls between them (PM
// timer reads) and the ends of attempts (a POST code, another access, the
// end of the trace), and aborts where a wait breaks its budget: a poll past
// the 20001st, an attempt that gives up before it, an IBF sighting without
// a stall, an output wait that stalls on its last poll or not on an earlier
// one, a stall shorter than 30 us. Returns the timeouts it saw.
EngineTimeouts CheckEngineWaits(const std::vector<sim::Access> &Trace, uint16_t CommandPort);

} // namespace fuzz
