// The emulated board counts instructions: run under QEMU with -icount shift=0,
// virtual time advances one nanosecond per instruction, so the board's clock,
// calibrated on a loop of known length, counts them exactly and repeatably.
#include <stdio.h>

#include "bench_board.h"
#include "mps2.h"

const char *const bench_board_name = "mps2";
const char *const bench_unit = "instructions";

namespace {
double instructions_per_cycle = 0.0;
}

void bench_counter_init(void) {
    constexpr uint32_t turns = 1000000;  // two instructions a turn
    const uint64_t start = mps2_cycles();
    uint32_t n = turns;
    __asm__ volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc");
    instructions_per_cycle = 2.0 * turns / static_cast<double>(mps2_cycles() - start);
    printf("mps2 calibration: %.3f instructions per clock cycle (50 under -icount shift=0)\n",
           instructions_per_cycle);
}

double bench_counter(void) { return instructions_per_cycle * static_cast<double>(mps2_cycles()); }

void bench_finished(void) { mps2_exit(0); }
