// One GPI 0x25 SMI on a platform whose configuration block, CPUs, stored
// speaker variable and aux-event protocol are the fuzzer's, against an EC
// whose query answer, EC RAM answers and failures are the fuzzer's too.
// Each run checks what a user sees against the rules as stated here, not
// as the driver computes them: which ratio lands in IA32_PERF_CTL bits 14:8
// of which CPU, how often a refusing CPU is tried, what the variable holds
// and with which attributes, which aux-event slots are called.
//
// Input: the CPU count (1 + byte % 64); the six configuration bytes (0xC8
// on 0x26, 0xC8 on 0x27, the policy byte, primary, secondary, limited);
// the variable (a flag byte: bit 0 stored, bit 1 with two bytes, bit 2
// GetVariable fails, bit 3 SetVariable fails, bit 4 aux slot 3 empty, bit 5
// the EC's exchanges may fail; four attribute bytes; the stored byte); the
// refusing CPUs (a count byte % 4, then per entry a CPU byte and a refusal
// count, 0xFF for always); eight bytes of the PERF_CTL value the CPUs
// start from; then the EC's bytes as it is asked (the query's event first).

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FuzzedEc.h"

using namespace fuzz;

namespace {

constexpr uint32_t PerfCtl = 0x199;
// The driver's bound on attempts to start a CPU that refuses, and the wait
// between two of them.
constexpr unsigned ApAttempts = 100;
constexpr uint64_t ApRetryNs = 15000;
const std::u16string SpeakerName = u"SpeakerMuteAndVolume";

struct Config {
  uint8_t C8On26, C8On27, Policy, Primary, Secondary, Limited;
  bool Enabled() const { return (Policy & 1) != 0; }
};

// What the platform's SmmStartupThisAp was asked, per CPU, and the time of
// each refused attempt.
EFI_SMM_STARTUP_THIS_AP Original = nullptr;
std::vector<UINTN> Started;
std::map<UINTN, unsigned> Attempts;
std::map<UINTN, uint64_t> LastRefusal;

EFI_STATUS EFIAPI CountingStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN Cpu, VOID *Arguments) {
  sim::Machine &M = BootedPlatform().M;
  FUZZ_CHECK(++Attempts[Cpu] <= ApAttempts);
  if (auto It = LastRefusal.find(Cpu); It != LastRefusal.end()) {
    FUZZ_CHECK(M.NowNs() - It->second >= ApRetryNs);
  }
  const EFI_STATUS Status = Original(Procedure, Cpu, Arguments);
  if (Status == EFI_SUCCESS) {
    Started.push_back(Cpu);
  } else {
    LastRefusal[Cpu] = M.NowNs();
  }
  return Status;
}

bool Qualifies(uint8_t Source) { return Source >= 0x80 && (Source & 0x10) == 0 && (Source & 7) >= 2; }

// The limit predicate, each test deciding in turn.
bool LimitHolds(EcRamWalk &W) {
  if ((W.Read(0x46) & 0x10) == 0) {
    return false;
  }
  if ((W.Read(0x34) & 0x80) != 0) {
    return true;
  }
  if (W.Read(0xC9) >= 45) {
    return false;
  }
  const uint8_t A = W.Read(0x38);
  const uint8_t B = W.Read(0x39);
  return !Qualifies(A) && !Qualifies(B);
}

