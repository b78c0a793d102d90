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
    RepeatsLeft--;
    Value = Repeated;
  } else if (In->Empty()) {
    Value = StatusObf;
  } else if ((Value = In->Byte()) == RepeatToken) {
    Repeated = In->Byte(StatusObf);
    RepeatsLeft = (In->Byte() + 1u) * RepeatUnit - 1;
    Value = Repeated;
  }
  Log.push_back({Port, false, Value});
  return Value;
}

void RawEc::PortWrite(uint16_t Port, unsigned, uint32_t Value) {
  Log.push_back({Port, true, static_cast<uint8_t>(Value)});
}

void AnsweringEc::Attach(sim::Machine &M, FuzzInput *Input) {
  In = Input;
  Ram.clear();
  Acpi.clear();
  PortAccesses = 0;
  MailboxBytes.clear();
  MailboxOut.clear();
  AcpiOut.clear();
  for (uint16_t Port : EcPorts) {
    M.Claim(Port, this);
  }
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
    return Out->empty() ? 0 : StatusObf;
  }
  if (Out->empty()) {
    return 0;
  }
  const uint8_t Byte = Out->front();
  Out->pop_front();
  return Byte;
}

void AnsweringEc::PortWrite(uint16_t Port, unsigned, uint32_t Value) {
  PortAccesses++;
  const uint8_t Byte = static_cast<uint8_t>(Value);
  if (Port == MailboxCommandPort) {
    MailboxBytes.assign(1, Byte);
  } else if (Port == MailboxDataPort) {
    MailboxBytes.push_back(Byte);
  } else if (Port == AcpiCommandPort) {
    Acpi.push_back({Byte, {}, 0});
    if (Byte == AcpiQuery) {
      Acpi.back().Answer = In->Byte();
      AcpiOut.push_back(Acpi.back().Answer);
    }
    return;
  } else if (Port == AcpiDataPort) {
    if (!Acpi.empty()) {
      Acpi.back().Data.push_back(Byte);
    }
    return;
  } else {
    return;
  }
  if (MailboxBytes.size() == 2 && MailboxBytes[0] == MailboxReadRam) {
    const uint8_t Answer = In->Byte();
    Ram.push_back({false, MailboxBytes[1], Answer});
    MailboxOut.push_back(Answer);
  } else if (MailboxBytes.size() == 3 && MailboxBytes[0] == MailboxWriteRam) {
    Ram.push_back({true, MailboxBytes[1], MailboxBytes[2]});
  }
}

sim::Platform &BootedPlatform() {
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
