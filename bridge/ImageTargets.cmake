# The bridge's two PE32+ images, built like the driver (included from the
# image-build branch of the top CMakeLists.txt): EcSmmBridgeSmm.efi, the PI
# SMM driver, and EcSmmBridgeDxe.efi, its boot-services half. Both are
# boot-service drivers by subsystem, as PI SMM drivers are.
set(ECSMM_BRIDGE_SMM_SOURCES
    bridge/SmmBridgeEntry.cpp
    bridge/SmmFrameworkTable.cpp
    bridge/SmmDispatchBridge.cpp
    bridge/SmmVariableBridge.cpp
    bridge/SmmBootServices.cpp
    bridge/SmmPeImage.cpp
    bridge/SmmHostedImage.cpp
    bridge/SmmCommunication.cpp
    bridge/BridgeCommon.cpp
    platform/ImageRuntime.cpp)
# The images' memory routines are the driver image's own (no C runtime).
set(ECSMM_BRIDGE_DXE_SOURCES bridge/DxeBridge.cpp bridge/BridgeCommon.cpp platform/ImageRuntime.cpp)
ecsmm_efi_executable(EcSmmBridgeSmm SmmBridgeEntryPoint efi_boot_service_driver ${ECSMM_BRIDGE_SMM_SOURCES})
ecsmm_efi_executable(EcSmmBridgeDxe DxeBridgeEntryPoint efi_boot_service_driver ${ECSMM_BRIDGE_DXE_SOURCES})
foreach(T EcSmmBridgeSmm EcSmmBridgeDxe)
  target_include_directories(${T} PRIVATE ${ECSMM_GENERATED_DIR})
  target_link_options(${T} PRIVATE /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} /opt:icf)
endforeach()

# The image the host tests of the bridge load and run: a real PE32+ built by
# the same toolchain, whose entry point calls what a Framework driver's SMM
# run calls and records what it got.
ecsmm_efi_executable(EcSmmBridgeTestImage HostedTestImageEntry efi_boot_service_driver
                     tests/bridge/HostedTestImage.cpp platform/ImageRuntime.cpp)
