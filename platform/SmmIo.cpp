// Port access through the SMM CPU I/O service of the Framework SMM system
// table. The same code serves both builds: the service itself is the
// platform's (the SMM core in firmware, the simulated one on the host).

#include "PlatformAccess.h"

EFI_SMM_SYSTEM_TABLE *Smst;

// A read whose service fails returns all ones, as a port that no device
// decodes reads on the bus; no caller checks for failure.
UINT8 SmmIoRead8(UINT16 Port) {
  UINT8 Value = 0xFF;
  Smst->SmmIo.Io.Read(&Smst->SmmIo, SMM_IO_UINT8, Port, 1, &Value);
  return Value;
}

UINT32 SmmIoRead32(UINT16 Port) {
  UINT32 Value = 0xFFFFFFFF;
  Smst->SmmIo.Io.Read(&Smst->SmmIo, SMM_IO_UINT32, Port, 1, &Value);
  return Value;
}

VOID SmmIoWrite8(UINT16 Port, UINT8 Value) {
  Smst->SmmIo.Io.Write(&Smst->SmmIo, SMM_IO_UINT8, Port, 1, &Value);
}
