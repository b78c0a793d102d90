/*
 * Simulates the EC as a state machine on virtual time: nothing runs by itself, and a port access
 * first calls Update to carry out what is due. A port write parks one byte in a HostInterface;
 * once its consume time has passed, OnMailboxByte or OnAcpiByte gets it, builds up commands, works
 * on Presets.Ram and queues replies, which the host meets through status and data reads. A write
 * to the SMBus protocol byte starts a transaction that CompleteSmbus ends later. Faults alter this
 * path at several points, and Seen and the machine's log keep what happened.
 */
#include "EcModel.h"

#include <algorithm>

#include "EcRegisters.h"

namespace sim {

using namespace ecreg;

namespace {
constexpr uint8_t JunkByte = 0xEE;

// Takes one failure of the fault at Offset, if one is left.
std::optional<EcRamFault> TakeFault(std::map<uint8_t, EcRamFault> &Faults, uint8_t Offset) {
  // Returns a copy with the count already lowered: an entry with Times 2 fails two accesses and
  // then stays in the map without effect. Always is not counted down.
  auto It = Faults.find(Offset);
  if (It == Faults.end() || It->second.Times == 0) {
    return std::nullopt;
  }
  if (It->second.Times != EcRamFault::Always) {
    It->second.Times--;
  }
  return It->second;
}
} // namespace

// One host interface: a command/status port and its data port, with the
// buffers and flags an ACPI-style EC shows.
class EcModel::HostInterface {
public:
  using ByteHandler = std::function<void(bool IsCommand, uint8_t Byte)>;
  // Timing, Faults and Stale refer to the model's public groups, so a change a test makes there,
  // even assigning {}, takes effect without rebuilding the interface.
  HostInterface(Machine &M, const EcTiming &Timing, const EcInterfaceFaults &Faults, std::deque<uint8_t> &Stale,
                ByteHandler OnByte)
      : M(M), Timing(Timing), Faults(Faults), Stale(Stale), OnByte(std::move(OnByte)) {}

  uint8_t ReadStatus() {
    Update();
    const bool Obf = !Out.empty() && M.NowNs() >= OutReadyAt;
    uint8_t Status = static_cast<uint8_t>((Obf ? StatusObf : 0) | (Ibf ? StatusIbf : 0));
    if (Faults.IbfStuck) {
      Status |= StatusIbf;
    }
    if (Faults.ObfStuck) {
      Status |= StatusObf;
    }
    if (Faults.RandomSeed != 0) {
      return Random();
    }
    return Faults.StatusFF ? 0xFF : Status;
  }

  uint8_t ReadData() {
    Update();
    // Before the answer time, or with nothing queued, the last byte is read again and nothing is
    // removed. After a removal the next byte gets its own delay: with AnswerNs 5000 and a read at
    // 10000 ns, it shows at 15000.
    if (!Out.empty() && M.NowNs() >= OutReadyAt) {
      LastData = Out.front();
      Out.pop_front();
      if (!Out.empty()) {
        OutReadyAt = M.NowNs() + Timing.AnswerNs;
      }
    }
    return Faults.RandomSeed != 0 ? Random() : LastData;
  }

  void Write(bool IsCommand, uint8_t Byte) {
    // Takes a byte that is already due before its slot is reused. One that is not yet due is
    // replaced, so a host that ignores IBF loses it.
    Update();
    Ibf = true;
    PendingIsCommand = IsCommand;
    PendingByte = Byte;
    ConsumeAt = M.NowNs() + Timing.ConsumeNs;
    if (Timing.ConsumeNs == 0) {
      Update(); // an EC that takes bytes at once
    }
  }

  // The EC puts a reply byte in its output buffer.
  void Reply(uint8_t Byte) {
    if (Faults.NeverAnswers) {
      return;
    }
    Out.push_back(Byte);
    // Later bytes get their time in ReadData. With ConsumeAt 2000 and AnswerNs 5000 the reply is
    // ready at 7000, so a host that first looks at 9000 finds it at once.
    if (Out.size() == 1) {
      // Replies are made while the EC takes a byte: the answer time counts
      // from then, however late the host looks.
      OutReadyAt = ConsumeAt + Timing.AnswerNs;
    }
  }

