// What the OVMF test applications report: each line on the debug console
// port (which QEMU logs to a file) and on the console (serial), and a
// running verdict.
#pragma once

#include "platform/PlatformAccess.h"
#include "uefi/UefiTables.h"

namespace ovmftest {

constexpr UINT16 DebugConsolePort = 0xE9;

inline EFI_SYSTEM_TABLE *SystemTable;
inline bool Failed;

inline void Report(const char *Text) {
  CHAR16 Line[200];
  UINTN N = 0;
  for (const char *C = Text; *C != '\0' && N < 197; C++) {
    IoWrite8(DebugConsolePort, static_cast<UINT8>(*C));
    if (*C == '\n') {
      Line[N++] = u'\r';
    }
    Line[N++] = static_cast<CHAR16>(*C);
  }
  Line[N] = 0;
  SystemTable->ConOut->OutputString(SystemTable->ConOut, Line);
}

inline void ReportHex(UINT64 Value) {
  char Text[19] = "0x";
  for (int I = 0; I < 16; I++) {
    Text[2 + I] = "0123456789abcdef"[(Value >> (60 - 4 * I)) & 15];
  }
  Text[18] = '\0';
  Report(Text);
}

inline void Check(bool Ok, const char *What) {
  Report(Ok ? "ok   " : "FAIL ");
  Report(What);
  Report("\n");
  Failed = Failed || !Ok;
}

inline void CheckStatus(EFI_STATUS Status, EFI_STATUS Expected, const char *What) {
  Check(Status == Expected, What);
  if (Status != Expected) {
    Report("     status ");
    ReportHex(Status);
    Report("\n");
  }
}

// Every application's first step: the console, then a line naming the test
// and its case.
inline void Begin(EFI_SYSTEM_TABLE *Table, const char *Test, const char *Case) {
  SystemTable = Table;
  Report("\nEcSmm ");
  Report(Test);
  Report(" test, case ");
  Report(Case);
  Report("\n");
}

// Every application's last step: the verdict line, then the machine shut
// down.
inline EFI_STATUS Finish() {
  Report(Failed ? "RESULT: FAIL\n" : "RESULT: PASS\n");
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

} // namespace ovmftest
