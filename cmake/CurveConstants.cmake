# The key agreement's curve and the EC's public key are build settings: a
# platform whose EC carries another key builds its image without editing
# code. Each value is a reduced GF(2^131) element written as 34 hex digits,
# most significant first (degree at most 130: the first digit is 0 and the
# second at most 7).

set(EC_CURVE_BASE_POINT_X "0081BAF91FDF9833C40F9C181343638399" CACHE STRING
    "x of the base point G of the EC's curve (SEC 2 sect131r1 generator)")
set(EC_CURVE_SQRT_B "017E2244146D2F473106C64D81C6398ACF" CACHE STRING
    "square root of the coefficient b of the EC's curve (sect131r1)")
set(EC_PUBLIC_X "05EAC2BDE1F9061264B781E0E4ED84ECEA" CACHE STRING
    "x of the EC's public point Q (the simulated EC's key)")

function(ecsmm_element_words NAME VALUE OUT)
  string(LENGTH "${VALUE}" LEN)
  if(NOT LEN EQUAL 34)
    message(FATAL_ERROR "${NAME}='${VALUE}': expected 34 hex digits (an 18-byte GF(2^131) element), got ${LEN}")
  endif()
  if(NOT VALUE MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${NAME}='${VALUE}': only hex digits are allowed")
  endif()
  string(SUBSTRING "${VALUE}" 0 1 TOP)
  string(SUBSTRING "${VALUE}" 1 1 NEXT)
  if(NOT TOP STREQUAL "0" OR NOT NEXT MATCHES "^[0-7]$")
    message(FATAL_ERROR "${NAME}='${VALUE}': not reduced (degree above 130: bits 131 to 135 must be zero)")
  endif()
  set(WORDS "")
  foreach(I RANGE 0 7)
    math(EXPR POS "30 - 4 * ${I}")
    string(SUBSTRING "${VALUE}" ${POS} 4 W)
    list(APPEND WORDS "0x${W}")
  endforeach()
  string(SUBSTRING "${VALUE}" 0 2 W8)
  list(APPEND WORDS "0x00${W8}")
  string(REPLACE ";" ", " WORDS "${WORDS}")
  set(${OUT} "${WORDS}" PARENT_SCOPE)
endfunction()

ecsmm_element_words(EC_CURVE_BASE_POINT_X "${EC_CURVE_BASE_POINT_X}" ECSMM_BASE_POINT_X_WORDS)
ecsmm_element_words(EC_CURVE_SQRT_B "${EC_CURVE_SQRT_B}" ECSMM_SQRT_B_WORDS)
ecsmm_element_words(EC_PUBLIC_X "${EC_PUBLIC_X}" ECSMM_PUBLIC_X_WORDS)

set(ECSMM_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/CurveConstants.h.in" "${ECSMM_GENERATED_DIR}/CurveConstants.h" @ONLY)
