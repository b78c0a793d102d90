# The real-SMM bench's executables, made by the image build: the SMM driver
# that stands in for what OVMF lacks and reports what happened in SMM, and
# the UEFI application that boots as \EFI\BOOT\BOOTX64.EFI and drives it.
ecsmm_efi_executable(EcSmmBench BenchEntry efi_runtime_driver
                     tests/smm/EcSmmBench.cpp platform/PlatformX64.cpp platform/ImageRuntime.cpp)
ecsmm_efi_executable(EcSmmBenchApp EfiMain efi_application
                     tests/smm/EcSmmBenchApp.cpp platform/PlatformX64.cpp platform/ImageRuntime.cpp)
