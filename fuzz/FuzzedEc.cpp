/*
 * Two port devices play the EC for the driver under test, and a walk checks what the driver did
 * with one of them. RawEc hands out input bytes as statuses and data and logs the accesses, while
 * AnsweringEc acts out mailbox and ACPI commands and records each exchange with how it failed.
 * EcRamWalk goes through the mailbox records in order and regroups attempts into accesses. Attach
 * has to come first, since it sets the input that port accesses draw from. The booted platform is
 * one shared object, so driver state carries over between inputs.
 */
#include "FuzzedEc.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

static constexpr uint16_t EcPorts[] = {KbcCommandPort,  KbcDataPort,     AcpiCommandPort,
                                       AcpiDataPort,    MailboxCommandPort, MailboxDataPort};

static bool IsCommandPort(uint16_t Port) {
  return Port == KbcCommandPort || Port == AcpiCommandPort || Port == MailboxCommandPort;
}

void RawEc::Attach(sim::Machine &M, FuzzInput *Input) {
  In = Input;
  Log.clear();
  RepeatsLeft = 0;
  for (uint16_t Port : EcPorts) {
    M.Claim(Port, this);
  }
}

uint32_t RawEc::PortRead(uint16_t Port, unsigned) {
  uint8_t Value;
  if (!IsCommandPort(Port)) {
    Value = In->Byte(0x00);
  } else if (RepeatsLeft > 0) {
    // A running repeat is served before the check for spent input, so it plays out in full even
    // when its count was the last byte.
    RepeatsLeft--;
    Value = Repeated;
  } else if (In->Empty()) {
    Value = StatusObf;
  } else if ((Value = In->Byte()) == RepeatToken) {
    Repeated = In->Byte(StatusObf);
    // This read is the first showing, hence the minus 1. A count of 125 gives 126 * 160 = 20160
    // showings, the smallest run that covers 20001 polls; 124 stops at 20000.
    RepeatsLeft = (In->Byte() + 1u) * RepeatUnit - 1;
    Value = Repeated;
  }
  Log.push_back({Port, false, Value});
  return Value;
}

void RawEc::PortWrite(uint16_t Port, unsigned, uint32_t Value) {
  Log.push_back({Port, true, static_cast<uint8_t>(Value)});
}

void AnsweringEc::Attach(sim::Machine &M, FuzzInput *Input, bool WithFaults) {
  Mach = &M;
  In = Input;
  Faulty = WithFaults;
  Ram.clear();
  Acpi.clear();
  PortAccesses = 0;
  MailboxBytes.clear();
  MailboxFault = Fault::None;
  MailboxOut.clear();
  AcpiOut.clear();
  AcpiWrongByte = false;
  MailboxBusyLeft = 0;
  AcpiBusyLeft = 0;
  for (uint16_t Port : EcPorts) {
    M.Claim(Port, this);
  }
}

AnsweringEc::Fault AnsweringEc::TakeFault(bool Read) {
  if (!Faulty) {
    return Fault::None;
  }
  // A healthy EC returns above and spends no input here. Once the input is spent the byte is 0,
  // which means no fault.
  const uint8_t Byte = In->Byte();
  if (Byte < FaultWrongByteFrom) {
    return Fault::None;
  }
  if (Byte == FaultBusy) {
    return Fault::Busy;
  }
  return Read && Byte == FaultNoAnswer ? Fault::NoAnswer : Fault::WrongByte;
}

uint32_t AnsweringEc::PortRead(uint16_t Port, unsigned) {
  PortAccesses++;
  std::deque<uint8_t> *Out = nullptr;
  if (Port == MailboxCommandPort || Port == MailboxDataPort) {
    Out = &MailboxOut;
  } else if (Port == AcpiCommandPort || Port == AcpiDataPort) {
    Out = &AcpiOut;
  } else {
    return 0;
  }
  if (IsCommandPort(Port)) {
    // A busy EC fails the attempt once the driver waits for it.
    if (Out == &MailboxOut && MailboxBusyLeft > 0) {
      MailboxBusyLeft--;
      // The failure is recorded when the driver polls, not when the fault is drawn. A record is
      // there, because the busy count is set only by the write that adds one.
      Ram.back().Failed = Ram.back().Busy = true;
      return StatusIbf;
    }
    if (Out == &AcpiOut && AcpiBusyLeft > 0) {
      AcpiBusyLeft--;
      Acpi.back().Failed = Acpi.back().Busy = true;
      return StatusIbf;
    }
    return Out->empty() ? 0 : StatusObf;
  }
  if (Out->empty()) {
    return 0;
  }
  const uint8_t Byte = Out->front();
  Out->pop_front();
  // The wrong byte taken while the driver writes ends that attempt.
  if (Out == &MailboxOut && MailboxFault == Fault::WrongByte && !Ram.empty()) {
    Ram.back().Failed = true;
  } else if (Out == &AcpiOut && AcpiWrongByte && !Acpi.empty()) {
    Acpi.back().Failed = true;
    // Query answers pass through the same queue, so this flag tells the wrong byte apart and ends
    // with it.
    AcpiWrongByte = false;
  }
  return Byte;
}

