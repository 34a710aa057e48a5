// Board support: the system clock, the status LED pin, and the one place where
// the firmware finds the platform's services (system clock, GPIO, USB console,
// sleep, panic, heap, flash).
// "platform.h" is the target's: the chip's SDK on the pico2, our own layer on
// the host and the emulated board, with the same names and behaviour.
#pragma once

#include "platform.h"

inline constexpr uint LED_PIN = 25;
inline constexpr uint32_t SYS_CLOCK_KHZ = 150000;

// The system clock at exactly 150 MHz from the PLL (check_sys_clock_khz, then
// set_sys_clock_pll); a panic when no PLL setting gives exactly that. The
// firmware's first platform call.
void sys_clock_init(void);

// GPIO 25 as an output, driving low: the LED stays dark.
void led_pin_init(void);

// The chip's cores: 2 on the pico2 (and the host, with a thread for the
// second), 1 on the emulated board.
int board_cores(void);

// Starts entry on the second core (with a stack of its own; entry never
// returns). Where flash is written, the second core is kept off it meanwhile.
// Only where board_cores() is 2.
void board_start_core1(void (*entry)(void));
