// Modelled GPIO pins: the state that the firmware's gpio calls leave behind.
#include <stdio.h>

#include <algorithm>
#include <iterator>

#include "platform_model.h"

namespace {
GpioPinState pins[GPIO_PIN_COUNT];

void trace_pin(const char *what, uint gpio) {
    char event[48];
    snprintf(event, sizeof event, "%s %u", what, gpio);
    platform_trace(event);
}
}  // namespace

void gpio_init(uint gpio) {
    if (gpio >= GPIO_PIN_COUNT) panic("gpio_init: no GPIO %u", gpio);
    pins[gpio] = GpioPinState{true, false, false};
    trace_pin("gpio_init", gpio);
}

void gpio_set_dir(uint gpio, bool out) {
    if (gpio >= GPIO_PIN_COUNT) panic("gpio_set_dir: no GPIO %u", gpio);
    pins[gpio].output = out;
    trace_pin(out ? "gpio_set_dir out" : "gpio_set_dir in", gpio);
}

GpioPinState gpio_model_pin(uint gpio) {
    return gpio < GPIO_PIN_COUNT ? pins[gpio] : GpioPinState{};
}

void gpio_model_reset(void) {
    std::fill(std::begin(pins), std::end(pins), GpioPinState{});
}
