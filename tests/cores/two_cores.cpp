// The learner on two cores: the second trains (lks_train, for ever) while the
// first takes the values, and each round's update takes over at the value the
// schedule gives. Its forecasts must be those of one core with the same
// training time a value, bit for bit: the program runs both and compares, and
// prints the forecasts' bits, which the host's run (a thread for the second
// core) must match byte for byte.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "larkspur_stream.h"
#include "second_core.h"

namespace {

constexpr int VALUES = 1200;
constexpr int SHOWN_EVERY = 200;

alignas(LKS_LEARNER_ALIGN) unsigned char one_memory[LKS_LEARNER_BYTES], two_memory[LKS_LEARNER_BYTES];
lks_learner *two;

[[noreturn]] void train_for_ever(void) {
    for (;;) lks_train(two);
}

// A series from whole numbers alone (the same doubles on every target): a
// triangle wave of period 60, a slower one of period 420, and noise.
double value_at(int t) {
    const int fast = t % 60 < 30 ? t % 60 : 60 - t % 60;
    const int slow = t % 420 < 210 ? t % 420 : 420 - t % 420;
    const unsigned noise = (static_cast<unsigned>(t) * 2654435761u) >> 24;
    return 20.0 + fast * 0.5 + slow * 0.05 + (static_cast<int>(noise) - 128) / 256.0;
}

// FNV-1a over the forecasts' bits, shown every SHOWN_EVERY values.
unsigned run(lks_learner *learner, const char *name) {
    unsigned hash = 2166136261u;
    for (int t = 0; t < VALUES; ++t) {
        lks_result r;
        if (lks_add(learner, value_at(t), &r) != LKS_OK) return 0;
        unsigned char bits[sizeof r.next_forecast];
        memcpy(bits, &r.next_forecast, sizeof bits);
        for (unsigned char b : bits) hash = (hash ^ b) * 16777619u;
        if ((t + 1) % SHOWN_EVERY == 0) printf("%s: after value %d, forecast %.17g\n", name, t + 1, r.next_forecast);
    }
    return hash;
}

}  // namespace

// The library's panic: a misuse is a failed run.
extern "C" void panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    printf("panic: ");
    vprintf(fmt, args);
    printf("\n");
    va_end(args);
    exit(1);
}

int main(void) {
    lks_config on_two = lks_default_config();
    on_two.budget = 200000;
    on_two.cores = 2;
    // One core with the same training time a value.
    lks_config on_one = lks_default_config();
    on_one.budget = lks_one_core_budget(&on_two);

    lks_learner *one = nullptr;
    if (lks_init(one_memory, sizeof one_memory, &on_one, &one) != LKS_OK ||
        lks_init(two_memory, sizeof two_memory, &on_two, &two) != LKS_OK) {
        puts("the learners' set-up failed");
        return 1;
    }
    printf("one core, a budget of %lu; two cores, a budget of %lu: the same training time a value\n",
           static_cast<unsigned long>(on_one.budget), static_cast<unsigned long>(on_two.budget));
    const unsigned one_hash = run(one, "one core");
    if (second_core_start(train_for_ever) != 0) {
        puts("no second core");
        return 1;
    }
    const unsigned two_hash = run(two, "two cores");
    printf("forecasts' bits: one core %08x, two cores %08x: %s\n", one_hash, two_hash,
           one_hash == two_hash && one_hash != 0 ? "the same" : "DIFFERENT");
    return one_hash == two_hash && one_hash != 0 ? 0 : 1;
}
