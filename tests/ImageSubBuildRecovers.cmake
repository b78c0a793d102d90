# The image's sub-build (BUILD/image) comes back by itself when it was
# removed or left half-made: a scratch build of the tree builds the image,
# loses the whole sub-build folder, then only its build system, and each
# time a plain build of the image target must make EcSmm.efi again.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DGENERATOR=<generator> -P ImageSubBuildRecovers.cmake
cmake_minimum_required(VERSION 3.20)
foreach(VAR SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT ${VAR})
    message(FATAL_ERROR "${VAR} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
                RESULT_VARIABLE STATUS OUTPUT_QUIET)
if(NOT STATUS EQUAL 0)
  message(FATAL_ERROR "configuring ${WORK_DIR} failed")
endif()
set(IMAGE_DIR ${WORK_DIR}/image)
foreach(STEP "a first build|" "the sub-build folder removed|${IMAGE_DIR}"
             "its build system removed|${IMAGE_DIR}/build.ninja;${IMAGE_DIR}/Makefile;${IMAGE_DIR}/CMakeFiles")
  string(REPLACE "|" ";" PARTS "${STEP}")
  list(GET PARTS 0 WHAT)
  list(SUBLIST PARTS 1 -1 REMOVE)
  if(REMOVE)
    file(REMOVE_RECURSE ${REMOVE})
  endif()
  file(REMOVE ${WORK_DIR}/EcSmm.efi)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target ecsmm_image
                  RESULT_VARIABLE STATUS OUTPUT_VARIABLE OUT ERROR_VARIABLE OUT)
  if(NOT STATUS EQUAL 0 OR NOT EXISTS ${IMAGE_DIR}/EcSmm.efi OR NOT EXISTS ${WORK_DIR}/EcSmm.efi)
    message(FATAL_ERROR "after ${WHAT}, the build of the image failed:\n${OUT}")
  endif()
  message(STATUS "after ${WHAT}: EcSmm.efi built")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
