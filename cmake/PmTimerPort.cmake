# The port of the ACPI PM timer the driver's stalls read is a build setting:
# the chipset puts it at its ACPI PM base plus 8, and a platform whose base
# is not 0x1800 builds its image without editing code. Every part of the
# build that models the platform (the host build of the driver, the
# simulator's machine) reads the same setting from PmTimerPort.h.
set(ECSMM_PM_TIMER_PORT 0x1808 CACHE STRING "I/O port of the ACPI PM timer (the ACPI PM base + 8)")
# The second image the image build makes, for QEMU's q35 machine: its ICH9
# ACPI PM base is 0x600.
set(ECSMM_Q35_PM_TIMER_PORT 0x608)

if(NOT "${ECSMM_PM_TIMER_PORT}" MATCHES "^(0[xX][0-9A-Fa-f]+|[1-9][0-9]*)$")
  message(FATAL_ERROR "ECSMM_PM_TIMER_PORT='${ECSMM_PM_TIMER_PORT}': expected a port number, decimal or 0x hex")
endif()
math(EXPR ECSMM_PM_TIMER_PORT_VALUE "${ECSMM_PM_TIMER_PORT}" OUTPUT_FORMAT HEXADECIMAL)
# The timer is read as 32 bits: a dword-aligned port of the 16-bit space.
math(EXPR ECSMM_PM_TIMER_PORT_NUMBER "${ECSMM_PM_TIMER_PORT}")
math(EXPR ECSMM_PM_TIMER_PORT_MISALIGNED "${ECSMM_PM_TIMER_PORT_NUMBER} % 4")
if(ECSMM_PM_TIMER_PORT_NUMBER GREATER 65532 OR ECSMM_PM_TIMER_PORT_MISALIGNED)
  message(FATAL_ERROR "ECSMM_PM_TIMER_PORT='${ECSMM_PM_TIMER_PORT}': expected a multiple of 4 up to 0xFFFC")
endif()

set(ECSMM_IMAGE_PLATFORM_ARGS -DECSMM_PM_TIMER_PORT=${ECSMM_PM_TIMER_PORT_VALUE})
# PmTimerPort.h for the build's setting, and one beside it for the q35 image.
function(ecsmm_pm_timer_header DIR PORT FROM)
  file(CONFIGURE OUTPUT ${DIR}/PmTimerPort.h @ONLY CONTENT
       "// Generated from ${FROM}.\n#pragma once\n\n#define ECSMM_PM_TIMER_PORT ${PORT}\n")
endfunction()
ecsmm_pm_timer_header(${ECSMM_GENERATED_DIR} ${ECSMM_PM_TIMER_PORT_VALUE} "the build setting ECSMM_PM_TIMER_PORT")
ecsmm_pm_timer_header(${ECSMM_GENERATED_DIR}/q35-timer ${ECSMM_Q35_PM_TIMER_PORT} "q35's ACPI PM base 0x600")
