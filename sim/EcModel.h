// The EC model: a device with firmware-like behaviour behind the host
// interfaces 0x66/0x62 (ACPI: query 0x56 and raw commands) and 0x6C/0x68
// (mailbox: 0xB7 read, 0xB1 write of EC RAM), 256 bytes of EC RAM with the
// SMBus host controller at 0x50..0x74 and the block selector at 0x81, and
// the EC's side of the key agreement in the memory window.
//
// Two faces, as a device emulator has: the bus side (the ports the driver
// meets through the machine) is private; tests steer the model through its
// configuration, faults and presets, and read its observations. Each group
// is plain data, and assigning {} resets it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Machine.h"

namespace sim {

// ------------------------------------------------------------ configuration

struct EcTiming {
  uint64_t ConsumeNs = 2000; // until IBF clears after a byte is written
  uint64_t AnswerNs = 5000;  // until a reply byte shows OBF
};

// A small device on the EC's SMBus and the answers it gives.
struct SmbusDevice {
  uint8_t ByteValue = 0x5A;
  uint16_t WordValue = 0xBEEF;
  std::vector<uint8_t> Block{0x10, 0x20, 0x30, 0x40};
  int BlockCountOverride = -1; // a count the EC reports instead of the block's size
};

struct EcConfig {
  EcTiming Mailbox;
  EcTiming Acpi;
  uint64_t SmbusDelayNs = 300000; // how long a transaction takes
  std::map<uint8_t, SmbusDevice> SmbusDevices{{0x02, SmbusDevice{}}}; // by address byte (7-bit address << 1)
};

// ------------------------------------------------------------------- faults

struct EcInterfaceFaults {
  bool NeverAnswers = false;     // commands are taken, no reply byte ever comes
  bool IbfStuck = false;         // status always shows IBF
  bool ObfStuck = false;         // status always shows OBF
  bool StatusFF = false;         // status reads 0xFF
  bool ReplyDuringWrite = false; // a junk byte appears right after each command
  unsigned ExtraReplyBytes = 0;  // more reply bytes than asked for
  unsigned FailNextCommands = 0; // the next N commands answer with a junk byte at once
  uint32_t RandomSeed = 0;       // not 0: status and data reads give pseudo-random bytes from this seed
  unsigned AnswerOneIn = 0;      // not 0: of the read commands (EC RAM read, query) only one in N is answered
};

struct EcSmbusFaults {
  bool PrtclNeverClears = false;
  unsigned BusyReads = 0; // a done transaction shows its protocol byte to this many more reads
};

enum class EcRamFailure : uint8_t {
  NoAnswer,  // a read gets no reply byte; a write is taken and never lands
  WrongByte, // a read gets Byte in place of EC RAM; a write is refused with Byte in the output buffer
};

// The failure of the mailbox accesses of one EC RAM offset.
struct EcRamFault {
  static constexpr unsigned Always = ~0u;
  unsigned Times = Always; // accesses still to fail
  EcRamFailure How = EcRamFailure::NoAnswer;
  uint8_t Byte = 0xEE;
};

// One mailbox access of EC RAM as the EC takes it.
struct EcRamAccess {
  bool Write;
  uint8_t Offset;
  uint8_t Value; // the byte written; 0 for a read
};

// Takes over one access by returning a byte (for a read the reply, for a
// write the byte stored in place of the written one), or falls through to
// the offset faults and the model with std::nullopt.
using EcRamHook = std::function<std::optional<uint8_t>(const EcRamAccess &)>;

struct EcFaults {
  EcInterfaceFaults Mailbox;
  EcInterfaceFaults Acpi;
  EcSmbusFaults Smbus;
  std::map<uint8_t, EcRamFault> Reads;  // by EC RAM offset
  std::map<uint8_t, EcRamFault> Writes; // by EC RAM offset
  EcRamHook Hook;

