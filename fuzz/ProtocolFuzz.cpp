// EC_SMM_PROTOCOL called as another SMM driver might: a run of calls on any
// slot, with offsets, counts, lengths, protocol codes, selector bytes and
// null pointers from the fuzzer, against a healthy EC whose EC RAM and
// query answers are the fuzzer's too.
//
// Input: up to 16 calls, each a slot byte, a flag byte (bit 0: the EC's
// exchanges may fail, see AnsweringEc; bit 1: This is null) and that slot's
// arguments; the EC's fault bytes and answers are taken from the same bytes
// as the driver asks for them.

#include <cstring>
#include <memory>
#include <vector>

#include "EngineWaits.h"
#include "FuzzedEc.h"
#include "SmbusCheck.h"

using namespace fuzz;

namespace {

constexpr unsigned MaxCalls = 16;
constexpr uint8_t MaskBase = 0x10;

VOID EFIAPI OtherDriverHandler(VOID) {}

// The enable mask as the EC must hold it: the boot's registration, then
// every change these calls made (the booted driver stays across inputs).
uint8_t Mask[16] = {0x00, 0x00, 0xFF, 0xFF, 0xC0, 0x0C, 0x00, 0x00,
                    0x4B, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x1D, 0x00};

bool IsEvent(uint8_t Event) { return Event >= 0x10 && Event <= 0x7F; }

void SetMaskBit(uint8_t Event, bool On) {
  const uint8_t Bit = static_cast<uint8_t>(1u << (Event & 7));
  Mask[Event >> 3] = static_cast<uint8_t>(On ? Mask[Event >> 3] | Bit : Mask[Event >> 3] & ~Bit);
}

// The accesses walked must be all there were, with their POST codes.
void CheckWalked(const EcRamWalk &W, const std::vector<uint8_t> &PostCodes) {
  FUZZ_CHECK(W.AtEnd());
  FUZZ_CHECK(W.Posts == PostCodes);
}

// Each attempt the EC left unanswered ran out the output wait on 0x6C, each
// one it stayed busy in the input wait on its interface: every one checked
// against its budget, polls and stalls, and no other wait ran out.
void CheckTimeouts(const AnsweringEc &Ec, const std::vector<sim::Access> &Trace) {
  unsigned Unanswered = 0;
  unsigned MailboxBusy = 0;
  unsigned AcpiBusy = 0;
  for (const AnsweringEc::RamAccess &A : Ec.Ram) {
    Unanswered += A.Unanswered ? 1 : 0;
    MailboxBusy += A.Busy ? 1 : 0;
  }
  for (const AnsweringEc::AcpiCommand &A : Ec.Acpi) {
    AcpiBusy += A.Busy ? 1 : 0;
  }
  const EngineTimeouts Mailbox = CheckEngineWaits(Trace, MailboxCommandPort);
  FUZZ_CHECK(Mailbox.Output == Unanswered && Mailbox.Input == MailboxBusy);
  const EngineTimeouts Acpi = CheckEngineWaits(Trace, AcpiCommandPort);
  FUZZ_CHECK(Acpi.Output == 0 && Acpi.Input == AcpiBusy);
}

void Call(EC_SMM_PROTOCOL *Protocol, uint8_t Slot, bool NullThis, FuzzInput &In, AnsweringEc &Ec,
          const std::vector<uint8_t> &PostCodes, const std::vector<sim::Access> &Trace) {
  // No member reads This: another driver's null one changes nothing.
  EC_SMM_PROTOCOL *const This = NullThis ? nullptr : Protocol;
  EcRamWalk W(Ec.Ram);
  switch (Slot) {
  case 0:
  case 2: {
    const uint8_t Offset = In.Byte();
    const uint8_t Value = (Slot == 0 ? Protocol->ReadRam : Protocol->ReadRamAlt)(This, Offset);
    FUZZ_CHECK(W.Read(Offset) == Value);
    CheckWalked(W, PostCodes);
    break;
  }
  case 1:
  case 3: {
    const uint8_t Offset = In.Byte();
    const uint8_t Value = In.Byte();
    (Slot == 1 ? Protocol->WriteRam : Protocol->WriteRamAlt)(This, Offset, Value);
    W.Write(Offset, Value);
    CheckWalked(W, PostCodes);
    break;
  }
  case 4: {
    SmbusCall C = ReadSmbusCall(In);
    alignas(8) Guarded<32> Buffer;
    Buffer.Fill(In.Byte());
    uint8_t Given[32];
    std::memcpy(Given, Buffer.Bytes, sizeof(Given));
    C.Given = Given;
    C.After = C.NullData ? nullptr : Buffer.Bytes;
    C.Result = Protocol->SmbusExecute(This, C.Address, C.Protocol, C.Command, C.Length,
                                      C.NullData ? nullptr : Buffer.Bytes);
    FUZZ_CHECK(Buffer.GuardsIntact());
    CheckSmbusCall(C, Ec.Ram, PostCodes);
    break;
  }
  case 5:
  case 6:
  case 7: {
    EC_SMM_RESERVED Reserved[] = {Protocol->Reserved5, Protocol->Reserved6, Protocol->Reserved7};
    Reserved[Slot - 5](This);
    FUZZ_CHECK(Ec.PortAccesses == 0);
    break;
  }
  case 8: {
    const bool Null = (In.Byte() & 1) != 0;
    Guarded<1> Event;
    Event.Fill(0xEE);
    FUZZ_CHECK(Protocol->GetQueryEvent(This, Null ? nullptr : Event.Bytes) == TRUE);
    FUZZ_CHECK(Event.GuardsIntact());
    FUZZ_CHECK(Ec.Acpi.size() == 1 && Ec.Acpi[0].Command == AcpiQuery && Ec.Acpi[0].Data.empty());
    FUZZ_CHECK(Event.Bytes[0] == (Null ? 0xEE : Ec.Acpi[0].Answer));
    CheckWalked(W, PostCodes);
    break;
  }
  case 9: {
    const bool Null = (In.Byte() & 1) != 0;
    Guarded<17> Block;
    Block.Fill(0xEE);
    const uint8_t Selector = Block.Bytes[0] = In.Byte();
    Protocol->ReadSelectedBlock(This, Null ? nullptr : Block.Bytes);
    FUZZ_CHECK(Block.GuardsIntact());
    if (Null) {
      FUZZ_CHECK(Ec.PortAccesses == 0);
      break;
    }
    W.Write(0x81, Selector);
    for (uint8_t I = 0; I < 16; I++) {
      FUZZ_CHECK(Block.Bytes[1 + I] == W.Read(static_cast<uint8_t>(0xA0 + I)));
      if (I == 0) {
        // The EC needs 10 ms to put the selected block in place.
        CheckStallBefore(W, 10000);
      }
    }
    CheckWalked(W, PostCodes);
    FUZZ_CHECK(Block.Bytes[0] == Selector);
    break;
  }
  case 10: {
    const uint8_t Event = In.Byte();
    const uint8_t Flags = In.Byte();
    const QUERY_HANDLER Handler = (Flags & 1) != 0 ? OtherDriverHandler : nullptr;
    const BOOLEAN UpdateEc = (Flags & 2) != 0 ? static_cast<BOOLEAN>(Flags) : FALSE;
    const BOOLEAN Result = Protocol->SetQueryHandler(This, Event, Handler, UpdateEc);
    // TRUE also when the EC never took the mask byte.
    FUZZ_CHECK(Result == (IsEvent(Event) ? TRUE : FALSE));
    if (IsEvent(Event)) {
      SetMaskBit(Event, Handler != nullptr);
      if (UpdateEc) {
        W.Write(static_cast<uint8_t>(MaskBase + (Event >> 3)), Mask[Event >> 3]);
      }
    }
    CheckWalked(W, PostCodes);
    break;
  }
  case 11: {
    const uint8_t Event = In.Byte();
    const uint8_t Enable = In.Byte();
    Protocol->SetQueryEnable(This, Event, Enable);
    if (IsEvent(Event)) {
      SetMaskBit(Event, Enable != 0);
      W.Write(static_cast<uint8_t>(MaskBase + (Event >> 3)), Mask[Event >> 3]);
    }
    CheckWalked(W, PostCodes);
    break;
  }
  case 12: {
    const uint8_t Command = In.Byte();
    const uint8_t Count = In.Byte();
    // Bit 0: ResponseData null; bit 1: Data null; bit 2: ResponseCount null.
    const uint8_t Flags = In.Byte();
    const size_t Sent = Count < 32 ? Count : 32;
    const bool NullData = (Flags & 2) != 0;
    // Exactly the bytes that are sent, on the heap: a read past them is seen.
    std::unique_ptr<uint8_t[]> Bytes(Sent > 0 ? new uint8_t[Sent] : nullptr);
    for (size_t I = 0; I < Sent; I++) {
      Bytes[I] = In.Byte();
    }
    Guarded<1> ResponseCount;
    ResponseCount.Fill(0xEE);
    Guarded<32> Response;
    Response.Fill(0xEE);
    Protocol->SendCommand(This, Command, Count, NullData ? nullptr : Bytes.get(),
                          (Flags & 4) != 0 ? nullptr : ResponseCount.Bytes,
                          (Flags & 1) != 0 ? nullptr : Response.Bytes);
    FUZZ_CHECK(ResponseCount.GuardsIntact() && Response.GuardsIntact());
    for (uint8_t B : Response.Bytes) {
      FUZZ_CHECK(B == 0xEE);
    }
    CheckWalked(W, {});
    if (NullData && Sent > 0) {
      // Bytes to send and nowhere to read them from: nothing is sent.
      FUZZ_CHECK(Ec.PortAccesses == 0 && PostCodes.empty() && ResponseCount.Bytes[0] == 0xEE);
      break;
    }
    // An attempt fails when the EC shows a byte while the data bytes are
    // written: a wrong byte of a faulty EC, or the reply of a query sent
    // with data (this EC answers 0x56 at once). Each failed attempt stops
    // at the first data byte and posts 0xCC; after three, ResponseCount is
    // left as it was, and a success stores 0 there.
    std::vector<uint8_t> Posts;
    bool Succeeded = false;
    size_t I = 0;
    for (unsigned Attempt = 0; Attempt < 3 && !Succeeded; Attempt++) {
      FUZZ_CHECK(I < Ec.Acpi.size() && Ec.Acpi[I].Command == Command);
      const AnsweringEc::AcpiCommand &A = Ec.Acpi[I++];
      const bool Fails = A.Failed || (Command == AcpiQuery && Sent > 0);
      FUZZ_CHECK(A.Data == std::vector<uint8_t>(Bytes.get(), Bytes.get() + (Fails ? 0 : Sent)));
      if (Fails) {
        Posts.push_back(0xCC);
      } else {
        Succeeded = true;
      }
    }
    FUZZ_CHECK(I == Ec.Acpi.size());
    FUZZ_CHECK(PostCodes == Posts);
    FUZZ_CHECK(ResponseCount.Bytes[0] == ((Flags & 4) == 0 && Succeeded ? 0 : 0xEE));
    break;
  }
  }
  // A healthy EC answers every EC RAM access in a few polls, and a query or
  // a raw command in a status poll and a write per byte and a few polls more.
  uint64_t Bound = Ec.RamPortBound();
  for (const AnsweringEc::AcpiCommand &A : Ec.Acpi) {
    Bound += 2 * (1 + A.Data.size()) + 8 + (A.Busy ? 20001 : 0);
  }
  FUZZ_CHECK(Ec.PortAccesses <= Bound);
  CheckTimeouts(Ec, Trace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  EC_SMM_PROTOCOL *Protocol = P.Protocol();
  FuzzInput In(Data, Size);
  for (unsigned N = 0; N < MaxCalls && !In.Empty(); N++) {
    const uint8_t Slot = In.Byte() % 13;
    // Bit 0: the EC's exchanges may fail; bit 1: This is null.
    const uint8_t Flags = In.Byte();
    AnsweringEc Ec;
    Ec.Attach(P.M, &In, (Flags & 1) != 0);
    P.M.PostCodes.clear();
    // The trace shows the stalls between the polls.
    P.M.Recording = true;
    P.M.Trace.clear();
    P.M.Events.clear();
    Call(Protocol, Slot, (Flags & 2) != 0, In, Ec, P.M.PostCodes, P.M.Trace);
  }
  return 0;
}
