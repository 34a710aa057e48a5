// Instructions per training epoch and per library call on the emulated board.
// Run under QEMU with -icount shift=0: virtual time then advances one
// nanosecond per instruction, so the board's clock, read around the work,
// counts instructions.
#include <stdint.h>
#include <stdio.h>

#include "bench_data.h"
#include "mps2.h"
#include "platform.h"
#include "training.h"

namespace {

// Instructions per board clock cycle under -icount shift=0, measured on a loop
// of known length (two instructions per turn).
double instructions_per_cycle(void) {
    constexpr uint32_t turns = 1000000;
    const uint64_t start = mps2_cycles();
    uint32_t n = turns;
    __asm__ volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc");
    const uint64_t cycles = mps2_cycles() - start;
    return 2.0 * turns / static_cast<double>(cycles);
}

template <typename Work>
double instructions_per_call(double per_cycle, int calls, Work work) {
    const uint64_t start = mps2_cycles();
    for (int k = 0; k < calls; ++k) work();
    return per_cycle * static_cast<double>(mps2_cycles() - start) / calls;
}

StepData d;
AdamOptimizer *opt = nullptr;
AdamOptimizer *model = nullptr;
int epoch = 0;

}  // namespace

int main(void) {
    stdio_init_all();
    const double per_cycle = instructions_per_cycle();

    const double forward = instructions_per_call(per_cycle, 2000, [] {
        gru_forward(d.p, 1, 16, 1, d.x, d.h, d.y, d.z, d.r, d.ht);
    });
    const double backward = instructions_per_call(per_cycle, 2000, [] {
        d.backward();
        for (float &v : d.dh) v = 0.01f;
    });
    opt = adam_init(StepData::N, 1e-4f, 0.9f, 0.999f, 1e-8f);
    const double adam = instructions_per_call(per_cycle, 500, [] { adam_update(opt, d.p, d.g); });

    make_series();
    model = set_up_model();
    const double per_epoch = instructions_per_call(per_cycle, 300, [] { train_epoch(model, epoch++); });

    printf("mps2 instructions per clock cycle (calibration): %.3f\n", per_cycle);
    printf("mps2 gru_forward: %.0f instructions per call\n", forward);
    printf("mps2 gru_backward: %.0f instructions per call\n", backward);
    printf("mps2 adam_update: %.0f instructions per call\n", adam);
    printf("mps2 training epoch: %.0f instructions\n", per_epoch);
    mps2_exit(0);
}
