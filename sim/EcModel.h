// The EC model: a device with firmware-like behaviour behind the host
// interfaces 0x66/0x62 (ACPI: query 0x56 and raw commands) and 0x6C/0x68
// (mailbox: 0xB7 read, 0xB1 write of EC RAM), 256 bytes of EC RAM with the
// SMBus host controller at 0x50..0x74 and the block selector at 0x81, and
// the EC's side of the key agreement in the memory window.
//
// The driver meets it only through the machine's ports and window; tests
// steer it through the public knobs (faults are plain data) and read what
// it saw.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "Machine.h"

namespace sim {

struct EcInterfaceFaults {
  bool NeverAnswers = false;     // commands are taken, no reply byte ever comes
  bool IbfStuck = false;         // status always shows IBF
  bool ObfStuck = false;         // status always shows OBF
  bool StatusFF = false;         // status reads 0xFF
  bool ReplyDuringWrite = false; // a junk byte appears right after each command
  unsigned ExtraReplyBytes = 0;  // more reply bytes than asked for
  unsigned FailNextCommands = 0; // the next N commands answer with a junk byte at once
};

struct EcTiming {
  uint64_t ConsumeNs = 2000; // until IBF clears after a byte is written
  uint64_t AnswerNs = 5000;  // until a reply byte shows OBF
};

// One host interface: a command/status port and its data port, with the
// buffers and flags an ACPI-style EC shows.
class EcHostInterface {
public:
  EcHostInterface(Machine &M, uint16_t CommandPort);
  uint8_t ReadStatus();
  uint8_t ReadData();
  void WriteCommand(uint8_t Byte);
  void WriteData(uint8_t Byte);
  void Reply(uint8_t Byte);    // the EC puts a byte in its output buffer
  void Preload(uint8_t Byte);  // a stale byte already waiting
  void Update();               // let the EC take a consumed byte
  bool OutputPending() const { return !Out.empty(); }
  // When the EC will have taken the byte it was last given, or 0 if it has.
  uint64_t TakenAt() const { return Ibf ? ConsumeAt : 0; }
  // While the EC handles a byte: when it took it.
  uint64_t HandlingAt() const { return ConsumeAt; }

  EcInterfaceFaults Faults;
  EcTiming Timing;
  // Called when the EC takes a byte: (is command, byte).
  std::function<void(bool, uint8_t)> OnByte;
  uint16_t CommandPort;
  unsigned CommandsSeen = 0;

private:
  void Write(bool IsCommand, uint8_t Byte);
  Machine &M;
  bool Ibf = false;
  bool PendingIsCommand = false;
  uint8_t PendingByte = 0;
  uint64_t ConsumeAt = 0;
  std::deque<uint8_t> Out;
  uint64_t OutReadyAt = 0;
  uint8_t LastData = 0;
};

struct SmbusRecord {
  uint8_t Protocol;
  uint8_t AddressByte;
  uint8_t Command;
  std::vector<uint8_t> Data; // bytes received (writes) or delivered (reads)
};

// A small device on the EC's SMBus: records what it receives, answers reads.
struct SmbusDevice {
  uint8_t ByteValue = 0x5A;
  uint16_t WordValue = 0xBEEF;
  std::vector<uint8_t> Block{0x10, 0x20, 0x30, 0x40};
  int BlockCountOverride = -1; // a count the EC reports instead of the block's size
  std::vector<SmbusRecord> Received;
};

struct EcSmbusFaults {
  bool PrtclNeverClears = false;
};

struct RawCommand {
  uint8_t Command;
  std::vector<uint8_t> Data;
};

struct EcRamAccessRecord {
  bool Write;
  uint8_t Offset;
  uint8_t Value;
  uint64_t TimeNs;
};

struct KeyAgreementCheck {
  bool Done = false;          // bit 7 of window byte 0x3A0
  bool PublicOnCurve = false; // the published x belongs to a point of the curve
  bool SharedMatches = false; // the EC's own shared x equals the published one
};

class EcModel : public PortDevice {
public:
  explicit EcModel(Machine &M);
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  std::array<uint8_t, 256> Ram{};
  EcHostInterface Acpi;    // 0x66 / 0x62
  EcHostInterface Mailbox; // 0x6C / 0x68

  // Query events the EC reports, oldest first; 0 when none is pending.
  std::deque<uint8_t> EventQueue;
  std::vector<RawCommand> RawCommands;

  uint64_t SmbusDelayNs = 300000;
  EcSmbusFaults SmbusFaults;
  std::map<uint8_t, SmbusDevice> SmbusDevices; // by address byte (7-bit address << 1)

  std::vector<EcRamAccessRecord> RamLog;
  std::vector<uint8_t> RamReadOffsets() const;
  std::vector<std::pair<uint8_t, uint8_t>> RamWrites() const;

  static uint8_t SelectedBlockByte(uint8_t Selector, unsigned Index);

  // The EC's half of the key agreement, against the window as it is now.
  KeyAgreementCheck CheckKeyAgreement() const;

  void Update();
  // Lets virtual time run until the EC has taken every byte it was given.
  void Settle();

private:
  void OnMailboxByte(bool IsCommand, uint8_t Byte);
  void OnAcpiByte(bool IsCommand, uint8_t Byte);
  uint8_t RamRead(uint8_t Offset, uint64_t At);
  void RamWrite(uint8_t Offset, uint8_t Value, uint64_t At);
  void StartSmbus(uint8_t Protocol);
  void CompleteSmbus();

  Machine &M;
  uint8_t MailboxCommand = 0;
  std::vector<uint8_t> MailboxBytes;
  bool AcpiInRaw = false;
  bool SmbusBusy = false;
  uint64_t SmbusDoneAt = 0;
};

} // namespace sim
