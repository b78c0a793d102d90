#include "HostTarget.h"

#include "../core/EcSmmCore.h"

namespace host {

namespace {
class HostTarget final : public sim::DriverTarget {
public:
  EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return _ModuleEntryPoint(ImageHandle, SystemTable);
  }
  // The host build has one set of statics, so its SMRAM copy is the same code
  // entered again.
  EFI_STATUS StartSmramCopy(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return _ModuleEntryPoint(ImageHandle, SystemTable);
  }
};
} // namespace

std::unique_ptr<sim::DriverTarget> MakeHostTarget() {
  ResetDriverState();
  return std::make_unique<HostTarget>();
}

void BindSmst(EFI_SMM_SYSTEM_TABLE *Table) { Smst = Table; }

} // namespace host
