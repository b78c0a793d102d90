// Stand-ins for the EC on the simulated machine's port bus, answering from
// the fuzzer's bytes, and the booted platform the targets share.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzInput.h"
#include "fixture/Platform.h"

namespace fuzz {

// The EC's host interfaces and commands, as the outside world sees them.
constexpr uint16_t KbcCommandPort = 0x64;
constexpr uint16_t KbcDataPort = 0x60;
constexpr uint16_t AcpiCommandPort = 0x66;
constexpr uint16_t AcpiDataPort = 0x62;
constexpr uint16_t MailboxCommandPort = 0x6C;
constexpr uint16_t MailboxDataPort = 0x68;
constexpr uint16_t PostPort = 0x80;
constexpr uint8_t StatusObf = 0x01;
constexpr uint8_t StatusIbf = 0x02;
constexpr uint8_t AcpiQuery = 0x56;
constexpr uint8_t MailboxReadRam = 0xB7;
constexpr uint8_t MailboxWriteRam = 0xB1;

struct PortAccess {
  uint16_t Port;
  bool Write;
  uint8_t Value;
};

// An EC whose every status and data byte comes from the input, on all three
// host interfaces. A status token 0xFE is followed by a status and a count c:
// that status is shown (c + 1) * 160 times, enough to run out any 20000-poll
// budget with a few bytes. Once the input is spent the status reads 0x01
// (OBF) and the data 0x00, which ends every wait at once.
class RawEc final : public sim::PortDevice {
public:
  static constexpr uint8_t RepeatToken = 0xFE;
  static constexpr uint32_t RepeatUnit = 160;

  void Attach(sim::Machine &M, FuzzInput *Input);
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  std::vector<PortAccess> Log;

private:
  FuzzInput *In = nullptr;
  uint8_t Repeated = 0;
  uint32_t RepeatsLeft = 0;
};

// An EC whose mailbox on 0x6C/0x68 and ACPI interface on 0x66/0x62 take
// every byte at once and never show IBF. What EC RAM holds, and the query
// event, come from the input (0 once it is spent).
//
// With Faulty set, each mailbox exchange and each ACPI command other than
// the query first takes a fault byte from the input: below 0xC0 the EC is
// healthy; 0xC0 to 0xFD it shows a wrong byte (OBF) right after the
// command, while the driver still writes; 0xFE gives no answer to a read
// (OBF never comes) and a wrong byte otherwise; 0xFF leaves the EC busy
// with the command (IBF for as many status reads as the driver's input
// wait makes, 20001). So an access can fail on any attempt, any number of
// times, and run out either wait.
class AnsweringEc final : public sim::PortDevice {
public:
  struct RamAccess {
    bool Write;
    uint8_t Offset;
    uint8_t Value;
    bool Failed = false;
    bool Unanswered = false; // failed waiting for a reply that never came
    bool Busy = false;       // failed waiting for the EC to take a byte
    bool OffsetSent = false; // a failed attempt may end before it
    uint64_t TimeNs = 0; // when its command byte was written
  };
  struct AcpiCommand {
    uint8_t Command;
    std::vector<uint8_t> Data;
    uint8_t Answer; // the reply to a query
    bool Failed = false;
    bool Busy = false; // failed waiting for the EC to take a byte
  };
  static constexpr uint8_t FaultWrongByteFrom = 0xC0;
  static constexpr uint8_t FaultNoAnswer = 0xFE;
  static constexpr uint8_t FaultBusy = 0xFF;
  static constexpr uint32_t BusySightings = 20001;
  static constexpr uint8_t WrongByte = 0x5A;

  void Attach(sim::Machine &M, FuzzInput *Input, bool WithFaults = false);
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  // Every mailbox exchange begun, in order, the failed ones too.
  std::vector<RamAccess> Ram;
  std::vector<AcpiCommand> Acpi;
  unsigned PortAccesses = 0;
  bool Faulty = false;

  // A healthy EC RAM access costs at most this many port accesses: a status
  // poll before each of up to three bytes written, the status and the byte
  // of the reply, and one spare poll.
  static constexpr unsigned RamAccessPorts = 10;
  // The port accesses Ram may have cost: a read that got no answer, or an
  // EC that stayed busy, adds the 20001 status polls of a wait budget.
  uint64_t RamPortBound() const;

private:
  enum class Fault { None, WrongByte, NoAnswer, Busy };
  Fault TakeFault(bool Read);
  sim::Machine *Mach = nullptr;
  FuzzInput *In = nullptr;
  std::vector<uint8_t> MailboxBytes;
  Fault MailboxFault = Fault::None;
  std::deque<uint8_t> MailboxOut;
  std::deque<uint8_t> AcpiOut;
  bool AcpiWrongByte = false;
  uint32_t MailboxBusyLeft = 0;
  uint32_t AcpiBusyLeft = 0;
};

// Walks the EC RAM exchanges of AnsweringEc in order, as the driver's
// accesses must have made them: each access is up to three attempts, a
// failed one followed by its POST code (the attempt number), a read that
// failed every attempt yields 0. Aborts on the first difference.
class EcRamWalk {
public:
  explicit EcRamWalk(const std::vector<AnsweringEc::RamAccess> &Ram) : Ram(Ram) {}
  void Write(uint8_t Offset, uint8_t Value);
  // The byte read, or 0 after three failed attempts; *Answered says which.
  uint8_t Read(uint8_t Offset, bool *Answered = nullptr);
  bool AtEnd() const { return I == Ram.size(); }
  // When the access just walked, and the one before it, began.
  uint64_t LastStartNs() const { return LastStart; }
  uint64_t PreviousStartNs() const { return PreviousStart; }
  // Attempts the access before the last one took.
  unsigned PreviousAttempts() const { return PreviousTries; }
  // The POST codes the walked accesses must have written.
  std::vector<uint8_t> Posts;

private:
  const AnsweringEc::RamAccess &Attempt(bool Write, uint8_t Offset, unsigned Number);
  const std::vector<AnsweringEc::RamAccess> &Ram;
  size_t I = 0;
  uint64_t LastStart = 0;
  uint64_t PreviousStart = 0;
  unsigned LastTries = 0;
  unsigned PreviousTries = 0;
};

// Checks that an access walked by W began a stall of Us microseconds after
// the access before it began: never earlier, and when that access was
// answered at its first attempt, not much later either (its own port
// accesses and one PM timer read past the end).
void CheckStallBefore(const EcRamWalk &W, uint64_t Us);

// One platform booted on the EC model, then handed to a stand-in: the
// machine keeps no trace (a target that looks at the stalls turns it on
// and clears it for each input), and a port access costs 10 us of virtual
// time so that a stall polls the PM timer a few times, not thirty.
sim::Platform &BootedPlatform();

// Bounds on the EC port accesses of one mailbox transaction: a pass makes at
// most three (the queued write, the status, the data byte); the drain in
// the first state ends after 65 stale bytes; between two bytes moved each of
// the two budgets runs out after 20001 polls; and at most 1 + WriteCount +
// 33 bytes move.
constexpr uint64_t MailboxPassBound(uint64_t WriteCount) {
  return 65 + (1 + WriteCount + 33 + 1) * 2 * (20000 + 1);
}
constexpr uint64_t MailboxAccessBound(uint64_t WriteCount) { return 3 * MailboxPassBound(WriteCount); }
// EcRamRead (one byte written after the command) and EcRamWrite (two), three
// attempts each.
constexpr uint64_t EcRamAccessBound = 3 * MailboxAccessBound(2);

} // namespace fuzz
