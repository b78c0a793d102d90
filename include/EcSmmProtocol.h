// EC_SMM_PROTOCOL: the EC services that this driver offers other SMM code.
// Thirteen function pointers in a fixed slot order, nothing else.
#pragma once

#include "../uefi/FrameworkSmm.h"

#define EC_SMM_PROTOCOL_GUID \
  { 0xAADE7C97, 0x98E7, 0x4CFA, { 0xB4, 0xEF, 0xBB, 0xE2, 0x05, 0x06, 0xA3, 0x1D } }

struct EC_SMM_PROTOCOL;

// A query-event handler: no arguments, no result.
typedef VOID(EFIAPI *QUERY_HANDLER)(VOID);

// No member reports a failed EC exchange, and none uses This. A RAM read
// that fails yields 0.
typedef UINT8(EFIAPI *EC_SMM_READ_RAM)(EC_SMM_PROTOCOL *This, UINT8 Offset);
typedef VOID(EFIAPI *EC_SMM_WRITE_RAM)(EC_SMM_PROTOCOL *This, UINT8 Offset, UINT8 Value);
// Returns the EC's SMBus status byte read after the transaction. A block
// over 32 bytes is refused: no transaction is run.
typedef UINT8(EFIAPI *EC_SMM_SMBUS_EXECUTE)(EC_SMM_PROTOCOL *This, UINT8 Address, UINT8 Protocol, UINT8 Command,
                                            UINT8 Length, VOID *Data);
typedef VOID(EFIAPI *EC_SMM_RESERVED)(EC_SMM_PROTOCOL *This);
// Stores the event number the EC answers (if Event is not null); TRUE.
typedef BOOLEAN(EFIAPI *EC_SMM_GET_QUERY_EVENT)(EC_SMM_PROTOCOL *This, UINT8 *Event);
// Buffer[0] selects a block; its 16 bytes come back in Buffer[1..16].
typedef VOID(EFIAPI *EC_SMM_READ_SELECTED_BLOCK)(EC_SMM_PROTOCOL *This, UINT8 *Buffer);
// Events 0x10..0x7F only; SetQueryHandler returns FALSE for any other.
typedef BOOLEAN(EFIAPI *EC_SMM_SET_QUERY_HANDLER)(EC_SMM_PROTOCOL *This, UINT8 Event, QUERY_HANDLER Handler,
                                                  BOOLEAN UpdateEc);
typedef VOID(EFIAPI *EC_SMM_SET_QUERY_ENABLE)(EC_SMM_PROTOCOL *This, UINT8 Event, BOOLEAN Enable);
// Up to 32 bytes of Data after Command: a longer DataCount is cut to 32 and
// the first 32 bytes are sent (unlike an SMBus block, which is refused).
// Asks for no reply, so on success *ResponseCount is 0.
typedef VOID(EFIAPI *EC_SMM_SEND_COMMAND)(EC_SMM_PROTOCOL *This, UINT8 Command, UINT8 DataCount, UINT8 *Data,
                                          UINT8 *ResponseCount, UINT8 *ResponseData);

struct EC_SMM_PROTOCOL {
  EC_SMM_READ_RAM ReadRam;                       // slot 0
  EC_SMM_WRITE_RAM WriteRam;                     // slot 1
  EC_SMM_READ_RAM ReadRamAlt;                    // slot 2
  EC_SMM_WRITE_RAM WriteRamAlt;                  // slot 3
  EC_SMM_SMBUS_EXECUTE SmbusExecute;             // slot 4
  EC_SMM_RESERVED Reserved5;                     // slot 5
  EC_SMM_RESERVED Reserved6;                     // slot 6
  EC_SMM_RESERVED Reserved7;                     // slot 7
  EC_SMM_GET_QUERY_EVENT GetQueryEvent;          // slot 8
  EC_SMM_READ_SELECTED_BLOCK ReadSelectedBlock;  // slot 9
  EC_SMM_SET_QUERY_HANDLER SetQueryHandler;      // slot 10
  EC_SMM_SET_QUERY_ENABLE SetQueryEnable;        // slot 11
  EC_SMM_SEND_COMMAND SendCommand;               // slot 12
};
static_assert(sizeof(EC_SMM_PROTOCOL) == 13 * sizeof(VOID *), "thirteen slots and nothing else");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, ReadRam) == 0 * 8, "slot 0");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, WriteRam) == 1 * 8, "slot 1");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, ReadRamAlt) == 2 * 8, "slot 2");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, WriteRamAlt) == 3 * 8, "slot 3");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, SmbusExecute) == 4 * 8, "slot 4");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, Reserved5) == 5 * 8, "slot 5");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, Reserved6) == 6 * 8, "slot 6");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, Reserved7) == 7 * 8, "slot 7");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, GetQueryEvent) == 8 * 8, "slot 8");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, ReadSelectedBlock) == 9 * 8, "slot 9");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, SetQueryHandler) == 10 * 8, "slot 10");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, SetQueryEnable) == 11 * 8, "slot 11");
static_assert(EFI_OFFSET_OF(EC_SMM_PROTOCOL, SendCommand) == 12 * 8, "slot 12");
