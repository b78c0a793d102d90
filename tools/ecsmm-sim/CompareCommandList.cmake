# The scenario README lists exactly the commands of the runner's table:
# what ecsmm-sim --list-commands prints appears in the README as it is.
# LIST_OPTION picks another of its tables: --list-faults, the catalogue;
# "--residency --host", the residency table, which also fails when an SMI
# outlasts its bound.
if(NOT DEFINED LIST_OPTION)
  set(LIST_OPTION --list-commands)
endif()
separate_arguments(LIST_ARGS UNIX_COMMAND "${LIST_OPTION}")
execute_process(COMMAND ${SIM} ${LIST_ARGS} RESULT_VARIABLE RC OUTPUT_VARIABLE LIST)
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "ecsmm-sim ${LIST_OPTION} failed (${RC})")
endif()
file(READ ${README} TEXT)
string(FIND "${TEXT}" "${LIST}" AT)
if(AT EQUAL -1)
  message(FATAL_ERROR "${README} does not hold the table ecsmm-sim ${LIST_OPTION} prints:\n${LIST}")
endif()