  // A byte already waiting, visible at once.
  void Preload(uint8_t Byte) {
    Out.push_back(Byte);
    // The time belongs to the front of the queue, so a preload also uncovers a reply queued
    // earlier and still hidden.
    OutReadyAt = M.NowNs();
  }

  // Lets the EC take a consumed byte.
  void Update() {
    while (!Stale.empty()) {
      Preload(Stale.front());
      Stale.pop_front();
    }
    if (Ibf && M.NowNs() >= ConsumeAt) {
      // Cleared before the handler runs, because the handler reaches EC RAM accesses that call
      // Update again; with the flag still set, the same byte would be handed over twice.
      Ibf = false;
      OnByte(PendingIsCommand, PendingByte);
    }
  }

  bool OutputPending() const { return !Out.empty(); }
  // Whether this read command gets its answer, under AnswerOneIn.
  bool AnswersThisRead() { return Faults.AnswerOneIn == 0 || ReadCommands++ % Faults.AnswerOneIn == 0; }
  // When the EC will have taken the byte it was last given, or 0 if it has.
  uint64_t TakenAt() const { return Ibf ? ConsumeAt : 0; }
  // While the EC handles a byte: when it took it.
  uint64_t HandlingAt() const { return ConsumeAt; }

private:
  // xorshift32, restarted whenever the seed changes.
  uint8_t Random() {
    // Status and data reads draw from one sequence. The state must not be 0, which xorshift never
    // leaves, so callers test the seed first. Seed 1 gives the state 0x42021 and a first byte of
    // 0.
    if (Seed != Faults.RandomSeed) {
      Seed = Faults.RandomSeed;
      RandomState = Seed;
    }
    RandomState ^= RandomState << 13;
    RandomState ^= RandomState >> 17;
    RandomState ^= RandomState << 5;
    return static_cast<uint8_t>(RandomState >> 24);
  }

  Machine &M;
  const EcTiming &Timing;
  const EcInterfaceFaults &Faults;
  std::deque<uint8_t> &Stale;
  ByteHandler OnByte;
  bool Ibf = false;
  bool PendingIsCommand = false;
  uint8_t PendingByte = 0;
  uint64_t ConsumeAt = 0;
  std::deque<uint8_t> Out;
  uint64_t OutReadyAt = 0;
  uint8_t LastData = 0;
  uint32_t Seed = 0;
  uint32_t RandomState = 0;
  // Counted while AnswerOneIn is not 0: with 3, the first, fourth and seventh read commands are
  // answered.
  unsigned ReadCommands = 0;
};

// The interfaces are bound to Config, Faults and Presets, so the class must declare those before
// them. The handlers capture this, so the model must stay at its address.
EcModel::EcModel(Machine &Machine)
    : M(Machine),
      Acpi(std::make_unique<HostInterface>(Machine, Config.Acpi, Faults.Acpi, Presets.AcpiStale,
                                           [this](bool IsCommand, uint8_t Byte) { OnAcpiByte(IsCommand, Byte); })),
      Mailbox(std::make_unique<HostInterface>(Machine, Config.Mailbox, Faults.Mailbox, Presets.MailboxStale,
                                              [this](bool IsCommand, uint8_t Byte) { OnMailboxByte(IsCommand, Byte); })) {
  for (uint16_t Port : {AcpiDataPort, AcpiCommandPort, MailboxDataPort, MailboxCommandPort}) {
    M.Claim(Port, this);
  }
}

// Defined here because destroying the unique_ptr members needs the complete HostInterface.
EcModel::~EcModel() = default;

bool EcModel::MailboxOutputPending() const { return Mailbox->OutputPending(); }

// The interfaces come first, so with SmbusDelayNs 0 a transaction started by a byte taken here
// finishes in the same call. RamRead and RamWrite reenter this while a byte is being handled.
void EcModel::Update() {
  Mailbox->Update();
  Acpi->Update();
  if (SmbusBusy && M.NowNs() >= SmbusDoneAt) {
    CompleteSmbus();
  }
}

uint64_t EcModel::MailboxTakenAt() const { return Mailbox->TakenAt(); }
uint64_t EcModel::AcpiTakenAt() const { return Acpi->TakenAt(); }

void EcModel::Settle() {
  const uint64_t Until = std::max(Mailbox->TakenAt(), Acpi->TakenAt());
  if (Until > M.NowNs()) {
    M.Advance(Until - M.NowNs());
  }
  Update();
}

uint32_t EcModel::PortRead(uint16_t Port, unsigned Width) {
  (void)Width;
  Update();
  switch (Port) {
  case AcpiCommandPort:
    return Acpi->ReadStatus();
  case AcpiDataPort:
    return Acpi->ReadData();
  case MailboxCommandPort:
    return Mailbox->ReadStatus();
  case MailboxDataPort:
    return Mailbox->ReadData();
  default:
    return 0xFF;
  }
}

void EcModel::PortWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  (void)Width;
  Update();
  const auto Byte = static_cast<uint8_t>(Value);
  switch (Port) {
  case AcpiCommandPort:
    Acpi->Write(true, Byte);
    break;
  case AcpiDataPort:
    Acpi->Write(false, Byte);
    break;
  case MailboxCommandPort:
    Mailbox->Write(true, Byte);
    break;
  case MailboxDataPort:
    Mailbox->Write(false, Byte);
    break;
  default:
    break;
  }
}

