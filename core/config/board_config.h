// Board support: the status LED pin, and the one place where the firmware finds
// the platform's services (system clock, GPIO, USB console, sleep, panic, heap).
// "platform.h" is the target's: the chip's SDK on the pico2, our own layer on
// the host and the emulated board, with the same names and behaviour.
#pragma once

#include "platform.h"

inline constexpr uint LED_PIN = 25;

// GPIO 25 as an output, driving low: the LED stays dark.
void led_pin_init(void);
