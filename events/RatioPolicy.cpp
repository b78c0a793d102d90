// The processor ratio policy: five query handlers that choose a ratio from
// the platform configuration and EC RAM and cap IA32_PERF_CTL on every CPU.

#include "EventHandlers.h"

#include "../ec/EcMap.h"
#include "../ec/EcServices.h"
#include "../platform/PlatformAccess.h"
#include "../platform/PlatformMap.h"

// Owned by another driver, which may change it at any time: read afresh on
// every event through a volatile pointer.
const volatile UINT8 *PlatformConfig;
volatile UINT8 RatioLimit;

static UINT8 ReadEc(UINT8 Offset) { return EcSmmProtocolInstance.ReadRam(&EcSmmProtocolInstance, Offset); }

static VOID WriteEc(UINT8 Offset, UINT8 Value) {
  EcSmmProtocolInstance.WriteRam(&EcSmmProtocolInstance, Offset, Value);
}

// Without the configuration protocol there is no block to read: the policy
// counts as disabled, and the 0xC8 writes, whose values come from the
// block, are left out as well.
static bool PolicyEnabled(VOID) {
  return PlatformConfig != nullptr &&
         (PlatformConfig[PlatformConfigRatioPolicy] & PlatformConfigRatioPolicyEnable) != 0;
}

static UINT8 ConfigByte(UINTN Offset) { return PlatformConfig[Offset]; }

static bool PowerSourceQualifies(UINT8 Value) {
  return (Value & EcRamPowerSourceQualifyBit) != 0 && (Value & EcRamPowerSourceExcludeBit) == 0 &&
         (Value & EcRamPowerSourceLevelMask) >= EcRamPowerSourceLevelMin;
}

BOOLEAN PowerLimitActive(VOID) {
  if ((ReadEc(EcRamPowerFlags) & EcRamPowerFlagsLimitBit) == 0) {
    return FALSE;
  }
  if ((ReadEc(EcRamPowerLimitForced) & EcRamPowerLimitForcedBit) != 0) {
    return TRUE;
  }
  if (ReadEc(EcRamTemperature) >= EcRamTemperatureLimitOff) {
    return FALSE;
  }
  const UINT8 First = ReadEc(EcRamPowerSourceFirst);
  const UINT8 Second = ReadEc(EcRamPowerSourceSecond);
  return (PowerSourceQualifies(First) || PowerSourceQualifies(Second)) ? FALSE : TRUE;
}

VOID EFIAPI WritePerfCtlRatio(VOID *Buffer) {
  (VOID) Buffer;
  const UINT8 Ratio = RatioLimit;
  if (Ratio == 0) {
    return;
  }
  UINT64 Value = ReadMsr64(MsrIa32PerfCtl);
  // Only bits 14:8 are the ratio field: a ratio byte of 0x80 or more keeps
  // its low seven bits and leaves bit 15 as the CPU had it.
  Value &= ~PerfCtlRatioMask;
  Value |= (static_cast<UINT64>(Ratio) << PerfCtlRatioShift) & PerfCtlRatioMask;
  WriteMsr64(MsrIa32PerfCtl, Value);
}

// A CPU that refuses to start is retried every 15 us, 100 attempts in all
// (about 1.5 ms); after that it is skipped and keeps its old ratio, so one
// dead CPU cannot hold the SMI and every other CPU forever.
VOID ApplyRatioLimit(VOID) {
  WritePerfCtlRatio(nullptr);
  for (UINTN Cpu = 1; Cpu < *static_cast<volatile UINTN *>(&Smst->NumberOfCpus); Cpu++) {
    for (UINT32 Attempt = 1; Attempt <= ApStartupAttempts; Attempt++) {
      if (Smst->SmmStartupThisAp(WritePerfCtlRatio, Cpu, nullptr) == EFI_SUCCESS) {
        break;
      }
      if (Attempt < ApStartupAttempts) {
        StallMicroseconds(ApStartupRetryStallUs);
      }
    }
  }
}

// Events 0x26 and 0x27 give EC RAM 0xC8 its configuration byte whether or
// not the policy is enabled; it tells whether the policy goes on.
static bool ConfigToEcThenPolicyEnabled(UINTN ConfigOffset) {
  if (PlatformConfig == nullptr) {
    return false;
  }
  WriteEc(EcRamConfiguration, ConfigByte(ConfigOffset));
  return PolicyEnabled();
}

static VOID LimitRatio(UINT8 Ratio) {
  RatioLimit = Ratio;
  ApplyRatioLimit();
}

VOID EFIAPI HandleQuery26(VOID) {
  if (!ConfigToEcThenPolicyEnabled(PlatformConfigEcC8On26)) {
    return;
  }
  LimitRatio(PowerLimitActive() ? ConfigByte(PlatformConfigRatioLimited) : ConfigByte(PlatformConfigRatioPrimary));
}

VOID EFIAPI HandleQuery27(VOID) {
  if (!ConfigToEcThenPolicyEnabled(PlatformConfigEcC8On27)) {
    return;
  }
  LimitRatio(ConfigByte(PlatformConfigRatioSecondary));
}

VOID EFIAPI HandleQuery48(VOID) {
  if (!PolicyEnabled()) {
    return;
  }
  LimitRatio(ConfigByte(PlatformConfigRatioLimited));
}

VOID EFIAPI HandleQuery49(VOID) {
  if (!PolicyEnabled()) {
    return;
  }
  if (PowerLimitActive()) {
    LimitRatio(ConfigByte(PlatformConfigRatioLimited));
  } else if ((ReadEc(EcRamPowerFlags) & EcRamPowerFlagsLimitBit) != 0) {
    LimitRatio(ConfigByte(PlatformConfigRatioPrimary));
  } else {
    LimitRatio(ConfigByte(PlatformConfigRatioSecondary));
  }
}

VOID EFIAPI HandleQuery40(VOID) {
  if (!PolicyEnabled()) {
    return;
  }
  // All four are read before any is tested.
  UINT8 Flags[EcRamLimitFlagsCount];
  for (UINT8 I = 0; I < EcRamLimitFlagsCount; I++) {
    Flags[I] = ReadEc(static_cast<UINT8>(EcRamLimitFlags + I));
  }
  const bool Flagged = ((Flags[0] | Flags[1] | Flags[2] | Flags[3]) & EcRamLimitFlagsMask) != 0;
  LimitRatio(Flagged || PowerLimitActive() ? ConfigByte(PlatformConfigRatioLimited)
                                       : ConfigByte(PlatformConfigRatioPrimary));
}
