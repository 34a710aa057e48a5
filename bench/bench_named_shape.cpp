// The board benchmark's other shape once more, linked with the library that
// names it for its fast path: instructions (or cycles) per epoch, to set
// beside the run-time path's figure from the board benchmark.
#include <stdio.h>

#include "bench_board.h"
#include "bench_other_shape.h"
#include "platform.h"

int main(void) {
    stdio_init_all();
    bench_counter_init();
    other_shape_set_up();
    for (;;) {
        const double start = bench_counter();
        for (int k = 0; k < 100; ++k) other_shape_epoch();
        printf("%s (%d, %d, %d) training epoch, %d steps, named fast path: %.0f %s\n", bench_board_name,
               OTHER_INPUTS, OTHER_HIDDEN, OTHER_OUTPUTS, OTHER_STEPS, (bench_counter() - start) / 100,
               bench_unit);
        bench_finished();
    }
}
