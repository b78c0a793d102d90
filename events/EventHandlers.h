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

BOOLEAN PowerLimitActive(VOID);
VOID EFIAPI HandleQuery26(VOID);
VOID EFIAPI HandleQuery27(VOID);
VOID EFIAPI HandleQuery40(VOID);
VOID EFIAPI HandleQuery48(VOID);
VOID EFIAPI HandleQuery49(VOID);
VOID EFIAPI WritePerfCtlRatio(VOID *Buffer);
VOID ApplyRatioLimit(VOID);

// Auxiliary handlers.
extern AUX_EVENT_PROTOCOL *AuxEvent;
extern SMM_VARIABLE_PROTOCOL *volatile SmmVariable;
extern volatile BOOLEAN SmmVariableReady;

VOID EFIAPI SaveSpeakerMuteAndVolume(VOID);
VOID EFIAPI ForwardQuery14(VOID);
VOID EFIAPI ForwardQuery15(VOID);
VOID EFIAPI ForwardQuery16(VOID);
VOID SyncGpioToWindow(VOID);
VOID EFIAPI GpioMirrorSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext);

// Query registration and dispatch.
extern const UINT8 StartupSmbusBlock[4];
VOID RegisterQueryHandlers(VOID);
VOID EFIAPI DispatchQueryEvent(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext);
