// The board benchmark: the work of one training epoch and of each library call
// at the demo's sizes, in the board's own unit (instructions or cycles).
#include <stdio.h>

#include "bench_board.h"
#include "bench_data.h"
#include "platform.h"
#include "training.h"

namespace {

StepData step;
AdamOptimizer *adam = nullptr;
AdamOptimizer *model = nullptr;
int epoch = 0;

template <typename Work>
double per_call(int calls, Work work) {
    const double start = bench_counter();
    for (int k = 0; k < calls; ++k) work();
    return (bench_counter() - start) / calls;
}

void measure(void) {
    constexpr int I = StepData::I, H = StepData::H, O = StepData::O;
    const double forward = per_call(2000, [] {
        gru_forward(step.p, I, H, O, step.x, step.h, step.y, step.z, step.r, step.ht);
    });
    const double backward = per_call(2000, [] {
        step.backward();
        for (float &v : step.dh) v = 0.01f;
    });
    const double update = per_call(500, [] { adam_update(adam, step.p, step.g); });
    const double per_epoch = per_call(300, [] { train_epoch(model, epoch++ % HALVING_PERIOD); });
    printf("%s gru_forward: %.0f %s per call\n", bench_board_name, forward, bench_unit);
    printf("%s gru_backward: %.0f %s per call\n", bench_board_name, backward, bench_unit);
    printf("%s adam_update: %.0f %s per call\n", bench_board_name, update, bench_unit);
    printf("%s training epoch: %.0f %s\n", bench_board_name, per_epoch, bench_unit);
}

}  // namespace

int main(void) {
    stdio_init_all();
    bench_counter_init();
    adam = demo_optimizer();
    make_series();
    model = set_up_model();
    for (;;) {
        measure();
        bench_finished();
    }
}
