/* larkspur's learner in a firmware of any Arm core: a series (yearly sunspot
 * numbers, built in), a learner in a static buffer, its checkpoints in a
 * flash device that is RAM here (on a chip: its flash driver's calls). One
 * line a value, the results as their bits: the same on every core. Then a
 * reset: a new learner resumes the last checkpoint and goes on. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "larkspur_stream.h"
#include "series.h" /* SERIES_LENGTH values in series[], generated from the data's file */

#define SECTOR 4096u
#define PAGE 256u
#define REGION_SECTORS 12u /* at least lks_flash_region_size(SECTOR) */

static uint8_t flash[REGION_SECTORS * SECTOR];
static double first_run[SERIES_LENGTH]; /* each value's next forecast before the reset */
static uint64_t memory[LKS_LEARNER_BYTES / 8 + 1];

static int flash_read(void *context, uint32_t offset, void *buffer, uint32_t size) {
    (void)context;
    memcpy(buffer, flash + offset, size);
    return 0;
}
static int flash_erase(void *context, uint32_t offset) {
    (void)context;
    memset(flash + offset, 0xFF, SECTOR);
    return 0;
}
static int flash_program(void *context, uint32_t offset, const void *data, uint32_t size) {
    const uint8_t *bytes = data;
    (void)context;
    for (uint32_t k = 0; k < size; ++k) flash[offset + k] &= bytes[k]; /* programming only clears bits */
    return 0;
}

/* What the numeric library calls on a misuse (the learner makes none); the
 * chip's SDK usually has one. */
void panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    exit(99);
}

static unsigned long long bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return (unsigned long long)b;
}

static void print_result(const lks_result *r) {
    printf("#%llu forecast=%016llx low=%016llx high=%016llx inside=%d anomaly=%d regime=%lu saved=%d next=%016llx\n",
           (unsigned long long)r->sample, bits(r->forecast), bits(r->low), bits(r->high), r->inside, r->anomaly,
           (unsigned long)r->regime_change, r->saved, bits(r->next_forecast));
}

static lks_learner *start(const lks_config *config) {
    lks_learner *learner = NULL;
    const int status = lks_init(memory, sizeof memory, config, &learner);
    if (status != LKS_OK) printf("lks_init: %s\n", lks_status_text(status));
    return learner;
}

int main(void) {
    const lks_flash device = {NULL, flash_read, flash_erase, flash_program, SECTOR, PAGE, 0, sizeof flash};
    lks_config config = lks_default_config();
    config.flash = &device;
    config.checkpoint_every = 100;
    memset(flash, 0xFF, sizeof flash);

    lks_learner *learner = start(&config);
    if (!learner) return 1;
    const int stop = SERIES_LENGTH - 20;
    for (int k = 0; k < stop; ++k) {
        lks_result r;
        if (lks_add(learner, series[k], &r) != LKS_OK) return 2;
        print_result(&r);
        first_run[k] = r.next_forecast;
    }

    learner = start(&config); /* a reset: the memory starts again, the flash keeps the checkpoints */
    if (!learner || lks_load(learner, NULL) != LKS_OK) return 3;
    lks_info info;
    lks_get_info(learner, &info);
    printf("resumed at sample %llu\n", (unsigned long long)info.samples);
    for (int k = (int)info.samples; k < SERIES_LENGTH; ++k) {
        lks_result r;
        if (lks_add(learner, series[k], &r) != LKS_OK) return 2;
        print_result(&r);
        if (k < stop && bits(r.next_forecast) != bits(first_run[k])) return 4; /* not as before the reset */
    }
    return 0;
}
