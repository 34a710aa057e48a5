// What the stand-in platform models, for tests and for the targets' own code:
// the clock tree, the GPIO pins, the console's port state and the heap limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

// ---- clock ----
// The crystal feeding the PLL (12000 kHz on the board). Tests change it to make
// the firmware's clock request unreachable.
void clock_set_crystal_khz(uint32_t khz);
uint32_t clock_get_crystal_khz(void);
// The system clock as last set by set_sys_clock_pll (0 before), in kHz.
uint32_t clock_get_sys_khz(void);

// ---- GPIO ----
struct GpioPinState {
    bool initialised;  // gpio_init has run on it
    bool output;       // direction
    bool level;        // driven level when an output
};
GpioPinState gpio_model_pin(uint gpio);
void gpio_model_reset(void);
inline constexpr uint GPIO_PIN_COUNT = 48;

// ---- console ----
// The console is started by stdio_init_all; a host program may hold the port
// open or not. Output is dropped unless both hold. The port opens at a given
// time since start-up (0: open from the start, UINT64_MAX: never).
void console_set_port_open(bool open);
void console_set_port_open_at_ms(uint64_t ms);
bool console_port_open(void);
bool console_started(void);
// Everything the firmware writes to its console passes here: "\n" becomes "\r\n"
// (unless it follows "\r"), then the bytes go to the target's output, or nowhere
// while the console is down.
void console_write(const char *text, size_t length);
// Test hook: when set, console bytes go to this sink instead of the target's output.
typedef void (*ConsoleSink)(const char *bytes, size_t length);
void console_set_sink(ConsoleSink sink);
void console_model_reset(void);

// ---- heap ----
// Bytes the firmware's malloc/calloc may hand out in total (the firmware never
// frees); a request beyond it fails like an exhausted heap, and the allocator
// then panics with "Out of memory". SIZE_MAX: no limit of our own (the target's
// heap still ends somewhere).
void heap_set_limit(size_t bytes);
size_t heap_allocated(void);

// ---- flash ----
// Fault injection: the power goes after this many more bytes have been erased
// or programmed (the operation under way stops at that byte, then the target
// cuts the power). UINT64_MAX: never.
void flash_model_cut_after(uint64_t bytes);
// Fault injection: the next `count` flash operations fail as the chip's SDK
// reports a failure to keep the other core off the flash (they change nothing).
void flash_model_fail_next(uint32_t count);
// Exit status of a process (or emulator) whose power was cut.
#define PLATFORM_POWER_CUT_STATUS 86

// ---- target hooks, one implementation per target ----
// The flash's bytes (PICO_FLASH_SIZE_BYTES of them, at XIP_BASE), loaded from
// the target's file if it has one; and the first offset the firmware may
// erase or program (past the image, where the image lives in the flash).
uint8_t *platform_flash_bytes(void);
uint32_t platform_flash_writable_from(void);
// Makes count bytes at offset, just changed, last (writes them to the file).
void platform_flash_persist(uint32_t offset, size_t count);
// The power goes: the firmware stops at once, as in a power cut.
[[noreturn]] void platform_power_cut(void);
// Writes raw console bytes to the target's output.
void platform_console_out(const char *bytes, size_t length);
// The next console input byte within timeout_us, PICO_ERROR_TIMEOUT, or
// PICO_ERROR_IO once the input has ended.
int platform_console_in(uint32_t timeout_us);
// Installs the console as the C library's standard output.
void platform_console_attach(void);
// Milliseconds since start-up, from the target's timer.
uint64_t platform_time_ms(void);
void platform_sleep_ms(uint32_t ms);
// Stops for good after a panic.
[[noreturn]] void platform_halt(void);
// Host only: a function the halt calls first, for harnesses that must survive a
// panic (a fuzzer jumps back out of it); the process ends if it returns.
void host_set_halt_hook(void (*hook)(void));
// Reports a platform event (clock set, pin configured, console started) where the
// target can show it to a test; silent by default.
void platform_trace(const char *event);
