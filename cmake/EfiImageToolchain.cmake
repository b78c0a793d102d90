# Cross toolchain for the PE32+ UEFI image: clang++ emitting COFF for x86-64
# Windows (the UEFI ABI), linked by lld-link with no C runtime.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)

set(CMAKE_AR llvm-ar)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT
    "--target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-c++-static-destructors \
-fno-stack-protector -mno-stack-arg-probe -mno-red-zone -mgeneral-regs-only -fno-builtin \
-Wall -Wextra -Wglobal-constructors -Werror=global-constructors")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os -ffunction-sections -fdata-sections")
find_program(ECSMM_LLD_LINK lld-link REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE "${ECSMM_LLD_LINK} <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
