# The FFS settings as the configure step takes them, for the tests of
# cmake/Firmware.cmake: run with -DECSMM_FILE_GUID=... and
# -DECSMM_DEPEX_PROTOCOLS=... in script mode, it prints the values kept.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/Firmware.cmake)
message(STATUS "ECSMM_FILE_GUID=${ECSMM_FILE_GUID} ECSMM_DEPEX_PROTOCOLS=${ECSMM_DEPEX_PROTOCOLS}")
