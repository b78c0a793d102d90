// EC event handling: query registration and dispatch, the processor ratio
// policy and the auxiliary handlers, with the driver-wide values they keep.
#pragma once

#include "../include/EcSmmProtocol.h"
#include "../include/PlatformProtocols.h"

// Ratio policy.
extern const volatile UINT8 *PlatformConfig;
extern volatile UINT8 RatioLimit;

constexpr UINTN PlatformConfigEcC8On26 = 0xD5C;
constexpr UINTN PlatformConfigEcC8On27 = 0xD5D;
constexpr UINTN PlatformConfigRatioPolicy = 0xDF7;
constexpr UINT8 PlatformConfigRatioPolicyEnable = 0x01;
constexpr UINTN PlatformConfigRatioPrimary = 0xDFC;
constexpr UINTN PlatformConfigRatioSecondary = 0xDFD;
constexpr UINTN PlatformConfigRatioLimited = 0xDFE;

// Attempts to start one other CPU before it is skipped; see ApplyRatioLimit.
constexpr UINT32 ApStartupAttempts = 100;
constexpr UINTN ApStartupRetryStallUs = 15;

// TRUE when the ratio is to be limited. Reads EC RAM 0x46, then as far as
// needed 0x34, 0xC9, and 0x38 with 0x39 (both always read at that step).
BOOLEAN PowerLimitActive(VOID);
// Each picks one of the configuration's ratio bytes into RatioLimit and
// applies it, or does nothing while the policy is disabled or there is no
// configuration; 0x26 and 0x27 first write their configuration byte to EC
// RAM 0xC8 whenever there is a configuration.
VOID EFIAPI HandleQuery26(VOID);
VOID EFIAPI HandleQuery27(VOID);
VOID EFIAPI HandleQuery40(VOID);
VOID EFIAPI HandleQuery48(VOID);
VOID EFIAPI HandleQuery49(VOID);
// Sets the ratio field of the running CPU's IA32_PERF_CTL to RatioLimit,
// keeping the other bits; a limit of 0 leaves the MSR untouched (not read).
// Buffer is not used.
VOID EFIAPI WritePerfCtlRatio(VOID *Buffer);
// WritePerfCtlRatio on the running CPU, then on each other CPU in turn; a CPU
// that refuses to start ApStartupAttempts times keeps its ratio.
VOID ApplyRatioLimit(VOID);

// Auxiliary handlers.
extern AUX_EVENT_PROTOCOL *AuxEvent;
extern SMM_VARIABLE_PROTOCOL *volatile SmmVariable;
extern volatile BOOLEAN SmmVariableReady;

// Reads EC RAM 0x30 and, once the variable service is published, stores it
// in "SpeakerMuteAndVolume" with the attributes of the existing variable;
// without an existing variable, or when every attempt of the read failed,
// nothing is written.
VOID EFIAPI SaveSpeakerMuteAndVolume(VOID);
// Call slot 0, 1 and 3 of the auxiliary protocol, when it (and slot 3) is there.
VOID EFIAPI ForwardQuery14(VOID);
VOID EFIAPI ForwardQuery15(VOID);
VOID EFIAPI ForwardQuery16(VOID);
// Copies the GPIO input level to the GPIO output bit and to the window's
// mirror bit: one 32-bit read and write of 0xA60, one window byte read and
// written.
VOID SyncGpioToWindow(VOID);
VOID EFIAPI GpioMirrorSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext);

// Query registration and dispatch.
extern const UINT8 StartupSmbusBlock[4];
// The start-up SMBus block write, every handler set to NullQueryHandler, the
// driver's own registrations (enable bits only), the whole enable mask
// written to EC RAM 0x10..0x1F, then one GPIO mirror.
VOID RegisterQueryHandlers(VOID);
// Fetches one event from the EC and runs its handler; an event outside
// 0x10..0x7F is dropped.
VOID EFIAPI DispatchQueryEvent(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext);
