// The operating system's ACPI EC driver, doing one transaction of its own
// on 0x66/0x62 with the processor's port instructions: the ACPI EC's read
// (0x80), write (0x81) or query (0x84) command, each wait bounded, and the
// whole transaction tried once more when a wait runs out. The SMM driver
// shares these ports; an SMI can land between any two steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "EcModel.h"
#include "Machine.h"

namespace sim {

enum class OsEcCommand { Read, Write, Query };
// Lost: a write that the EC never stored, with no wait running out.
enum class OsEcOutcome { Pending, Completed, Retried, TimedOut, WrongByte, Lost };

class OsEcTransaction {
public:
  static constexpr uint64_t WaitNs = 1000000; // each wait gives up after 1 ms
  static constexpr uint64_t PollNs = 10000;   // between two status reads
  static constexpr unsigned Attempts = 2;
  static constexpr uint8_t ReadAddress = 0xC9;
  static constexpr uint8_t WriteAddress = 0x90;
  static constexpr uint8_t WriteValue = 0xA5;
  static constexpr uint8_t QueryEvent = 0x71; // one the SMM driver has no handler for

  // Read and write take their addresses above; a query puts its event in
  // the EC's queue, as the EC does before it raises the SCI.
  OsEcTransaction(Machine &M, EcModel &Ec, OsEcCommand Kind);

  static std::optional<OsEcCommand> Parse(const std::string &Name);
  static const char *Name(OsEcCommand Kind);
  static const char *Name(OsEcOutcome Outcome);
  // Steps of one attempt: each wait, each port write, the final read.
  static unsigned Steps(OsEcCommand Kind);
  // "wait IBF clear", "write 0x80", "write address", ...
  static std::string StepName(OsEcCommand Kind, unsigned I);

  // The first attempt's first N steps.
  void Run(unsigned N);
  // The rest of it, and the retry if a wait ran out.
  OsEcOutcome Finish();

  OsEcCommand Kind;
  uint8_t Expected; // the byte a read or query should give
  uint8_t Got = 0;  // the byte it gave
  OsEcOutcome Outcome = OsEcOutcome::Pending;

private:
  enum class Op { WaitInputEmpty, WaitOutputFull, WriteCommand, WriteData, ReadData };
  static Op StepOp(OsEcCommand Kind, unsigned I);
  uint8_t DataByte(unsigned I) const; // for the I-th data write
  bool Step(unsigned I);              // false: a wait ran out
  bool Wait(uint8_t Mask, bool Set);

  Machine &M;
  EcModel &Ec;
  unsigned Done = 0; // steps of the current attempt
  unsigned Attempt = 1;
};

} // namespace sim
