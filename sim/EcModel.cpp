#include "EcModel.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint8_t JunkByte = 0xEE;
constexpr uint8_t SmbStatusDone = 0x80;
constexpr uint8_t SmbStatusOk = 0x00;
constexpr uint8_t SmbStatusAddressNack = 0x10;
constexpr uint8_t SmbStatusUnsupported = 0x19;
} // namespace

EcHostInterface::EcHostInterface(Machine &Machine, uint16_t Port) : CommandPort(Port), M(Machine) {}

void EcHostInterface::Update() {
  if (Ibf && M.NowNs() >= ConsumeAt) {
    Ibf = false;
    if (PendingIsCommand) {
      CommandsSeen++;
    }
    if (OnByte) {
      OnByte(PendingIsCommand, PendingByte);
    }
  }
}

uint8_t EcHostInterface::ReadStatus() {
  Update();
  const bool Obf = !Out.empty() && M.NowNs() >= OutReadyAt;
  uint8_t Status = static_cast<uint8_t>((Obf ? 0x01 : 0) | (Ibf ? 0x02 : 0));
  if (Faults.IbfStuck) {
    Status |= 0x02;
  }
  if (Faults.ObfStuck) {
    Status |= 0x01;
  }
  return Faults.StatusFF ? 0xFF : Status;
}

uint8_t EcHostInterface::ReadData() {
  Update();
  if (!Out.empty() && M.NowNs() >= OutReadyAt) {
    LastData = Out.front();
    Out.pop_front();
    if (!Out.empty()) {
      OutReadyAt = M.NowNs() + Timing.AnswerNs;
    }
  }
  return LastData;
}

void EcHostInterface::WriteCommand(uint8_t Byte) { Write(true, Byte); }

void EcHostInterface::WriteData(uint8_t Byte) { Write(false, Byte); }

void EcHostInterface::Write(bool IsCommand, uint8_t Byte) {
  Update();
  Ibf = true;
  PendingIsCommand = IsCommand;
  PendingByte = Byte;
  ConsumeAt = M.NowNs() + Timing.ConsumeNs;
  if (Timing.ConsumeNs == 0) {
    Update(); // an EC that takes bytes at once
  }
}

void EcHostInterface::Preload(uint8_t Byte) {
  Out.push_back(Byte);
  OutReadyAt = M.NowNs();
}

void EcHostInterface::Reply(uint8_t Byte) {
  if (Faults.NeverAnswers) {
    return;
  }
  Out.push_back(Byte);
  if (Out.size() == 1) {
    // Replies are made while the EC takes a byte: the answer time counts
    // from then, however late the host looks.
    OutReadyAt = ConsumeAt + Timing.AnswerNs;
  }
}

EcModel::EcModel(Machine &Machine) : Acpi(Machine, 0x66), Mailbox(Machine, 0x6C), M(Machine) {
  Mailbox.OnByte = [this](bool IsCommand, uint8_t Byte) { OnMailboxByte(IsCommand, Byte); };
  Acpi.OnByte = [this](bool IsCommand, uint8_t Byte) { OnAcpiByte(IsCommand, Byte); };
  for (uint16_t Port : {0x62, 0x66, 0x68, 0x6C}) {
    M.Claim(Port, this);
  }
  SmbusDevices[0x02] = SmbusDevice{};
}

void EcModel::Update() {
  Mailbox.Update();
  Acpi.Update();
  if (SmbusBusy && M.NowNs() >= SmbusDoneAt) {
    CompleteSmbus();
  }
}

void EcModel::Settle() {
  const uint64_t Until = std::max(Mailbox.TakenAt(), Acpi.TakenAt());
  if (Until > M.NowNs()) {
    M.Advance(Until - M.NowNs());
  }
  Update();
}

