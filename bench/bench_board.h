// What the board benchmark needs from its board: a counter of the work done
// (instructions on the emulated board, processor cycles on the real one).
#pragma once

#include <stdint.h>

extern const char *const bench_board_name;  // "mps2", "pico2"
extern const char *const bench_unit;        // "instructions", "cycles"

// Gets the counter ready; called once, after the console has started.
void bench_counter_init(void);
// The counter now, in bench_unit.
double bench_counter(void);
// After the figures: the emulated board ends, the real board shows them again.
void bench_finished(void);
