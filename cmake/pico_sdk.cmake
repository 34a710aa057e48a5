# The chip's SDK for the pico2 target, taken from the user's own copy.
#
# Included from the top-level CMakeLists.txt before project(): the SDK picks
# its toolchain (arm-none-eabi-gcc with the RP2350's code-generation flags) and
# its platform here, and pico_sdk_init() runs later, from platform/pico2, once
# the project and its languages exist.
#
# Where the SDK is:   PICO_SDK_PATH, a CMake cache variable (-DPICO_SDK_PATH=...)
#                     or, failing that, the environment variable of that name.
# Where picotool is:  picotool_DIR (cache or environment), the directory holding
#                     picotoolConfig.cmake of an installed picotool; without it
#                     picotool must be installed where CMake finds packages.
# TinyUSB:            the SDK's lib/tinyusb submodule, or PICO_TINYUSB_PATH.
#
# LARKSPUR_PICO_SDK_HELP, the text that says what to install and how to point
# the build at it, is left set for the checks that follow in platform/pico2.

set(LARKSPUR_PICO_SDK_VERSION 2.1.1)

set(LARKSPUR_PICO_SDK_HELP
"The pico2 target builds with the Raspberry Pi Pico SDK ${LARKSPUR_PICO_SDK_VERSION}.
Install it, with its TinyUSB submodule (the USB console needs it), and picotool ${LARKSPUR_PICO_SDK_VERSION}:
    git clone -b ${LARKSPUR_PICO_SDK_VERSION} https://github.com/raspberrypi/pico-sdk $HOME/pico-sdk
    git -C $HOME/pico-sdk submodule update --init lib/tinyusb
    git clone -b ${LARKSPUR_PICO_SDK_VERSION} https://github.com/raspberrypi/picotool $HOME/picotool-src
    cmake -S $HOME/picotool-src -B $HOME/picotool-build -DPICO_SDK_PATH=$HOME/pico-sdk -DCMAKE_INSTALL_PREFIX=$HOME/picotool
    cmake --build $HOME/picotool-build && cmake --install $HOME/picotool-build
then point the build at them, in the environment or as cache variables:
    export PICO_SDK_PATH=$HOME/pico-sdk
    export picotool_DIR=$HOME/picotool/lib/cmake/picotool
    cmake --preset pico2        (or: cmake --preset pico2 -DPICO_SDK_PATH=... -Dpicotool_DIR=...)")

# A path setting as SDK users give it: a cache variable wins over the
# environment variable of the same name; a relative path is taken from the build
# directory. Leaves the variable empty when neither is set.
function(_larkspur_path_setting name)
    set(value "${${name}}")
    if(NOT value AND DEFINED ENV{${name}} AND NOT "$ENV{${name}}" STREQUAL "")
        set(value "$ENV{${name}}")
        message(STATUS "From the environment: ${name}=${value}")
    endif()
    if(value)
        get_filename_component(value "${value}" REALPATH BASE_DIR "${CMAKE_BINARY_DIR}")
    endif()
    set(${name} "${value}" PARENT_SCOPE)
endfunction()

_larkspur_path_setting(PICO_SDK_PATH)
if(NOT PICO_SDK_PATH)
    message(FATAL_ERROR "PICO_SDK_PATH is not set.\n${LARKSPUR_PICO_SDK_HELP}")
endif()
if(NOT EXISTS "${PICO_SDK_PATH}/pico_sdk_init.cmake" OR NOT EXISTS "${PICO_SDK_PATH}/pico_sdk_version.cmake")
    message(FATAL_ERROR
        "PICO_SDK_PATH=${PICO_SDK_PATH} is not a Pico SDK (no pico_sdk_init.cmake there).\n"
        "${LARKSPUR_PICO_SDK_HELP}")
endif()
set(PICO_SDK_PATH "${PICO_SDK_PATH}" CACHE PATH "Path to the Raspberry Pi Pico SDK" FORCE)

# The firmware is written and tested against one SDK release; another one may
# build, but its floating-point and USB code is not the one measured.
file(STRINGS "${PICO_SDK_PATH}/pico_sdk_version.cmake" _larkspur_sdk_version_lines
     REGEX "^set\\(PICO_SDK_VERSION_(MAJOR|MINOR|REVISION) [0-9]+\\)")
set(_larkspur_sdk_version "")
foreach(_part MAJOR MINOR REVISION)
    foreach(_line IN LISTS _larkspur_sdk_version_lines)
        if(_line MATCHES "^set\\(PICO_SDK_VERSION_${_part} ([0-9]+)\\)")
            list(APPEND _larkspur_sdk_version ${CMAKE_MATCH_1})
        endif()
    endforeach()
endforeach()
list(JOIN _larkspur_sdk_version "." _larkspur_sdk_version)
if(NOT _larkspur_sdk_version VERSION_EQUAL LARKSPUR_PICO_SDK_VERSION)
    message(WARNING "Pico SDK at ${PICO_SDK_PATH} is version '${_larkspur_sdk_version}'; "
                    "larkspur is built and tested with ${LARKSPUR_PICO_SDK_VERSION}.")
endif()

# TinyUSB: without it the SDK only warns and builds a firmware with no console.
_larkspur_path_setting(PICO_TINYUSB_PATH)
if(PICO_TINYUSB_PATH)
    if(NOT EXISTS "${PICO_TINYUSB_PATH}/src/tusb.h")
        message(FATAL_ERROR
            "PICO_TINYUSB_PATH=${PICO_TINYUSB_PATH} holds no TinyUSB (no src/tusb.h): "
            "the USB console cannot be built. Unset it to use the SDK's lib/tinyusb.")
    endif()
    set(PICO_TINYUSB_PATH "${PICO_TINYUSB_PATH}" CACHE PATH "Path to TinyUSB (default: the SDK's lib/tinyusb)" FORCE)
elseif(NOT EXISTS "${PICO_SDK_PATH}/lib/tinyusb/src/tusb.h")
    message(FATAL_ERROR
        "The SDK's TinyUSB submodule is not checked out: the USB console cannot be built.\n"
        "    git -C ${PICO_SDK_PATH} submodule update --init lib/tinyusb\n"
        "(or set PICO_TINYUSB_PATH to a TinyUSB checkout)\n${LARKSPUR_PICO_SDK_HELP}")
endif()

# picotool (UF2 output, binary info): its package directory, if given, is kept
# in the cache so later runs and the SDK's own search find the same one.
_larkspur_path_setting(picotool_DIR)
if(picotool_DIR)
    if(NOT EXISTS "${picotool_DIR}/picotoolConfig.cmake" AND NOT EXISTS "${picotool_DIR}/picotool-config.cmake")
        message(FATAL_ERROR
            "picotool_DIR=${picotool_DIR} holds no picotoolConfig.cmake: point it at "
            "<picotool install prefix>/lib/cmake/picotool.\n${LARKSPUR_PICO_SDK_HELP}")
    endif()
    set(picotool_DIR "${picotool_DIR}" CACHE PATH "Directory of an installed picotool's picotoolConfig.cmake" FORCE)
endif()

# The board: a Raspberry Pi Pico 2, its Arm cores in secure mode.
set(PICO_BOARD pico2 CACHE STRING "Board the firmware is built for" FORCE)
set(PICO_PLATFORM rp2350-arm-s CACHE STRING "Chip and core type of the board" FORCE)

include("${PICO_SDK_PATH}/pico_sdk_init.cmake")

unset(_larkspur_sdk_version_lines)
unset(_larkspur_sdk_version)
unset(_part)
unset(_line)
