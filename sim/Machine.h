// The simulated machine: virtual time, the I/O port bus, CPUs with their own
// MSRs and TSC, the EC's memory window, the PM timer, the POST port, the
// GPIO level register, and a trace of every access.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "PmTimerPort.h"

namespace sim {

// How an access reached the machine.
enum class Route : uint8_t { SmmIo, CpuIo, Memory, Msr, Tsc };
enum class Direction : uint8_t { Read, Write };

struct Access {
  uint64_t TimeNs;
  Route Via;
  Direction Dir;
  uint8_t Width; // bytes
  uint8_t Cpu;
  uint64_t Address; // port, physical address or MSR index
  uint64_t Value;
};

// What the models saw, in their own terms, for tests and the decoded trace.
struct EcRamEvent {
  bool Write;
  uint8_t Offset;
  uint8_t Value;
};
// A mailbox access of EC RAM that an offset fault made fail.
struct EcRamFaultEvent {
  bool Write;
  uint8_t Offset;
  bool WrongByte; // the EC showed Byte; else no answer came (a read) or the write never landed
  uint8_t Byte;
};
struct AcpiQueryEvent {
  uint8_t Event; // 0 when none was pending
};
struct AcpiCommandEvent {
  uint8_t Command;
};
struct SmbusEvent {
  uint8_t Protocol;
  uint8_t AddressByte;
  uint8_t Command;
  uint8_t Status;
};
struct PostCodeEvent {
  uint8_t Code;
};
struct MsrWriteEvent {
  unsigned Cpu;
  uint32_t Index;
  uint64_t Value;
};
struct WindowWriteEvent {
  uint32_t Offset; // from the window's base
  uint8_t Value;
};
// A GetVariable or SetVariable call of the SMM variable service, whatever
// its outcome.
struct VariableCallEvent {
  bool Set;
  std::string Name;
  uint32_t Attributes; // given to SetVariable; the stored ones a GetVariable returned
  uint64_t DataSize;   // given to SetVariable; what GetVariable returned or asked for
  uint8_t Value;       // the first data byte given or returned (0 when none)
  uint64_t Status;
};
struct ProtocolCallEvent {
  std::string Protocol;
  unsigned Slot;
};
// A finding of the SMRAM audit, in words (see Firmware::Audit).
struct SmramAuditEvent {
  std::string Text;
};
using EventData = std::variant<EcRamEvent, EcRamFaultEvent, AcpiQueryEvent, AcpiCommandEvent, SmbusEvent, PostCodeEvent, MsrWriteEvent,
                               WindowWriteEvent, VariableCallEvent, ProtocolCallEvent, SmramAuditEvent>;

struct Event {
  uint64_t TimeNs;
  EventData Data;
};

class PortDevice {
public:
  virtual ~PortDevice() = default;
  virtual uint32_t PortRead(uint16_t Port, unsigned Width) = 0;
  virtual void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) = 0;
};

constexpr uint64_t WindowBase = 0xFF000000;
constexpr uint64_t WindowSize = 0x1000;
// Where the board the driver is built for decodes the PM timer: the build
// setting the driver's stalls read too.
constexpr uint16_t PmTimerPort = ECSMM_PM_TIMER_PORT;
// QEMU's q35 machine: ICH9's ACPI PM base is 0x600.
constexpr uint16_t Q35PmTimerPort = 0x608;
constexpr uint16_t PostPort = 0x80;
constexpr uint16_t GpioPort = 0xA60;
constexpr uint32_t GpioInputBit = 1u << 30;
constexpr uint64_t PmTimerHz = 3579545;

// What goes wrong with the machine's own counters, as plain data; {} resets it.
struct MachineFaults {
  static constexpr uint64_t Never = ~0ULL;
  uint64_t PmTimerFrozenAtNs = Never; // the PM timer stops counting at this time
  uint32_t PmTimerHighBits = 0;       // bits above 24 that the timer port shows (a 32-bit counter)
  bool PmTimerFloats = false;         // the port reads all ones, as one that nothing decodes
  bool TscFrozen = false;             // every TSC reading is the same
};

class Machine {
public:
  explicit Machine(unsigned Cpus = 1);

  // Virtual time. Every port access costs PortCostNs.
  uint64_t NowNs() const { return Now; }
  void Advance(uint64_t Ns) { Now += Ns; }
  uint64_t PortCostNs = 1000;
  uint32_t PmTimer() const;
  MachineFaults Faults;
  // What the chipset decodes. The board's: the PM timer at PmTimerPort, the
  // GPIO level register and the EC's window. A machine without them (q35)
  // reads all ones from the ports and zeros from the window, as unassigned
  // I/O and memory do there, and drops the writes.
  uint16_t PmTimerAt = PmTimerPort;
  bool GpioDecoded = true;
  bool WindowDecoded = true;
  void SetPmTimer(uint32_t Value); // the timer reads Value now

  void Claim(uint16_t Port, PortDevice *Device);
  void Release(uint16_t Port); // nothing decodes Port any more
  uint32_t PortRead(Route Via, uint16_t Port, unsigned Width);
  void PortWrite(Route Via, uint16_t Port, unsigned Width, uint32_t Value);
  // The next reads of Port return these values instead of the device's.
  void ScriptReads(uint16_t Port, std::vector<uint32_t> Values);

  uint8_t MemoryRead8(uint64_t Address);
  void MemoryWrite8(uint64_t Address, uint8_t Value);
  std::array<uint8_t, WindowSize> Window{};

  unsigned CpuCount() const { return static_cast<unsigned>(Msrs.size()); }
  void SetCpuCount(unsigned Cpus);
  unsigned CurrentCpu = 0;
  uint64_t ReadMsr(uint32_t Index);
  void WriteMsr(uint32_t Index, uint64_t Value);
  uint64_t &Msr(unsigned Cpu, uint32_t Index) { return Msrs.at(Cpu)[Index]; }

  // TSC: TscBase + 3 cycles per ns, unless scripted values are queued.
  uint64_t ReadTsc();
  uint64_t TscBase = 0x1234567800ULL;
  std::deque<uint64_t> ScriptedTsc;
  unsigned TscReads = 0;

  // Port 0xA60: bit 30 is the input level, the rest a latch.
  uint32_t GpioLatch = 0;
  bool GpioLevel = false;

  std::vector<uint8_t> PostCodes;

  bool Recording = true;
  std::vector<Access> Trace;
  std::vector<Event> Events;
  void Log(EventData Data);
  // For a device that acts later than it is looked at: the time it acted.
  void LogAt(uint64_t TimeNs, EventData Data);
  std::vector<Access> TraceOf(Route Via) const;
  std::vector<Access> PortTrace(uint16_t Port) const;

private:
  void Record(Route Via, Direction Dir, unsigned Width, uint64_t Address, uint64_t Value);
  uint64_t Now = 0;
  uint64_t PmTimerOriginNs = 0;
  uint32_t PmTimerOrigin = 0;
  std::map<uint16_t, PortDevice *> Ports;
  std::map<uint16_t, std::deque<uint32_t>> Scripted;
  std::vector<std::map<uint32_t, uint64_t>> Msrs;
};

// The machine that the host build's platform operations reach.
Machine *&ActiveMachine();

} // namespace sim
