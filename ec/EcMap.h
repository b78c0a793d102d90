// Every point at which the driver meets the embedded controller: its host
// interfaces, commands, EC RAM offsets and window offsets. Driver code names
// these; it writes no bare EC numbers. The platform's own registers are in
// platform/PlatformMap.h.
#pragma once

#include "../uefi/UefiBase.h"

// Host interfaces: command/status port, data port four below it.
constexpr UINT16 EcKbcCommandPort = 0x64;  // accepted by the mailbox engine, not used
constexpr UINT16 EcAcpiCommandPort = 0x66; // status on read, command on write
constexpr UINT16 EcAcpiDataPort = 0x62;
constexpr UINT16 EcMailboxCommandPort = 0x6C;
constexpr UINT16 EcMailboxDataPort = 0x68;
constexpr UINT16 EcDataPortDistance = 4;

// Status register bits of every host interface.
constexpr UINT8 EcStatusObf = 0x01; // a byte from the EC waits at the data port
constexpr UINT8 EcStatusIbf = 0x02; // the EC has not yet taken the last byte

// Commands.
constexpr UINT8 EcCommandQuery = 0x56;      // on 0x66: one reply byte, the event number
constexpr UINT8 EcCommandReadRam = 0xB7;    // on 0x6C: offset; reply the byte
constexpr UINT8 EcCommandWriteRam = 0xB1;   // on 0x6C: offset, value

// EC RAM offsets.
// Byte 0x00: the start-up sets bit 5 before it installs the protocol and
// bit 1 once the GPI callbacks are registered.
constexpr UINT8 EcRamControl = 0x00;
constexpr UINT8 EcRamControlBeforeInstallBit = 0x20;
constexpr UINT8 EcRamControlAfterCallbacksBit = 0x02;
constexpr UINT8 EcRamQueryMaskBase = 0x10; // 0x10..0x1F: QueryEnableMask
constexpr UINT8 EcRamSpeaker = 0x30;
// The power-limit tests: 0x46, 0x34, 0xC9, 0x38 and 0x39.
constexpr UINT8 EcRamPowerLimitForced = 0x34;
constexpr UINT8 EcRamPowerLimitForcedBit = 0x80;  // set: the power limit holds
constexpr UINT8 EcRamPowerSourceFirst = 0x38;     // 0x38 and 0x39 are tested alike
constexpr UINT8 EcRamPowerSourceSecond = 0x39;
// A power source byte qualifies (lifts the limit) with the qualify bit set,
// the exclude bit clear and its level field at least EcRamPowerSourceLevelMin.
constexpr UINT8 EcRamPowerSourceQualifyBit = 0x80;
constexpr UINT8 EcRamPowerSourceExcludeBit = 0x10;
constexpr UINT8 EcRamPowerSourceLevelMask = 0x07;
constexpr UINT8 EcRamPowerSourceLevelMin = 2;
constexpr UINT8 EcRamPowerFlags = 0x46;
constexpr UINT8 EcRamPowerFlagsLimitBit = 0x10;   // clear: no power limit
constexpr UINT8 EcRamSmbPrtcl = 0x50;
constexpr UINT8 EcRamSmbSts = 0x51;
constexpr UINT8 EcRamSmbAddr = 0x52;
constexpr UINT8 EcRamSmbCmd = 0x53;
constexpr UINT8 EcRamSmbData = 0x54; // 0x54..0x73
constexpr UINT8 EcRamSmbBcnt = 0x74;
constexpr UINT8 EcRamBlockSelector = 0x81;
constexpr UINT8 EcRamLimitFlags = 0x88; // 0x88..0x8B: event 0x40's tests
constexpr UINT8 EcRamLimitFlagsCount = 4;
constexpr UINT8 EcRamLimitFlagsMask = 0x77; // any of these bits in any byte: the limited ratio
constexpr UINT8 EcRamSelectedBlock = 0xA0; // 0xA0..0xAF
constexpr UINT8 EcRamConfiguration = 0xC8; // the configuration byte of events 0x26 and 0x27
constexpr UINT8 EcRamTemperature = 0xC9;
constexpr UINT8 EcRamTemperatureLimitOff = 45; // at or above (unsigned): no power limit

// SMBus protocol codes of the EC's host controller.
constexpr UINT8 SmbProtocolWriteByte = 0x06;
constexpr UINT8 SmbProtocolReadByte = 0x07;
constexpr UINT8 SmbProtocolWriteWord = 0x08;
constexpr UINT8 SmbProtocolReadWord = 0x09;
constexpr UINT8 SmbProtocolWriteBlock = 0x0A;
constexpr UINT8 SmbProtocolReadBlock = 0x0B;
constexpr UINT8 SmbProtocolCodeMask = 0x7F; // bit 7 is the PEC request
constexpr UINT8 SmbMaxBlock = 32;

// The EC's host memory window, by offset from EcWindowBase.
constexpr UINTN EcWindowKeyAgreementFlags = 0x3A0;
constexpr UINT8 EcWindowKeyAgreementDone = 0x80;
constexpr UINTN EcWindowKeyAgreementPublicX = 0x3A1; // 18 bytes
constexpr UINTN EcWindowKeyAgreementSharedX = 0x3B3; // 18 bytes
constexpr UINTN EcWindowGpioMirror = 0x5A0;
constexpr UINT8 EcWindowGpioMirrorBit = 0x20;

// SMIs served.
constexpr UINTN GpiQueryEvent = 0x25;
constexpr UINTN GpiGpioMirror = 0x2C;
constexpr UINTN SwSmiKeyAgreement = 0x78;

// Query events and the mailbox limits.
constexpr UINT8 QueryEventFirst = 0x10;
constexpr UINT8 QueryEventLast = 0x7F;
constexpr UINTN QueryEventCount = QueryEventLast - QueryEventFirst + 1;
constexpr UINTN QueryEnableMaskBytes = 16;
constexpr UINTN EcMailboxDataSize = 32;
