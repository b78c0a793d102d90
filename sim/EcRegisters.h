// The simulated EC's register map, as the EC's own firmware defines it:
// host interface ports and commands, EC RAM offsets and the window bytes of
// the key agreement. Kept apart from the driver's map on purpose, so that a
// wrong driver constant shows up against the model in a test.
#pragma once

#include <cstdint>

namespace sim::ecreg {

// Host interfaces: command/status port and data port.
constexpr uint16_t AcpiCommandPort = 0x66;
constexpr uint16_t AcpiDataPort = 0x62;
constexpr uint16_t MailboxCommandPort = 0x6C;
constexpr uint16_t MailboxDataPort = 0x68;
constexpr uint8_t StatusObf = 0x01;
constexpr uint8_t StatusIbf = 0x02;

// Commands.
constexpr uint8_t ReadRam = 0xB7;  // mailbox: offset in, one byte out
constexpr uint8_t WriteRam = 0xB1; // mailbox: offset, value in
constexpr uint8_t Query = 0x56;    // ACPI: the oldest query event out, 0 when none
// The ACPI EC's standard commands, as the operating system's driver sends them.
constexpr uint8_t AcpiReadEc = 0x80;  // address in, one byte out
constexpr uint8_t AcpiWriteEc = 0x81; // address, value in
constexpr uint8_t AcpiQueryEc = 0x84; // as Query

// EC RAM.
constexpr uint8_t Control = 0x00;
constexpr uint8_t QueryMask = 0x10;
constexpr unsigned QueryMaskSize = 16;
constexpr uint8_t Speaker = 0x30;
constexpr uint8_t PowerStatus = 0x34;
constexpr uint8_t PowerSourceA = 0x38;
constexpr uint8_t PowerSourceB = 0x39;
constexpr uint8_t PowerFlags = 0x46;
constexpr uint8_t SmbPrtcl = 0x50;
constexpr uint8_t SmbSts = 0x51;
constexpr uint8_t SmbAddr = 0x52;
constexpr uint8_t SmbCmd = 0x53;
constexpr uint8_t SmbData = 0x54;
constexpr unsigned SmbDataSize = 32;
constexpr uint8_t SmbBcnt = 0x74;
constexpr uint8_t BlockSelector = 0x81;
constexpr uint8_t Thermal = 0x88;
constexpr unsigned ThermalSize = 4;
constexpr uint8_t SelectedBlock = 0xA0; // chosen by BlockSelector
constexpr unsigned BlockSize = 16;
constexpr uint8_t ConfigByte = 0xC8;
constexpr uint8_t Temperature = 0xC9;

// SMBus host controller: status bits and the codes the model answers with.
constexpr uint8_t SmbStatusDone = 0x80;
constexpr uint8_t SmbStatusOk = 0x00;
constexpr uint8_t SmbStatusAddressNack = 0x10;
constexpr uint8_t SmbStatusUnsupported = 0x19;

// The memory window, from its base.
constexpr uint32_t WindowKeyFlags = 0x3A0; // bit 7: the driver is done
constexpr uint8_t WindowKeyDone = 0x80;
constexpr uint32_t WindowPublicX = 0x3A1;  // 18 bytes, least significant word first
constexpr uint32_t WindowSharedX = 0x3B3;  // 18 bytes, each word's bytes swapped
constexpr unsigned WindowElementSize = 18;
constexpr uint32_t WindowGpioMirror = 0x5A0;

} // namespace sim::ecreg