// A read acts on the first data byte, its offset; a write acts on the second, its value. Further
// data bytes are collected without effect until the next command clears them.
void EcModel::OnMailboxByte(bool IsCommand, uint8_t Byte) {
  if (IsCommand) {
    MailboxCommand = Byte;
    MailboxBytes.clear();
    MailboxWriteRefused = false;
    if (Faults.Mailbox.FailNextCommands > 0) {
      Faults.Mailbox.FailNextCommands--;
      // With no command set, the data bytes that follow start nothing.
      MailboxCommand = 0;
      Mailbox->Preload(JunkByte);
      return;
    }
    if (Faults.Mailbox.ReplyDuringWrite && (Byte == ReadRam || Byte == WriteRam)) {
      Mailbox->Preload(JunkByte);
    }
    return;
  }
  MailboxBytes.push_back(Byte);
  if (MailboxCommand == ReadRam && MailboxBytes.size() == 1 && !Faults.Mailbox.NeverAnswers) {
    MailboxRead(MailboxBytes[0]);
  } else if (MailboxCommand == WriteRam && MailboxBytes.size() == 1) {
    // A write refused shows its wrong byte while the host still writes.
    if (auto Fault = TakeFault(Faults.Writes, MailboxBytes[0])) {
      MailboxWriteRefused = true;
      const bool WrongByte = Fault->How == EcRamFailure::WrongByte;
      if (WrongByte) {
        Mailbox->Preload(Fault->Byte);
      }
      M.LogAt(Mailbox->HandlingAt(), EcRamFaultEvent{true, MailboxBytes[0], WrongByte, Fault->Byte});
    }
  } else if (MailboxCommand == WriteRam && MailboxBytes.size() == 2 && !MailboxWriteRefused) {
    MailboxWrite(MailboxBytes[0], MailboxBytes[1]);
  }
}

// The hook comes before an offset fault, and that before EC RAM. An answer from the hook or a
// fault skips RamRead, so it leaves no entry in RamLog.
void EcModel::MailboxRead(uint8_t Offset) {
  if (!Mailbox->AnswersThisRead()) {
    return;
  }
  std::optional<uint8_t> Answer;
  if (Faults.Hook) {
    Answer = Faults.Hook(EcRamAccess{false, Offset, 0});
  }
  if (!Answer) {
    if (auto Fault = TakeFault(Faults.Reads, Offset)) {
      const bool WrongByte = Fault->How == EcRamFailure::WrongByte;
      M.LogAt(Mailbox->HandlingAt(), EcRamFaultEvent{false, Offset, WrongByte, Fault->Byte});
      if (!WrongByte) {
        return;
      }
      Answer = Fault->Byte;
    }
  }
  Mailbox->Reply(Answer ? *Answer : RamRead(Offset, Mailbox->HandlingAt()));
  for (unsigned I = 0; I < Faults.Mailbox.ExtraReplyBytes; I++) {
    Mailbox->Reply(static_cast<uint8_t>(0xE0 + I));
  }
}

void EcModel::MailboxWrite(uint8_t Offset, uint8_t Value) {
  if (Faults.Hook) {
    if (auto Stored = Faults.Hook(EcRamAccess{true, Offset, Value})) {
      Value = *Stored;
    }
  }
  RamWrite(Offset, Value, Mailbox->HandlingAt());
}

