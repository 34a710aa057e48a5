// Platform services on the real board: the chip's SDK itself. The firmware calls
// them by these names on every target (platform/common/include/platform.h holds
// the stand-in declarations for the host and the emulated board).
//
//   uint, panic, gpio_init, gpio_set_dir, sleep_ms, stdio_init_all   pico/stdlib.h
//   check_sys_clock_khz, set_sys_clock_pll                           hardware/clocks.h
//   malloc and calloc panic instead of returning null (pico_malloc).
//   getchar_timeout_us, PICO_ERROR_TIMEOUT                            pico/stdio.h, pico/error.h
//   flash_range_erase, flash_range_program, FLASH_SECTOR_SIZE,
//   FLASH_PAGE_SIZE, PICO_FLASH_SIZE_BYTES, XIP_BASE                  hardware/flash.h, the board
//   flash_safe_execute                                                pico/flash.h
//   bi_decl, bi_block_device                                          pico/binary_info.h
#pragma once

#include <stdio.h>

#include "hardware/clocks.h"
#include "hardware/flash.h"
#include "pico/binary_info.h"
#include "pico/flash.h"
#include "pico/stdlib.h"
