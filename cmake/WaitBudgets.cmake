# The driver's wait budgets are build settings: a platform that wants every
# SMI shorter against a slow EC, or more patience with one, builds its image
# without editing code. The defaults are the budgets the driver was designed
# with; docs/smram.md says what other values give and cost.

set(ECSMM_MAILBOX_WAIT_POLLS 20000 CACHE STRING "status polls per mailbox byte, each way")
set(ECSMM_MAILBOX_POLL_STALL_US 30 CACHE STRING "stall after each mailbox status poll, in us")
set(ECSMM_MAILBOX_ATTEMPTS 3 CACHE STRING "attempts of one mailbox exchange (1 to 255)")
set(ECSMM_ACPI_WAIT_POLLS 33 CACHE STRING "status polls of each ACPI EC wait")
set(ECSMM_SMBUS_WAIT_POLLS 100 CACHE STRING "polls of the SMBus done-wait")
set(ECSMM_SMBUS_POLL_STALL_US 1000 CACHE STRING "stall before each SMBus done poll, in us")

# Each setting with its largest value: the attempts are counted in a byte.
foreach(SETTING ECSMM_MAILBOX_WAIT_POLLS|1000000000 ECSMM_MAILBOX_POLL_STALL_US|1000000000 ECSMM_MAILBOX_ATTEMPTS|255
                ECSMM_ACPI_WAIT_POLLS|1000000000 ECSMM_SMBUS_WAIT_POLLS|1000000000 ECSMM_SMBUS_POLL_STALL_US|1000000000)
  string(REPLACE "|" ";" SETTING "${SETTING}")
  list(GET SETTING 0 NAME)
  list(GET SETTING 1 MAX)
  if(NOT "${${NAME}}" MATCHES "^[1-9][0-9]*$" OR "${${NAME}}" GREATER ${MAX})
    message(FATAL_ERROR "${NAME}='${${NAME}}': expected a whole number from 1 to ${MAX}")
  endif()
endforeach()

set(ECSMM_IMAGE_BUDGET_ARGS
    -DECSMM_MAILBOX_WAIT_POLLS=${ECSMM_MAILBOX_WAIT_POLLS} -DECSMM_MAILBOX_POLL_STALL_US=${ECSMM_MAILBOX_POLL_STALL_US}
    -DECSMM_MAILBOX_ATTEMPTS=${ECSMM_MAILBOX_ATTEMPTS} -DECSMM_ACPI_WAIT_POLLS=${ECSMM_ACPI_WAIT_POLLS}
    -DECSMM_SMBUS_WAIT_POLLS=${ECSMM_SMBUS_WAIT_POLLS} -DECSMM_SMBUS_POLL_STALL_US=${ECSMM_SMBUS_POLL_STALL_US})
configure_file("${CMAKE_CURRENT_LIST_DIR}/WaitBudgets.h.in" "${ECSMM_GENERATED_DIR}/WaitBudgets.h" @ONLY)
