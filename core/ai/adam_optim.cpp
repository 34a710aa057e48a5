#include "adam_optim.h"

#include <limits.h>
#include <stdlib.h>

#include "exact_float.h"
#include "float_math.h"

// The firmware's panic (the chip's SDK has one): prints and stops for good.
extern "C" [[noreturn]] void panic(const char *fmt, ...);

namespace {

// A zeroed vector of n floats, or null when the heap has no room for it.
float *zeroed_floats(int n) { return static_cast<float *>(calloc(n > 0 ? n : 1, sizeof(float))); }

}  // namespace

// Whatever the firmware's allocator does when memory runs out (a panic of its
// own, or null), adam_init returns a complete optimiser or stops with its own
// panic, having freed what it took.
AdamOptimizer *adam_init(int param_size, float alpha, float beta1, float beta2, float epsilon) {
    if (param_size < 0) panic("adam_init: parameter count %d is negative", param_size);
    auto *optimizer = static_cast<AdamOptimizer *>(malloc(sizeof(AdamOptimizer)));
    float *m = zeroed_floats(param_size);
    float *v = zeroed_floats(param_size);
    if (!optimizer || !m || !v) {
        free(optimizer);
        free(m);
        free(v);
        panic("adam_init: out of memory for an optimiser of %d parameters", param_size);
    }
    optimizer->alpha = alpha;
    optimizer->beta1 = beta1;
    optimizer->beta2 = beta2;
    optimizer->epsilon = epsilon;
    optimizer->t = 0;
    optimizer->param_size = param_size;
    optimizer->m = m;
    optimizer->v = v;
    return optimizer;
}

// The interface takes the gradients as a mutable pointer; the update only reads them.
// NOLINTNEXTLINE(readability-non-const-parameter)
void adam_update(AdamOptimizer *optimizer, float *params, float *gradients) {  // cppcheck-suppress constParameter
    if (!optimizer) panic("adam_update: the optimiser is null");
    if (optimizer->param_size > 0 && (!params || !gradients))
        panic("adam_update: the %s vector is null", params ? "gradient" : "parameter");
    // The count only feeds the bias correction, whose powers of beta1 and
    // beta2 are 0 in float long before INT_MAX: there it stays.
    if (optimizer->t < INT_MAX) optimizer->t = optimizer->t + 1;
    const float tf = static_cast<float>(optimizer->t);

    // alpha_t = alpha sqrt(1 - beta2^t) / (1 - beta1^t)
    const float p2 = ai_powf(optimizer->beta2, tf);
    const float c2 = sqrtf(1.0f - p2);
    const float p1 = ai_powf(optimizer->beta1, tf);
    const float alpha_t = (c2 * optimizer->alpha) / (1.0f - p1);

    const int n = optimizer->param_size;
    if (n <= 0) return;
    // The rates are read once per update: nothing in the loop writes the record.
    float *__restrict m = optimizer->m;
    float *__restrict v = optimizer->v;
    const float beta1 = optimizer->beta1, beta2 = optimizer->beta2, epsilon = optimizer->epsilon;
    const float one_minus_beta1 = 1.0f - beta1, one_minus_beta2 = 1.0f - beta2;
    for (int i = 0; i < n; ++i) {
        const float g = gradients[i];
        m[i] = fmadd(m[i], beta1, one_minus_beta1 * g);        // beta1 m + (1 - beta1) g
        v[i] = fmadd(beta2, v[i], (g * g) * one_minus_beta2);  // beta2 v + (1 - beta2) g^2
        params[i] = params[i] - (alpha_t * m[i]) / (sqrtf(v[i]) + epsilon);
    }
}

void adam_free(AdamOptimizer *optimizer) {
    if (!optimizer) return;
    free(optimizer->m);
    free(optimizer->v);
    free(optimizer);
}