uint32_t EcModel::PortRead(uint16_t Port, unsigned Width) {
  (void)Width;
  Update();
  switch (Port) {
  case 0x66:
    return Acpi.ReadStatus();
  case 0x62:
    return Acpi.ReadData();
  case 0x6C:
    return Mailbox.ReadStatus();
  case 0x68:
    return Mailbox.ReadData();
  default:
    return 0xFF;
  }
}

void EcModel::PortWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  (void)Width;
  Update();
  const auto Byte = static_cast<uint8_t>(Value);
  switch (Port) {
  case 0x66:
    Acpi.WriteCommand(Byte);
    break;
  case 0x62:
    Acpi.WriteData(Byte);
    break;
  case 0x6C:
    Mailbox.WriteCommand(Byte);
    break;
  case 0x68:
    Mailbox.WriteData(Byte);
    break;
  default:
    break;
  }
}

void EcModel::OnMailboxByte(bool IsCommand, uint8_t Byte) {
  if (IsCommand) {
    MailboxCommand = Byte;
    MailboxBytes.clear();
    if (Mailbox.Faults.FailNextCommands > 0) {
      Mailbox.Faults.FailNextCommands--;
      MailboxCommand = 0;
      Mailbox.Preload(JunkByte);
      return;
    }
    if (Mailbox.Faults.ReplyDuringWrite && (Byte == 0xB7 || Byte == 0xB1)) {
      Mailbox.Preload(JunkByte);
    }
    return;
  }
  MailboxBytes.push_back(Byte);
  if (MailboxCommand == 0xB7 && MailboxBytes.size() == 1 && !Mailbox.Faults.NeverAnswers) {
    Mailbox.Reply(RamRead(MailboxBytes[0], Mailbox.HandlingAt()));
    for (unsigned I = 0; I < Mailbox.Faults.ExtraReplyBytes; I++) {
      Mailbox.Reply(static_cast<uint8_t>(0xE0 + I));
    }
  } else if (MailboxCommand == 0xB1 && MailboxBytes.size() == 2) {
    RamWrite(MailboxBytes[0], MailboxBytes[1], Mailbox.HandlingAt());
  }
}

void EcModel::OnAcpiByte(bool IsCommand, uint8_t Byte) {
  if (!IsCommand) {
    if (AcpiInRaw) {
      RawCommands.back().Data.push_back(Byte);
    }
    return;
  }
  AcpiInRaw = false;
  if (Acpi.Faults.FailNextCommands > 0) {
    Acpi.Faults.FailNextCommands--;
    Acpi.Preload(JunkByte);
    return;
  }
  if (Byte == 0x56) {
    uint8_t Event = 0;
    if (!EventQueue.empty()) {
      Event = EventQueue.front();
      EventQueue.pop_front();
    }
    M.LogAt(Acpi.HandlingAt(), EventKind::AcpiQuery, Event, 0);
    Acpi.Reply(Event);
    return;
  }
  RawCommands.push_back({Byte, {}});
  AcpiInRaw = true;
  M.LogAt(Acpi.HandlingAt(), EventKind::AcpiCommand, Byte, 0);
}

uint8_t EcModel::RamRead(uint8_t Offset, uint64_t At) {
  Update();
  const uint8_t Value = Ram[Offset];
  RamLog.push_back({false, Offset, Value, At});
  M.LogAt(At, EventKind::EcRamRead, Offset, Value);
  return Value;
}

void EcModel::RamWrite(uint8_t Offset, uint8_t Value, uint64_t At) {
  Update();
  Ram[Offset] = Value;
  RamLog.push_back({true, Offset, Value, At});
  M.LogAt(At, EventKind::EcRamWrite, Offset, Value);
  if (Offset == 0x50 && Value != 0) {
    StartSmbus(Value);
  } else if (Offset == 0x81) {
    for (unsigned I = 0; I < 16; I++) {
      Ram[0xA0 + I] = SelectedBlockByte(Value, I);
    }
  }
}

