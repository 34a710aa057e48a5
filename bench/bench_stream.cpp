// The stream firmware's benchmark, in the board's own unit: one sample once
// its window is full (the forecasts' errors, the linear models, two epochs,
// the forecasts and the interval), and one checkpoint (erase, program, read
// back; on the emulated board the flash is memory, on the pico2 the real one).
// Built twice: with the library's own maths, as the firmware is, and with the
// C library's (BENCH_MATHS names which).
#include <math.h>
#include <stdio.h>

#include "bench_board.h"
#include "checkpoint.h"
#include "learner.h"
#include "platform.h"
#include "sdk_flash.h"

namespace {

// The learner on a synthetic series, its window full.
Learner learner;
constexpr int SERIES_SAMPLES = 64;
float series[SERIES_SAMPLES];
int next = 0;

void add_sample(void) {
    learner.channel[0].state.lines += 1;  // each sample is a data line, as the firmware counts them
    learner_add(&learner, static_cast<double>(series[next]));
    next = (next + 1) % SERIES_SAMPLES;
}

void set_up(void) {
    for (int k = 0; k < SERIES_SAMPLES; ++k)
        series[k] = 20.0f + 10.0f * sinf(0.07f * static_cast<float>(k)) + 2.0f * sinf(0.9f * static_cast<float>(k));
    learner_create(&learner);
    const lks_flash flash = sdk_flash_device();
    checkpoint_attach(&learner.slots, &flash);
    for (int k = 0; k <= 2 * STREAM_WINDOW; ++k) add_sample();
}

template <typename Work>
double per_call(int calls, Work work) {
    const double start = bench_counter();
    for (int k = 0; k < calls; ++k) work();
    return (bench_counter() - start) / calls;
}

// Within a budget a sample, each sample on its own: the mean and the largest
// over enough samples for many training rounds, the window full. With two
// cores, the first core's share: the second's rounds run between samples,
// outside the count.
Learner bounded;
constexpr int BOUNDED_SAMPLES = 400;

void measure_budget(uint32_t budget, bool learning, uint32_t cores = 1) {
    LearnerSettings settings = learner_default_settings();
    settings.budget = budget;
    settings.learning = learning;
    settings.cores = cores;
    learner_create(&bounded, &settings);
    for (int k = 0; k <= 2 * STREAM_WINDOW; ++k) {
        learner_add(&bounded, static_cast<double>(series[k % SERIES_SAMPLES]));
        if (cores == 2) learner_train(&bounded);
    }
    double sum = 0.0, largest = 0.0;
    for (int k = 0; k < BOUNDED_SAMPLES; ++k) {
        const double value = static_cast<double>(series[k % SERIES_SAMPLES]);
        const double start = bench_counter();
        learner_add(&bounded, value);
        const double spent = bench_counter() - start;
        if (cores == 2) learner_train(&bounded);
        sum += spent;
        largest = spent > largest ? spent : largest;
    }
    const char *what = !learning ? ", no training" : cores == 2 ? ", the first of two cores" : "";
    printf("%s stream sample within a budget of %lu%s (%s maths, largest): %.0f %s\n", bench_board_name,
           static_cast<unsigned long>(budget), what, BENCH_MATHS, largest, bench_unit);
    printf("%s stream sample within a budget of %lu%s (%s maths, mean): %.0f %s\n", bench_board_name,
           static_cast<unsigned long>(budget), what, BENCH_MATHS, sum / BOUNDED_SAMPLES, bench_unit);
}

void measure(void) {
    const double per_sample = per_call(20, add_sample);
    const double checkpoint = per_call(4, [] { checkpoint_save(&learner, nullptr); });
    printf("%s stream sample (window %d, %d epochs, %s maths): %.0f %s\n", bench_board_name, STREAM_WINDOW,
           STREAM_EPOCHS, BENCH_MATHS, per_sample, bench_unit);
    printf("%s stream checkpoint (%lu bytes): %.0f %s\n", bench_board_name,
           static_cast<unsigned long>(checkpoint_slot_bytes(FLASH_SECTOR_SIZE)), checkpoint, bench_unit);
    measure_budget(learner_budget_least(1), false);
    const uint32_t budgets[] = {750000, 416000, 300000, 200000, 150000, learner_budget_least(1)};
    for (uint32_t budget : budgets)
        if (budget >= learner_budget_least(1)) measure_budget(budget, true);
    const uint32_t two_core_budgets[] = {150000, 100000, 75000, learner_budget_least(2)};
    for (uint32_t budget : two_core_budgets)
        if (budget >= learner_budget_least(2)) measure_budget(budget, true, 2);
}

}  // namespace

int main(void) {
    stdio_init_all();
    bench_counter_init();
    set_up();
    for (;;) {
        measure();
        bench_finished();
    }
}
