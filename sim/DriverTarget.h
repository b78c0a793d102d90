// How the simulated platform runs a driver: its entry point, and the start
// of its SMRAM copy. The host build and the image runner each provide one.
#pragma once

#include "../uefi/UefiTables.h"

namespace sim {

class DriverTarget {
public:
  virtual ~DriverTarget() = default;
  virtual EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) = 0;
  virtual EFI_STATUS StartSmramCopy(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) = 0;
};

} // namespace sim
