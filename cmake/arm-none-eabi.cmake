# Cross toolchain for Cortex-M33 boards, with the code-generation flags the
# chip's SDK uses for the RP2350: the emulated board runs the instructions a real
# board runs and links the same C library variant (thumb/v8-m.main+fp/softfp).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(LARKSPUR_CPU_FLAGS "-mcpu=cortex-m33 -mthumb -march=armv8-m.main+fp+dsp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
