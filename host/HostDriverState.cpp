// The host build's driver-wide values, listed once. A test compares this
// list with the writable statics of the driver library, so a new one
// cannot be left out.

#include <cstring>

#include "../core/EcSmmCore.h"
#include "../ec/EcServices.h"
#include "../events/EventHandlers.h"
#include "HostTarget.h"

namespace host {

void ResetDriverState() {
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

} // namespace host
