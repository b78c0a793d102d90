# Builds a copy of the source tree with GENERATOR, changes one driver
# source, builds again, and fails unless every file made from the image
# followed: the PE32 section of build/EcSmm.ffs and the one in each dispatch
# test volume must be the new build/EcSmm.efi, byte for byte. Only the
# targets that make those files are built.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DGENERATOR=<Ninja|Unix Makefiles>
#         [-DJOBS=<n>] -P IncrementalImage.cmake
foreach(VAR SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT ${VAR})
    message(FATAL_ERROR "${VAR} is not set")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 2)
endif()

set(TREE ${WORK_DIR}/tree)
set(BUILD ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${TREE})
# The sources as they stand, without the build folders beside them (build*,
# or any folder holding a CMakeCache.txt).
file(GLOB ENTRIES RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(ENTRY ${ENTRIES})
  if(NOT ENTRY MATCHES "^(\\.git|build.*)$" AND NOT EXISTS ${SOURCE_DIR}/${ENTRY}/CMakeCache.txt)
    file(COPY ${SOURCE_DIR}/${ENTRY} DESTINATION ${TREE})
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${TREE} -B ${BUILD} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=RelWithDebInfo
                RESULT_VARIABLE STATUS OUTPUT_QUIET)
if(NOT STATUS EQUAL 0)
  message(FATAL_ERROR "configuring the copy with ${GENERATOR} failed")
endif()

function(build_volumes WHEN)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --parallel ${JOBS} --target ecsmm_dispatch_volumes
                  RESULT_VARIABLE STATUS OUTPUT_VARIABLE OUT ERROR_VARIABLE OUT)
  if(NOT STATUS EQUAL 0)
    message(FATAL_ERROR "the ${WHEN} build with ${GENERATOR} failed:\n${OUT}")
  endif()
endfunction()

# The body of the file's PE32 section (type 0x10), as hex. The sections
# follow the 24-byte FFS header, each at a 4-byte boundary, each headed by
# its size (3 bytes, little-endian, the header included) and its type.
function(pe32_section FFS OUT)
  file(SIZE ${FFS} END)
  set(AT 24)
  while(AT LESS END)
    file(READ ${FFS} HEADER OFFSET ${AT} LIMIT 4 HEX)
    string(SUBSTRING ${HEADER} 0 2 B0)
    string(SUBSTRING ${HEADER} 2 2 B1)
    string(SUBSTRING ${HEADER} 4 2 B2)
    string(SUBSTRING ${HEADER} 6 2 TYPE)
    math(EXPR SIZE "0x${B0} + (0x${B1} << 8) + (0x${B2} << 16)")
    if(SIZE LESS 4)
      break()
    endif()
    if(TYPE STREQUAL "10")
      math(EXPR BODY_AT "${AT} + 4")
      math(EXPR BODY_SIZE "${SIZE} - 4")
      file(READ ${FFS} BODY OFFSET ${BODY_AT} LIMIT ${BODY_SIZE} HEX)
      set(${OUT} ${BODY} PARENT_SCOPE)
      return()
    endif()
    math(EXPR AT "(${AT} + ${SIZE} + 3) / 4 * 4")
  endwhile()
  message(FATAL_ERROR "${FFS} holds no PE32 section")
endfunction()

build_volumes(first)
file(READ ${BUILD}/EcSmm.efi OLD_IMAGE HEX)

# A change to a driver source that changes the image's code: the stall's
# tick rate.
set(EDITED ${TREE}/platform/Stall.cpp)
file(READ ${EDITED} TEXT)
string(REPLACE "PmTimerTicksPer100Us = 358;" "PmTimerTicksPer100Us = 359;" CHANGED "${TEXT}")
if(CHANGED STREQUAL TEXT)
  message(FATAL_ERROR "${EDITED} no longer holds the line this check changes")
endif()
file(WRITE ${EDITED} "${CHANGED}")

build_volumes(incremental)
file(READ ${BUILD}/EcSmm.efi NEW_IMAGE HEX)
if(NEW_IMAGE STREQUAL OLD_IMAGE)
  message(FATAL_ERROR "the changed source left build/EcSmm.efi as it was")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD}/EcSmm.efi ${BUILD}/image/EcSmm.efi
                RESULT_VARIABLE DIFFERENT)
if(NOT DIFFERENT EQUAL 0)
  message(FATAL_ERROR "build/EcSmm.efi is not the image the sub-build made")
endif()
pe32_section(${BUILD}/EcSmm.ffs SECTION)
if(NOT SECTION STREQUAL NEW_IMAGE)
  if(SECTION STREQUAL OLD_IMAGE)
    message(FATAL_ERROR "${GENERATOR}: build/EcSmm.ffs still holds the image before the change")
  endif()
  message(FATAL_ERROR "${GENERATOR}: build/EcSmm.ffs holds neither image")
endif()
file(GLOB VOLUMES ${BUILD}/tests/dispatch/*/Dispatch.fv)
if(NOT VOLUMES)
  message(FATAL_ERROR "the build made no dispatch test volume")
endif()
# A match at an odd hex position would straddle bytes.
foreach(VOLUME ${VOLUMES})
  file(READ ${VOLUME} HELD HEX)
  string(FIND "${HELD}" "${NEW_IMAGE}" AT)
  math(EXPR ODD "${AT} % 2")
  if(AT EQUAL -1 OR ODD)
    message(FATAL_ERROR "${GENERATOR}: ${VOLUME} does not hold the new image")
  endif()
endforeach()
list(LENGTH VOLUMES COUNT)
message(STATUS "${GENERATOR}: after the change, EcSmm.ffs and ${COUNT} volumes hold the new image")
file(REMOVE_RECURSE ${WORK_DIR})
