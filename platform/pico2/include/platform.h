// Platform services on the real board: the chip's SDK itself. The firmware calls
// them by these names on every target (platform/common/include/platform.h holds
// the stand-in declarations for the host and the emulated board).
//
//   uint, panic, gpio_init, gpio_set_dir, sleep_ms, stdio_init_all   pico/stdlib.h
//   check_sys_clock_khz, set_sys_clock_pll                           hardware/clocks.h
//   malloc and calloc panic instead of returning null (pico_malloc).
#pragma once

#include <stdio.h>

#include "hardware/clocks.h"
#include "pico/stdlib.h"
