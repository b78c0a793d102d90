/*
 * Joins the machine, the EC model, the firmware model and a driver target, which is either the
 * driver linked into this program or a loaded image. Boot and the SMI calls run the driver through
 * the firmware model or the target, then let virtual time pass so the EC can catch up. The newest
 * Platform's machine is the active one. The linked driver keeps its state in process-wide statics,
 * so two host Platforms cannot be used side by side.
 */
#include "Platform.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../core/EcSmmCore.h"
#include "../ec/EcServices.h"
#include "../events/EventHandlers.h"

namespace sim {

namespace {
class HostTarget final : public DriverTarget {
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

std::unique_ptr<DriverTarget> MakeHostTarget() { return std::make_unique<HostTarget>(); }

// An unknown name throws instead of falling back, so a misspelt setting cannot quietly test the
// other target.
TargetKind DefaultTarget() {
  const char *Chosen = std::getenv("ECSMM_TARGET");
  if (Chosen == nullptr || std::strcmp(Chosen, "host") == 0) {
    return TargetKind::Host;
  }
  if (std::strcmp(Chosen, "image") == 0) {
    return TargetKind::Image;
  }
  throw std::invalid_argument(std::string("ECSMM_TARGET='") + Chosen + "': expected host or image");
}

std::string DefaultImagePath() {
  const char *Chosen = std::getenv("ECSMM_IMAGE");
  return Chosen != nullptr ? Chosen : ECSMM_DEFAULT_IMAGE;
}

// These statics outlive a Platform. Without the reset, the next one would start with pointers into
// the previous firmware model and with its handlers still registered. A new static in the driver
// needs a line here as well.
void ResetHostDriverState() {
  Smst = nullptr;
  EcBootServices = nullptr;
  EcSmmBase = nullptr;
  SmstLocation = nullptr;
  std::memset(&EcSmmProtocolInstance, 0, sizeof(EcSmmProtocolInstance));
  std::memset(QueryHandlerTable, 0, sizeof(QueryHandlerTable));
  std::memset(QueryEnableMask, 0, sizeof(QueryEnableMask));
  PlatformConfig = nullptr;
  RatioLimit = 0;
  AuxEvent = nullptr;
  SmmVariable = nullptr;
  SmmVariableReady = FALSE;
}

Platform::Platform(PlatformOptions Options)
    : M(Options.Firmware.Cpus), Ec(M), Fw(M, Options.Firmware), Kind(Options.Target) {
  if (Options.Target == TargetKind::Image) {
    Target = MakeImageTarget(Options.ImagePath);
  } else {
    ResetHostDriverState();
    Target = MakeHostTarget();
  }
  ActiveMachine() = &M;
  // The lambda holds this, so the Platform must stay at its address while Fw can call it.
  Fw.StartSmmImage = [this](EFI_HANDLE Handle, EFI_SYSTEM_TABLE *SystemTable) {
    return Target->StartSmramCopy(Handle, SystemTable);
  };
}

Platform::~Platform() {
  // A later Platform may have taken over the pointer; destroying an older one must not clear it.
  if (ActiveMachine() == &M) {
    ActiveMachine() = nullptr;
  }
}

// Time passes between the driver's runs, and the EC takes the last byte it
// was given (the mailbox does not wait for the final write to be taken).
void Platform::Idle() {
  M.Advance(IdleNs);
  Ec.Update();
}

// Time passes even when the entry point fails, and its status is returned unchanged.
EFI_STATUS Platform::Boot() {
  const EFI_STATUS Status = Target->Entry(Fw.DriverImage, &Fw.SystemTable);
  Idle();
  return Status;
}

void Platform::RaiseGpi(UINTN GpiNum) {
  Fw.RaiseGpi(GpiNum);
  Idle();
}

void Platform::RaiseSwSmi(UINTN Value) {
  Fw.RaiseSwSmi(Value);
  Idle();
}

// Sets this one static without running the driver's entry point; the others keep what they had.
void Platform::BindSmst() {
  if (Kind != TargetKind::Host) {
    throw std::logic_error("BindSmst reaches the host build's statics; the image has its own");
  }
  Smst = &Fw.Smst;
}

void Platform::EcEvent(uint8_t Event) {
  // The event has to be queued before the GPI is raised, or a handler that runs at once would find
  // nothing pending.
  Ec.EventQueue.push_back(Event);
  RaiseGpi(0x25);
}

EC_SMM_PROTOCOL *Platform::Protocol() const {
  static const EFI_GUID Guid = EC_SMM_PROTOCOL_GUID;
  return static_cast<EC_SMM_PROTOCOL *>(Fw.Find(Guid));
}

// The machine's MSR sets and the count the driver reads from the SMST have to agree. Pass at least
// 1, since the machine turns 0 into 1 and the table does not.
void Platform::SetCpus(unsigned Cpus) {
  M.SetCpuCount(Cpus);
  Fw.Smst.NumberOfCpus = Cpus;
}

} // namespace sim
