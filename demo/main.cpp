// The firmware: trains a GRU network on a sine series on the device itself and
// reports over the USB console.
//
//   start-up   clock at exactly 150 MHz, LED pin, console, banner, the series
//   training   per epoch: forward over the series, back-propagation through all
//              its steps, clip, learning-rate schedule, one Adam step; a log
//              line every 1024 epochs; stop below the loss threshold or at the
//              limit
//   report     the trained network's predictions beside the true samples
//   idle       for ever
//
// Test builds relink this main unchanged and hook platform and library calls
// by their C names (-Wl,--wrap=...). They rely on this order, which changes only
// together with them (tests/guard, tests/footprint, tests/e2e):
//   - check_sys_clock_khz (in sys_clock_init) is the firmware's first platform call;
//   - adam_update runs once per epoch, after set-up, with the parameter vector;
//   - the idle loop's sleep_ms(1000) is the first sleep of 1000 ms: when it
//     comes, the report is complete and nothing more will be printed.
#include <stdio.h>

#include "config/board_config.h"
#include "training.h"

int main(void) {
    sys_clock_init();
    led_pin_init();
    stdio_init_all();
    sleep_ms(1500);
    puts("GRU online-training demo on RP2350\n");
    make_series();

    AdamOptimizer *opt = set_up_model();
    train(opt);

    report();
    for (;;) {
        sleep_ms(1000);
        sleep_ms(1000);
    }
}