// The ratio the event's handler picks, walking the EC RAM it must access;
// false when the event sets no ratio.
bool ChooseRatio(uint8_t Event, const Config &C, EcRamWalk &W, uint8_t *Ratio) {
  switch (Event) {
  case 0x26:
    W.Write(0xC8, C.C8On26);
    if (C.Enabled()) {
      *Ratio = LimitHolds(W) ? C.Limited : C.Primary;
      return true;
    }
    return false;
  case 0x27:
    W.Write(0xC8, C.C8On27);
    *Ratio = C.Secondary;
    return C.Enabled();
  case 0x48:
    *Ratio = C.Limited;
    return C.Enabled();
  case 0x49:
  case 0x4A:
  case 0x4C:
    if (!C.Enabled()) {
      return false;
    }
    if (LimitHolds(W)) {
      *Ratio = C.Limited;
    } else {
      *Ratio = (W.Read(0x46) & 0x10) != 0 ? C.Primary : C.Secondary;
    }
    return true;
  case 0x40: {
    if (!C.Enabled()) {
      return false;
    }
    uint8_t Hot = 0;
    for (uint8_t Offset = 0x88; Offset <= 0x8B; Offset++) {
      Hot |= W.Read(Offset);
    }
    *Ratio = (Hot & 0x77) != 0 || LimitHolds(W) ? C.Limited : C.Primary;
    return true;
  }
  default:
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  sim::Firmware &Fw = P.Fw;
  if (Original == nullptr) {
    Original = Fw.Smst.SmmStartupThisAp;
    Fw.Smst.SmmStartupThisAp = CountingStartupThisAp;
  }
  FuzzInput In(Data, Size);

  const unsigned Cpus = 1 + In.Byte() % 64;
  P.M.SetCpuCount(Cpus);
  Fw.Smst.NumberOfCpus = Cpus;
  Config C{};
  for (uint8_t *Field : {&C.C8On26, &C.C8On27, &C.Policy, &C.Primary, &C.Secondary, &C.Limited}) {
    *Field = In.Byte();
  }
  P.Config(0xD5C) = C.C8On26;
  P.Config(0xD5D) = C.C8On27;
  P.Config(0xDF7) = C.Policy;
  P.Config(0xDFC) = C.Primary;
  P.Config(0xDFD) = C.Secondary;
  P.Config(0xDFE) = C.Limited;

  const uint8_t Flags = In.Byte();
  uint32_t Attributes = 0;
  for (int I = 0; I < 4; I++) {
    Attributes |= static_cast<uint32_t>(In.Byte()) << (8 * I);
  }
  const uint8_t StoredByte = In.Byte();
  Fw.Variables.clear();
  if ((Flags & 1) != 0) {
    Fw.Variables[SpeakerName] = {Attributes, std::vector<uint8_t>((Flags & 2) != 0 ? 2 : 1, StoredByte)};
  }
  const auto StoredBefore = Fw.Variables;
  Fw.Faults = {};
  Fw.Faults.GetVariable = (Flags & 4) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  Fw.Faults.SetVariable = (Flags & 8) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  static const AUX_EVENT_NOTIFY Slot3 = Fw.Aux.Slot3;
  Fw.Aux.Slot3 = (Flags & 16) != 0 ? nullptr : Slot3;

  std::map<UINTN, int> Refusals;
  for (unsigned N = In.Byte() % 4; N > 0; N--) {
    const UINTN Cpu = In.Byte();
    const uint8_t Count = In.Byte();
    Refusals[Cpu] = Count == 0xFF ? -1 : Count;
  }
  Fw.Faults.ApRefusals = Refusals;
  uint64_t Base = 0;
  for (int I = 0; I < 8; I++) {
    Base |= static_cast<uint64_t>(In.Byte()) << (8 * I);
  }
  std::vector<uint64_t> Before(Cpus);
  for (unsigned Cpu = 0; Cpu < Cpus; Cpu++) {
    Before[Cpu] = Base ^ (static_cast<uint64_t>(Cpu) * 0x0001000100010001ULL);
    P.M.Msr(Cpu, PerfCtl) = Before[Cpu];
  }

  AnsweringEc Ec;
  Ec.Attach(P.M, &In, (Flags & 32) != 0);
  P.M.PostCodes.clear();
  Fw.VariableCalls.clear();
  Fw.AuxCalls.clear();
  Started.clear();
  Attempts.clear();
  LastRefusal.clear();

  P.RaiseGpi(0x25);

  FUZZ_CHECK(Ec.Acpi.size() == 1 && Ec.Acpi[0].Command == AcpiQuery);
  const uint8_t Event = Ec.Acpi[0].Answer;
  EcRamWalk W(Ec.Ram);
  uint8_t Ratio = 0;
  const bool Acts = ChooseRatio(Event, C, W, &Ratio);

  // The speaker byte goes to the variable only when the EC gave it, only
  // when the variable is there with one byte, with its attributes.
  std::vector<bool> VariableCalls; // true: SetVariable
  auto StoredAfter = StoredBefore;
  if (Event == 0x43) {
    bool Answered = false;
    const uint8_t Speaker = W.Read(0x30, &Answered);
    if (Answered) {
      VariableCalls.push_back(false);
      const auto It = StoredBefore.find(SpeakerName);
      if ((Flags & 4) == 0 && It != StoredBefore.end() && It->second.Data.size() == 1) {
        VariableCalls.push_back(true);
        if ((Flags & 8) == 0) {
          StoredAfter[SpeakerName] = {It->second.Attributes, {Speaker}};
        }
      }
    }
  }
  FUZZ_CHECK(W.AtEnd());
  FUZZ_CHECK(W.Posts == P.M.PostCodes);
  FUZZ_CHECK(Fw.VariableCalls.size() == VariableCalls.size());
  for (size_t I = 0; I < VariableCalls.size(); I++) {
    FUZZ_CHECK(Fw.VariableCalls[I].Set == VariableCalls[I] && Fw.VariableCalls[I].Name == SpeakerName);
  }
  FUZZ_CHECK(Fw.Variables.size() == StoredAfter.size());
  for (const auto &[Name, Record] : StoredAfter) {
    const auto It = Fw.Variables.find(Name);
    FUZZ_CHECK(It != Fw.Variables.end() && It->second.Attributes == Record.Attributes &&
               It->second.Data == Record.Data);
  }

  // The forwarded events call their slot of the aux-event protocol.
  std::vector<unsigned> AuxSlots;
  if (Event == 0x14 || Event == 0x15 || (Event == 0x16 && (Flags & 16) == 0)) {
    AuxSlots.push_back(Event == 0x14 ? 0 : Event == 0x15 ? 1 : 3);
  }
  FUZZ_CHECK(Fw.AuxCalls.size() == AuxSlots.size());
  for (size_t I = 0; I < AuxSlots.size(); I++) {
    FUZZ_CHECK(Fw.AuxCalls[I].Slot == AuxSlots[I] && Fw.AuxCalls[I].This == &Fw.Aux);
  }

  // Every other CPU is started in ascending order, a refusing one retried
  // until it starts or has been tried ApAttempts times.
  std::vector<UINTN> ExpectStarted;
  for (UINTN Cpu = 1; Acts && Cpu < Cpus; Cpu++) {
    const auto It = Refusals.find(Cpu);
    const int Refused = It == Refusals.end() ? 0 : It->second;
    const bool Starts = Refused >= 0 && static_cast<unsigned>(Refused) < ApAttempts;
    FUZZ_CHECK(Attempts[Cpu] == (Starts ? static_cast<unsigned>(Refused) + 1 : ApAttempts));
    if (Starts) {
      ExpectStarted.push_back(Cpu);
    }
  }
  FUZZ_CHECK(Started == ExpectStarted);
  FUZZ_CHECK(Acts || Attempts.empty());
  // IA32_PERF_CTL changes in bits 14:8 only, to the chosen ratio, on the
  // running CPU and every CPU that started; a ratio of 0 changes nothing.
  for (unsigned Cpu = 0; Cpu < Cpus; Cpu++) {
    const bool Ran = Cpu == 0 || std::find(Started.begin(), Started.end(), Cpu) != Started.end();
    uint64_t Expected = Before[Cpu];
    if (Acts && Ran && Ratio != 0) {
      Expected = (Expected & ~0x7F00ULL) | (static_cast<uint64_t>(Ratio & 0x7F) << 8);
    }
    FUZZ_CHECK(P.M.Msr(Cpu, PerfCtl) == Expected);
  }
  return 0;
}
