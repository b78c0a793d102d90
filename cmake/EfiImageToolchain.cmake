# Cross toolchain for the PE32+ UEFI image: clang++ emitting COFF for x86-64
# Windows (the UEFI ABI), linked by lld-link with no C runtime.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)

set(CMAKE_AR llvm-ar)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# What the image's code needs of the compiler: COFF for x86-64 Windows, freestanding, no C++ runtime,
# no red zone or vector registers in SMM. Applied to each image target (not
# through the cached CMAKE_CXX_FLAGS, which a later change would not reach).
set(ECSMM_EFI_COMPILE_OPTIONS
    --target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-c++-static-destructors
    -fno-stack-protector -mno-stack-arg-probe -mno-red-zone -mgeneral-regs-only -fno-builtin
    -Os -ffunction-sections -fdata-sections)
find_program(ECSMM_LLD_LINK lld-link REQUIRED)
set(CMAKE_CXX_LINK_EXECUTABLE "${ECSMM_LLD_LINK} <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
