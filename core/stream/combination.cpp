#include "combination.h"

#include "stream_model.h"

void combination_score(Combination *c, const float *forecasts, int n, float value) {
    combination_score_over(c, forecasts, n, value, COMBINATION_MEMORY);
}

void combination_score_over(Combination *c, const float *forecasts, int n, float value, float memory) {
    c->scored += 1;
    const float scored = static_cast<float>(c->scored);
    const float weight = scored < memory ? 1.0f / scored : 1.0f / memory;
    for (int k = 0; k < n; ++k) {
        const float error = value - forecasts[k];
        c->square_error[k] = c->square_error[k] + weight * (error * error - c->square_error[k]);
    }
}

void combination_weights(const Combination *c, int n, float *weights) {
    if (c->scored == 0) {
        for (int k = 0; k < n; ++k) weights[k] = k == 0 ? 1.0f : 0.0f;
        return;
    }
    float least = c->square_error[0];
    for (int k = 1; k < n; ++k)
        if (c->square_error[k] < least) least = c->square_error[k];
    float total = 0.0f;
    for (int k = 0; k < n; ++k) {
        const float e = c->square_error[k];
        float w = 1.0f;  // the least; several when they tie
        if (e > least) {
            const float ratio = least / e, r2 = ratio * ratio, r4 = r2 * r2;
            w = r4 * r4;
        }
        weights[k] = w;
        total = total + w;
    }
    for (int k = 0; k < n; ++k) weights[k] = weights[k] / total;
}

float combination_forecast(const Combination *c, const float *forecasts, int n) {
    float weights[COMBINATION_MAX];
    combination_weights(c, n, weights);
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum = sum + weights[k] * forecasts[k];
    return sum;
}
