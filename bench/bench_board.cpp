// The board benchmark, in the board's own unit (instructions or cycles): one
// training epoch of the demo and each library call at its sizes; one epoch
// of another shape through the run-time path (bench_named_shape.cpp has it on
// the fast path); the C library's expf, tanhf and powf beside the library's
// own. The stream firmware has a benchmark of its own (bench_stream.cpp).
#include <math.h>
#include <stdio.h>

#include "ai/float_math.h"
#include "bench_board.h"
#include "bench_data.h"
#include "bench_other_shape.h"
#include "firmware_shapes.h"
#include "platform.h"
#include "training.h"

// The firmwares' library must not name the other shape: its figure here is the run-time path's.
#define LARKSPUR_IS_OTHER_SHAPE(I, H, O) || ((I) == OTHER_INPUTS && (H) == OTHER_HIDDEN && (O) == OTHER_OUTPUTS)
static_assert(!(false GRU_FAST_SHAPES(LARKSPUR_IS_OTHER_SHAPE)), "the firmwares' shapes include the other shape");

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

// Single-precision maths, the C library's and the library's own, over the
// arguments the network gives them: exp of gate sums in [-8, 8], tanh of
// candidate sums in [-3, 3], the optimiser's beta^t for t = 1..256. Per call,
// the loop's few instructions included.
constexpr int MATH_ARGS = 256;
float exp_args[MATH_ARGS], tanh_args[MATH_ARGS], steps[MATH_ARGS];
volatile float math_sink;

void set_up_math_args(void) {
    uint32_t state = 12345;
    for (int k = 0; k < MATH_ARGS; ++k) {
        state = state * 1664525u + 1013904223u;
        const float unit = static_cast<float>(state >> 8) * 0x1p-24f;  // [0, 1)
        exp_args[k] = 16.0f * unit - 8.0f;
        tanh_args[k] = 6.0f * unit - 3.0f;
        steps[k] = static_cast<float>(k + 1);
    }
}

// The loop and a call alone, to set the figures below against.
[[gnu::noinline]] float identity(float v) {
    __asm__ volatile("" : "+t"(v));
    return v;
}

template <typename F>
double per_math_call(F f, const float *args) {
    return per_call(8, [&] {
               float s = 0.0f;
               for (int k = 0; k < MATH_ARGS; ++k) s += f(args[k]);
               math_sink = s;
           }) /
           MATH_ARGS;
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
    const double other_epoch = per_call(100, other_shape_epoch);
    set_up_math_args();
    const double math_loop = per_math_call([](float v) { return identity(v); }, exp_args);
    const double c_exp = per_math_call([](float v) { return expf(v); }, exp_args);
    const double own_exp = per_math_call([](float v) { return lk_expf(v); }, exp_args);
    const double c_tanh = per_math_call([](float v) { return tanhf(v); }, tanh_args);
    const double own_tanh = per_math_call([](float v) { return lk_tanhf(v); }, tanh_args);
    const double c_pow = per_math_call([](float t) { return powf(0.999f, t); }, steps);
    const double own_pow = per_math_call([](float t) { return lk_powf(0.999f, t); }, steps);
    printf("%s gru_forward: %.0f %s per call\n", bench_board_name, forward, bench_unit);
    printf("%s gru_backward: %.0f %s per call\n", bench_board_name, backward, bench_unit);
    printf("%s adam_update: %.0f %s per call\n", bench_board_name, update, bench_unit);
    printf("%s training epoch: %.0f %s\n", bench_board_name, per_epoch, bench_unit);
    printf("%s (%d, %d, %d) training epoch, %d steps, run-time path: %.0f %s\n", bench_board_name,
           OTHER_INPUTS, OTHER_HIDDEN, OTHER_OUTPUTS, OTHER_STEPS, other_epoch, bench_unit);
    printf("%s maths loop, a call that returns its argument: %.1f %s per call\n", bench_board_name, math_loop,
           bench_unit);
    printf("%s expf, C library, x in [-8, 8]: %.1f %s per call\n", bench_board_name, c_exp, bench_unit);
    printf("%s expf, own (lk_expf): %.1f %s per call\n", bench_board_name, own_exp, bench_unit);
    printf("%s tanhf, C library, x in [-3, 3]: %.1f %s per call\n", bench_board_name, c_tanh, bench_unit);
    printf("%s tanhf, own (lk_tanhf): %.1f %s per call\n", bench_board_name, own_tanh, bench_unit);
    printf("%s powf, C library, 0.999^t, t = 1..256: %.1f %s per call\n", bench_board_name, c_pow, bench_unit);
    printf("%s powf, own (lk_powf): %.1f %s per call\n", bench_board_name, own_pow, bench_unit);
}

}  // namespace

int main(void) {
    stdio_init_all();
    bench_counter_init();
    adam = demo_optimizer();
    make_series();
    model = set_up_model();
    other_shape_set_up();
    for (;;) {
        measure();
        bench_finished();
    }
}
