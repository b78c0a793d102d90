# The SMM firmware image's boot test, in the image build: the boot
# application and the marker drivers (DXE, SMM) that ecsmm-ovmf inserts
# beside the driver's file.
ecsmm_efi_executable(EcSmmFirmwareBootTest EfiMain efi_application
                     tests/smm/FirmwareBootTest.cpp platform/PlatformX64.cpp platform/ImageRuntime.cpp)
target_include_directories(EcSmmFirmwareBootTest PRIVATE ${ECSMM_GENERATED_DIR})
ecsmm_efi_executable(EcSmmBootMarkerDxe EfiMain efi_boot_service_driver tests/smm/BootMarkerDxe.cpp
                     platform/ImageRuntime.cpp)
ecsmm_efi_executable(EcSmmBootMarkerSmm EfiMain efi_runtime_driver tests/smm/BootMarkerSmm.cpp
                     platform/ImageRuntime.cpp)