uint8_t EcModel::SelectedBlockByte(uint8_t Selector, unsigned Index) {
  return static_cast<uint8_t>((Selector * 16 + Index) ^ 0x5A);
}

void EcModel::StartSmbus(uint8_t Protocol) {
  const uint8_t Code = Protocol & 0x7F;
  if (Code < 0x02 || Code > 0x0D) {
    Ram[0x51] = SmbStatusDone | SmbStatusUnsupported;
    Ram[0x50] = 0;
    return;
  }
  SmbusBusy = true;
  SmbusDoneAt = M.NowNs() + SmbusDelayNs;
}

void EcModel::CompleteSmbus() {
  SmbusBusy = false;
  const uint8_t Protocol = Ram[0x50];
  const uint8_t Code = Protocol & 0x7F;
  SmbusRecord Record{Protocol, Ram[0x52], Ram[0x53], {}};
  uint8_t Status = SmbStatusOk;
  auto It = SmbusDevices.find(static_cast<uint8_t>(Ram[0x52] & 0xFE));
  if (It == SmbusDevices.end()) {
    Status = SmbStatusAddressNack;
  } else {
    SmbusDevice &Device = It->second;
    switch (Code) {
    case 0x04: // send byte
    case 0x02: // quick write
    case 0x03: // quick read
      break;
    case 0x05: // receive byte
    case 0x07: // read byte
      Ram[0x54] = Device.ByteValue;
      Record.Data = {Device.ByteValue};
      break;
    case 0x06: // write byte
      Record.Data = {Ram[0x54]};
      break;
    case 0x08: // write word
      Record.Data = {Ram[0x54], Ram[0x55]};
      break;
    case 0x09: // read word
    case 0x0C: // process call
      if (Code == 0x0C) {
        Record.Data = {Ram[0x54], Ram[0x55]};
      }
      Ram[0x54] = static_cast<uint8_t>(Device.WordValue);
      Ram[0x55] = static_cast<uint8_t>(Device.WordValue >> 8);
      break;
    case 0x0A: // write block
    case 0x0D: // block process call
    {
      const unsigned Count = std::min<unsigned>(Ram[0x74], 32);
      Record.Data.assign(Ram.begin() + 0x54, Ram.begin() + 0x54 + Count);
      if (Code == 0x0A) {
        break;
      }
      [[fallthrough]];
    }
    case 0x0B: // read block
    {
      const unsigned Size = std::min<unsigned>(static_cast<unsigned>(Device.Block.size()), 32);
      for (unsigned I = 0; I < Size; I++) {
        Ram[0x54 + I] = Device.Block[I];
      }
      Ram[0x74] = static_cast<uint8_t>(Device.BlockCountOverride >= 0 ? Device.BlockCountOverride : Size);
      if (Code == 0x0B) {
        Record.Data.assign(Device.Block.begin(), Device.Block.begin() + Size);
      }
      break;
    }
    default:
      break;
    }
    Device.Received.push_back(Record);
  }
  Ram[0x51] = static_cast<uint8_t>(SmbStatusDone | Status);
  if (!SmbusFaults.PrtclNeverClears) {
    Ram[0x50] = 0;
  }
  M.Log(EventKind::SmbusTransaction, Protocol, (uint64_t{Record.AddressByte} << 16) | (uint64_t{Record.Command} << 8) | Ram[0x51]);
}

std::vector<uint8_t> EcModel::RamReadOffsets() const {
  std::vector<uint8_t> Out;
  for (const auto &R : RamLog) {
    if (!R.Write) {
      Out.push_back(R.Offset);
    }
  }
  return Out;
}

std::vector<std::pair<uint8_t, uint8_t>> EcModel::RamWrites() const {
  std::vector<std::pair<uint8_t, uint8_t>> Out;
  for (const auto &R : RamLog) {
    if (R.Write) {
      Out.emplace_back(R.Offset, R.Value);
    }
  }
  return Out;
}

} // namespace sim
