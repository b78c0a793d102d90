// The shipped image as the simulated platform's driver: the DXE dispatcher
// starts one copy, and the SMM base protocol's Register maps another with
// statics of its own, as the SMRAM copy has.

#include "ImageTarget.h"

#include <vector>

#include "MappedImage.h"
#include "SmramAudit.h"
#include "TrapEmulation.h"

namespace loader {

namespace {

class ImageTarget final : public sim::DriverTarget {
public:
  explicit ImageTarget(const std::string &Path, sim::Firmware *Fw = nullptr) : File(OpenImage(Path)) {
    TrapInstall();
    if (Fw != nullptr) {
      Audit = std::make_unique<SmramAudit>(*Fw, Fw->Options.SmmStackSize);
    }
  }

  EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return Start("boot copy", ImageHandle, SystemTable);
  }
  EFI_STATUS StartSmramCopy(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    return Start("SMRAM copy", ImageHandle, SystemTable);
  }

private:
  EFI_STATUS Start(const char *CopyName, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
    Copies.push_back(std::make_unique<MappedImage>(File.Bytes, File.Info, CopyName));
    if (Audit) {
      Audit->CopyMapped(Copies.size() == 1 ? "boot-services copy of the image" : "SMRAM copy of the image",
                        *Copies.back(), Copies.size() > 1);
    }
    return Copies.back()->CallEntry(ImageHandle, SystemTable);
  }

  ImageFile File;
  std::vector<std::unique_ptr<MappedImage>> Copies;
  std::unique_ptr<SmramAudit> Audit; // made before the copies, gone after them
};

} // namespace

std::unique_ptr<sim::DriverTarget> MakeImageTarget(const std::string &Path) { return std::make_unique<ImageTarget>(Path); }

std::unique_ptr<sim::DriverTarget> MakeImageTarget(const std::string &Path, sim::Firmware &Fw) {
  return std::make_unique<ImageTarget>(Path, &Fw);
}

} // namespace loader
