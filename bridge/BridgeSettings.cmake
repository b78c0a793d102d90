# The bridge's build setting: the GUIDs, beyond the Framework SW and GPI
# dispatch protocols, whose presence in SMM its boot-services half mirrors
# into the boot-services database, so DEPEXes that name them are met.
# Written into the generated BridgeSettings.h.
set(ECSMM_BRIDGE_ANNOUNCE_PROTOCOLS "E6F014AB-CB0E-456E-8AF7-7221EDB702F7" CACHE STRING
    "protocol GUIDs the Framework SMM bridge announces in the boot-services database once SMM holds them (a ;-list)")

set(ECSMM_BRIDGE_ANNOUNCE_INITIALIZERS "")
foreach(G ${ECSMM_BRIDGE_ANNOUNCE_PROTOCOLS})
  ecsmm_check_guid(ECSMM_BRIDGE_ANNOUNCE_PROTOCOLS "${G}")
  ecsmm_guid_initializer(${G} INIT)
  string(APPEND ECSMM_BRIDGE_ANNOUNCE_INITIALIZERS ", \\\n    ${INIT}")
endforeach()
list(LENGTH ECSMM_BRIDGE_ANNOUNCE_PROTOCOLS ECSMM_BRIDGE_ANNOUNCE_COUNT)
file(CONFIGURE OUTPUT ${ECSMM_GENERATED_DIR}/BridgeSettings.h @ONLY CONTENT
     "// Generated from the build setting ECSMM_BRIDGE_ANNOUNCE_PROTOCOLS.\n#pragma once\n#define ECSMM_BRIDGE_ANNOUNCE_COUNT @ECSMM_BRIDGE_ANNOUNCE_COUNT@\n#define ECSMM_BRIDGE_ANNOUNCE_INITIALIZERS @ECSMM_BRIDGE_ANNOUNCE_INITIALIZERS@\n")
