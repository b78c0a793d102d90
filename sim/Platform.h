// One simulated platform: a machine, the EC model and the firmware model,
// with the driver booted on it through one of two targets (the host build
// of the driver's sources, or the shipped image run by the loader).
#pragma once

#include <memory>
#include <string>

#include "EcModel.h"
#include "Firmware.h"
#include "Machine.h"

namespace sim {

// How the driver is run: its entry point, and the start of its SMRAM copy.
class DriverTarget {
public:
  virtual ~DriverTarget() = default;
  virtual EFI_STATUS Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) = 0;
  virtual EFI_STATUS StartSmramCopy(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) = 0;
};

enum class TargetKind { Host, Image };

std::unique_ptr<DriverTarget> MakeHostTarget();
// Throws std::runtime_error when the file is no runnable image, or when the
// runner cannot work in this process.
std::unique_ptr<DriverTarget> MakeImageTarget(const std::string &Path);

// The target a run chose through ECSMM_TARGET ("host", the default, or
// "image"), and the image it runs: ECSMM_IMAGE, else the one the build made.
TargetKind DefaultTarget();
std::string DefaultImagePath();

struct PlatformOptions {
  FirmwareOptions Firmware;
  TargetKind Target = DefaultTarget();
  std::string ImagePath = DefaultImagePath();
};

class Platform {
public:
  explicit Platform(PlatformOptions Options = {});
  ~Platform();

  Machine M;
  EcModel Ec;
  Firmware Fw;
  const TargetKind Kind;
  std::unique_ptr<DriverTarget> Target;

  // Both runs of the entry point, as the DXE dispatcher starts the image.
  EFI_STATUS Boot();
  // Unit tests that call driver code directly in the host build need Smst.
  // There is no such code to call in the image: a logic error there.
  void BindSmst();

  // An SMI, after which the EC takes whatever byte it was last given.
  void RaiseGpi(UINTN GpiNum);
  void RaiseSwSmi(UINTN Value);
  // The EC raises query event Event and the GPI SMI 0x25.
  void EcEvent(uint8_t Event);
  EC_SMM_PROTOCOL *Protocol() const;
  void SetCpus(unsigned Cpus);
  uint8_t &Config(UINTN Offset) { return Fw.ConfigBytes.at(Offset); }
  void Idle();
  uint64_t IdleNs = 100000;
};

// Zeroes every driver-wide value of the host build, as a fresh load would.
void ResetHostDriverState();

} // namespace sim
