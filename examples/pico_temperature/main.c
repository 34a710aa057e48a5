/* A Raspberry Pi Pico 2 learns its own temperature: the ADC's temperature
 * input once a second, a line per reading with the forecast that was made
 * for it, its interval and flag, and the forecast of the next; the learning
 * state checkpointed into the last sectors of the board's flash every 10
 * minutes, so a reset or a power cut goes on from there. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "hardware/adc.h"
#include "hardware/flash.h"
#include "larkspur_stream.h"
#include "pico/flash.h"
#include "pico/stdlib.h"

static uint64_t memory[LKS_LEARNER_BYTES / 8 + 1];

/* ---- the flash device: the SDK's calls, the other core and interrupts kept off the flash ---- */

typedef struct {
    uint32_t offset;
    const uint8_t *data; /* NULL: erase one sector */
} flash_job;

static void run_job(void *param) {
    const flash_job *job = param;
    if (job->data) flash_range_program(job->offset, job->data, FLASH_PAGE_SIZE);
    else flash_range_erase(job->offset, FLASH_SECTOR_SIZE);
}
static int flash_read(void *context, uint32_t offset, void *buffer, uint32_t size) {
    (void)context;
    memcpy(buffer, (const void *)(XIP_BASE + offset), size); /* the flash is in the memory map */
    return 0;
}
static int flash_erase(void *context, uint32_t offset) {
    flash_job job = {offset, NULL};
    (void)context;
    return flash_safe_execute(run_job, &job, 1000) == PICO_OK ? 0 : -1;
}
static int flash_program(void *context, uint32_t offset, const void *data, uint32_t size) {
    flash_job job = {offset, data};
    (void)context, (void)size; /* one page: the size the learner was given */
    return flash_safe_execute(run_job, &job, 1000) == PICO_OK ? 0 : -1;
}

/* ---- the sensor ---- */

static double temperature(void) {
    const float volts = (float)adc_read() * (3.3f / 4096.0f);
    return 27.0 - (volts - 0.706f) / 0.001721f; /* the datasheet's conversion */
}

int main(void) {
    stdio_init_all();
    adc_init();
    adc_set_temp_sensor_enabled(true);
    adc_select_input(ADC_TEMPERATURE_CHANNEL_NUM);

    const uint32_t region = lks_flash_region_size(FLASH_SECTOR_SIZE);
    const lks_flash flash = {NULL, flash_read, flash_erase, flash_program, FLASH_SECTOR_SIZE, FLASH_PAGE_SIZE,
                             PICO_FLASH_SIZE_BYTES - region, region};
    lks_config config = lks_default_config();
    config.flash = &flash;
    config.checkpoint_every = 600;
    lks_learner *learner;
    int status = lks_init(memory, sizeof memory, &config, &learner);
    if (status != LKS_OK) panic("lks_init: %s", lks_status_text(status));
    status = lks_load(learner, NULL);
    printf("temperature learner: %s\n", status == LKS_OK ? "resumed from flash" : "starting fresh");

    for (absolute_time_t next = get_absolute_time();; next = delayed_by_ms(next, 1000)) {
        sleep_until(next);
        const double celsius = temperature();
        lks_result r;
        if (lks_add(learner, celsius, &r) != LKS_OK) continue;
        printf("#%llu %.2f C", (unsigned long long)r.sample, celsius);
        if (r.has_interval) printf("  forecast %.2f in %.2f..%.2f%s", r.forecast, r.low, r.high, r.anomaly ? "  ANOMALY" : "");
        if (r.saved < 0) printf("  (checkpoint not saved: %s)", lks_status_text(r.saved));
        printf("  next %.2f\n", r.next_forecast);
    }
}
