// Host benchmarks at the demo's sizes: the three library calls and one whole
// training epoch of the firmware.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "training.h"

namespace {

void BM_gru_forward(benchmark::State &state) {
    StepData d;
    for (auto _ : state) {
        gru_forward(d.p, StepData::I, StepData::H, StepData::O, d.x, d.h, d.y, d.z, d.r, d.ht);
        benchmark::DoNotOptimize(d.y);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_gru_forward);

void BM_gru_backward(benchmark::State &state) {
    StepData d;
    for (auto _ : state) {
        d.backward();
        benchmark::ClobberMemory();
        for (float &v : d.dh) v = 0.01f;  // keep the carried gradient from growing
    }
}
BENCHMARK(BM_gru_backward);

void BM_adam_update(benchmark::State &state) {
    StepData d;
    for (float &v : d.g) v = 0.001f;
    AdamOptimizer *opt = demo_optimizer();
    for (auto _ : state) {
        adam_update(opt, d.p, d.g);
        benchmark::ClobberMemory();
    }
    adam_free(opt);
}
BENCHMARK(BM_adam_update);

void BM_training_epoch(benchmark::State &state) {
    make_series();
    AdamOptimizer *opt = set_up_model();
    int epoch = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(train_epoch(opt, epoch));
        epoch = (epoch + 1) % HALVING_PERIOD;  // stay clear of the learning-rate halvings
    }
}
BENCHMARK(BM_training_epoch);

}  // namespace

BENCHMARK_MAIN();