// A data byte goes to the open EC RAM command, else to the latest raw command; with neither open
// it is dropped.
void EcModel::OnAcpiByte(bool IsCommand, uint8_t Byte) {
  if (!IsCommand) {
    if (AcpiOsCommand != 0) {
      AcpiOsBytes.push_back(Byte);
      if (AcpiOsCommand == AcpiReadEc) {
        AcpiOsCommand = 0;
        Acpi->Reply(RamRead(AcpiOsBytes[0], Acpi->HandlingAt()));
      } else if (AcpiOsBytes.size() == 2) {
        AcpiOsCommand = 0;
        RamWrite(AcpiOsBytes[0], AcpiOsBytes[1], Acpi->HandlingAt());
      }
    } else if (AcpiInRaw) {
      Seen.RawCommands.back().Data.push_back(Byte);
    }
    return;
  }
  // A command ends whatever command came before it.
  AcpiInRaw = false;
  AcpiOsCommand = 0;
  if (Faults.Acpi.FailNextCommands > 0) {
    Faults.Acpi.FailNextCommands--;
    Acpi->Preload(JunkByte);
    return;
  }
  if (Byte == Query || Byte == AcpiQueryEc) {
    AcpiQuery();
    return;
  }
  if (Byte == AcpiReadEc || Byte == AcpiWriteEc) {
    AcpiOsCommand = Byte;
    AcpiOsBytes.clear();
    M.LogAt(Acpi->HandlingAt(), AcpiCommandEvent{Byte});
    return;
  }
  Seen.RawCommands.push_back({Byte, {}});
  AcpiInRaw = true;
  M.LogAt(Acpi->HandlingAt(), AcpiCommandEvent{Byte});
}

void EcModel::AcpiQuery() {
  // Tested before the queue is touched, so a query skipped here leaves its event for the next one.
  // An empty queue answers 0.
  if (!Acpi->AnswersThisRead()) {
    return;
  }
  uint8_t Event = 0;
  if (!Presets.EventQueue.empty()) {
    Event = Presets.EventQueue.front();
    Presets.EventQueue.pop_front();
  }
  M.LogAt(Acpi->HandlingAt(), AcpiQueryEvent{Event});
  Acpi->Reply(Event);
}

uint8_t EcModel::RamRead(uint8_t Offset, uint64_t At) {
  Update();
  if (Offset == SmbPrtcl && PrtclBusyReads > 0 && --PrtclBusyReads == 0) {
    Presets.Ram[SmbPrtcl] = 0;
  }
  const uint8_t Value = Presets.Ram[Offset];
  Seen.RamLog.push_back({false, Offset, Value, At});
  M.LogAt(At, EcRamEvent{false, Offset, Value});
  return Value;
}

void EcModel::RamWrite(uint8_t Offset, uint8_t Value, uint64_t At) {
  // A transaction that is due writes EC RAM itself, so it must finish before the new byte is
  // stored, or it could overwrite it.
  Update();
  Presets.Ram[Offset] = Value;
  Seen.RamLog.push_back({true, Offset, Value, At});
  M.LogAt(At, EcRamEvent{true, Offset, Value});
  if (Offset == SmbPrtcl && Value != 0) {
    StartSmbus(Value);
  } else if (Offset == BlockSelector) {
    for (unsigned I = 0; I < BlockSize; I++) {
      Presets.Ram[SelectedBlock + I] = SelectedBlockByte(Value, I);
    }
  }
}

uint8_t EcModel::SelectedBlockByte(uint8_t Selector, unsigned Index) {
  return static_cast<uint8_t>((Selector * BlockSize + Index) ^ 0x5A);
}

void EcModel::StartSmbus(uint8_t Protocol) {
  // Bit 7 is ignored, so 0x86 is handled as 0x06. A code out of range ends at once, with its
  // status set but no SmbusRecord or event.
  const uint8_t Code = Protocol & 0x7F;
  if (Code < 0x02 || Code > 0x0D) {
    Presets.Ram[SmbSts] = SmbStatusDone | SmbStatusUnsupported;
    Presets.Ram[SmbPrtcl] = 0;
    return;
  }
  SmbusBusy = true;
  // Only the deadline is fixed here: CompleteSmbus reads protocol, address, command and data from
  // EC RAM as they stand by then.
  SmbusDoneAt = M.NowNs() + Config.SmbusDelayNs;
}

