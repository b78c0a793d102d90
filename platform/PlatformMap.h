// The platform's own registers around the EC: the ones the driver reads or
// writes that belong to the chipset and the processor, not to the EC.
#pragma once

#include "../uefi/UefiBase.h"
#include "PmTimerPort.h"

// ACPI PM timer: a 24-bit up-counter at 3.579545 MHz, read as 32 bits, at
// the chipset's ACPI PM base plus 8 (a build setting; 0x1808 by default).
constexpr UINT16 PmTimerPort = ECSMM_PM_TIMER_PORT;
// The POST code port, written with the driver's failure codes.
constexpr UINT16 PostCodePort = 0x80;
// The GPIO level register, read and written as 32 bits.
constexpr UINT16 GpioLevelPort = 0xA60;
constexpr UINT32 GpioLevelInputBit = 1u << 30;
constexpr UINT32 GpioLevelOutputBit = 1u << 3;
// The processor's performance control MSR; bits 8..14 hold the ratio.
constexpr UINT32 MsrIa32PerfCtl = 0x199;
constexpr UINT64 PerfCtlRatioMask = 0x7F00;
constexpr UINTN PerfCtlRatioShift = 8;
// Physical base of the EC's host memory window.
constexpr UINTN EcWindowBase = 0xFF000000;
