# The real-SMM bench on the host side, included at the end of
# tests/smm/CMakeLists.txt: the bench driver's FFS file (which the SMM
# firmware images hold beside the bridge's and EcSmm.ffs), the bench's boot
# disk (the application as \EFI\BOOT\BOOTX64.EFI and the shipped driver as
# \EFI\BOOT\EcSmm.efi, the good image its bad Register calls start from),
# and one boot per firmware image, checked by check-smm-report against the
# simulator's prediction for the image that firmware holds.

add_custom_command(OUTPUT ${ECSMM_SMM_BENCH_FFS}
    COMMAND ecsmm-ffs smm --guid 4072E049-AC52-4C75-9E5C-5352ECB187B9 --depex TRUE
            --pe32 ${CMAKE_BINARY_DIR}/image/EcSmmBench.efi --name EcSmmBench --version ${PROJECT_VERSION}
            --ffs ${ECSMM_SMM_BENCH_FFS}
    DEPENDS ecsmm-ffs ecsmm_image ${CMAKE_BINARY_DIR}/image/EcSmmBench.efi VERBATIM)
add_custom_target(ecsmm_smm_bench_ffs ALL DEPENDS ${ECSMM_SMM_BENCH_FFS})

set(ECSMM_SMM_BENCH_DISK ${ECSMM_SMM_DIR}/Bench.img)
add_custom_command(OUTPUT ${ECSMM_SMM_BENCH_DISK}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ECSMM_SMM_BENCH_DISK}
    COMMAND ${ECSMM_MFORMAT} -i ${ECSMM_SMM_BENCH_DISK} -C -T 16384 -h 2 -s 32 -N 45435346 -v ECSMM ::
    COMMAND ${ECSMM_MMD} -i ${ECSMM_SMM_BENCH_DISK} ::/EFI ::/EFI/BOOT
    COMMAND ${ECSMM_MCOPY} -i ${ECSMM_SMM_BENCH_DISK} ${CMAKE_BINARY_DIR}/image/EcSmmBenchApp.efi
            ::/EFI/BOOT/BOOTX64.EFI
    COMMAND ${ECSMM_MCOPY} -i ${ECSMM_SMM_BENCH_DISK} ${ECSMM_IMAGE} ::/EFI/BOOT/EcSmm.efi
    DEPENDS ecsmm_image ${CMAKE_BINARY_DIR}/image/EcSmmBenchApp.efi ${ECSMM_IMAGE} VERBATIM)
add_custom_target(ecsmm_smm_bench_disk ALL DEPENDS ${ECSMM_SMM_BENCH_DISK})

# The checker's own cases, on logs it writes itself.
add_test(NAME smm.bench.checker-self-test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-smm-report --self-test)

if(NOT ECSMM_SANITIZE)
  foreach(CASE "shipped|${ECSMM_SMM_FIRMWARE}|${ECSMM_IMAGE}"
               "q35-timer|${ECSMM_SMM_FIRMWARE_Q35TIMER}|${ECSMM_SMM_Q35TIMER_IMAGE}")
    string(REPLACE "|" ";" CASE "${CASE}")
    list(GET CASE 0 NAME)
    list(GET CASE 1 FIRMWARE)
    list(GET CASE 2 IMAGE)
    set(WORK ${ECSMM_SMM_DIR}/bench-${NAME})
    add_test(NAME smm.bench.${NAME}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-smm-report --sim $<TARGET_FILE:ecsmm-sim> --image ${IMAGE}
                     --work ${WORK} -- ${CMAKE_CURRENT_SOURCE_DIR}/run-smm-test ${FIRMWARE} ${ECSMM_SMM_BENCH_DISK}
                     ${WORK})
    set_tests_properties(smm.bench.${NAME} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
