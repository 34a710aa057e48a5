/* Instructions the library's calls take on an emulated core, run with QEMU's
 * -icount shift=0 (one instruction a nanosecond of emulated time):
 *
 *   tools/cores-run m4f build/cores/m4f/tests/cores-bench.elf -icount shift=0
 *
 * SysTick counts the processor clock; a loop of a known number of
 * instructions gives instructions per tick. A figure is good to a tick, tens
 * of instructions. Without -icount the figures mean nothing. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"

#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define TICK_MASK 0xFFFFFFu

void panic(const char *fmt, ...) {
    printf("panic: %s\n", fmt);
    for (;;) {
    }
}

static uint32_t now(void) { return SYST_CVR; }

/* SysTick counts down: ticks from `before` to now, fewer than 2^24. */
static uint32_t ticks_since(uint32_t before) { return (before - now()) & TICK_MASK; }

/* Two instructions an iteration. */
static void spin(uint32_t n) { __asm__ volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc"); }

static uint64_t instructions_per_kilotick;

static void report(const char *what, uint32_t ticks, int repeats) {
    const uint64_t instructions = ticks * instructions_per_kilotick / 1000u / (uint64_t)repeats;
    printf("%-44s %10lu\n", what, (unsigned long)instructions);
}

enum { I = 2, H = 16, O = 1, T = 48 };
#define P GRU_PARAM_SIZE(I, H, O)
static float p[P], g[P], xs[T * I], store[GRU_SEQUENCE_FLOATS(T, H, O)];

static float half_square(void *context, int t, const float *y, float *dy, float total) {
    const float *x = (const float *)context;
    const float e = y[0] - x[(t + 1) % T * I];
    dy[0] = e;
    return __builtin_fmaf(e * e, 0.5f, total);
}

int main(void) {
    SYST_RVR = TICK_MASK;
    SYST_CVR = 0;
    SYST_CSR = 5u; /* processor clock, no interrupt, on */

    const uint32_t loop = 1000000u;
    uint32_t before = now();
    spin(loop);
    const uint32_t loop_ticks = ticks_since(before);
    instructions_per_kilotick = 2000ull * loop * 1000u / loop_ticks / 1000u;
    printf("%-44s %10lu\n", "instructions per 1000 SysTick ticks", (unsigned long)instructions_per_kilotick);

    for (int i = 0; i < T * I; ++i) xs[i] = (float)(i % 7) * 0.125f - 0.375f;
    gru_rand_seed(1u);
    gru_fanin_init(p, I, H, O);
    float h[H] = {0}, y[O], z[H], r[H], ht[H];

    const int steps = 100;
    before = now();
    for (int i = 0; i < steps; ++i) gru_infer(p, I, H, O, &xs[i % T * I], h, y);
    report("gru_infer 2-16-1, one step", ticks_since(before), steps);

    before = now();
    for (int i = 0; i < steps; ++i) gru_forward(p, I, H, O, &xs[i % T * I], h, y, z, r, ht);
    report("gru_forward 2-16-1, one step", ticks_since(before), steps);

    GruSequence seq = {store, store + (T + 1) * H, store + (T + 1) * H + T * H, store + (T + 1) * H + 2 * T * H,
                       store + (T + 1) * H + 3 * T * H};
    float dy[T * O], dh[H];
    memset(store, 0, sizeof store);
    memset(g, 0, sizeof g);
    before = now();
    gru_train_sequence(p, I, H, O, T, xs, &seq, half_square, xs, dy, g, dh);
    report("gru_train_sequence 2-16-1, 48 steps", ticks_since(before), 1);

    AdamOptimizer *adam = adam_init(P, 0.002f, 0.9f, 0.999f, 1e-8f);
    before = now();
    for (int i = 0; i < 10; ++i) adam_update(adam, p, g);
    report("adam_update, 929 parameters", ticks_since(before), 10);
    adam_free(adam);
    return 0;
}
