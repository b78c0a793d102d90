# Configures the tree in DIR with --graphviz and checks the graph for a
# cycle among the project's targets.
file(REMOVE_RECURSE ${DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${DIR} -DECSMM_SANITIZE=${SANITIZE} --graphviz=${DIR}/targets.dot
                OUTPUT_QUIET RESULT_VARIABLE Configured)
if(NOT Configured EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE} in ${DIR} failed")
endif()
execute_process(COMMAND ${PYTHON} ${SOURCE}/scripts/check-target-graph.py ${DIR}/targets.dot RESULT_VARIABLE Checked)
if(NOT Checked EQUAL 0)
  message(FATAL_ERROR "the target graph has a cycle")
endif()
