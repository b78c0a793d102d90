// The host build's driver-wide values, listed once: those a fresh load
// gives as zero, which ResetDriverState zeroes, and those it keeps with the
// reason. A test compares this list with the writable statics of the driver
// library (nm), so a new one cannot be left out.

#include <cstring>

#include "../core/EcSmmCore.h"
#include "../ec/EcServices.h"
#include "../events/EventHandlers.h"
#include "HostTarget.h"

namespace host {

namespace {
template <typename T> DriverStatic Zeroed(const char *Name, T &Object) {
  return {Name, const_cast<void *>(static_cast<const volatile void *>(&Object)), sizeof(Object), nullptr};
}
DriverStatic Kept(const char *Name, const char *Reason) { return {Name, nullptr, 0, Reason}; }
} // namespace

const std::vector<DriverStatic> &DriverStatics() {
  static const std::vector<DriverStatic> List = {
      Zeroed("Smst", Smst),
      Zeroed("EcBootServices", EcBootServices),
      Zeroed("EcSmmBase", EcSmmBase),
      Zeroed("SmstLocation", SmstLocation),
      Zeroed("EcSmmProtocolInstance", EcSmmProtocolInstance),
      Zeroed("QueryHandlerTable", QueryHandlerTable),
      Zeroed("QueryEnableMask", QueryEnableMask),
      Zeroed("PlatformConfig", PlatformConfig),
      Zeroed("RatioLimit", RatioLimit),
      Zeroed("AuxEvent", AuxEvent),
      Zeroed("SmmVariable", SmmVariable),
      Zeroed("SmmVariableReady", SmmVariableReady),
      // Written only by their initializers; the services take them by
      // non-const pointer.
      Kept("SmmBaseProtocolGuid", "a GUID the driver never writes"),
      Kept("LoadedImageProtocolGuid", "a GUID the driver never writes"),
      Kept("LoadedImageDevicePathProtocolGuid", "a GUID the driver never writes"),
      Kept("GpiDispatchGuid", "a GUID the driver never writes"),
      Kept("SwDispatchGuid", "a GUID the driver never writes"),
      Kept("PlatformConfigGuid", "a GUID the driver never writes"),
      Kept("AuxEventGuid", "a GUID the driver never writes"),
      Kept("SmmVariableGuid", "a GUID the driver never writes"),
      Kept("EcSmmProtocolGuid", "a GUID the driver never writes"),
      Kept("SpeakerVariableGuid", "a GUID the driver never writes"),
      Kept("SpeakerVariableName", "a variable name the driver never writes"),
      // File-local to the generator, and seeded before every draw.
      Kept("RandomState", "the BSD generator's state, seeded before every draw"),
      Kept("RandomFront", "the BSD generator's state, seeded before every draw"),
      Kept("RandomRear", "the BSD generator's state, seeded before every draw"),
  };
  return List;
}

void ResetDriverState() {
  for (const DriverStatic &S : DriverStatics()) {
    if (S.Address != nullptr) {
      std::memset(S.Address, 0, S.Size);
    }
  }
}

} // namespace host