void AnsweringEc::PortWrite(uint16_t Port, unsigned, uint32_t Value) {
  PortAccesses++;
  const uint8_t Byte = static_cast<uint8_t>(Value);
  if (Port == AcpiCommandPort) {
    // A new command drops whatever the EC still showed.
    AcpiOut.clear();
    AcpiWrongByte = false;
    AcpiBusyLeft = 0;
    Acpi.push_back({Byte, {}, 0});
    if (Byte == AcpiQuery) {
      Acpi.back().Answer = In->Byte();
      AcpiOut.push_back(Acpi.back().Answer);
      return;
    }
    const Fault F = TakeFault(false);
    if (F == Fault::Busy) {
      AcpiBusyLeft = BusySightings;
    } else if (F != Fault::None) {
      AcpiOut.push_back(WrongByte);
      AcpiWrongByte = true;
    }
    return;
  }
  if (Port == AcpiDataPort) {
    if (!Acpi.empty()) {
      Acpi.back().Data.push_back(Byte);
    }
    return;
  }
  if (Port == MailboxCommandPort) {
    MailboxBytes.assign(1, Byte);
    MailboxOut.clear();
    MailboxFault = Fault::None;
    MailboxBusyLeft = 0;
    if (Byte == MailboxReadRam || Byte == MailboxWriteRam) {
      // The fault byte leaves the input here, ahead of the value a read takes once its offset
      // arrives.
      MailboxFault = TakeFault(Byte == MailboxReadRam);
      MailboxBusyLeft = MailboxFault == Fault::Busy ? BusySightings : 0;
      const bool NoAnswer = MailboxFault == Fault::NoAnswer;
      // A missing answer is marked failed at once, as no later port read would reveal it. Busy and
      // wrong-byte exchanges are marked in PortRead, when the driver meets them.
      Ram.push_back({Byte == MailboxWriteRam, 0, 0, NoAnswer, NoAnswer, false, false, Mach->NowNs()});
      if (MailboxFault == Fault::WrongByte) {
        MailboxOut.push_back(WrongByte);
      }
    }
    return;
  }
  if (Port != MailboxDataPort || Ram.empty()) {
    return;
  }
  MailboxBytes.push_back(Byte);
  RamAccess &A = Ram.back();
  if (MailboxBytes.size() == 2) {
    A.Offset = Byte;
    A.OffsetSent = true;
    if (MailboxBytes[0] == MailboxReadRam && MailboxFault == Fault::None) {
      A.Value = In->Byte();
      MailboxOut.push_back(A.Value);
    }
  } else if (MailboxBytes.size() == 3 && MailboxBytes[0] == MailboxWriteRam) {
    A.Value = Byte;
  }
}

uint64_t AnsweringEc::RamPortBound() const {
  uint64_t Bound = 0;
  for (const RamAccess &A : Ram) {
    // One healthy access and one busy one give 10 + 10 + 20001 = 20021.
    Bound += RamAccessPorts + (A.Unanswered || A.Busy ? 20001 : 0);
  }
  return Bound;
}

// Consumes one record. Number 0 opens a new access and shifts the start times and try counts; a
// retry only adds to LastTries.
const AnsweringEc::RamAccess &EcRamWalk::Attempt(bool Write, uint8_t Offset, unsigned Number) {
  FUZZ_CHECK(I < Ram.size() && Ram[I].Write == Write);
  const AnsweringEc::RamAccess &A = Ram[I++];
  // A failed attempt may have ended before the offset was sent.
  FUZZ_CHECK(A.Offset == Offset || (A.Failed && !A.OffsetSent));
  if (Number == 0) {
    PreviousStart = LastStart;
    LastStart = A.TimeNs;
    PreviousTries = LastTries;
    LastTries = 0;
  }
  LastTries++;
  return A;
}

// Follows the retries until an attempt succeeds. Two failures and a success add 0 and 1 to Posts;
// after three failures no value is compared, since it may never have reached the EC.
void EcRamWalk::Write(uint8_t Offset, uint8_t Value) {
  for (unsigned N = 0; N < 3; N++) {
    const AnsweringEc::RamAccess &A = Attempt(true, Offset, N);
    if (!A.Failed) {
      FUZZ_CHECK(A.Value == Value);
      return;
    }
    Posts.push_back(static_cast<uint8_t>(N));
  }
}

uint8_t EcRamWalk::Read(uint8_t Offset, bool *Answered) {
  for (unsigned N = 0; N < 3; N++) {
    const AnsweringEc::RamAccess &A = Attempt(false, Offset, N);
    if (!A.Failed) {
      if (Answered != nullptr) {
        *Answered = true;
      }
      return A.Value;
    }
    Posts.push_back(static_cast<uint8_t>(N));
  }
  if (Answered != nullptr) {
    *Answered = false;
  }
  return 0;
}

// Call it right after walking the later access, with another walked before it: the next walk
// shifts both start times.
void CheckStallBefore(const EcRamWalk &W, uint64_t Us) {
  const uint64_t Elapsed = W.LastStartNs() - W.PreviousStartNs();
  FUZZ_CHECK(Elapsed >= Us * 1000);
  // Retries of the earlier access would stretch the gap, so the upper limit needs a single
  // attempt. For 10000 us it is 10000000 + 12 * 10000 = 10120000 ns.
  if (W.PreviousAttempts() == 1) {
    FUZZ_CHECK(Elapsed <= Us * 1000 + (AnsweringEc::RamAccessPorts + 2) * BootedPlatform().M.PortCostNs);
  }
}

sim::Platform &BootedPlatform() {
  // The initialiser runs on the first call only, and the platform is never deleted.
  static sim::Platform *P = [] {
    sim::PlatformOptions Options;
    Options.Target = sim::TargetKind::Host;
    auto *Booted = new sim::Platform(Options);
    if (EFI_ERROR(Booted->Boot())) {
      std::fprintf(stderr, "the driver did not boot on the simulated platform\n");
      std::abort();
    }
    Booted->M.Recording = false;
    Booted->M.Trace.clear();
    Booted->M.Events.clear();
    Booted->M.PortCostNs = 10000;
    return Booted;
  }();
  return *P;
}

} // namespace fuzz
