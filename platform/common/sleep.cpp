#include <stdio.h>

#include "platform_model.h"

void sleep_ms(uint32_t ms) {
    char event[32];
    snprintf(event, sizeof event, "sleep_ms %lu", static_cast<unsigned long>(ms));
    platform_trace(event);
    platform_sleep_ms(ms);
}
