// Services of the emulated Cortex-M33 board (QEMU mps2-an505) beyond the
// platform layer: for test firmwares and benchmarks that run to an end.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exit status of the emulator after a fault (a crash, not a panic: a panic
// halts and the emulator idles until it is killed).
#define MPS2_FAULT_STATUS 3

// Ends the emulator; QEMU exits with this status (0: success). Pending
// standard-output bytes are flushed first.
__attribute__((noreturn)) void mps2_exit(int status);

// Frequency of the board's main clock, which the processor and mps2_cycles
// run on, in Hz.
uint32_t mps2_clock_hz(void);

// Main-clock cycles since start-up.
uint64_t mps2_cycles(void);

// Test hook: moves the clock forward to this many cycles before the 32-bit
// timer under it wraps.
void mps2_clock_jump_to_wrap(uint32_t cycles_before_wrap);

// Host clock in nanoseconds since the emulator started (semihosting
// SYS_ELAPSED); 0 where the emulator lacks it. For checks of the board's own
// clock against the real one.
uint64_t mps2_host_ns(void);

#ifdef __cplusplus
}
#endif
