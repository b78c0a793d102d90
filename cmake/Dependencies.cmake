# The tools and libraries the build needs, each looked for once here so that
# a missing one stops the configure step with its name and the Debian
# package that brings it, rather than failing later inside a build or a test.

# Stops the configure step when none of NAMES is on PATH; VAR holds the path.
function(ecsmm_require_program VAR PACKAGE PURPOSE)
  find_program(${VAR} NAMES ${ARGN})
  if(NOT ${VAR})
    list(GET ARGN 0 TOOL)
    message(FATAL_ERROR "${TOOL} not found (${PURPOSE}): install the Debian package ${PACKAGE}")
  endif()
endfunction()

# Stops the configure step when find_package(NAME) finds nothing.
macro(ecsmm_require_package NAME PACKAGE PURPOSE)
  find_package(${NAME} QUIET)
  if(NOT ${NAME}_FOUND)
    message(FATAL_ERROR "${NAME} not found (${PURPOSE}): install the Debian package ${PACKAGE}")
  endif()
endmacro()

ecsmm_require_program(ECSMM_CLANGXX clang "the image's compiler" clang++)
ecsmm_require_program(ECSMM_LLD_LINK lld "the image's linker" lld-link)
ecsmm_require_program(ECSMM_LLVM_AR llvm "the image's archiver" llvm-ar)
ecsmm_require_program(ECSMM_LLVM_OBJDUMP llvm "the image tests read its headers and code" llvm-objdump)
ecsmm_require_program(ECSMM_NM binutils "the driver statics test" nm llvm-nm)
ecsmm_require_program(ECSMM_GDB gdb "the image's symbols test" gdb)
ecsmm_require_package(GTest libgtest-dev "the test suites")
ecsmm_require_package(OpenSSL libssl-dev "the EC's side of the key agreement")
ecsmm_require_package(LibLZMA liblzma-dev "ecsmm-ovmf recompresses OVMF's DXE volume")
find_package(benchmark QUIET)
