// EC_SMM_PROTOCOL called as another SMM driver might: a run of calls on any
// slot, with offsets, counts, lengths, protocol codes, selector bytes and
// null pointers from the fuzzer, against a healthy EC whose EC RAM and
// query answers are the fuzzer's too.
//
// Input: up to 16 calls, each a slot byte and that slot's arguments; the EC
// answers are taken from the same bytes as the driver asks for them.

#include <cstring>
#include <memory>
#include <vector>

#include "FuzzedEc.h"
#include "SmbusCheck.h"

using namespace fuzz;

namespace {

using RamAccess = AnsweringEc::RamAccess;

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

void CheckRam(const AnsweringEc &Ec, const std::vector<RamAccess> &Expected) { FUZZ_CHECK(Ec.Ram == Expected); }

void Call(EC_SMM_PROTOCOL *Protocol, FuzzInput &In, AnsweringEc &Ec, const std::vector<uint8_t> &PostCodes) {
  EC_SMM_PROTOCOL *const This = Protocol;
  const uint8_t Slot = In.Byte() % 13;
  switch (Slot) {
  case 0:
  case 2: {
    const uint8_t Offset = In.Byte();
    const uint8_t Value = (Slot == 0 ? Protocol->ReadRam : Protocol->ReadRamAlt)(This, Offset);
    FUZZ_CHECK(Ec.Ram.size() == 1);
    CheckRam(Ec, {{false, Offset, Value}});
    break;
  }
  case 1:
  case 3: {
    const uint8_t Offset = In.Byte();
    const uint8_t Value = In.Byte();
    (Slot == 1 ? Protocol->WriteRam : Protocol->WriteRamAlt)(This, Offset, Value);
    CheckRam(Ec, {{true, Offset, Value}});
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
    CheckSmbusCall(C, Ec.Ram);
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
    CheckRam(Ec, {});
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
    std::vector<RamAccess> Expected{{true, 0x81, Selector}};
    for (uint8_t I = 0; I < 16; I++) {
      const uint8_t Answer = I + 1 < Ec.Ram.size() ? Ec.Ram[I + 1].Value : 0;
      Expected.push_back({false, static_cast<uint8_t>(0xA0 + I), Answer});
      FUZZ_CHECK(Block.Bytes[1 + I] == Answer);
    }
    CheckRam(Ec, Expected);
    FUZZ_CHECK(Block.Bytes[0] == Selector);
    break;
  }
  case 10: {
    const uint8_t Event = In.Byte();
    const uint8_t Flags = In.Byte();
    const QUERY_HANDLER Handler = (Flags & 1) != 0 ? OtherDriverHandler : nullptr;
    const BOOLEAN UpdateEc = (Flags & 2) != 0 ? static_cast<BOOLEAN>(Flags) : FALSE;
    const BOOLEAN Result = Protocol->SetQueryHandler(This, Event, Handler, UpdateEc);
    FUZZ_CHECK(Result == (IsEvent(Event) ? TRUE : FALSE));
    if (!IsEvent(Event)) {
      CheckRam(Ec, {});
      break;
    }
    SetMaskBit(Event, Handler != nullptr);
    if (UpdateEc) {
      CheckRam(Ec, {{true, static_cast<uint8_t>(MaskBase + (Event >> 3)), Mask[Event >> 3]}});
    } else {
      CheckRam(Ec, {});
    }
    break;
  }
  case 11: {
    const uint8_t Event = In.Byte();
    const uint8_t Enable = In.Byte();
    Protocol->SetQueryEnable(This, Event, Enable);
    if (!IsEvent(Event)) {
      CheckRam(Ec, {});
      break;
    }
    SetMaskBit(Event, Enable != 0);
    CheckRam(Ec, {{true, static_cast<uint8_t>(MaskBase + (Event >> 3)), Mask[Event >> 3]}});
    break;
  }
  case 12: {
    const uint8_t Command = In.Byte();
    const uint8_t Count = In.Byte();
    const uint8_t Flags = In.Byte();
    const size_t Sent = Count < 32 ? Count : 32;
    // Exactly the bytes that are sent, on the heap: a read past them is seen.
    std::unique_ptr<uint8_t[]> Bytes(Sent > 0 ? new uint8_t[Sent] : nullptr);
    for (size_t I = 0; I < Sent; I++) {
      Bytes[I] = In.Byte();
    }
    Guarded<1> ResponseCount;
    ResponseCount.Fill(0xEE);
    Guarded<32> Response;
    Response.Fill(0xEE);
    Protocol->SendCommand(This, Command, Count, Bytes.get(), ResponseCount.Bytes,
                          (Flags & 1) != 0 ? nullptr : Response.Bytes);
    FUZZ_CHECK(ResponseCount.GuardsIntact() && Response.GuardsIntact());
    for (uint8_t B : Response.Bytes) {
      FUZZ_CHECK(B == 0xEE);
    }
    // This EC answers 0x56 at once, so a query sent with data bytes meets a
    // reply while it writes: three failed attempts, each posting 0xCC, and
    // ResponseCount untouched. Every other command succeeds at the first.
    const bool Fails = Command == AcpiQuery && Sent > 0;
    FUZZ_CHECK(ResponseCount.Bytes[0] == (Fails ? 0xEE : 0));
    FUZZ_CHECK(PostCodes == (Fails ? std::vector<uint8_t>{0xCC, 0xCC, 0xCC} : std::vector<uint8_t>{}));
    FUZZ_CHECK(Ec.Acpi.size() == (Fails ? 3u : 1u));
    for (const AnsweringEc::AcpiCommand &A : Ec.Acpi) {
      FUZZ_CHECK(A.Command == Command);
      // A failed attempt stops at the first data byte, when the reply shows.
      FUZZ_CHECK(A.Data == std::vector<uint8_t>(Bytes.get(), Bytes.get() + (Fails ? 0 : Sent)));
    }
    CheckRam(Ec, {});
    break;
  }
  }
  // A healthy EC answers every EC RAM access in a few polls, and a query or
  // a raw command in a status poll and a write per byte and a few polls more.
  uint64_t Bound = Ec.Ram.size() * AnsweringEc::RamAccessPorts;
  for (const AnsweringEc::AcpiCommand &A : Ec.Acpi) {
    Bound += 2 * (1 + A.Data.size()) + 8;
  }
  FUZZ_CHECK(Ec.PortAccesses <= Bound);
  FUZZ_CHECK(Slot == 12 || PostCodes.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Platform &P = BootedPlatform();
  EC_SMM_PROTOCOL *Protocol = P.Protocol();
  FuzzInput In(Data, Size);
  for (unsigned N = 0; N < MaxCalls && !In.Empty(); N++) {
    AnsweringEc Ec;
    Ec.Attach(P.M, &In);
    P.M.PostCodes.clear();
    Call(Protocol, In, Ec, P.M.PostCodes);
  }
  return 0;
}
