// Platform services for the targets that run without the chip's SDK (the host
// and the emulated Cortex-M33 board). The firmware calls them by the SDK's names
// and with the SDK's signatures, so the same demo and library sources build
// against either this layer or the real SDK.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef unsigned int uint;

#define GPIO_IN false
#define GPIO_OUT true

#ifdef __cplusplus
extern "C" {
#endif

// System clock from a PLL fed by the crystal oscillator. check_sys_clock_khz is
// true, with the PLL settings written out (VCO in Hz, two post-dividers), only
// when some setting gives exactly freq_khz; set_sys_clock_pll runs the clock from
// such settings.
bool check_sys_clock_khz(uint32_t freq_khz, uint *vco_freq_out, uint *postdiv1_out,
                         uint *postdiv2_out);
void set_sys_clock_pll(uint32_t vco_freq, uint post_div1, uint post_div2);

// GPIO: gpio_init hands the pin to software control as an input driving 0;
// gpio_set_dir makes it an output (true) or an input (false).
void gpio_init(uint gpio);
void gpio_set_dir(uint gpio, bool out);

// Starts the console and returns at once. Until then, console output is dropped.
bool stdio_init_all(void);

void sleep_ms(uint32_t ms);

// Console input: the next byte (0 to 255), or PICO_ERROR_TIMEOUT when none
// came within timeout_us. Where input can end (the host's standard input),
// PICO_ERROR_IO from then on; a board's console never ends.
enum pico_error_codes { PICO_OK = 0, PICO_ERROR_TIMEOUT = -2, PICO_ERROR_IO = -6 };
int stdio_getchar_timeout_us(uint32_t timeout_us);
static inline int getchar_timeout_us(uint32_t timeout_us) { return stdio_getchar_timeout_us(timeout_us); }

// Prints the panic header and the formatted message on the console, then stops
// for good.
__attribute__((noreturn, format(printf, 1, 2))) void panic(const char *fmt, ...);

// Flash, as the chip's SDK has it: offsets from the start of a 4 MiB flash,
// erased in 4096-byte sectors (erased bytes read 0xFF), programmed in 256-byte
// pages (programming only clears bits), read through the memory map at
// XIP_BASE + offset. Here the flash is memory of the stand-in's own, kept in a
// file when the target is given one (platform_model.h). A misaligned or
// out-of-range call panics.
#define FLASH_PAGE_SIZE (1u << 8)
#define FLASH_SECTOR_SIZE (1u << 12)
#define PICO_FLASH_SIZE_BYTES 0x400000u  // 4 MiB
#define XIP_BASE platform_xip_base()
uintptr_t platform_xip_base(void);
void flash_range_erase(uint32_t flash_offs, size_t count);
void flash_range_program(uint32_t flash_offs, const uint8_t *data, size_t count);
// Runs func(param) where flash may be written (the board keeps interrupts and
// the other core off flash meanwhile); PICO_OK.
int flash_safe_execute(void (*func)(void *), void *param, uint32_t enter_exit_timeout_ms);

// The image's build record: only the real board's image carries one.
#define bi_decl(_decl)
#define bi_block_device(_tag, _name, _address, _size, _extra, _flags) 0
#define BINARY_INFO_MAKE_TAG(c1, c2) 0
#define BINARY_INFO_BLOCK_DEV_FLAG_READ 1
#define BINARY_INFO_BLOCK_DEV_FLAG_WRITE 2
#define BINARY_INFO_BLOCK_DEV_FLAG_PT_NONE 0x30

#ifdef __cplusplus
}
#endif
