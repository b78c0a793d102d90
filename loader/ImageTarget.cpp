// The shipped image as the simulated platform's driver: the DXE dispatcher
// starts one copy, and the SMM base protocol's Register maps another with
// statics of its own, as the SMRAM copy has.

#include <stdexcept>

#include "MappedImage.h"
#include "TrapEmulation.h"
#include "sim/Platform.h"

namespace sim {

namespace {

class ImageTarget final : public DriverTarget {
public:
  explicit ImageTarget(const std::string &Path) : File(loader::OpenImage(Path)) { loader::TrapInstall(); }

  EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return Start("boot copy", ImageHandle, SystemTable);
  }
  EFI_STATUS StartSmramCopy(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return Start("SMRAM copy", ImageHandle, SystemTable);
  }

private:
  EFI_STATUS Start(const char *CopyName, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
    Copies.push_back(std::make_unique<loader::MappedImage>(File.Bytes, File.Info, CopyName));
    return Copies.back()->CallEntry(ImageHandle, SystemTable);
  }

  loader::ImageFile File;
  std::vector<std::unique_ptr<loader::MappedImage>> Copies;
};

} // namespace

std::unique_ptr<DriverTarget> MakeImageTarget(const std::string &Path) { return std::make_unique<ImageTarget>(Path); }

} // namespace sim