  void FailRead(uint8_t Offset, unsigned Times = EcRamFault::Always, EcRamFailure How = EcRamFailure::NoAnswer,
                uint8_t Byte = 0xEE) {
    Reads[Offset] = {Times, How, Byte};
  }
  void FailWrite(uint8_t Offset, unsigned Times = EcRamFault::Always, EcRamFailure How = EcRamFailure::WrongByte,
                 uint8_t Byte = 0xEE) {
    Writes[Offset] = {Times, How, Byte};
  }
};

// ------------------------------------------------------------------ presets

// What the EC holds. The model works on it, so a test may set it before a
// run and read it after.
struct EcPresets {
  std::array<uint8_t, 256> Ram{};
  std::deque<uint8_t> EventQueue; // query events the EC reports, oldest first
  // Stale bytes already waiting in an output buffer when the host next looks.
  std::deque<uint8_t> MailboxStale;
  std::deque<uint8_t> AcpiStale;
};

// ------------------------------------------------------------- observations

struct SmbusRecord {
  uint8_t Protocol;
  uint8_t AddressByte;
  uint8_t Command;
  std::vector<uint8_t> Data; // bytes received (writes) or delivered (reads)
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

struct EcObservations {
  std::vector<EcRamAccessRecord> RamLog;
  std::vector<RawCommand> RawCommands;
  std::map<uint8_t, std::vector<SmbusRecord>> SmbusReceived; // by device address byte

  std::vector<uint8_t> RamReadOffsets() const;
  std::vector<std::pair<uint8_t, uint8_t>> RamWrites() const;
};

struct KeyAgreementCheck {
  bool Done = false;          // bit 7 of window byte 0x3A0
  bool PublicOnCurve = false; // the published x belongs to a point of the curve
  bool SharedMatches = false; // the EC's own shared x equals the published one
};

// ------------------------------------------------------------------- model

class EcModel : public PortDevice {
public:
  explicit EcModel(Machine &M);
  ~EcModel() override;
  EcModel(const EcModel &) = delete;
  EcModel &operator=(const EcModel &) = delete;

  EcConfig Config;
  EcFaults Faults;
  EcPresets Presets;
  EcObservations Seen;

  // The EC's half of the key agreement, against the window as it is now.
  KeyAgreementCheck CheckKeyAgreement() const;
  // The shared x the EC computes from the 18 public x bytes the driver
  // published, as the window must hold it at 0x3B3 (each word's bytes
  // swapped); none when the public x is no point's of the curve.
  using KeyBytes = std::array<uint8_t, 18>;
  static std::optional<KeyBytes> SharedXBytes(const KeyBytes &PublicBytes);
  // The byte Index of the block that selector Selector shows at 0xA0.
  static uint8_t SelectedBlockByte(uint8_t Selector, unsigned Index);
  // A byte waits in the mailbox's output buffer.
  bool MailboxOutputPending() const;

  // Lets the EC act on what is due by now.
  void Update();
  // Lets virtual time run until the EC has taken every byte it was given.
  void Settle();
  // When each interface will have taken the byte it was last given, or 0
  // if it has.
  uint64_t MailboxTakenAt() const;
  uint64_t AcpiTakenAt() const;

private:
  class HostInterface;

  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  void OnMailboxByte(bool IsCommand, uint8_t Byte);
  void OnAcpiByte(bool IsCommand, uint8_t Byte);
  void AcpiQuery();
  void MailboxRead(uint8_t Offset);
  void MailboxWrite(uint8_t Offset, uint8_t Value);
  uint8_t RamRead(uint8_t Offset, uint64_t At);
  void RamWrite(uint8_t Offset, uint8_t Value, uint64_t At);
  void StartSmbus(uint8_t Protocol);
  void CompleteSmbus();

  Machine &M;
  std::unique_ptr<HostInterface> Acpi;    // 0x66 / 0x62
  std::unique_ptr<HostInterface> Mailbox; // 0x6C / 0x68
  uint8_t MailboxCommand = 0;
  std::vector<uint8_t> MailboxBytes;
  bool MailboxWriteRefused = false; // by an offset fault: the value byte is not stored
  bool AcpiInRaw = false;
  uint8_t AcpiOsCommand = 0; // 0x80 or 0x81 while its address and data bytes come
  std::vector<uint8_t> AcpiOsBytes;
  bool SmbusBusy = false;
  unsigned PrtclBusyReads = 0; // left before the protocol byte clears
  uint64_t SmbusDoneAt = 0;
};

} // namespace sim
