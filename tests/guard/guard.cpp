// The firmware as it is, plus one line after its report: a hash of the final
// parameter vector. The link routes the firmware's calls of adam_update and
// sleep_ms through here (-Wl,--wrap), so the firmware's own code is unchanged.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "platform.h"

extern "C" {
void __real_adam_update(AdamOptimizer *optimizer, float *params, float *gradients);
void __wrap_adam_update(AdamOptimizer *optimizer, float *params, float *gradients);
void __real_sleep_ms(uint32_t ms);
void __wrap_sleep_ms(uint32_t ms);
}

namespace {
const float *trained_params = nullptr;
int trained_size = 0;
bool reported = false;

// FNV-1a, 64 bits, over the bytes of the vector.
uint64_t fnv1a64(const void *data, size_t length) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    return hash;
}
}  // namespace

void __wrap_adam_update(AdamOptimizer *optimizer, float *params, float *gradients) {
    __real_adam_update(optimizer, params, gradients);
    trained_params = params;
    trained_size = optimizer->param_size;
}

// The idle loop's first sleep of 1000 ms comes after the report (main.cpp).
void __wrap_sleep_ms(uint32_t ms) {
    if (ms == 1000 && !reported && trained_params) {
        reported = true;
        const uint64_t hash = fnv1a64(trained_params, sizeof(float) * static_cast<size_t>(trained_size));
        printf("parameters fnv1a64=%08lx%08lx\n", static_cast<unsigned long>(hash >> 32),
               static_cast<unsigned long>(hash & 0xffffffffu));
    }
    __real_sleep_ms(ms);
}
