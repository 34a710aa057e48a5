// Pieces of the emulated-board target shared between its own sources.
#pragma once

#include <stdint.h>

#include "mps2.h"

extern "C" {
// Starts the clock and SysTick's 1 ms tick; run once by the reset handler
// before the static constructors and main.
void mps2_clock_start(void);
// A fault. The breakpoint of platform_halt idles for good; anything else is
// reported on the emulator's console and ends it with MPS2_FAULT_STATUS.
// frame is the stacked exception frame (r0-r3, r12, lr, pc, xpsr), or null.
[[noreturn]] void mps2_fault(const uint32_t *frame);
}

// Stops the clock and sleeps for ever: the emulator idles instead of spinning.
[[noreturn]] void mps2_idle_forever(void);
