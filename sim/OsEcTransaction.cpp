/*
 * Plays an EC command as numbered steps worked out from a small table, so that a caller can stop
 * between two steps, let something else use the ports, and carry on. The constructor fixes the
 * expected byte, Run does the leading steps, and Finish does the rest, retries if needed and
 * judges the result. Done and Attempt carry the progress from Run to Finish.
 */
#include "OsEcTransaction.h"

#include <cstdio>

#include "EcRegisters.h"

namespace sim {

using namespace ecreg;

namespace {
struct CommandShape {
  const char *Name;
  uint8_t Command;
  unsigned DataWrites; // address, then value
  bool Reads;
};
// Indexed by the value of OsEcCommand, and Parse turns an index back into one, so the rows must
// keep the enum's order.
constexpr CommandShape Shapes[] = {
    {"read", AcpiReadEc, 1, true},
    {"write", AcpiWriteEc, 2, false},
    {"query", AcpiQueryEc, 0, true},
};
const CommandShape &Shape(OsEcCommand Kind) { return Shapes[static_cast<int>(Kind)]; }
} // namespace

OsEcTransaction::OsEcTransaction(Machine &Machine, EcModel &Model, OsEcCommand K)
    : Kind(K), Expected(0), M(Machine), Ec(Model) {
  if (Kind == OsEcCommand::Read) {
    Expected = Ec.Presets.Ram[ReadAddress];
  } else if (Kind == OsEcCommand::Query) {
    // Events already waiting are served first, so the expected byte is the front of the queue,
    // which may differ from the event just added.
    Ec.Presets.EventQueue.push_back(QueryEvent);
    Expected = Ec.Presets.EventQueue.front();
  }
}

std::optional<OsEcCommand> OsEcTransaction::Parse(const std::string &N) {
  for (int I = 0; I < 3; I++) {
    if (N == Shapes[I].Name) {
      return static_cast<OsEcCommand>(I);
    }
  }
  return std::nullopt;
}

const char *OsEcTransaction::Name(OsEcCommand K) { return Shape(K).Name; }

const char *OsEcTransaction::Name(OsEcOutcome O) {
  static const char *const Names[] = {"pending", "completed", "retried", "timed out", "given a wrong byte",
                                      "lost (the EC never stored it)"};
  return Names[static_cast<int>(O)];
}

// wait IBF clear, command, then per data byte: wait IBF clear, the byte;
// then wait IBF clear (a write) or wait OBF and read (a read or query).
unsigned OsEcTransaction::Steps(OsEcCommand K) { return 2 + 2 * Shape(K).DataWrites + 2 - (Shape(K).Reads ? 0 : 1); }

// Even steps below 2 * Writes wait, odd ones write. A read has Writes = 2: steps 0 to 3 send
// command and address, 4 waits for OBF, 5 reads. A write has Writes = 3 and ends with a wait at
// step 6; a query has Writes = 1 and reads at step 3.
OsEcTransaction::Op OsEcTransaction::StepOp(OsEcCommand Kind, unsigned I) {
  const unsigned Writes = 1 + Shape(Kind).DataWrites;
  if (I < 2 * Writes) {
    return I % 2 == 0 ? Op::WaitInputEmpty : (I == 1 ? Op::WriteCommand : Op::WriteData);
  }
  if (!Shape(Kind).Reads) {
    return Op::WaitInputEmpty;
  }
  return I == 2 * Writes ? Op::WaitOutputFull : Op::ReadData;
}

std::string OsEcTransaction::StepName(OsEcCommand K, unsigned I) {
  switch (StepOp(K, I)) {
  case Op::WaitInputEmpty:
    return "wait IBF clear";
  case Op::WaitOutputFull:
    return "wait OBF";
  case Op::WriteCommand: {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "write 0x%02X", Shape(K).Command);
    return Text;
  }
  case Op::WriteData:
    return I == 3 ? "write address" : "write value";
  case Op::ReadData:
    return "read data";
  }
  return "";
}

uint8_t OsEcTransaction::DataByte(unsigned I) const {
  // Data writes fall on steps 3 and 5, giving indexes 0 and 1. A query has none and does not get
  // here.
  const unsigned Index = (I - 3) / 2;
  if (Kind == OsEcCommand::Read) {
    return ReadAddress;
  }
  return Index == 0 ? WriteAddress : WriteValue;
}

bool OsEcTransaction::Wait(uint8_t Mask, bool Set) {
  // The status is read before the deadline is checked, so at least one read happens. At the
  // default port cost a round takes 11,000 ns, and a failing wait ends after 92 reads if nothing
  // else moves the clock.
  const uint64_t Until = M.NowNs() + WaitNs;
  for (;;) {
    const bool Shows = (M.PortRead(Route::CpuIo, AcpiCommandPort, 1) & Mask) != 0;
    if (Shows == Set) {
      return true;
    }
    if (M.NowNs() >= Until) {
      return false;
    }
    M.Advance(PollNs);
  }
}

bool OsEcTransaction::Step(unsigned I) {
  switch (StepOp(Kind, I)) {
  case Op::WaitInputEmpty:
    return Wait(StatusIbf, false);
  case Op::WaitOutputFull:
    return Wait(StatusObf, true);
  case Op::WriteCommand:
    M.PortWrite(Route::CpuIo, AcpiCommandPort, 1, Shape(Kind).Command);
    return true;
  case Op::WriteData:
    M.PortWrite(Route::CpuIo, AcpiDataPort, 1, DataByte(I));
    return true;
  case Op::ReadData:
    Got = static_cast<uint8_t>(M.PortRead(Route::CpuIo, AcpiDataPort, 1));
    return true;
  }
  return true;
}

// N counts from the start of the attempt: Run(2) followed by Run(4) performs steps 2 and 3. A
// failed wait sets Done past Steps, a value normal completion cannot reach, and further calls then
// do nothing.
void OsEcTransaction::Run(unsigned N) {
  for (; Done < N && Done < Steps(Kind); Done++) {
    if (!Step(Done)) {
      Done = Steps(Kind) + 1; // ran out before the SMI: Finish retries
      return;
    }
  }
}

OsEcOutcome OsEcTransaction::Finish() {
  for (;;) {
    bool RanOut = Done > Steps(Kind);
    for (; !RanOut && Done < Steps(Kind); Done++) {
      RanOut = !Step(Done);
    }
    if (!RanOut) {
      break;
    }
    if (Attempt == Attempts) {
      return Outcome = OsEcOutcome::TimedOut;
    }
    Attempt++;
    // The retry starts over with the command byte, not at the wait that failed.
    Done = 0;
  }
  Ec.Settle();
  // A write returns no byte, so it is judged by the EC's RAM; the others by the byte read. A wrong
  // result outranks a retry in the outcome.
  const bool Right = Kind == OsEcCommand::Write ? Ec.Presets.Ram[WriteAddress] == WriteValue : Got == Expected;
  if (!Right) {
    return Outcome = Kind == OsEcCommand::Write ? OsEcOutcome::Lost : OsEcOutcome::WrongByte;
  }
  return Outcome = Attempt == 1 ? OsEcOutcome::Completed : OsEcOutcome::Retried;
}

} // namespace sim
