#include "ai/adam_optim.h"

#include <math.h>
#include <stdlib.h>

AdamOptimizer *adam_init(int param_size, float alpha, float beta1, float beta2, float epsilon) {
    auto *optimizer = static_cast<AdamOptimizer *>(malloc(sizeof(AdamOptimizer)));
    optimizer->alpha = alpha;
    optimizer->beta1 = beta1;
    optimizer->beta2 = beta2;
    optimizer->epsilon = epsilon;
    optimizer->t = 0;
    optimizer->param_size = param_size;
    optimizer->m = static_cast<float *>(calloc(param_size, sizeof(float)));
    optimizer->v = static_cast<float *>(calloc(param_size, sizeof(float)));
    return optimizer;
}

// The interface takes the gradients as a mutable pointer; the update only reads them.
// NOLINTNEXTLINE(readability-non-const-parameter)
void adam_update(AdamOptimizer *optimizer, float *params, float *gradients) {  // cppcheck-suppress constParameter
    optimizer->t = optimizer->t + 1;
    const float tf = static_cast<float>(optimizer->t);

    // alpha_t = alpha sqrt(1 - beta2^t) / (1 - beta1^t)
    const float p2 = powf(optimizer->beta2, tf);
    const float c2 = sqrtf(1.0f - p2);
    const float p1 = powf(optimizer->beta1, tf);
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
        m[i] = fmaf(m[i], beta1, one_minus_beta1 * g);            // beta1 m + (1 - beta1) g
        v[i] = fmaf(beta2, v[i], (g * g) * one_minus_beta2);      // beta2 v + (1 - beta2) g^2
        params[i] = params[i] - (alpha_t * m[i]) / (sqrtf(v[i]) + epsilon);
    }
}

void adam_free(AdamOptimizer *optimizer) {
    if (!optimizer) return;
    free(optimizer->m);
    free(optimizer->v);
    free(optimizer);
}
