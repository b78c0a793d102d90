// Query events: the start-up registration of the driver's own handlers, and
// the GPI callback that fetches one event from the EC and runs its handler.

#include "EventHandlers.h"

#include "../ec/EcMap.h"
#include "../ec/EcServices.h"

const UINT8 StartupSmbusBlock[4] = {0x22, 0x2A, 0x39, 0x3C};

static constexpr UINT8 StartupSmbusAddress = 0x02;
static constexpr UINT8 StartupSmbusCommand = 0x0E;

struct QUERY_REGISTRATION {
  UINT8 Event;
  QUERY_HANDLER Handler;
};

// A listed event gets its enable bit even with NullQueryHandler, which counts as a handler and not
// as a null pointer: such an event is fetched and then ignored. An event left out, such as 0x20,
// gets no bit from this table. 0x4A and 0x4C share the handler of 0x49.
static const QUERY_REGISTRATION QueryRegistrations[] = {
    {0x10, NullQueryHandler},         {0x11, NullQueryHandler},      {0x12, NullQueryHandler},
    {0x13, NullQueryHandler},         {0x14, ForwardQuery14},        {0x15, ForwardQuery15},
    {0x16, ForwardQuery16},           {0x17, NullQueryHandler},      {0x18, NullQueryHandler},
    {0x19, NullQueryHandler},         {0x1A, NullQueryHandler},      {0x1B, NullQueryHandler},
    {0x1C, NullQueryHandler},         {0x1D, NullQueryHandler},      {0x1E, NullQueryHandler},
    {0x1F, NullQueryHandler},         {0x26, HandleQuery26},         {0x27, HandleQuery27},
    {0x2A, NullQueryHandler},         {0x2B, NullQueryHandler},      {0x40, HandleQuery40},
    {0x41, NullQueryHandler},         {0x43, SaveSpeakerMuteAndVolume}, {0x46, NullQueryHandler},
    {0x48, HandleQuery48},            {0x49, HandleQuery49},         {0x4A, HandleQuery49},
    {0x4B, NullQueryHandler},         {0x4C, HandleQuery49},         {0x4D, NullQueryHandler},
    {0x4E, NullQueryHandler},         {0x4F, NullQueryHandler},      {0x60, NullQueryHandler},
    {0x61, NullQueryHandler},         {0x62, NullQueryHandler},      {0x63, NullQueryHandler},
    {0x64, NullQueryHandler},         {0x65, NullQueryHandler},      {0x66, NullQueryHandler},
    {0x67, NullQueryHandler},         {0x68, NullQueryHandler},      {0x69, NullQueryHandler},
    {0x6A, NullQueryHandler},         {0x6B, NullQueryHandler},      {0x6C, NullQueryHandler},
    {0x6D, NullQueryHandler},         {0x6E, NullQueryHandler},      {0x6F, NullQueryHandler},
    {0x70, NullQueryHandler},         {0x72, NullQueryHandler},      {0x73, NullQueryHandler},
    {0x74, NullQueryHandler},
};
static_assert(sizeof(QueryRegistrations) / sizeof(QueryRegistrations[0]) == 52, "52 registered events");

// Must run before the first DispatchQueryEvent, which calls through the table without a null test.
VOID RegisterQueryHandlers(VOID) {
  EC_SMM_PROTOCOL *Ec = &EcSmmProtocolInstance;
  // The cast only fits the slot's VOID pointer: a block write reads Data. The returned status is
  // dropped, so a failed transaction does not stop the registration.
  Ec->SmbusExecute(Ec, StartupSmbusAddress, SmbProtocolWriteBlock, StartupSmbusCommand, sizeof(StartupSmbusBlock),
                   const_cast<UINT8 *>(StartupSmbusBlock));
  for (UINTN I = 0; I < QueryEventCount; I++) {
    QueryHandlerTable[I] = NullQueryHandler;
  }
  for (const QUERY_REGISTRATION &Registration : QueryRegistrations) {
    // FALSE keeps the bits in QueryEnableMask for now, so the loop below sends the 16 mask bytes
    // once instead of one EC RAM write per row.
    Ec->SetQueryHandler(Ec, Registration.Event, Registration.Handler, FALSE);
  }
  // Bytes without a set bit are sent too, replacing whatever the EC held. Event 0x26, for example,
  // is bit 6 of byte 4 and so goes to EC RAM 0x14.
  for (UINT8 N = 0; N < QueryEnableMaskBytes; N++) {
    Ec->WriteRam(Ec, static_cast<UINT8>(EcRamQueryMaskBase + N), QueryEnableMask[N]);
  }
  SyncGpioToWindow();
}

VOID EFIAPI DispatchQueryEvent(EFI_HANDLE DispatchHandle, EFI_SMM_GPI_DISPATCH_CONTEXT *DispatchContext) {
  (VOID) DispatchHandle;
  (VOID) DispatchContext;
  EC_SMM_PROTOCOL *Ec = &EcSmmProtocolInstance;
  UINT8 Event = 0;
  if (!Ec->GetQueryEvent(Ec, &Event)) {
    return;
  }
  // Also keeps the table index in bounds: 0x26 gives slot 22, while 0x05 would index before the
  // table.
  if (!QueryEventInRange(Event)) {
    return;
  }
  QueryHandlerTable[Event - QueryEventFirst]();
}
