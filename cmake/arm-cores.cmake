# Cross toolchain for the emulated Arm boards of platform/cores, one core per
# build: LARKSPUR_CORE picks the code generation (and so the C library variant
# GCC links), the way a firmware for that chip would be built.
#
#   m4f   Cortex-M4 with its single-precision FPU (thumb/v7e-m+fp/hard)
#   m7    Cortex-M7 with its double-precision FPU (thumb/v7e-m+dp/hard)
#   m55   Cortex-M55 with its FPU; its vector extension for integers only
#         (thumb/v8-m.main+dp/hard)
#   m33   Cortex-M33 with the flags of cmake/arm-none-eabi.cmake, the RP2350's
#         (thumb/v8-m.main+fp/softfp)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The compiler checks run in projects of their own: they need the core too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LARKSPUR_CORE)

set(_larkspur_core_flags_m4f "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(_larkspur_core_flags_m7 "-mcpu=cortex-m7 -mthumb -mfpu=fpv5-d16 -mfloat-abi=hard")
# The M55's vector extension (MVE) flushes subnormal float inputs and results
# to zero and gives the default NaN whatever FPSCR says, and GCC vectorises
# float loops with it (element by element, the order kept): results with a
# subnormal anywhere would differ from the scalar FPU's and every other
# target's. +nomve.fp keeps its float half out of the code.
set(_larkspur_core_flags_m55 "-mcpu=cortex-m55+nomve.fp -mthumb -mfloat-abi=hard")
set(_larkspur_core_flags_m33 "-mcpu=cortex-m33 -mthumb -march=armv8-m.main+fp+dsp -mfloat-abi=softfp")
set(_larkspur_core_flags_m33x2 "${_larkspur_core_flags_m33}")  # two of them
if(NOT DEFINED _larkspur_core_flags_${LARKSPUR_CORE})
    message(FATAL_ERROR "cmake/arm-cores.cmake: LARKSPUR_CORE is '${LARKSPUR_CORE}': "
                        "it must be m4f, m7, m55, m33 or m33x2 (e.g. -DLARKSPUR_CORE=m4f)")
endif()

set(LARKSPUR_CPU_FLAGS "${_larkspur_core_flags_${LARKSPUR_CORE}}")
set(CMAKE_C_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${LARKSPUR_CPU_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
