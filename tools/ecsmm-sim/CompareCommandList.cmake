# The scenario README lists exactly the commands of the runner's table:
# what ecsmm-sim --list-commands prints appears in the README as it is.
execute_process(COMMAND ${SIM} --list-commands RESULT_VARIABLE RC OUTPUT_VARIABLE LIST)
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "ecsmm-sim --list-commands failed (${RC})")
endif()
file(READ ${README} TEXT)
string(FIND "${TEXT}" "${LIST}" AT)
if(AT EQUAL -1)
  message(FATAL_ERROR "${README} does not hold the command tables ecsmm-sim prints:\n${LIST}")
endif()
