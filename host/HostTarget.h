// The host build of the driver's sources as the simulated platform's driver.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "sim/DriverTarget.h"
#include "uefi/FrameworkSmm.h"

namespace host {

// Both runs of the entry point reach the one set of statics the host build
// has, so a new target starts from the state a fresh load would have.
std::unique_ptr<sim::DriverTarget> MakeHostTarget();

// Points the host build's Smst at Table, for unit tests that call driver
// code directly.
void BindSmst(EFI_SMM_SYSTEM_TABLE *Table);

// One driver-wide value of the host build: where it lives and how large it
// is when a reset zeroes it, or why a reset leaves it alone.
struct DriverStatic {
  const char *Name;
  void *Address; // null when kept
  size_t Size;
  const char *KeptBecause;
};
const std::vector<DriverStatic> &DriverStatics();

// Zeroes every driver-wide value of the host build, as a fresh load would.
void ResetDriverState();

} // namespace host
