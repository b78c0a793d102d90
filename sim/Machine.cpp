#include "Machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Returns a reference so that callers can assign the pointer as well as read it; it is null until
// someone does.
Machine *&ActiveMachine() {
  static Machine *Active = nullptr;
  return Active;
}

Machine::Machine(unsigned Cpus) { SetCpuCount(Cpus); }

// Zero becomes one, so CPU 0 always exists. Shrinking drops the MSRs of the removed CPUs, and
// CurrentCpu must stay below the count because the MSR accessors index with at(), which throws.
void Machine::SetCpuCount(unsigned Cpus) { Msrs.resize(Cpus == 0 ? 1 : Cpus); }

uint32_t Machine::PmTimer() const {
  const uint64_t At = std::min(Now, std::max(Faults.PmTimerFrozenAtNs, PmTimerOriginNs));
  // Whole seconds and the rest apart: nanoseconds times the rate leave 64
  // bits after about 5154 s, which a long fuzzing run reaches.
  const uint64_t Elapsed = At - PmTimerOriginNs;
  const uint64_t Ticks = Elapsed / 1000000000ULL * PmTimerHz + Elapsed % 1000000000ULL * PmTimerHz / 1000000000ULL;
  return static_cast<uint32_t>((PmTimerOrigin + Ticks) & 0xFFFFFF);
}

void Machine::SetPmTimer(uint32_t Value) {
  PmTimerOrigin = Value & 0xFFFFFF;
  PmTimerOriginNs = Now;
}

// The device is not owned and must outlive its use here. A second claim of a port replaces the
// first.
void Machine::Claim(uint16_t Port, PortDevice *Device) { Ports[Port] = Device; }

void Machine::Release(uint16_t Port) { Ports.erase(Port); }

void Machine::ScriptReads(uint16_t Port, std::vector<uint32_t> Values) {
  auto &Queue = Scripted[Port];
  Queue.insert(Queue.end(), Values.begin(), Values.end());
}

void Machine::Record(Route Via, Direction Dir, unsigned Width, uint64_t Address, uint64_t Value) {
  if (Recording) {
    Trace.push_back({Now, Via, Dir, static_cast<uint8_t>(Width), static_cast<uint8_t>(CurrentCpu), Address, Value});
  }
}

void Machine::Log(EventData Data) { LogAt(Now, std::move(Data)); }

// Events stay in the order they were logged, so a device that reports late can leave an earlier
// time after a later one.
void Machine::LogAt(uint64_t TimeNs, EventData Data) {
  if (Recording) {
    Events.push_back({TimeNs, std::move(Data)});
  }
}

// A shift by 32 is undefined for a 32-bit value, so full width is handled apart. Width 2 gives
// 0xFFFF.
static uint32_t WidthMask(unsigned Width) { return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1); }

uint32_t Machine::PortRead(Route Via, uint16_t Port, unsigned Width) {
  Now += PortCostNs;
  uint32_t Value = 0xFFFFFFFF;
  auto ScriptedIt = Scripted.find(Port);
  if (ScriptedIt != Scripted.end() && !ScriptedIt->second.empty()) {
    Value = ScriptedIt->second.front();
    ScriptedIt->second.pop_front();
  } else if (Port == PmTimerAt) {
    Value = Faults.PmTimerFloats ? 0xFFFFFFFF : PmTimer() | Faults.PmTimerHighBits;
  } else if (Port == GpioPort && GpioDecoded) {
    Value = (GpioLatch & ~GpioInputBit) | (GpioLevel ? GpioInputBit : 0);
  } else if (auto It = Ports.find(Port); It != Ports.end()) {
    Value = It->second->PortRead(Port, Width);
  }
  Value &= WidthMask(Width);
  Record(Via, Direction::Read, Width, Port, Value);
  return Value;
}

void Machine::PortWrite(Route Via, uint16_t Port, unsigned Width, uint32_t Value) {
  Now += PortCostNs;
  Value &= WidthMask(Width);
  Record(Via, Direction::Write, Width, Port, Value);
  if (Port == PostPort) {
    PostCodes.push_back(static_cast<uint8_t>(Value));
    Log(PostCodeEvent{static_cast<uint8_t>(Value)});
  } else if (Port == GpioPort && GpioDecoded) {
    GpioLatch = Value;
  } else if (auto It = Ports.find(Port); It != Ports.end()) {
    It->second->PortWrite(Port, Width, Value);
  }
}

uint8_t Machine::MemoryRead8(uint64_t Address) {
  uint8_t Value = 0xFF;
  if (Address >= WindowBase && Address < WindowBase + WindowSize) {
    Value = WindowDecoded ? Window[Address - WindowBase] : 0x00;
  }
  Record(Route::Memory, Direction::Read, 1, Address, Value);
  return Value;
}

void Machine::MemoryWrite8(uint64_t Address, uint8_t Value) {
  Record(Route::Memory, Direction::Write, 1, Address, Value);
  if (Address >= WindowBase && Address < WindowBase + WindowSize && WindowDecoded) {
    Window[Address - WindowBase] = Value;
    Log(WindowWriteEvent{static_cast<uint32_t>(Address - WindowBase), Value});
  }
}

uint64_t Machine::ReadMsr(uint32_t Index) {
  // An MSR not touched before is created here with the value 0.
  const uint64_t Value = Msrs.at(CurrentCpu)[Index];
  Record(Route::Msr, Direction::Read, 8, Index, Value);
  return Value;
}

void Machine::WriteMsr(uint32_t Index, uint64_t Value) {
  Record(Route::Msr, Direction::Write, 8, Index, Value);
  Msrs.at(CurrentCpu)[Index] = Value;
  Log(MsrWriteEvent{CurrentCpu, Index, Value});
}

uint64_t Machine::ReadTsc() {
  // A TSC read takes a little time, so readings in a row differ.
  Now += 25;
  TscReads++;
  uint64_t Value;
  if (!ScriptedTsc.empty()) {
    Value = ScriptedTsc.front();
    ScriptedTsc.pop_front();
  } else {
    Value = TscBase + (Faults.TscFrozen ? 0 : Now * 3);
  }
  Record(Route::Tsc, Direction::Read, 8, 0, Value);
  return Value;
}

std::vector<Access> Machine::TraceOf(Route Via) const {
  std::vector<Access> Out;
  for (const Access &A : Trace) {
    if (A.Via == Via) {
      Out.push_back(A);
    }
  }
  return Out;
}

std::vector<Access> Machine::PortTrace(uint16_t Port) const {
  std::vector<Access> Out;
  for (const Access &A : Trace) {
    // Address also holds memory addresses and MSR indexes, which may equal a port number, so the
    // route is checked too.
    if ((A.Via == Route::SmmIo || A.Via == Route::CpuIo) && A.Address == Port) {
      Out.push_back(A);
    }
  }
  return Out;
}

} // namespace sim
