/*
 * Holds the table of protocol members a scenario can call, and lists that same table as text for
 * messages. An entry's function opens a trace block with Begin, makes the call through the
 * firmware's CallInSmm, and adds a note where there is a result to report. The functions index N
 * without testing its size, so the argument count must be held within MinArgs and MaxArgs before
 * Run is called.
 */
#include "Calls.h"

#include "Hex.h"
#include "Runner.h"

namespace ecsmmsim {

// The table is built at the first call and lives until the program ends, so callers may keep the
// reference or pointers into it.
const std::vector<CallMember> &CallMembers() {
  static const std::vector<CallMember> Table = {
      {"ReadRam", "OFF", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call ReadRam(" + Hex(N[0]) + ")");
         B->Notes.push_back("returns " + Hex(R.Firmware().CallInSmm("call ReadRam", Ec->ReadRam, Ec, N[0])));
       }},
      {"WriteRam", "OFF V", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call WriteRam(" + Hex(N[0]) + ", " + Hex(N[1]) + ")");
         R.Firmware().CallInSmm("call WriteRam", Ec->WriteRam, Ec, N[0], N[1]);
       }},
      {"ReadRamAlt", "OFF", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call ReadRamAlt(" + Hex(N[0]) + ")");
         B->Notes.push_back("returns " + Hex(R.Firmware().CallInSmm("call ReadRamAlt", Ec->ReadRamAlt, Ec, N[0])));
       }},
      {"WriteRamAlt", "OFF V", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call WriteRamAlt(" + Hex(N[0]) + ", " + Hex(N[1]) + ")");
         R.Firmware().CallInSmm("call WriteRamAlt", Ec->WriteRamAlt, Ec, N[0], N[1]);
       }},
      {"Reserved", "5|6|7", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call Reserved" + std::to_string(N[0]) + "()");
         const EC_SMM_RESERVED Slots[] = {Ec->Reserved5, Ec->Reserved6, Ec->Reserved7};
         // The range test has to come before the index: 6 picks Slots[1], while 4 or 8 would fall
         // outside the array. Begin has already run, so the note lands in an open block even
         // though nothing is called.
         if (N[0] < 5 || N[0] > 7) {
           B->Notes.push_back("no slot " + std::to_string(N[0]) + ": nothing called");
           return;
         }
         const std::string Name = "call Reserved" + std::to_string(N[0]);
         R.Firmware().CallInSmm(Name.c_str(), Slots[N[0] - 5], Ec);
       }},
      {"SmbusExecute", "ADDR PROTOCOL CMD LEN [DATA ...]", 4, 4 + SmbusBufferSize,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         // The buffer has its full size whatever LEN says, and bytes not given are zero. MaxArgs
         // is 4 plus the buffer size, so the last possible argument, N[43], goes to Data[39].
         std::vector<UINT8> Data(SmbusBufferSize, 0);
         for (size_t I = 4; I < N.size(); I++) {
           Data[I - 4] = N[I];
         }
         R.Begin(B, "call",
                 "call SmbusExecute(address " + Hex(N[0]) + ", protocol " + Hex(N[1]) + ", command " + Hex(N[2]) +
                     ", length " + std::to_string(N[3]) + ")");
         const UINT8 Status = R.Firmware().CallInSmm("call SmbusExecute", Ec->SmbusExecute, Ec, N[0], N[1], N[2], N[3],
                                                      static_cast<VOID *>(Data.data()));
         std::string Bytes;
         // Data is both input and output, so these are the first four bytes as the call left them;
         // bytes it did not write still show the scenario's input or zero.
         for (size_t I = 0; I < 4; I++) {
           Bytes += " " + Hex(Data[I]);
         }
         B->Notes.push_back("returns status " + Hex(Status) + ", data" + Bytes + " ...");
       }},
      {"GetQueryEvent", "", 0, 0,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &, Block *B) {
         R.Begin(B, "call", "call GetQueryEvent()");
         // Starts at zero so that the note shows a defined value even if the member returns
         // without writing an event.
         UINT8 Event = 0;
         const BOOLEAN Ok = R.Firmware().CallInSmm("call GetQueryEvent", Ec->GetQueryEvent, Ec, &Event);
         B->Notes.push_back(std::string("returns ") + (Ok ? "TRUE" : "FALSE") + ", event " + Hex(Event));
       }},
      {"ReadSelectedBlock", "SELECTOR", 1, 1,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call ReadSelectedBlock(selector " + Hex(N[0]) + ")");
         // Byte 0 carries the selector in, and the other 16 start as zero. The loop below
         // therefore begins at 1, to print the block without the selector.
         UINT8 Buffer[17] = {N[0]};
         R.Firmware().CallInSmm("call ReadSelectedBlock", Ec->ReadSelectedBlock, Ec, Buffer);
         std::string Bytes;
         for (int I = 1; I <= 16; I++) {
           Bytes += " " + Hex(Buffer[I]);
         }
         B->Notes.push_back("block" + Bytes);
       }},
      {"SetQueryHandler", "EVENT 0|1", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call",
                 "call SetQueryHandler(" + Hex(N[0]) + ", no handler, " + (N[1] ? "TRUE" : "FALSE") + ")");
         const BOOLEAN Ok = R.Firmware().CallInSmm("call SetQueryHandler", Ec->SetQueryHandler, Ec, N[0], nullptr, N[1]);
         B->Notes.push_back(std::string("returns ") + (Ok ? "TRUE" : "FALSE"));
       }},
      {"SetQueryEnable", "EVENT 0|1", 2, 2,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         R.Begin(B, "call", "call SetQueryEnable(" + Hex(N[0]) + ", " + (N[1] ? "TRUE" : "FALSE") + ")");
         R.Firmware().CallInSmm("call SetQueryEnable", Ec->SetQueryEnable, Ec, N[0], N[1]);
       }},
      // The data count is a UINT8: 255 bytes at most.
      {"SendCommand", "CMD [DATA ...]", 1, 1 + 255,
       [](Runner &R, EC_SMM_PROTOCOL *Ec, const std::vector<UINT8> &N, Block *B) {
         // N[0] is the command and the rest is data. With at most 256 arguments the data is at
         // most 255 bytes, so the cast to UINT8 below loses nothing.
         std::vector<UINT8> Data(N.begin() + 1, N.end());
         R.Begin(B, "call", "call SendCommand(" + Hex(N[0]) + ", " + std::to_string(Data.size()) + " data bytes)");
         // 0xFF marks a count the member never wrote. Zero could not serve as the mark, since a
         // command with no reply bytes may well report 0.
         UINT8 Count = 0xFF;
         R.Firmware().CallInSmm("call SendCommand", Ec->SendCommand, Ec, N[0], static_cast<UINT8>(Data.size()), Data.data(),
                                &Count, nullptr);
         B->Notes.push_back(Count == 0xFF ? std::string("failed: ResponseCount not written")
                                          : "ResponseCount " + std::to_string(Count));
       }},
  };
  return Table;
}

std::string CallVocabulary(const char *Quote, bool WithArguments) {
  std::string Out;
  for (const CallMember &M : CallMembers()) {
    std::string Entry = M.Name;
    // Members without arguments are listed by name alone, so GetQueryEvent gets no trailing space
    // inside its quotes.
    if (WithArguments && *M.Arguments != '\0') {
      Entry += std::string(" ") + M.Arguments;
    }
    Out += (Out.empty() ? "" : ", ") + std::string(Quote) + Entry + Quote;
  }
  return Out;
}

} // namespace ecsmmsim
