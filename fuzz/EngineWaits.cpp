#include "EngineWaits.h"

#include "FuzzInput.h"

namespace fuzz {

namespace {

constexpr uint8_t Obf = 0x01;
constexpr uint8_t Ibf = 0x02;

class EngineWalk {
public:
  explicit EngineWalk(uint16_t CommandPort) : CommandPort(CommandPort), DataPort(CommandPort - 4) {}

  void Take(const sim::Access &A) {
    const bool Port = A.Via == sim::Route::SmmIo || A.Via == sim::Route::CpuIo;
    if (Port && A.Address == sim::PmTimerPort && A.Dir == sim::Direction::Read) {
      if (Pending != Sighting::None) {
        StallFirstNs = StallReads == 0 ? A.TimeNs : StallFirstNs;
        StallLastNs = A.TimeNs;
        StallReads++;
      }
      return;
    }
    const bool Engine = A.Via == sim::Route::CpuIo && (A.Address == CommandPort || A.Address == DataPort);
    if (!Engine) {
      // Nothing but a stall comes between the engine's accesses within an
      // attempt: anything else (the POST code of a failed one) ends it.
      if (Port || A.Via == sim::Route::Memory || A.Via == sim::Route::Msr) {
        EndAttempt();
      }
      return;
    }
    Resolve(false);
    if (A.Dir == sim::Direction::Read && A.Address == CommandPort) {
      if ((A.Value & Obf) != 0) {
        return;
      }
      uint64_t &Polls = (A.Value & Ibf) != 0 ? IbfPolls : IdlePolls;
      Polls++;
      FUZZ_CHECK(Polls <= EngineWaitPolls);
      Pending = (A.Value & Ibf) != 0 ? Sighting::Ibf : Sighting::Idle;
    } else if (A.Dir == sim::Direction::Write) {
      ByteMoved();
      CommandSent = CommandSent || A.Address == CommandPort;
    } else if (CommandSent) {
      // A reply byte; a stale one read before the command moves nothing.
      ByteMoved();
    }
  }

  void EndAttempt() {
    Resolve(true);
    ByteMoved();
    CommandSent = false;
  }

  EngineTimeouts Timeouts;

private:
  enum class Sighting { None, Ibf, Idle };

  void ByteMoved() { IbfPolls = IdlePolls = 0; }

  // What followed the last poll: a stall or none, then the next poll or
  // byte (Ended false) or the end of the attempt.
  void Resolve(bool Ended) {
    if (Pending == Sighting::None) {
      return;
    }
    const bool Stalled = StallReads > 0;
    if (Stalled) {
      FUZZ_CHECK(StallLastNs - StallFirstNs >= EngineStallNs - 1000);
    }
    if (Pending == Sighting::Ibf) {
      FUZZ_CHECK(Stalled);
      FUZZ_CHECK(Ended ? IbfPolls == EngineWaitPolls : IbfPolls < EngineWaitPolls);
      Timeouts.Input += Ended ? 1 : 0;
    } else if (Ended) {
      FUZZ_CHECK(!Stalled && IdlePolls == EngineWaitPolls);
      Timeouts.Output++;
    } else {
      FUZZ_CHECK(IdlePolls < EngineWaitPolls);
    }
    Pending = Sighting::None;
    StallReads = 0;
  }

  const uint16_t CommandPort;
  const uint16_t DataPort;
  uint64_t IbfPolls = 0;
  uint64_t IdlePolls = 0;
  bool CommandSent = false;
  Sighting Pending = Sighting::None;
  unsigned StallReads = 0;
  uint64_t StallFirstNs = 0;
  uint64_t StallLastNs = 0;
};

} // namespace

EngineTimeouts CheckEngineWaits(const std::vector<sim::Access> &Trace, uint16_t CommandPort) {
  EngineWalk Walk(CommandPort);
  for (const sim::Access &A : Trace) {
    Walk.Take(A);
  }
  Walk.EndAttempt();
  return Walk.Timeouts;
}

} // namespace fuzz
