// The firmware as it is, with one question: does anything take heap memory
// between set-up and the idle loop? Training and its log lines, the report
// and its lines, all of it runs in between. The link routes the firmware's
// calls of adam_update and sleep_ms through here (-Wl,--wrap): the first
// adam_update comes after set-up (the optimiser exists), the idle loop's first
// sleep of 1000 ms after the report (demo/main.cpp).
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>

#include "ai/adam_optim.h"
#include "mps2.h"
#include "platform.h"

extern "C" {
void __real_adam_update(AdamOptimizer *optimizer, float *params, float *gradients);
void __wrap_adam_update(AdamOptimizer *optimizer, float *params, float *gradients);
void __real_sleep_ms(uint32_t ms);
void __wrap_sleep_ms(uint32_t ms);
}

namespace {
bool set_up = false;
size_t in_use_after_set_up = 0;
}  // namespace

void __wrap_adam_update(AdamOptimizer *optimizer, float *params, float *gradients) {
    if (!set_up) {
        set_up = true;
        in_use_after_set_up = mallinfo().uordblks;
    }
    __real_adam_update(optimizer, params, gradients);
}

void __wrap_sleep_ms(uint32_t ms) {
    if (ms == 1000) {
        const size_t in_use_at_idle = mallinfo().uordblks;
        printf("heap in use after set-up %u B, when the idle loop starts %u B\n",
               static_cast<unsigned>(in_use_after_set_up), static_cast<unsigned>(in_use_at_idle));
        mps2_exit(set_up && in_use_at_idle == in_use_after_set_up ? 0 : 1);
    }
    __real_sleep_ms(ms);
}
