/*
 * Sets the system clock from computed PLL values and prepares the LED pin.
 */
#include "config/board_config.h"

void sys_clock_init(void) {
    uint vco, postdiv1, postdiv2;
    if (check_sys_clock_khz(SYS_CLOCK_KHZ, &vco, &postdiv1, &postdiv2))
        set_sys_clock_pll(vco, postdiv1, postdiv2);
    else
        panic("System clock of %u kHz cannot be exactly achieved", static_cast<unsigned>(SYS_CLOCK_KHZ));
}

void led_pin_init(void) {
    gpio_init(LED_PIN);
    // Comes after gpio_init, which clears the output value, so the pin starts low.
    gpio_set_dir(LED_PIN, GPIO_OUT);
}
