# gdb stops in the image at a named function with its source line: the
# command file ecsmm-sim --gdb writes loads EcSmm.debug into each copy as the
# runner maps it, a breakpoint on FUNCTION stops in a copy (not in the host
# build that ecsmm-sim also carries), and the frame names SOURCE.
#   cmake -DSIM=<ecsmm-sim> -DGDB=<gdb> -DWORK=<dir> -DSCENARIO=<file> -DFUNCTION=<name> -DSOURCE=<path>
#         -P CheckGdb.cmake
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${SIM} --gdb ${WORK}/image.gdb RESULT_VARIABLE RC)
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "ecsmm-sim --gdb failed (${RC})")
endif()
execute_process(COMMAND ${GDB} -nx -batch -x ${WORK}/image.gdb -ex "break ${FUNCTION}" -ex run -ex "backtrace 1"
                        -ex "info symbol $pc" -ex kill --args ${SIM} ${SCENARIO}
                TIMEOUT 120 OUTPUT_VARIABLE OUT ERROR_VARIABLE ERR)
set(FRAME "#0  (0x[0-9a-f]+ in )?${FUNCTION} \\([^)]*\\) at ${SOURCE}:[0-9]+")
if(NOT OUT MATCHES "${FRAME}")
  message(FATAL_ERROR "no frame '${FUNCTION} (...) at ${SOURCE}:LINE' in gdb's output:\n${OUT}\n${ERR}")
endif()
if(NOT OUT MATCHES "in section \\.text of [^\n]*EcSmm\\.debug")
  message(FATAL_ERROR "gdb stopped outside the image's copies:\n${OUT}\n${ERR}")
endif()
string(REGEX MATCH "${FRAME}" SEEN "${OUT}")
message(STATUS "${SEEN}")
