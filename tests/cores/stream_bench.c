/* The learner's cost on an emulated core, run with QEMU's -icount shift=0
 * (one instruction a nanosecond of emulated time): instructions per value
 * once the window is full (lks_add) and per checkpoint (lks_save, into a
 * flash device in RAM), and the memory it takes: the learner's own, and the
 * stack one call reaches (the stack below is painted first, then searched
 * for the deepest byte written). A figure, not a test.
 *
 *   tools/cores-run m4f build/cores/m4f/tests/cores-stream-bench.elf -icount shift=0 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "larkspur_stream.h"

#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define TICK_MASK 0xFFFFFFu
#define SECTOR 4096u
#define PAINTED 16384u /* bytes of stack painted below the caller's frame */

void panic(const char *fmt, ...) {
    printf("panic: %s\n", fmt);
    for (;;) {
    }
}

static uint64_t memory[LKS_LEARNER_BYTES / 8 + 1];
static uint8_t flash[12 * SECTOR];

static int flash_read(void *c, uint32_t offset, void *buffer, uint32_t size) {
    (void)c;
    memcpy(buffer, flash + offset, size);
    return 0;
}
static int flash_erase(void *c, uint32_t offset) {
    (void)c;
    memset(flash + offset, 0xFF, SECTOR);
    return 0;
}
static int flash_program(void *c, uint32_t offset, const void *data, uint32_t size) {
    (void)c;
    const uint8_t *d = data;
    for (uint32_t k = 0; k < size; ++k) flash[offset + k] &= d[k];
    return 0;
}

static uint32_t now(void) { return SYST_CVR; }
static uint32_t ticks_since(uint32_t before) { return (before - now()) & TICK_MASK; }
static void spin(uint32_t n) { __asm__ volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc"); }
static uint64_t per_kilotick;
static unsigned long instructions(uint32_t ticks, int repeats) {
    return (unsigned long)(ticks * per_kilotick / 1000u / (uint64_t)repeats);
}

static double value_at(int t) { return 20.0 + 10.0 * (double)((t * 37) % 29) / 29.0 + (double)(t % 5); }

/* The stack a call reaches below the caller's frame: painted, called, searched. */
static uint8_t *stack_pointer(void) {
    uint8_t *sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}
__attribute__((noinline)) static void paint(void) {
    uint8_t *below = stack_pointer() - 256; /* this frame's own */
    memset(below - PAINTED, 0xA5, PAINTED);
}
__attribute__((noinline)) static uint32_t reached(const uint8_t *top) {
    const uint8_t *low = top - 256 - PAINTED;
    uint32_t k = 0;
    while (k < PAINTED && low[k] == 0xA5) ++k;
    return (uint32_t)(top - (low + k));
}

int main(void) {
    SYST_RVR = TICK_MASK;
    SYST_CVR = 0;
    SYST_CSR = 5u;
    uint32_t before = now();
    spin(1000000u);
    per_kilotick = 2000ull * 1000000u * 1000u / ticks_since(before) / 1000u;

    memset(flash, 0xFF, sizeof flash);
    const lks_flash device = {NULL, flash_read, flash_erase, flash_program, SECTOR, 256u, 0, sizeof flash};
    lks_config config = lks_default_config();
    config.flash = &device;
    config.checkpoint_every = 0;
    lks_learner *learner;
    if (lks_init(memory, sizeof memory, &config, &learner) != LKS_OK) return 1;
    lks_result r;
    int t = 0;
    for (; t < 100; ++t) lks_add(learner, value_at(t), &r);

    uint8_t *top = stack_pointer();
    paint();
    lks_add(learner, value_at(t++), &r);
    const uint32_t add_stack = reached(top);
    paint();
    lks_save(learner, NULL);
    const uint32_t save_stack = reached(top);

    const int samples = 20;
    uint32_t largest = 0, total = 0;
    for (int k = 0; k < samples; ++k) {
        before = now();
        lks_add(learner, value_at(t++), &r);
        const uint32_t ticks = ticks_since(before);
        total += ticks;
        if (ticks > largest) largest = ticks;
    }
    before = now();
    lks_save(learner, NULL);
    const uint32_t save = ticks_since(before);

    printf("%-40s %10lu\n", "lks_add, instructions (mean of 20)", instructions(total, samples));
    printf("%-40s %10lu\n", "lks_add, instructions (largest)", instructions(largest, 1));
    printf("%-40s %10lu\n", "lks_save, instructions", instructions(save, 1));
    printf("%-40s %10lu\n", "learner, bytes", (unsigned long)lks_learner_size());
    printf("%-40s %10lu\n", "stack of lks_add, bytes", (unsigned long)add_stack);
    printf("%-40s %10lu\n", "stack of lks_save, bytes", (unsigned long)save_stack);
    return 0;
}
