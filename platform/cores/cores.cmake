# The emulated Arm boards of this folder, for a CMake project:
#
#   include(platform/cores/cores.cmake)
#   add_executable(app main.c)
#   target_link_libraries(app PRIVATE larkspur::ai)
#   larkspur_core_program(app)
#
# Built with the toolchain cmake/arm-cores.cmake and LARKSPUR_CORE (m4f, m7,
# m55 or m33), larkspur_core_program makes app.elf for that core's board: the
# start-up and system calls of this folder, the board's linker script, a map
# file, its size after every build, and a test that runs it in the emulator
# (tools/cores-run) and passes when it exits with status 0.
#
# Built for the host (no LARKSPUR_CORE), it is a program of this machine, and
# the same program built for each core in LARKSPUR_CORES_EMULATED (by the
# project, in <build>/<core>) is run in its emulator by a test of its own,
# <target>_<core>, which passes when the program exits with status 0 and its
# standard output is byte for byte the host's (test <target>_host).
include_guard(GLOBAL)

set(LARKSPUR_CORES_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(LARKSPUR_CORES_TOP "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(LARKSPUR_CORES_RUN ${LARKSPUR_CORES_TOP}/tools/cores-run)

# Each core's board: its linker script in this folder.
set(LARKSPUR_CORE_SCRIPT_m4f m4f-an386.ld)
set(LARKSPUR_CORE_SCRIPT_m7 m7-an500.ld)
set(LARKSPUR_CORE_SCRIPT_m55 m55-an547.ld)
set(LARKSPUR_CORE_SCRIPT_m33 m33-an505.ld)
set(LARKSPUR_CORE_SCRIPT_m33x2 m33x2-an521.ld)

# Every target computes float results to the last bit: no contraction of
# a*b + c into a fused multiply-add but the ones written out (__builtin_fmaf:
# one vfma.f32 on each of these cores), no reordering, sqrtf as one instruction.
add_compile_options(-ffp-contract=off -fno-fast-math -fno-math-errno)

if(LARKSPUR_CORE)
    if(NOT DEFINED LARKSPUR_CORE_SCRIPT_${LARKSPUR_CORE})
        message(FATAL_ERROR "LARKSPUR_CORE is '${LARKSPUR_CORE}': it must be m4f, m7, m55, m33 or m33x2")
    endif()
    set(LARKSPUR_CORE_LINKER_SCRIPT ${LARKSPUR_CORES_DIR}/${LARKSPUR_CORE_SCRIPT_${LARKSPUR_CORE}})
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

    if(NOT TARGET larkspur_core_startup)
        add_library(larkspur_core_startup STATIC
            ${LARKSPUR_CORES_DIR}/startup.cpp ${LARKSPUR_CORES_DIR}/syscalls.cpp)
        # semihost.h: the emulator's calls, shared with platform/mps2.
        target_include_directories(larkspur_core_startup PRIVATE ${LARKSPUR_CORES_TOP}/platform/mps2)
        target_compile_features(larkspur_core_startup PRIVATE cxx_std_17)
        # Our start-up instead of the C library's, our system calls instead of
        # libnosys, the full newlib, unused sections dropped.
        target_link_options(larkspur_core_startup INTERFACE
            -nostartfiles
            -L${LARKSPUR_CORES_DIR}
            -T${LARKSPUR_CORE_LINKER_SCRIPT}
            -Wl,--gc-sections)
    endif()
endif()

set(LARKSPUR_CORES_EMULATED "m33;m4f;m7;m55" CACHE STRING
    "Cores whose emulated boards a host build also builds for and compares with the host")
# Boards with two cores, built beside them for the programs that name them.
set(LARKSPUR_CORES_TWO "m33x2" CACHE STRING "Emulated boards with two cores")

# second_core_start (second_core.h): on the board with two cores its second,
# on the host a thread.
if(NOT TARGET larkspur_second_core AND (NOT LARKSPUR_CORE OR LARKSPUR_CORE IN_LIST LARKSPUR_CORES_TWO))
    if(LARKSPUR_CORE)
        add_library(larkspur_second_core STATIC ${LARKSPUR_CORES_DIR}/second_core.cpp)
    else()
        find_package(Threads REQUIRED)
        add_library(larkspur_second_core STATIC ${LARKSPUR_CORES_DIR}/second_core_host.cpp)
        target_link_libraries(larkspur_second_core PUBLIC Threads::Threads)
    endif()
    target_include_directories(larkspur_second_core PUBLIC ${LARKSPUR_CORES_DIR})
    target_compile_features(larkspur_second_core PRIVATE cxx_std_17)
endif()

# The image for LARKSPUR_CORE's board, without a test: the start-up, the
# board's linker script, a map file beside it, its size after every build.
function(larkspur_core_image target)
    if(NOT LARKSPUR_CORE)
        message(FATAL_ERROR "larkspur_core_image(${target}): a build for the host has no board (LARKSPUR_CORE)")
    endif()
    target_link_libraries(${target} PRIVATE larkspur_core_startup)
    set_target_properties(${target} PROPERTIES
        SUFFIX .elf
        LINK_DEPENDS "${LARKSPUR_CORE_LINKER_SCRIPT};${LARKSPUR_CORES_DIR}/sections.ld")
    target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE_DIR:${target}>/${target}.map)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${target}> VERBATIM)
endfunction()

# larkspur_core_program(target [CORES core...]): the cores it runs on, by
# default LARKSPUR_CORES_EMULATED.
function(larkspur_core_program target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "CORES")
    if(NOT arg_CORES)
        set(arg_CORES ${LARKSPUR_CORES_EMULATED})
    endif()
    if(LARKSPUR_CORE AND NOT LARKSPUR_CORE IN_LIST arg_CORES)
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
        return()
    endif()
    if(LARKSPUR_CORE)
        larkspur_core_image(${target})
        add_test(NAME ${target} COMMAND ${LARKSPUR_CORES_RUN} ${LARKSPUR_CORE} $<TARGET_FILE:${target}>)
        set_tests_properties(${target} PROPERTIES LABELS cores TIMEOUT 300)
        return()
    endif()

    # On the host: its output is what every core must print.
    set(outputs ${CMAKE_CURRENT_BINARY_DIR}/${target}.outputs)
    set(host_output ${outputs}/host.txt)
    add_test(NAME ${target}_host
             COMMAND ${LARKSPUR_CORES_DIR}/run-and-compare ${host_output} -- $<TARGET_FILE:${target}>)
    set_tests_properties(${target}_host PROPERTIES
        LABELS cores FIXTURES_SETUP ${target}_host_output TIMEOUT 300)
    # The same program in each core's build.
    file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    foreach(core IN LISTS arg_CORES)
        set(elf ${CMAKE_BINARY_DIR}/${core}/${where}/${target}.elf)
        add_test(NAME ${target}_${core}
                 COMMAND ${LARKSPUR_CORES_DIR}/run-and-compare ${outputs}/${core}.txt --expect ${host_output}
                         -- ${LARKSPUR_CORES_RUN} ${core} ${elf})
        set_tests_properties(${target}_${core} PROPERTIES
            LABELS cores FIXTURES_REQUIRED ${target}_host_output TIMEOUT 300)
    endforeach()
endfunction()
