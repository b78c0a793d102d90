# Builds the image twice from clean, in two folders of different names and
# depths, and fails unless the two EcSmm.efi files are the same bytes: the
# image must not depend on when or where it was built. With FFS_TOOL, it
# also makes the FFS file and the dependency expression from each image
# (FFS_ARGS: the build's arguments of `ecsmm-ffs driver`) and compares them.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> [-DIMAGE_ARGS=<-D...;...>]
#         [-DFFS_TOOL=<ecsmm-ffs> -DFFS_ARGS=<...;...>] -P ImageReproducible.cmake
foreach(VAR SOURCE_DIR WORK_DIR)
  if(NOT ${VAR})
    message(FATAL_ERROR "${VAR} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(IMAGES)
foreach(FOLDER first second/and-deeper)
  set(DIR ${WORK_DIR}/${FOLDER})
  execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${DIR}
              -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/EfiImageToolchain.cmake
              -DECSMM_IMAGE_BUILD=ON -DCMAKE_BUILD_TYPE=Release ${IMAGE_ARGS}
      RESULT_VARIABLE STATUS OUTPUT_QUIET)
  if(NOT STATUS EQUAL 0)
    message(FATAL_ERROR "configuring the image in ${DIR} failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${DIR} --target EcSmm RESULT_VARIABLE STATUS OUTPUT_QUIET)
  if(NOT STATUS EQUAL 0)
    message(FATAL_ERROR "building the image in ${DIR} failed")
  endif()
  list(APPEND IMAGES ${DIR}/EcSmm.efi)
  if(FFS_TOOL)
    execute_process(COMMAND ${FFS_TOOL} driver ${FFS_ARGS} --pe32 ${DIR}/EcSmm.efi --ffs ${DIR}/EcSmm.ffs
                            --depex-out ${DIR}/EcSmm.depex RESULT_VARIABLE STATUS)
    if(NOT STATUS EQUAL 0)
      message(FATAL_ERROR "making the FFS file in ${DIR} failed")
    endif()
    list(APPEND FFS_FILES ${DIR}/EcSmm.ffs)
    list(APPEND DEPEX_FILES ${DIR}/EcSmm.depex)
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${IMAGES} RESULT_VARIABLE DIFFERENT)
if(NOT DIFFERENT EQUAL 0)
  message(FATAL_ERROR "the two builds differ: ${IMAGES}")
endif()
file(SIZE ${WORK_DIR}/first/EcSmm.efi SIZE)
message(STATUS "two clean builds, one image: ${SIZE} bytes")
if(FFS_TOOL)
  foreach(PAIR FFS_FILES DEPEX_FILES)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${${PAIR}} RESULT_VARIABLE DIFFERENT)
    if(NOT DIFFERENT EQUAL 0)
      message(FATAL_ERROR "the two builds differ: ${${PAIR}}")
    endif()
  endforeach()
  file(SIZE ${WORK_DIR}/first/EcSmm.ffs SIZE)
  message(STATUS "one FFS file: ${SIZE} bytes")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
