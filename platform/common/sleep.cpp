#include "platform_model.h"

void sleep_ms(uint32_t ms) { platform_sleep_ms(ms); }