void EcModel::CompleteSmbus() {
  SmbusBusy = false;
  const uint8_t Protocol = Presets.Ram[SmbPrtcl];
  const uint8_t Code = Protocol & 0x7F;
  SmbusRecord Record{Protocol, Presets.Ram[SmbAddr], Presets.Ram[SmbCmd], {}};
  uint8_t Status = SmbStatusOk;
  // Bit 0 is dropped, so address bytes 0x02 and 0x03 find the same device.
  const auto DeviceAddress = static_cast<uint8_t>(Presets.Ram[SmbAddr] & 0xFE);
  auto It = Config.SmbusDevices.find(DeviceAddress);
  if (It == Config.SmbusDevices.end()) {
    Status = SmbStatusAddressNack;
  } else {
    const SmbusDevice &Device = It->second;
    switch (Code) {
    case 0x04: // send byte
    case 0x02: // quick write
    case 0x03: // quick read
      break;
    case 0x05: // receive byte
    case 0x07: // read byte
      Presets.Ram[SmbData] = Device.ByteValue;
      Record.Data = {Device.ByteValue};
      break;
    case 0x06: // write byte
      Record.Data = {Presets.Ram[SmbData]};
      break;
    case 0x08: // write word
      Record.Data = {Presets.Ram[SmbData], Presets.Ram[SmbData + 1]};
      break;
    case 0x09: // read word
    case 0x0C: // process call
      // The host's word is recorded before the answer overwrites the same bytes.
      if (Code == 0x0C) {
        Record.Data = {Presets.Ram[SmbData], Presets.Ram[SmbData + 1]};
      }
      Presets.Ram[SmbData] = static_cast<uint8_t>(Device.WordValue);
      Presets.Ram[SmbData + 1] = static_cast<uint8_t>(Device.WordValue >> 8);
      break;
    case 0x0A: // write block
    case 0x0D: // block process call
    {
      // Recorded before a block process call falls through and the device's block replaces these
      // bytes. A count above SmbDataSize is cut to it.
      const unsigned Count = std::min<unsigned>(Presets.Ram[SmbBcnt], SmbDataSize);
      Record.Data.assign(Presets.Ram.begin() + SmbData, Presets.Ram.begin() + SmbData + Count);
      if (Code == 0x0A) {
        break;
      }
      [[fallthrough]];
    }
    case 0x0B: // read block
    {
      const unsigned Size = std::min<unsigned>(static_cast<unsigned>(Device.Block.size()), SmbDataSize);
      for (unsigned I = 0; I < Size; I++) {
        Presets.Ram[SmbData + I] = Device.Block[I];
      }
      Presets.Ram[SmbBcnt] = static_cast<uint8_t>(Device.BlockCountOverride >= 0 ? Device.BlockCountOverride : Size);
      if (Code == 0x0B) {
        Record.Data.assign(Device.Block.begin(), Device.Block.begin() + Size);
      }
      break;
    }
    default:
      break;
    }
    Seen.SmbusReceived[DeviceAddress].push_back(Record);
  }
  Presets.Ram[SmbSts] = static_cast<uint8_t>(SmbStatusDone | Status);
  PrtclBusyReads = Faults.Smbus.BusyReads;
  // With busy reads asked for, clearing the protocol byte is left to RamRead.
  if (!Faults.Smbus.PrtclNeverClears && PrtclBusyReads == 0) {
    Presets.Ram[SmbPrtcl] = 0;
  }
  M.Log(SmbusEvent{Protocol, Record.AddressByte, Record.Command, Presets.Ram[SmbSts]});
}

// Covers accesses from both interfaces in the order handled; what the SMBus controller changes
// itself is not in RamLog.
std::vector<uint8_t> EcObservations::RamReadOffsets() const {
  std::vector<uint8_t> Out;
  for (const auto &R : RamLog) {
    if (!R.Write) {
      Out.push_back(R.Offset);
    }
  }
  return Out;
}

std::vector<std::pair<uint8_t, uint8_t>> EcObservations::RamWrites() const {
  std::vector<std::pair<uint8_t, uint8_t>> Out;
  for (const auto &R : RamLog) {
    if (R.Write) {
      Out.emplace_back(R.Offset, R.Value);
    }
  }
  return Out;
}

} // namespace sim
