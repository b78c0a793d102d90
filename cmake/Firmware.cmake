# What a platform's firmware needs to hold the image: the name of its FFS
# file and its DXE dependency expression are build settings, so a platform
# that must name the file otherwise, or dispatch the driver after one more
# protocol, builds it without editing code.

set(ECSMM_FILE_GUID "0B5FDCBD-77E2-4CCA-834C-519582B6C749" CACHE STRING
    "GUID of the driver's FFS file (the EDK2 module's FILE_GUID)")
# Every protocol the DXE dispatcher waits for before it starts the driver,
# ANDed together: the Framework SMM base protocol, the GPI and software SMI
# dispatchers, the platform configuration protocol.
set(ECSMM_DEFAULT_DEPEX_PROTOCOLS
    "1390954D-DA95-4227-9328-7282C217DAA8;E0744B81-9513-49CD-8CEA-E9245E7039DA;E541B773-DD11-420C-B026-DF993653F8BF;E6F014AB-CB0E-456E-8AF7-7221EDB702F7")
set(ECSMM_DEPEX_PROTOCOLS "${ECSMM_DEFAULT_DEPEX_PROTOCOLS}"
    CACHE STRING "protocol GUIDs of the driver's DXE dependency expression (a ;-list, all required)")

set(ECSMM_GUID_PATTERN
    "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]-[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]-[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]-[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]-[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
function(ecsmm_check_guid NAME VALUE)
  if(NOT VALUE MATCHES "${ECSMM_GUID_PATTERN}")
    message(FATAL_ERROR "${NAME}: '${VALUE}' is not a GUID in registry format (8-4-4-4-12 hex digits)")
  endif()
endfunction()

# The GUID as C initializer text: { 0x..., 0x..., 0x..., { 0x.., ... } }.
function(ecsmm_guid_initializer VALUE OUT)
  string(SUBSTRING "${VALUE}" 0 8 D1)
  string(SUBSTRING "${VALUE}" 9 4 D2)
  string(SUBSTRING "${VALUE}" 14 4 D3)
  set(BYTES "")
  foreach(POS 19 21 24 26 28 30 32 34)
    string(SUBSTRING "${VALUE}" ${POS} 2 B)
    list(APPEND BYTES "0x${B}")
  endforeach()
  string(REPLACE ";" ", " BYTES "${BYTES}")
  set(${OUT} "{ 0x${D1}, 0x${D2}, 0x${D3}, { ${BYTES} } }" PARENT_SCOPE)
endfunction()

ecsmm_check_guid(ECSMM_FILE_GUID "${ECSMM_FILE_GUID}")
foreach(G ${ECSMM_DEPEX_PROTOCOLS})
  ecsmm_check_guid(ECSMM_DEPEX_PROTOCOLS "${G}")
endforeach()
# A GUID is the same in either case, but UEFITool prints it in upper case and
# EDK2's tools compare FILE_GUID as text: the INF, the FFS file and the tests
# all take the upper-case form.
string(TOUPPER "${ECSMM_FILE_GUID}" ECSMM_FILE_GUID)
string(TOUPPER "${ECSMM_DEPEX_PROTOCOLS}" ECSMM_DEPEX_PROTOCOLS)
# Refused rather than followed by the tests: without the SMM base protocol
# in the DEPEX (an empty list gives TRUE) the DXE dispatcher may start the
# file before there is an SMM base to register with, and the driver then
# returns EFI_SUCCESS without ever running in SMM, silently.
set(ECSMM_SMM_BASE_GUID 1390954D-DA95-4227-9328-7282C217DAA8)
list(FIND ECSMM_DEPEX_PROTOCOLS ${ECSMM_SMM_BASE_GUID} AT)
if(AT EQUAL -1)
  message(FATAL_ERROR "ECSMM_DEPEX_PROTOCOLS='${ECSMM_DEPEX_PROTOCOLS}': must hold the Framework SMM base protocol "
                      "${ECSMM_SMM_BASE_GUID}; without it the DXE dispatcher may start the driver before there is an "
                      "SMM base to register with, and it would never run in SMM")
endif()
