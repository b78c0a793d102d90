// The marker DXE driver of the SMM firmware image's boot test: a file that
// ecsmm-ovmf inserts into the DXE volume. When the DXE core dispatches it
// (its dependency expression is TRUE), it installs its record, which the
// boot application looks for: an inserted file is dispatched.

#include "tests/smm/BootMarker.h"

namespace {

smmtest::SMM_BOOT_MARKER_RECORD Record;

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  Record.Signature = smmtest::SmmBootMarkerSignature;
  Record.ImageHandle = ImageHandle;
  Record.Starts++;
  EFI_GUID RecordGuid = SMM_BOOT_MARKER_RECORD_GUID;
  EFI_HANDLE Handle = nullptr;
  return Table->BootServices->InstallProtocolInterface(&Handle, &RecordGuid, EFI_NATIVE_INTERFACE, &Record);
}
