// A forecast from several: each forecaster's running mean squared error over
// the last COMBINATION_MEMORY samples or so, and weights (least / own)^8,
// so that one clearly better than the others carries nearly all the weight
// and near-equals share it. Forecaster 0 is the fallback while no error has
// been seen.
#pragma once

#include <stdint.h>

// The state of a combination of up to COMBINATION_MAX forecasters.
struct Combination {
    float square_error[8 + 2 * 8];  // running mean of each forecaster's squared error
    uint64_t scored;                // samples scored so far
};
inline constexpr int COMBINATION_MAX = sizeof(Combination::square_error) / sizeof(float);

// Scores n forecasts made for the value that came.
void combination_score(Combination *c, const float *forecasts, int n, float value);
// The same, the running means remembering the last `memory` samples or so.
void combination_score_over(Combination *c, const float *forecasts, int n, float value, float memory);

// The weights of n forecasters, summing to 1.
void combination_weights(const Combination *c, int n, float *weights);

// The weighted forecast.
float combination_forecast(const Combination *c, const float *forecasts, int n);
